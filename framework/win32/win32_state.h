// What the Win32 backend's parts share: the window system's objects (Win32Backend::State), the
// window classes and messages, and the helpers each part uses. Private to framework/win32/.
#pragma once

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <shlwapi.h>

#include <atomic>
#include <deque>

#include "framework/web/web_request.h"
#include "framework/win32/com_object.h"
#include "framework/win32/segment_stream.h"
#include "framework/win32/webview2.h"
#include "framework/win32/webview2_runtime.h"
#include "framework/win32/win32_rules.h"
#include "platform/files/data_dirs.h"
#include "platform/files/file_io.h"
#include "platform/files/path_text.h"
#include "platform/platform_error.h"
#include "platform/text.h"
#include "platform/win/com_ptr_win.h"
#include "platform/win/win_strings.h"

namespace tolvane::framework {

using platform::win::ComPtr;
using platform::win::to_utf8;
using platform::win::to_wide;
namespace wv = webview2;

inline constexpr UINT kRunTasks = WM_APP + 1;
inline constexpr UINT kTrayMessage = WM_APP + 2;
inline constexpr UINT kFirstMenuCommand = 1000;
inline constexpr UINT_PTR kTrayRetryTimer = 1;  // on the message window
inline constexpr UINT_PTR kProbeRetryTimer = 2;  // on a window whose page's probe was lost
inline constexpr wchar_t kWindowClass[] = L"TolvaneWindow";
inline constexpr wchar_t kMessageClass[] = L"TolvaneMessages";
inline constexpr UINT kDpiChanged = 0x02E0;  // WM_DPICHANGED
// Developer tools only where the test build's automation may want them.
#ifdef TOLVANE_TEST_HOOKS
inline constexpr BOOL kDevTools = TRUE;
#else
inline constexpr BOOL kDevTools = FALSE;
#endif

// A call that failed without setting the thread's error code leaves an earlier call's there (a
// class already registered, a variable not set): the calls that can fail so are preceded by
// SetLastError(ERROR_SUCCESS), and a failure that left it so says that it gave no reason.
inline std::string failed(std::string_view call) {
  if (::GetLastError() == ERROR_SUCCESS) return std::string(call) + ": failed and gave no reason";
  return std::string(call) + ": " + platform::last_os_error().to_string();
}

inline std::string system_words(HRESULT hr) {
  return platform::os_error_from_code(static_cast<std::int32_t>(hr)).to_string();
}

inline std::string failed_hr(std::string_view call, HRESULT hr) { return std::string(call) + ": " + system_words(hr); }

// Text the WebView2 runtime allocated for us; freed with CoTaskMemFree.
inline std::string take_text(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = to_utf8(text);
  ::CoTaskMemFree(text);
  return out;
}

// How many of the runtime's calls into our handlers are running on this thread: what may not be
// done inside one (a message box's loop) waits for the loop's next turn.
inline thread_local int runtime_handlers_running = 0;

// A COM object for one of the handler interfaces, forwarding Invoke to a function. Exceptions end
// here: a WebView2 callback only ever sees an HRESULT.
template <class Interface, class... Args>
class Handler final : public ComObject<Interface> {
 public:
  Handler(const GUID& iid, std::function<HRESULT(Args...)> f) : iid_(iid), f_(std::move(f)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    ++runtime_handlers_running;
    HRESULT hr = E_FAIL;
    try {
      hr = f_(args...);
    } catch (...) {
    }
    --runtime_handlers_running;
    return hr;
  }

 private:
  bool implements(REFIID riid) const override { return IsEqualGUID(riid, iid_); }

  GUID iid_;
  std::function<HRESULT(Args...)> f_;
};

template <class Interface, class... Args>
ComPtr<Interface> make_handler(const GUID& iid, std::function<HRESULT(Args...)> f) {
  ComPtr<Interface> out;
  *out.put() = new Handler<Interface, Args...>(iid, std::move(f));
  return out;
}

// The icon of an RGBA image, for the tray and windows.
inline HICON icon_from_rgba(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (color == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    out[i + 0] = image.pixels[i + 2];
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i + 0];
    out[i + 3] = image.pixels[i + 3];
  }
  HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(color);
  if (mask != nullptr) ::DeleteObject(mask);
  return icon;
}

// The program's icon in the executable's resources (cmake/win/app.rc.in), in every size the
// taskbar and the title bar ask for at any scale.
inline constexpr WORD kAppIconResource = 1;

#ifdef TOLVANE_TEST_HOOKS
// The module whose program icon the windows carry in place of the executable's: a test program
// carries none of its own.
inline HINSTANCE icon_module_for_test = nullptr;
#endif
// The module that carries the program's icon: the executable.
inline HINSTANCE icon_module() {
#ifdef TOLVANE_TEST_HOOKS
  if (icon_module_for_test != nullptr) return icon_module_for_test;
#endif
  return ::GetModuleHandleW(nullptr);
}

