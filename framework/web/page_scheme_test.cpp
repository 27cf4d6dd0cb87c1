/*
 * Checks the page origin from address to response against a small table of compressed assets built
 * in memory. The fixture adds script hashes to that table and sends requests through
 * serve_page_request, so path resolution, decompression, content type and policy are tested
 * together. Other cases call csp_header_for or the table's lookup directly, or replace the table
 * with a corrupt or empty one.
 */
#include "framework/web/page_scheme.h"

#include <gtest/gtest.h>

#include "framework/web/test_page.h"

namespace tolvane::framework {
namespace {

struct PageFixture {
  std::shared_ptr<testing::OwnedAssets> assets = testing::make_assets({
      {"/index.html", "<!doctype html><title>Tolvane</title>"},
      {"/fatal-guard.js", "(function(){})();\r\n"},
      {"/assets/index-AbCd1234.js", "console.log(1)"},
      {"/assets/index-AbCd1234.css", "body{}"},
      {"/about.html", "<p>about</p>"},
      {"/docs/index.html", "<p>docs</p>"},
  });
  // Declared after assets because its initializer reads that member, and members are initialized
  // in declaration order.
  AppContext context = [&] {
    auto c = testing::make_context(assets, {});
    c.assets.global_hashes = {"'sha256-AAA='", "'sha256-BBB='"};
    // An entry that exists but is empty: the shell's policy must then carry just the two table
    // hashes.
    c.assets.inline_hashes["/index.html"] = {};
    c.assets.inline_hashes["/about.html"] = {"'sha256-INLINE='"};
    return c;
  }();

  HttpResponse get(const std::string& path) const {
    SchemeRequest r;
    r.method = "GET";
    r.url = "tv://localhost" + path;
    r.window_label = "main";
    return serve_page_request(context, r);
  }
};

// The expected body tells which candidate matched. "/about/" loses its slash and matches
// "/about.html", while "/photos" and the escape attempt match no file and get the shell, still
// with status 200.
TEST(PageScheme, ResolvesEveryPathToAFileOfTheTable) {
  PageFixture f;
  struct Case {
    std::string_view name;
    std::string path;
    std::string body;
    std::string type;
  } cases[] = {
      {"root", "/", "<!doctype html><title>Tolvane</title>", "text/html; charset=utf-8"},
      {"no path", "", "<!doctype html><title>Tolvane</title>", "text/html; charset=utf-8"},
      {"route of the page", "/photos", "<!doctype html><title>Tolvane</title>", "text/html; charset=utf-8"},
      {"query and fragment", "/index.html?x=1#/devices", "<!doctype html><title>Tolvane</title>", "text/html; charset=utf-8"},
      {"script", "/assets/index-AbCd1234.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"style sheet", "/assets/index-AbCd1234.css", "body{}", "text/css; charset=utf-8"},
      {"guard keeps CR LF", "/fatal-guard.js", "(function(){})();\r\n", "text/javascript; charset=utf-8"},
      {"plus .html", "/about", "<p>about</p>", "text/html; charset=utf-8"},
      {"trailing slash", "/about/", "<p>about</p>", "text/html; charset=utf-8"},
      {"folder index", "/docs", "<p>docs</p>", "text/html; charset=utf-8"},
      {"percent-encoded", "/assets/index%2DAbCd1234.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"escape attempt", "/../../etc/passwd", "<!doctype html><title>Tolvane</title>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.get(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.content_type, c.type);
  }
}

TEST(PageScheme, HtmlCarriesThePolicyWithScriptHashes) {
  PageFixture f;
  struct Case {
    std::string path;
    const char* csp;  // nullptr: no policy header
  } cases[] = {
      {"/", "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline'"},
      {"/about", "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-INLINE='; "
                 "style-src 'self' 'unsafe-inline'"},
      {"/assets/index-AbCd1234.js", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = f.get(c.path);
    // The header is set as "Content-Security-Policy", so finding it here also needs a lookup that
    // ignores case.
    const std::string* csp = r.header("content-security-policy");
    if (c.csp) {
      ASSERT_NE(csp, nullptr);
      EXPECT_EQ(*csp, c.csp);
    } else {
      EXPECT_EQ(csp, nullptr);
    }
  }
}

// The fixture's table still holds two global hashes, so they would show up in the result if the
// exemption were ignored.
TEST(PageScheme, ExemptDirectiveGetsNoHashes) {
  PageFixture f;
  f.context.security.csp = {{"script-src", {"'self'"}}};
  f.context.security.csp_modification_exempt = {"script-src"};
  EXPECT_EQ(csp_header_for(f.context.security, f.context.assets, "/index.html"), "script-src 'self'");
}

TEST(PageScheme, CorruptStoredFileIsAServerError) {
  // The one file must be found for its bytes to reach the decoder; a failed lookup would give 404
  // instead of the expected 500.
  static const AssetFile kFiles[] = {{"/index.html", "not brotli at all"}};
  static const std::int16_t kSlots[] = {0};
  AppContext c;
  c.assets.files = kFiles;
  c.assets.file_count = 1;
  c.assets.slots = kSlots;
  c.assets.slot_count = 1;
  SchemeRequest r{"GET", "tv://localhost/", {}, {}, "main", {}};
  EXPECT_EQ(serve_page_request(c, r).status, 500);
  // With an empty table even the last candidate, "/index.html", is missing, which is the one way
  // to a 404.
  c.assets = {};
  EXPECT_EQ(serve_page_request(c, r).status, 404);
}

// The fallbacks belong to resolve_asset_path: the table's own lookup must not accept a shortened
// name such as "/index.htm", nor take an empty path for the shell.
TEST(AssetTable, LookupIsExactOnePerPath) {
  PageFixture f;
  for (const auto& p : f.assets->paths) EXPECT_NE(f.context.assets.find(p), nullptr) << p;
  EXPECT_EQ(f.context.assets.find("/index.htm"), nullptr);
  EXPECT_EQ(f.context.assets.find(""), nullptr);
}

}  // namespace
}  // namespace tolvane::framework
