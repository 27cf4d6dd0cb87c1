#include "framework/win32/win32_backend.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/web/web_request.h"
#include "framework/win32/no_display.h"
#include "framework/win32/webview2_runtime.h"
#include "framework/win32/win32_state.h"
#include "platform/files/path_text.h"
#include "platform/own_process.h"
#include "platform/test_support.h"
#include "platform/win/win_strings.h"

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

// Runs what was posted to this thread until nothing is left; whether the program was asked to end
// meanwhile, taking the request from the queue.
bool run_posted() {
  MSG msg;
  bool quit = false;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      quit = true;
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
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
  EXPECT_FALSE(backend->window_visible("main"));
  EXPECT_FALSE(backend->show_window("main"));
  EXPECT_TRUE(run_posted()) << "the program was not asked to end";
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("没有安装 Microsoft Edge WebView2 运行时"), std::string::npos) << told[0];
}

// The stand-in runtime (framework/win32/testdata), set as this program's fixed-version runtime for
// the life of the object, with its profile beside it. At one path for the whole program: the
// backend never unloads the runtime it loaded, and a later test loads the same copy again.
struct StandinRuntime {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("tv-wv2-view-" + std::to_string(platform::current_process_id()));
  StandinRuntime() {
    namespace fs = std::filesystem;
    const auto dll_folder = root / L"运行时" / L"EBWebView" / L"x64";
    fs::create_directories(dll_folder);
    fs::copy_file(platform::path_from_utf8(TOLVANE_WEBVIEW2_STANDIN), dll_folder / L"EmbeddedBrowserWebView.dll",
                  fs::copy_options::skip_existing);
    SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", (root / L"运行时").c_str());
    SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", (root / L"数据").c_str());
  }
  ~StandinRuntime() {
    if (auto reset = entry<void (*)()>("StandinReset")) reset();
    for (const wchar_t* variable :
         {L"TOLVANE_STANDIN_CONTROLLER", L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"WEBVIEW2_USER_DATA_FOLDER"}) {
      SetEnvironmentVariableW(variable, nullptr);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // One of the stand-in's own functions, once the backend loaded it; null before.
  template <class Function>
  static Function entry(const char* name) {
    HMODULE loaded = GetModuleHandleW(L"EmbeddedBrowserWebView.dll");
    if (loaded == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(loaded, name)));
  }
};

// A runtime that starts but cannot put a web view in the window (the stand-in runtime, set as this
// program's fixed-version runtime): each way it fails is told to the user in the tray's language
// with what to do, the program is asked to end, and no window is left behind. The runtime reports
// each failure from inside its handlers, where a message box's loop is not supported: the user is
// told on the next turn of the loop instead.
TEST(Win32Backend, AWebViewThatCannotBeMadeIsToldNeverABlankWindow) {
  StandinRuntime runtime;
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
    int told_inside_handler = 0;
    int asked_the_runtime = 0;
    backend->set_failure_reporter([&](const std::string& text) {
      told.push_back(text);
      const auto inside = reinterpret_cast<int (*)()>(
          reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"EmbeddedBrowserWebView.dll"), "StandinInsideHandler")));
      if (inside == nullptr) return;
      ++asked_the_runtime;
      told_inside_handler += inside();
    });
    EXPECT_FALSE(backend->create_window(hidden_main(), "http://app.localhost/index.html"));
    EXPECT_FALSE(backend->window_visible("main"));
    EXPECT_FALSE(backend->show_window("main")) << "the window was left behind";
    EXPECT_TRUE(run_posted()) << "the program was not asked to end";
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(c.says), std::string::npos) << told[0];
    EXPECT_EQ(asked_the_runtime, 1);
    EXPECT_EQ(told_inside_handler, 0) << "told from inside the runtime's handler";
  }
}

// The width of an icon's image.
int icon_width(HICON icon) {
  ICONINFO info{};
  if (icon == nullptr || !GetIconInfo(icon, &info)) return 0;
  BITMAP bitmap{};
  GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  return bitmap.bmWidth;
}

