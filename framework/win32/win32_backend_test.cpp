#include "framework/win32/win32_backend.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/web/web_request.h"
#include "framework/win32/webview2_runtime.h"
#include "platform/files/path_text.h"
#include "platform/own_process.h"
#include "platform/test_support.h"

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

// Why no window can be made here, or nothing when one can. Wine draws windows through a display
// driver, which it loads only once it reached the X server that DISPLAY names; without one loaded
// (no DISPLAY, or no server there) its every window creation fails, and sets no error code. Only
// that skips a test: any other failure to make a window is the test's failure.
std::optional<std::string> no_display_here() {
  if (!platform::testing::running_under_wine()) return std::nullopt;
  if (GetModuleHandleW(L"winex11.drv") != nullptr || GetModuleHandleW(L"winewayland.drv") != nullptr) {
    return std::nullopt;
  }
  const auto display = platform::testing::get_env("DISPLAY");
  if (!display) return "Wine runs without a display (DISPLAY is not set)";
  return "Wine reached no X server at DISPLAY " + *display;
}

// Why a start failed for want of a display; nothing when it started, or failed otherwise.
std::optional<std::string> failed_for_want_of_a_display(const Result<>& started) {
  if (started) return std::nullopt;
  const auto why = no_display_here();
  if (!why) return std::nullopt;
  return *why + "; the start said " + started.error();
}

// Starts the backend with what it tells the user collected in `told`, in `language`.
Result<> start_telling(Win32Backend& backend, const App& app, const std::string& language,
                       std::vector<std::string>& told) {
  backend.set_failure_reporter([&told](const std::string& text) { told.push_back(text); });
  backend.set_message_language(language);
  return backend.start(app);
}

WindowSettings hidden_main() {
  WindowSettings settings;
  settings.label = "main";
  settings.visible = false;
  return settings;
}

// Whether the program was asked to end, taking the request from the queue.
bool quit_requested() {
  MSG msg;
  bool quit = false;
  while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) quit = true;
  return quit;
}

// Wine has no WebView2 runtime: a window then fails, the user is told that the runtime is missing
// (never a blank window), the program is asked to end, and no window is left behind.
TEST(Win32Backend, AWindowWithoutTheRuntimeIsToldToTheUserAndLeavesNone) {
  if (webview2::find_runtime()) GTEST_SKIP() << "a WebView2 runtime is installed here";
  auto backend = std::make_shared<Win32Backend>();
  App app(backend, AppBuilder{});
  std::vector<std::string> told;
  const auto started = start_telling(*backend, app, "zh", told);
  if (const auto why = failed_for_want_of_a_display(started)) GTEST_SKIP() << *why;
  ASSERT_TRUE(started) << started.error();
  const auto made = backend->create_window(hidden_main(), "http://app.localhost/index.html");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("WebView2"), std::string::npos) << made.error();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("没有安装 Microsoft Edge WebView2 运行时"), std::string::npos) << told[0];
  EXPECT_FALSE(backend->window_visible("main"));
  EXPECT_FALSE(backend->show_window("main"));
  EXPECT_TRUE(quit_requested()) << "the program was not asked to end";
}

// A runtime that starts but cannot put a web view in the window (the stand-in runtime, set as this
// program's fixed-version runtime): each way it fails is told to the user in the tray's language
// with what to do, the program is asked to end, and no window is left behind.
TEST(Win32Backend, AWebViewThatCannotBeMadeIsToldNeverABlankWindow) {
  namespace fs = std::filesystem;
  const auto root = fs::temp_directory_path() / ("tv-wv2-view-" + std::to_string(platform::current_process_id()));
  const auto dll_folder = root / L"运行时" / L"EBWebView" / L"x64";
  fs::create_directories(dll_folder);
  fs::copy_file(platform::path_from_utf8(TOLVANE_WEBVIEW2_STANDIN), dll_folder / L"EmbeddedBrowserWebView.dll",
                fs::copy_options::overwrite_existing);
  SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", (root / L"运行时").c_str());
  SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", (root / L"数据").c_str());
  struct Case {
    const wchar_t* mode;
    std::string language, says;
  } cases[] = {
      {L"call", "zh", "窗口里的网页视图没能创建（"},
      {L"completion", "en", "the web view could not be created in the window ("},
      {L"null", "zh", "WebView2 运行时没有给出网页视图。请重新启动 Tolvane"},
      {L"view", "en", "the WebView2 Runtime gave no web view ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    SetEnvironmentVariableW(L"TOLVANE_STANDIN_CONTROLLER", c.mode);
    auto backend = std::make_shared<Win32Backend>();
    App app(backend, AppBuilder{});
    std::vector<std::string> told;
    const auto started = start_telling(*backend, app, c.language, told);
    if (const auto why = failed_for_want_of_a_display(started)) GTEST_SKIP() << *why;
    ASSERT_TRUE(started) << started.error();
    EXPECT_FALSE(backend->create_window(hidden_main(), "http://app.localhost/index.html"));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(c.says), std::string::npos) << told[0];
    EXPECT_FALSE(backend->window_visible("main"));
    EXPECT_FALSE(backend->show_window("main")) << "the window was left behind";
    EXPECT_TRUE(quit_requested()) << "the program was not asked to end";
  }
  for (const wchar_t* variable :
       {L"TOLVANE_STANDIN_CONTROLLER", L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"WEBVIEW2_USER_DATA_FOLDER"}) {
    SetEnvironmentVariableW(variable, nullptr);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace tolvane::framework
