#include "framework/win32/win32_backend.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/web/web_request.h"
#include "framework/win32/webview2_runtime.h"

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

// Wine has no WebView2 runtime: a window then fails, the user is told that the runtime is missing
// (never a blank window), the program is asked to end, and no window is left behind.
TEST(Win32Backend, AWindowWithoutTheRuntimeIsToldToTheUserAndLeavesNone) {
  if (webview2::find_runtime()) GTEST_SKIP() << "a WebView2 runtime is installed here";
  auto backend = std::make_shared<Win32Backend>();
  App app(backend, AppBuilder{});
  std::vector<std::string> told;
  backend->set_failure_reporter([&](const std::string& text) { told.push_back(text); });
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
  EXPECT_NE(made.error().find("WebView2"), std::string::npos) << made.error();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("没有安装 Microsoft Edge WebView2 运行时"), std::string::npos) << told[0];
  EXPECT_FALSE(backend->window_visible("main"));
  EXPECT_FALSE(backend->show_window("main"));
  MSG msg;
  bool quit = false;
  while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) quit = true;
  EXPECT_TRUE(quit) << "the program was not asked to end";
}

}  // namespace
}  // namespace tolvane::framework
