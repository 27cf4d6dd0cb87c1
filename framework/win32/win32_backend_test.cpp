#include "framework/win32/win32_backend.h"

#include <gtest/gtest.h>

#include "framework/web/web_request.h"

namespace tolvane::framework {
namespace {

// The page picks its bridge and media addresses from its own origin (web/src/lib/bridge.ts): over
// http it asks http://ipc.localhost and http://asset.localhost.
TEST(Win32Backend, ServesTheOriginsThePageAsksOverHttp) {
  auto backend = std::make_shared<Win32Backend>();
  App app(backend, AppBuilder{});
  const Origins origins{app.page_origin(), app.ipc_origin(), app.media_origin()};
  EXPECT_EQ(route_of(origins, "http://app.localhost/index.html"), RequestRoute::Page);
  EXPECT_EQ(route_of(origins, "http://ipc.localhost/event:listen"), RequestRoute::Ipc);
  EXPECT_EQ(route_of(origins, "http://asset.localhost/C%3A%5Cv.mp4"), RequestRoute::Media);
}

// No WebView2 loader lies beside a test program (nor does Wine have the runtime): a window then
// fails with the call that failed, and none is left behind.
TEST(Win32Backend, AWindowWithoutTheLoaderFailsNamingItAndLeavesNone) {
  auto backend = std::make_shared<Win32Backend>();
  App app(backend, AppBuilder{});
  const auto started = backend->start(app);
  // Wine without a display has no window driver: every CreateWindowExW there fails.
  if (!started && started.error().starts_with("CreateWindowExW")) {
    GTEST_SKIP() << "no window can be created here (Wine without a display driver): " << started.error();
  }
  ASSERT_TRUE(started) << started.error();
  WindowSettings settings;
  settings.label = "main";
  settings.visible = false;
  const auto made = backend->create_window(settings, "http://app.localhost/index.html");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("LoadLibraryW WebView2Loader.dll: "), std::string::npos) << made.error();
  EXPECT_FALSE(backend->window_visible("main"));
  EXPECT_FALSE(backend->show_window("main"));
}

}  // namespace
}  // namespace tolvane::framework