// A window's two icons, each drawn from the executable's icon of the nearest size.
struct WindowIcons {
  HICON big = nullptr;    // the taskbar's and Alt+Tab's
  HICON small = nullptr;  // the title bar's
};
inline void free_icons(WindowIcons& icons) {
  if (icons.big != nullptr) ::DestroyIcon(icons.big);
  if (icons.small != nullptr) ::DestroyIcon(icons.small);
  icons = {};
}

// The icons of `module`'s program icon at the sizes the system draws a window's icons at `dpi`;
// none (both null) when the module carries no such icon.
inline WindowIcons load_app_icons(HINSTANCE module, UINT dpi) {
  const auto load = [module](int size) {
    return static_cast<HICON>(::LoadImageW(module, MAKEINTRESOURCEW(kAppIconResource), IMAGE_ICON, size, size,
                                           LR_DEFAULTCOLOR));
  };
  WindowIcons icons{load(::GetSystemMetricsForDpi(SM_CXICON, dpi)), load(::GetSystemMetricsForDpi(SM_CXSMICON, dpi))};
  if (icons.big == nullptr || icons.small == nullptr) free_icons(icons);
  return icons;
}

// Gives `hwnd` the icons of `module`'s program icon for the window's present scale, in place of
// those it had (freed); false, and nothing changed, when the module carries no such icon.
inline bool apply_app_icons(HWND hwnd, HINSTANCE module, WindowIcons& held) {
  const WindowIcons icons = load_app_icons(module, ::GetDpiForWindow(hwnd));
  if (icons.big == nullptr) return false;
  ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icons.big));
  ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icons.small));
  free_icons(held);
  held = icons;
  return true;
}

// The outer size of `hwnd` for a page area of `width` x `height` logical pixels, at the scale of
// the monitor the window is on and with its own frame.
inline win32_rules::PixelSize outer_size(HWND hwnd, int width, int height) {
  const UINT dpi = ::GetDpiForWindow(hwnd);
  RECT frame{};
  ::AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(::GetWindowLongW(hwnd, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(::GetWindowLongW(hwnd, GWL_EXSTYLE)), dpi);
  return win32_rules::outer_size_for_page(width, height, static_cast<int>(dpi),
                                          {-frame.left, -frame.top, frame.right, frame.bottom});
}

// The work area (the screen without the taskbar) of the monitor that holds most of `hwnd`.
inline std::optional<win32_rules::PixelRect> work_area(HWND hwnd) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!::GetMonitorInfoW(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info)) return std::nullopt;
  return win32_rules::PixelRect{info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
}

// Where a new window goes first: where the system placed it, sized for a page area of `width` x
// `height` logical pixels with its frame at its scale, fitted into its monitor's work area, the
// page's minimum kept where that holds it.
inline win32_rules::PixelRect first_place(HWND hwnd, int width, int height, int min_width, int min_height) {
  const auto outer = outer_size(hwnd, width, height);
  RECT placed{};
  ::GetWindowRect(hwnd, &placed);
  const win32_rules::PixelRect first{placed.left, placed.top, placed.left + outer.width, placed.top + outer.height};
  const auto work = work_area(hwnd);
  if (!work) return first;
  return win32_rules::fit_into_work_area(first, *work, outer_size(hwnd, min_width, min_height));
}

struct Win32Backend::State {
  struct WindowParts {
    HWND hwnd = nullptr;
    ComPtr<wv::ICoreWebView2Controller> controller;
    ComPtr<wv::ICoreWebView2> view;
    std::string pending_url;
    std::vector<std::string> pending_scripts;
    int min_width = 0;   // of the page area, in logical pixels
    int min_height = 0;
    bool zoom_hotkeys = false;
    bool file_drop = true;
    HICON icon = nullptr;  // from the page's image, where the executable carries no icon
    WindowIcons app_icons;
    win32_rules::RecoveryCounts recovery;
  };