// The window shows the program's own icon (the executable's, in all its sizes), at the two sizes
// the system draws a window's icons at its scale: not the tray's 32-pixel image for both, blurry
// in the title bar and above 100 %. A module without that icon leaves the window as it was.
TEST(Win32Backend, TheWindowCarriesTheProgramsIconAtTheSizesOfItsScale) {
  HMODULE module = LoadLibraryExW(platform::path_from_utf8(TOLVANE_APP_ICON_FIXTURE).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  struct Case {
    UINT dpi;
    int big, small;
  } cases[] = {{96, 32, 16}, {120, 40, 20}, {144, 48, 24}, {192, 64, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    WindowIcons icons = load_app_icons(module, c.dpi);
    EXPECT_EQ(icon_width(icons.big), c.big);
    EXPECT_EQ(icon_width(icons.small), c.small);
    free_icons(icons);
  }
  EXPECT_EQ(load_app_icons(GetModuleHandleW(nullptr), 96).big, nullptr) << "the test program carries no icon";

  HWND window = CreateWindowExW(0, L"STATIC", L"icon", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                nullptr, nullptr);
  if (window == nullptr) {
    const DWORD error = GetLastError();
    FreeLibrary(module);
    if (const auto why = no_display_here()) GTEST_SKIP() << *why;
    FAIL() << "CreateWindowExW failed: " << error;
  }
  const UINT dpi = GetDpiForWindow(window);
  WindowIcons held;
  ASSERT_TRUE(apply_app_icons(window, module, held));
  const auto shown = [window](WPARAM which) {
    return reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, which, 0));
  };
  EXPECT_EQ(shown(ICON_BIG), held.big);
  EXPECT_EQ(shown(ICON_SMALL), held.small);
  EXPECT_EQ(icon_width(shown(ICON_BIG)), GetSystemMetricsForDpi(SM_CXICON, dpi));
  EXPECT_EQ(icon_width(shown(ICON_SMALL)), GetSystemMetricsForDpi(SM_CXSMICON, dpi));
  const WindowIcons before = held;
  EXPECT_FALSE(apply_app_icons(window, GetModuleHandleW(nullptr), held));
  EXPECT_EQ(held.big, before.big);
  EXPECT_EQ(shown(ICON_SMALL), before.small);
  DestroyWindow(window);
  free_icons(held);
  FreeLibrary(module);
}

// A window opens inside its monitor's work area whatever its page's size: its foot is never under
// the taskbar. A page the work area holds keeps its size and place.
TEST(Win32Backend, AWindowOpensInsideItsMonitorsWorkArea) {
  HWND window = CreateWindowExW(0, L"STATIC", L"place", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 200, 100,
                                nullptr, nullptr, nullptr, nullptr);
  if (window == nullptr) {
    if (const auto why = no_display_here()) GTEST_SKIP() << *why;
    FAIL() << "CreateWindowExW failed: " << GetLastError();
  }
  const auto work = work_area(window);
  ASSERT_TRUE(work);
  // Larger than any screen.
  const auto big = first_place(window, 8000, 6000, 920, 600);
  EXPECT_GE(big.left, work->left);
  EXPECT_GE(big.top, work->top);
  EXPECT_LE(big.right, work->right);
  EXPECT_LE(big.bottom, work->bottom);
  const auto small = first_place(window, 100, 60, 0, 0);
  const auto outer = outer_size(window, 100, 60);
  RECT placed{};
  GetWindowRect(window, &placed);
  EXPECT_EQ(small.width(), outer.width);
  EXPECT_EQ(small.height(), outer.height);
  if (placed.left >= work->left && placed.top >= work->top && placed.left + outer.width <= work->right &&
      placed.top + outer.height <= work->bottom) {
    EXPECT_EQ(small.left, placed.left);
    EXPECT_EQ(small.top, placed.top);
  }
  DestroyWindow(window);
}

