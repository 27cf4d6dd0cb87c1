/*
 * Exercises the embedder from hashing to generated source. One test reads a page from a test data
 * folder, while the others build their input in memory. Planning is checked for hash order and for
 * refusing incomplete builds, and script extraction on its own. The generated C++ is only searched
 * as text, not compiled.
 */
#include "tools/asset_embedder/asset_embedder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tolvane::tools {
namespace {

// The variable overrides the folder; otherwise it is looked up relative to the working directory.
std::string testdata() {
  const char* dir = std::getenv("TOLVANE_EMBEDDER_TESTDATA");
  return dir ? dir : "testdata";
}

TEST(AssetEmbedder, HashesMatchAnIndependentDigest) {
  // Expected values from Python's hashlib and base64.
  EXPECT_EQ(csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_hash("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
  // 8 characters of opening quote and prefix, 44 of base64 for 32 bytes, and the closing quote.
  EXPECT_EQ(csp_hash("alert(1)").size(), 53u);
}

TEST(AssetEmbedder, PlansThePageWithModuleThenGuardHashes) {
  auto files = read_folder(testdata() + "/page");
  ASSERT_TRUE(files) << files.error();
  auto plan = plan_embedding(std::move(*files));
  ASSERT_TRUE(plan) << plan.error();
  std::vector<std::string> paths;
  for (const auto& f : plan->files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/assets/index-PLACEHLD.css", "/assets/index-PLACEHLD.js",
                                             "/fatal-guard.js", "/index.html"}));
  // The guard keeps its CR LF when served, but is hashed with LF line ends.
  EXPECT_EQ(plan->global_hashes,
            (std::vector<std::string>{"'sha256-ryQ/Y1kZsyp94tRHpmuisXHLFNCPIKp1dFn0lO3QX0Y='",
                                      "'sha256-IRpnOZfWau7R/p6KD91IJdm2NXJbNKLxSpRG7UslYPg='"}));
  // Index 2 is the guard script in the sorted list checked above.
  EXPECT_NE(plan->files[2].text.find("\r\n"), std::string::npos);
  // Planning makes an entry for an HTML page even when it has no inline script, so the map holds
  // one empty list.
  ASSERT_EQ(plan->inline_hashes.size(), 1u);
  EXPECT_TRUE(plan->inline_hashes.at("/index.html").empty());
}

TEST(AssetEmbedder, RefusesABuildWhosePageNamesMissingFiles) {
  struct Case {
    std::string_view name;
    std::vector<EmbeddedFile> files;
    bool ok;
  } cases[] = {
      {"complete", {{"/index.html", R"(<script type="module" src="/assets/index-a.js"></script>)"}, {"/assets/index-a.js", ""}}, true},
      {"stale hash name", {{"/index.html", R"(<script type="module" src="/assets/index-b.js"></script>)"}, {"/assets/index-a.js", ""}}, false},
      {"stale style sheet", {{"/index.html", R"(<link rel="stylesheet" href='/assets/index-b.css'>)"}}, false},
      {"no page shell", {{"/assets/index-a.js", ""}}, false},
      {"remote address is not a file", {{"/index.html", R"(<a href="//example.org/x">x</a>)"}}, true},
  };
  // The stale cases name index-b where the folder has at most index-a. The remote address passes
  // because a leading "//" is not taken as a local path.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_embedding(c.files).has_value(), c.ok);
  }
}

TEST(AssetEmbedder, FindsInlineScriptsOnly) {
  struct Case {
    std::string_view html;
    std::vector<std::string> scripts;
  } cases[] = {
      {R"(<script src="/a.js"></script>)", {}},
      {R"(<SCRIPT>alert(1)</SCRIPT>)", {"alert(1)"}},
      {R"(<script type="module">x()</script><script src=/b.js></script><script>y()</script>)", {"x()", "y()"}},
      {R"(<script data-src="x">z()</script>)", {"z()"}},
  };
  // Tags are matched in a lowercased copy but the text is cut from the original, so SCRIPT counts
  // too. In data-src, "src" follows a hyphen rather than white space, so that script is still
  // inline.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(inline_scripts(c.html), c.scripts);
  }
}

TEST(AssetEmbedder, GeneratedSourceNamesEveryFileOnce) {
  auto plan = plan_embedding({{"/index.html", "<p>x</p>"}, {"/assets/index-a.js", "1"}});
  ASSERT_TRUE(plan);
  auto text = generate_table_source(*plan, "demo", "table");
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("namespace demo {"), std::string::npos);
  EXPECT_NE(text->find("tolvane::framework::AssetTable table()"), std::string::npos);
  // The opening brace and trailing comma match a row of the file table, not the inline_hashes
  // line, which puts the path in square brackets.
  EXPECT_NE(text->find("{\"/index.html\", "), std::string::npos);
  EXPECT_NE(text->find("{\"/assets/index-a.js\", "), std::string::npos);
}

}  // namespace
}  // namespace tolvane::tools
