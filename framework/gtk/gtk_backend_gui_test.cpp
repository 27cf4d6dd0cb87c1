// The real window under a display: the page loads from the page scheme, reaches the bridge and
// the media scheme with fetch, runs under the policy with a frozen Object.prototype, and is
// photographed for the artifacts.
#include "framework/gtk/gtk_backend.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "framework/test_page.h"

namespace tolvane::framework {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPageScript = R"JS(
const out = document.getElementById('app');
const lines = [];
const show = (l) => { lines.push(l); out.textContent = lines.join('\n'); };
window.__tvIpc = { deliver(m) { show('push ' + JSON.stringify(m)); } };
const invoke = (cmd, args) => fetch('ipc://localhost/' + cmd, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) })
  .then(async (r) => (r.ok ? 'ok ' : 'err ') + await r.text());
(async () => {
  show('echo ' + await invoke('echo', { a: 1 }));
  show('denied ' + await invoke('window:close', {}));
  show('listen ' + await invoke('event:listen', { event: 'ping' }));
  const media = await fetch('asset://localhost/' + encodeURIComponent(MEDIA));
  const body = await media.text();
  show('media ' + media.status + ' ' + body.length + ' ' + body.slice(-10));
  const denied = await fetch('asset://localhost/' + encodeURIComponent(SECRET)).then((r) => r.status, () => 'blocked');
  show('media-denied ' + denied);
  show('frozen ' + Object.isFrozen(Object.prototype));
  show('done');
})().catch((e) => show('failed ' + e));
)JS";

TEST(GtkBackendGui, PageReachesTheBridgeAndMediaAndIsPhotographed) {
  const fs::path dir = fs::temp_directory_path() / ("tv-gui-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // Larger than one copy buffer, so the file is streamed in several parts.
    std::ofstream clip(dir / "clip.mp4");
    for (int i = 0; i < 70000; ++i) clip << "0123456789";
  }
  std::ofstream(dir / "secret.txt") << "secret";
  const std::string media = fs::canonical(dir / "clip.mp4").string();
  const std::string secret = fs::canonical(dir / "secret.txt").string();

  auto assets = testing::make_assets({
      {"/index.html",
       "<!doctype html><html><head><meta charset=utf-8><title>Tolvane</title>"
       "<style>body{font:16px sans-serif;background:#f4f1ea}</style></head>"
       "<body><h1>Tolvane</h1><pre id=app></pre><script src=\"/app.js\"></script></body></html>"},
      {"/app.js", "const MEDIA = '" + media + "'; const SECRET = '" + secret + "';" + kPageScript},
  });
  auto context = testing::make_context(assets, {"echo"});
  context.security.csp = {{"default-src", {"'self'"}},
                          {"connect-src", {"ipc://localhost", "asset://localhost"}},
                          {"script-src", {"'self'"}},
                          {"style-src", {"'self'", "'unsafe-inline'"}}};

  auto backend = std::make_shared<GtkBackend>();
  AppBuilder builder;
  builder.invoke_handler = [](const App&, Invocation inv) { inv.resolver.resolve(inv.args); };
  App app(backend, std::move(builder));
  ASSERT_TRUE(app.allow_media_file(media));

  std::string final_text;
  bool photographed = false;
  int polls = 0;
  backend->set_on_page_loaded([&](const std::string&) {
    g_timeout_add(50, +[](gpointer data) -> gboolean {
      auto* step = static_cast<std::function<gboolean()>*>(data);
      return (*step)();
    }, new std::function<gboolean()>([&]() -> gboolean {
      if (++polls > 200) {
        app.exit(2);
        return G_SOURCE_REMOVE;
      }
      backend->evaluate("main", "document.getElementById('app').textContent", [&](std::string text) {
        if (text.find("done") == std::string::npos && text.find("failed") == std::string::npos) return;
        if (!final_text.empty()) return;
        final_text = text;
        (void)app.emit("ping", "pong");
        const char* artifacts = std::getenv("TOLVANE_ARTIFACTS");
        const fs::path out = fs::path(artifacts ? artifacts : ".") / "framework_gui.png";
        fs::create_directories(out.parent_path());
        g_timeout_add(300, +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        }, new std::function<void()>([&, out] {
          backend->snapshot("main", out.string(), [&](bool ok) {
            photographed = ok;
            backend->evaluate("main", "document.getElementById('app').textContent", [&](std::string t) {
              final_text = t;
              app.exit(0);
            });
          });
        }));
      });
      return final_text.empty() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }));
  });

  auto code = app.run(context);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_NE(final_text.find(R"(echo ok {\"a\":1})"), std::string::npos) << final_text;
  EXPECT_NE(final_text.find(R"(denied err \"Command window:close not allowed by ACL\")"), std::string::npos) << final_text;
  EXPECT_NE(final_text.find("media 200 700000 0123456789"), std::string::npos) << final_text;
  EXPECT_NE(final_text.find("media-denied 403"), std::string::npos) << final_text;
  EXPECT_NE(final_text.find("frozen true"), std::string::npos) << final_text;
  EXPECT_NE(final_text.find(R"(push {\"t\":\"event\",\"event\":\"ping\")"), std::string::npos) << final_text;
  EXPECT_TRUE(photographed);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvane::framework