// The backend's windows made through their whole path, the stand-in runtime answering as a working
// one: each window lies inside its monitor's work area, whatever its page's size, with a page
// area of its size where that fits, and carries the program's icon at the two sizes of its scale.
TEST(Win32Backend, AWindowMadeThroughItsWholePathFitsTheWorkAreaAndCarriesTheProgramsIcon) {
  StandinRuntime runtime;
  SetEnvironmentVariableW(L"TOLVANE_STANDIN_CONTROLLER", L"working");
  HMODULE icons = LoadLibraryExW(platform::path_from_utf8(TOLVANE_APP_ICON_FIXTURE).c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(icons, nullptr);
  icon_module_for_test = icons;
  auto backend = std::make_shared<Win32Backend>();
  App app(backend, AppBuilder{});
  std::vector<std::string> told;
  const auto started = start_telling(*backend, app, "en", told);
  if (const auto why = failed_for_want_of_a_display(started)) {
    icon_module_for_test = nullptr;
    FreeLibrary(icons);
    GTEST_SKIP() << *why;
  }
  ASSERT_TRUE(started) << started.error();
  struct Case {
    std::string label;
    int width, height, min_width, min_height;
    bool holds_page;  // the work area holds the page: its area keeps its size
  } cases[] = {
      {"larger than any screen", 8000, 6000, 920, 600, false},
      {"a page the screen holds", 400, 300, 200, 150, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WindowSettings settings = hidden_main();
    settings.label = c.label;
    settings.title = "Tolvane " + c.label;
    settings.width = c.width;
    settings.height = c.height;
    settings.min_width = c.min_width;
    settings.min_height = c.min_height;
    const std::string url = "http://app.localhost/index.html";
    const auto made = backend->create_window(settings, url);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(told.empty()) << told.front();
    const auto navigated = StandinRuntime::entry<const wchar_t* (*)()>("StandinNavigated");
    ASSERT_NE(navigated, nullptr);
    EXPECT_EQ(platform::win::to_utf8(navigated()), url) << "the web view was not made in the window";
    HWND hwnd = FindWindowW(kWindowClass, platform::win::to_wide(settings.title).c_str());
    ASSERT_NE(hwnd, nullptr);
    const auto work = work_area(hwnd);
    ASSERT_TRUE(work);
    RECT at{};
    GetWindowRect(hwnd, &at);
    EXPECT_GE(at.left, work->left);
    EXPECT_GE(at.top, work->top);
    EXPECT_LE(at.right, work->right);
    EXPECT_LE(at.bottom, work->bottom);
    const UINT dpi = GetDpiForWindow(hwnd);
    if (c.holds_page) {
      RECT page{};
      GetClientRect(hwnd, &page);
      EXPECT_EQ(page.right, MulDiv(c.width, static_cast<int>(dpi), 96));
      EXPECT_EQ(page.bottom, MulDiv(c.height, static_cast<int>(dpi), 96));
    }
    const auto shown = [hwnd](WPARAM which) {
      return reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, which, 0));
    };
    ASSERT_NE(shown(ICON_BIG), nullptr) << "the window carries no icon of its own";
    ASSERT_NE(shown(ICON_SMALL), nullptr);
    EXPECT_EQ(icon_width(shown(ICON_BIG)), GetSystemMetricsForDpi(SM_CXICON, dpi));
    EXPECT_EQ(icon_width(shown(ICON_SMALL)), GetSystemMetricsForDpi(SM_CXSMICON, dpi));
    backend->destroy_window(c.label);
  }
  backend.reset();
  icon_module_for_test = nullptr;
  FreeLibrary(icons);
}

// A page that stops responding is asked for a round trip (a script the runtime completes only once
// the page ran it), one at a time: its answer ends the spell, and the next event asks anew; a probe
// that could not run is sent again at the next event. A page whose process ended is reloaded.
TEST(Win32Backend, AnUnresponsivePageIsAskedToAnswerAndItsProcessEndReloadsIt) {
  StandinRuntime runtime;
  SetEnvironmentVariableW(L"TOLVANE_STANDIN_CONTROLLER", L"working");
  auto backend = std::make_shared<Win32Backend>();
  App app(backend, AppBuilder{});
  std::vector<std::string> told;
  const auto started = start_telling(*backend, app, "en", told);
  if (const auto why = failed_for_want_of_a_display(started)) GTEST_SKIP() << *why;
  ASSERT_TRUE(started) << started.error();
  const auto made = backend->create_window(hidden_main(), "http://app.localhost/index.html");
  ASSERT_TRUE(made) << made.error();
  const auto failed = StandinRuntime::entry<void (*)(int)>("StandinProcessFailed");
  const auto answer = StandinRuntime::entry<int (*)(bool)>("StandinAnswerScripts");
  const auto reloads = StandinRuntime::entry<int (*)()>("StandinReloads");
  ASSERT_TRUE(failed && answer && reloads);
  constexpr int hung = win32_rules::kRenderProcessUnresponsive;
  failed(hung);
  failed(hung);
  EXPECT_EQ(answer(true), 1) << "one probe of the page at a time";
  failed(hung);
  EXPECT_EQ(answer(false), 1) << "the answer ended the spell: a new one asks anew";
  failed(hung);
  EXPECT_EQ(answer(true), 1) << "a probe that could not run is sent again";
  EXPECT_EQ(reloads(), 0);
  failed(win32_rules::kRenderProcessExited);
  EXPECT_EQ(reloads(), 1);
  EXPECT_EQ(answer(true), 0) << "a process that ended is no spell";
  EXPECT_FALSE(run_posted()) << "the program was asked to end";
  EXPECT_TRUE(told.empty());
  backend->destroy_window("main");
}