  Win32Backend* backend = nullptr;
  std::weak_ptr<void> app;
  Origins origins;
  DWORD main_thread = ::GetCurrentThreadId();
  HWND messages = nullptr;
  int exit_code = 0;
  std::mutex tasks_mutex;
  std::deque<std::function<void()>> tasks;
  HMODULE loader = nullptr;  // never freed: see ensure_environment
  int runtime_type = 0;
  std::wstring user_data_folder;
  std::string language;  // of the messages to the user: the tray's
  bool failure_told = false;
  std::optional<std::string> untold_failure;  // the message of view_failed, until it is shown
  std::function<void(const std::string&)> report_failure;
  ComPtr<wv::ICoreWebView2Environment> environment;
  bool environment_pending = false;
  std::vector<std::string> waiting_labels;  // windows whose web view waits for the environment
  std::map<std::string, WindowParts> windows;
  NOTIFYICONDATAW tray{};
  win32_rules::TrayState tray_state;
  UINT taskbar_created = 0;  // the message Explorer broadcasts when its taskbar (re)starts
  HICON tray_icon = nullptr;
  HMENU tray_menu = nullptr;
  bool menu_on_left_click = true;
  std::vector<std::string> menu_ids;  // by command id - kFirstMenuCommand

  ~State() {
    // Also an icon whose add timed out: it may be in the taskbar all the same.
    tray_end();
    if (tray_menu != nullptr) ::DestroyMenu(tray_menu);
    if (tray_icon != nullptr) ::DestroyIcon(tray_icon);
    for (auto& [label, w] : windows) {
      if (w.controller) w.controller->Close();
      if (w.hwnd != nullptr) ::DestroyWindow(w.hwnd);
      if (w.icon != nullptr) ::DestroyIcon(w.icon);
      free_icons(w.app_icons);
    }
    if (messages != nullptr) ::DestroyWindow(messages);
    environment.reset();
  }

  WindowParts* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  std::string label_of(HWND hwnd) const {
    for (const auto& [label, w] : windows) {
      if (w.hwnd == hwnd) return label;
    }
    return {};
  }

  void run_tasks() {
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard lock(tasks_mutex);
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      try {
        task();
      } catch (...) {
      }
    }
  }

  void tray_notify(win32_rules::TrayMoment moment);
  // Deletes the icon where it may be in the taskbar (win32_rules::tray_end); asks nothing after.
  void tray_end();
  Result<> ensure_environment();
  // Tells the user why the window cannot show (win32_rules::view_problem_text), closes the window
  // of `label` (none: only those waiting for the environment) and ends the program.
  void view_failed(const std::string& label, win32_rules::ViewProblem problem, const std::string& subject,
                   const std::string& cause);
  // Shows the message of view_failed, if not yet shown, and ends the program.
  void tell_failure();
  void attach_view(const std::string& label);
  void watch_processes(const std::string& label, WindowParts& w);
  void probe_page(const std::string& label, WindowParts& w, std::uint64_t probe);
  // A probe that was not answered: the next goes out after win32_rules::probe_retry_after.
  void probe_lost(WindowParts& w, std::uint64_t probe);
  void recreate_view(const std::string& label);
  HRESULT on_resource(wv::ICoreWebView2* sender, wv::ICoreWebView2WebResourceRequestedEventArgs* args);
  // The configuration's web view settings, as the GTK backend applies them.
  void apply_view_settings(WindowParts& w) {
    ComPtr<wv::ICoreWebView2Settings> settings;
    if (SUCCEEDED(w.view->get_Settings(settings.put())) && settings) {
      settings->put_AreDevToolsEnabled(kDevTools);
      settings->put_IsZoomControlEnabled(w.zoom_hotkeys ? TRUE : FALSE);
    }
    if (auto app_handle = App::upgrade(app); app_handle && app_handle->context().security.freeze_prototype) {
      w.view->AddScriptToExecuteOnDocumentCreated(L"Object.freeze(Object.prototype);", nullptr);
    }
    // Files dropped on the window are the host's, never the page's.
    if (w.file_drop) {
      ComPtr<wv::ICoreWebView2Controller4> controller4;
      if (SUCCEEDED(w.controller->QueryInterface(wv::kIidController4, controller4.put_void())) && controller4) {
        controller4->put_AllowExternalDrop(FALSE);
      }
    }
    // A page that asks for a new window gets none: the window shows the embedded page only.
    auto on_new_window = make_handler<wv::ICoreWebView2NewWindowRequestedEventHandler, wv::ICoreWebView2*,
                                      wv::ICoreWebView2NewWindowRequestedEventArgs*>(
        wv::kIidNewWindowRequestedEventHandler,
        std::function<HRESULT(wv::ICoreWebView2*, wv::ICoreWebView2NewWindowRequestedEventArgs*)>(
            [](wv::ICoreWebView2*, wv::ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
              args->put_Handled(TRUE);
              return S_OK;
            }));
    wv::EventRegistrationToken token{};
    w.view->add_NewWindowRequested(on_new_window.get(), &token);
  }
  void resize(WindowParts& w) {
    if (!w.controller) return;
    RECT bounds{};
    ::GetClientRect(w.hwnd, &bounds);
    w.controller->put_Bounds(bounds);
  }
};

}  // namespace tolvane::framework