// A notification area that takes the icon but answers too late: Shell_NotifyIcon reports the add
// as failed though the icon is there. What it was asked is recorded.
struct SlowTaskbar {
  static inline std::vector<DWORD> asked;
  static inline bool holds_icon = false;
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != WM_COPYDATA) return DefWindowProcW(hwnd, msg, wp, lp);
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    const auto command = static_cast<DWORD>(data->dwData);
    asked.push_back(command);
    if (command == NIM_ADD) {
      holds_icon = true;
      return FALSE;  // the answer that came too late
    }
    if (command == NIM_DELETE) holds_icon = false;
    return TRUE;
  }
};

// A busy taskbar at sign-in: the add times out yet takes effect. The icon is still deleted when
// the program ends, once: no icon of a program that is gone stays in the taskbar. Also at the end
// that never reaches the destructor (the process ended while its threads would not): the icon goes
// when the loop ends.
TEST(Win32Backend, AnIconWhoseAddTimedOutIsDeletedAtExit) {
  WNDCLASSW taskbar_class{};
  taskbar_class.lpfnWndProc = SlowTaskbar::proc;
  taskbar_class.hInstance = GetModuleHandleW(nullptr);
  taskbar_class.lpszClassName = L"Shell_TrayWnd";
  RegisterClassW(&taskbar_class);
  HWND taskbar = CreateWindowExW(0, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
  if (taskbar == nullptr) {
    if (const auto why = no_display_here()) GTEST_SKIP() << *why;
    FAIL() << "CreateWindowExW failed: " << GetLastError();
  }
  struct Case {
    std::string_view name;
    bool loop_ended;  // the end after the loop (remove_tray), checked before the destructor runs
  } cases[] = {{"the end after the loop, forced or not", true}, {"the destructor alone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowTaskbar::asked.clear();
    SlowTaskbar::holds_icon = false;
    {
      auto backend = std::make_shared<Win32Backend>();
      App app(backend, AppBuilder{});
      std::vector<std::string> told;
      ASSERT_TRUE(start_telling(*backend, app, "en", told));
      TrayIconSpec tray;
      tray.id = "main";
      tray.icon = {2, 2, std::vector<std::uint8_t>(16, 0xff)};
      tray.tooltip = "Tolvane";
      ASSERT_TRUE(backend->create_tray(tray));
      if (SlowTaskbar::asked.empty()) {
        DestroyWindow(taskbar);
        GTEST_SKIP() << "this system's notification area is not the window of its documented class";
      }
      EXPECT_TRUE(SlowTaskbar::holds_icon);
      if (c.loop_ended) {
        backend->remove_tray();
        EXPECT_FALSE(SlowTaskbar::holds_icon) << "the icon stays in the taskbar after a forced end";
      }
    }
    ASSERT_FALSE(SlowTaskbar::asked.empty());
    EXPECT_EQ(SlowTaskbar::asked.front(), static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(SlowTaskbar::asked.back(), static_cast<DWORD>(NIM_DELETE));
    EXPECT_EQ(std::count(SlowTaskbar::asked.begin(), SlowTaskbar::asked.end(), static_cast<DWORD>(NIM_DELETE)), 1);
    EXPECT_FALSE(SlowTaskbar::holds_icon) << "the icon stays in the taskbar after the program";
  }
  DestroyWindow(taskbar);
  UnregisterClassW(L"Shell_TrayWnd", GetModuleHandleW(nullptr));
}

}  // namespace
}  // namespace tolvane::framework
