#include "framework/win32/win32_backend.h"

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
#include "platform/files/data_dirs.h"
#include "platform/files/file_io.h"
#include "platform/files/path_text.h"
#include "platform/platform_error.h"
#include "platform/win/com_ptr_win.h"
#include "platform/win/win_strings.h"

namespace tolvane::framework {

using platform::win::ComPtr;
using platform::win::to_utf8;
using platform::win::to_wide;
namespace wv = webview2;

namespace {

constexpr UINT kRunTasks = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr UINT kFirstMenuCommand = 1000;
constexpr wchar_t kWindowClass[] = L"TolvaneWindow";
constexpr wchar_t kMessageClass[] = L"TolvaneMessages";
constexpr UINT kDpiChanged = 0x02E0;  // WM_DPICHANGED
constexpr int kDefaultDpi = 96;
// Developer tools only where the test build's automation may want them.
#ifdef TOLVANE_TEST_HOOKS
constexpr BOOL kDevTools = TRUE;
#else
constexpr BOOL kDevTools = FALSE;
#endif

std::string failed(std::string_view call) {
  return std::string(call) + ": " + platform::last_os_error().to_string();
}

std::string failed_hr(std::string_view call, HRESULT hr) {
  return std::string(call) + ": " + platform::os_error_from_code(static_cast<std::int32_t>(hr)).to_string();
}

// What the user is told when the web view's environment cannot be made: the runtime that is not
// installed, the folder that cannot be written, or the system's own words.
std::string environment_failure_text(HRESULT hr, const std::string& data_folder) {
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
    return "这台电脑没有安装 Microsoft Edge WebView2 运行时，请先安装它。";
  }
  if (hr == E_ACCESSDENIED || hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) {
    return "文件夹 " + data_folder + " 不可写。";
  }
  return failed_hr("CreateCoreWebView2EnvironmentWithOptions", hr);
}

// Text the WebView2 runtime allocated for us; freed with CoTaskMemFree.
std::string take_text(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = to_utf8(text);
  ::CoTaskMemFree(text);
  return out;
}

// A COM object for one of the handler interfaces, forwarding Invoke to a function. Exceptions end
// here: a WebView2 callback only ever sees an HRESULT.
template <class Interface, class... Args>
class Handler final : public ComObject<Interface> {
 public:
  Handler(const GUID& iid, std::function<HRESULT(Args...)> f) : iid_(iid), f_(std::move(f)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return f_(args...);
    } catch (...) {
      return E_FAIL;
    }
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

// The whole body of a request stream (bounded, as the GTK backend bounds it).
std::string read_stream(IStream* stream) {
  std::string body;
  if (stream == nullptr) return body;
  char buffer[16384];
  while (body.size() <= (64u << 20)) {
    ULONG n = 0;
    const HRESULT hr = stream->Read(buffer, sizeof buffer, &n);
    if (FAILED(hr) || n == 0) break;
    body.append(buffer, n);
  }
  return body;
}

// The icon of an RGBA image, for the tray and windows.
HICON icon_from_rgba(const RgbaImage& image) {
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

}  // namespace

struct Win32Backend::State {
  struct WindowParts {
    HWND hwnd = nullptr;
    ComPtr<wv::ICoreWebView2Controller> controller;
    ComPtr<wv::ICoreWebView2> view;
    std::string pending_url;
    std::vector<std::string> pending_scripts;
    int min_width = 0;   // in pixels at 96 dpi
    int min_height = 0;
    bool zoom_hotkeys = false;
    bool file_drop = true;
    HICON icon = nullptr;
  };

  Win32Backend* backend = nullptr;
  std::weak_ptr<void> app;
  Origins origins;
  DWORD main_thread = ::GetCurrentThreadId();
  HWND messages = nullptr;
  int exit_code = 0;
  std::mutex tasks_mutex;
  std::deque<std::function<void()>> tasks;
  HMODULE loader = nullptr;
  std::wstring user_data_folder;
  std::function<void(const std::string&)> report_failure;
  ComPtr<wv::ICoreWebView2Environment> environment;
  bool environment_pending = false;
  std::vector<std::string> waiting_labels;  // windows whose web view waits for the environment
  std::map<std::string, WindowParts> windows;
  NOTIFYICONDATAW tray{};
  bool tray_added = false;
  HICON tray_icon = nullptr;
  HMENU tray_menu = nullptr;
  bool menu_on_left_click = true;
  std::vector<std::string> menu_ids;  // by command id - kFirstMenuCommand

  ~State() {
    if (tray_added) ::Shell_NotifyIconW(NIM_DELETE, &tray);
    if (tray_menu != nullptr) ::DestroyMenu(tray_menu);
    if (tray_icon != nullptr) ::DestroyIcon(tray_icon);
    for (auto& [label, w] : windows) {
      if (w.controller) w.controller->Close();
      if (w.hwnd != nullptr) ::DestroyWindow(w.hwnd);
      if (w.icon != nullptr) ::DestroyIcon(w.icon);
    }
    if (messages != nullptr) ::DestroyWindow(messages);
    environment.reset();
    if (loader != nullptr) ::FreeLibrary(loader);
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

  Result<> ensure_environment();
  void environment_failed(const std::string& what);
  void attach_view(const std::string& label);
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

namespace {

LRESULT CALLBACK message_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* state = reinterpret_cast<Win32Backend::State*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (state == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
  if (msg == kRunTasks) {
    state->run_tasks();
    return 0;
  }
  if (msg == kTrayMessage) {
    auto app = App::upgrade(state->app);
    const UINT event = LOWORD(lp);
    if (app && (event == WM_LBUTTONUP || event == WM_RBUTTONUP || event == WM_LBUTTONDBLCLK)) {
      TrayIconEvent e;
      e.kind = event == WM_LBUTTONDBLCLK ? TrayIconEvent::Kind::DoubleClick : TrayIconEvent::Kind::Click;
      e.button = event == WM_RBUTTONUP ? MouseButton::Right : MouseButton::Left;
      app->handle_tray_icon_event(e);
      if (state->tray_menu != nullptr && (event == WM_RBUTTONUP || (event == WM_LBUTTONUP && state->menu_on_left_click))) {
        POINT at{};
        ::GetCursorPos(&at);
        // The menu closes when the user clicks elsewhere only if its owner is in the foreground.
        ::SetForegroundWindow(hwnd);
        ::TrackPopupMenu(state->tray_menu, TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd, nullptr);
        ::PostMessageW(hwnd, WM_NULL, 0, 0);
      }
    }
    return 0;
  }
  if (msg == WM_COMMAND) {
    const UINT id = LOWORD(wp);
    if (id >= kFirstMenuCommand && id - kFirstMenuCommand < state->menu_ids.size()) {
      if (auto app = App::upgrade(state->app)) app->handle_tray_menu_event(state->menu_ids[id - kFirstMenuCommand]);
    }
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* state = reinterpret_cast<Win32Backend::State*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (state == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
  const std::string label = state->label_of(hwnd);
  auto* parts = label.empty() ? nullptr : state->find(label);
  switch (msg) {
    case WM_SIZE:
      if (parts != nullptr) state->resize(*parts);
      return 0;
    case WM_GETMINMAXINFO:
      if (parts != nullptr && (parts->min_width > 0 || parts->min_height > 0)) {
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        const int dpi = static_cast<int>(::GetDpiForWindow(hwnd));
        info->ptMinTrackSize.x = ::MulDiv(parts->min_width, dpi, kDefaultDpi);
        info->ptMinTrackSize.y = ::MulDiv(parts->min_height, dpi, kDefaultDpi);
        return 0;
      }
      break;
    case kDpiChanged: {
      // Moved to a monitor of another scale: the system's suggested rectangle keeps the window's
      // size in physical terms; the web view follows through WM_SIZE.
      const auto* suggested = reinterpret_cast<const RECT*>(lp);
      ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SETFOCUS:
      if (parts != nullptr && parts->controller) parts->controller->MoveFocus(0);
      if (auto app = App::upgrade(state->app); app && !label.empty()) {
        app->handle_window_event(label, WindowEventKind::Focused);
      }
      return 0;
    case WM_KILLFOCUS:
      if (auto app = App::upgrade(state->app); app && !label.empty()) {
        app->handle_window_event(label, WindowEventKind::Unfocused);
      }
      return 0;
    case WM_CLOSE:
      if (auto app = App::upgrade(state->app); app && !label.empty()) {
        if (app->handle_window_event(label, WindowEventKind::CloseRequested)) return 0;
      }
      state->backend->destroy_window(label);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

// What keeps the window from showing, said to the user in the system's own message box: a blank
// window would say nothing.
void Win32Backend::State::environment_failed(const std::string& what) {
  const std::string text = "Tolvane 无法打开窗口：" + what;
  if (report_failure) {
    report_failure(text);
  } else {
    ::MessageBoxW(nullptr, to_wide(text).c_str(), L"Tolvane", MB_OK | MB_ICONERROR);
  }
  for (const auto& label : std::exchange(waiting_labels, {})) backend->destroy_window(label);
  backend->quit(1);
}

Result<> Win32Backend::State::ensure_environment() {
  if (environment || environment_pending) return {};
  if (loader == nullptr) {
    // The installed runtime, found as its own loader finds it: no loader DLL ships with the program.
    const auto runtime = wv::find_runtime();
    if (!runtime) {
      environment_failed(runtime.error());
      return std::unexpected(runtime.error());
    }
    loader = ::LoadLibraryExW(runtime->dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loader == nullptr) {
      const std::string error = failed("LoadLibraryExW " + platform::path_display(runtime->dll));
      environment_failed("WebView2 运行时 " + runtime->version + " 无法载入（" + error + "）。");
      return std::unexpected(error);
    }
  }
  auto create = reinterpret_cast<wv::CreateEnvironmentInternal>(
      reinterpret_cast<void*>(::GetProcAddress(loader, wv::kCreateEnvironmentExport)));
  if (create == nullptr) {
    const std::string error = failed(std::string("GetProcAddress ") + wv::kCreateEnvironmentExport);
    environment_failed("WebView2 运行时不完整（" + error + "）。");
    return std::unexpected(error);
  }
  // The web view's profile lives with the user's own data: beside the program (Program Files) it
  // could not be written.
  const auto data = platform::shell_data_dir() / L"WebView2";
  if (const auto code = platform::create_folders(data)) {
    const std::string error = platform::os_error_from_code(*code).to_string();
    environment_failed("文件夹 " + platform::path_display(data) + " 不可写（" + error + "）。");
    return std::unexpected("create_folders " + platform::path_display(data) + ": " + error);
  }
  user_data_folder = data.wstring();
  auto done = make_handler<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                           wv::ICoreWebView2Environment*>(
      wv::kIidEnvironmentCompletedHandler,
      std::function<HRESULT(HRESULT, wv::ICoreWebView2Environment*)>(
          [this](HRESULT result, wv::ICoreWebView2Environment* env) -> HRESULT {
            environment_pending = false;
            if (FAILED(result) || env == nullptr) {
              environment_failed(environment_failure_text(result, platform::path_display(user_data_folder)));
              return S_OK;
            }
            env->AddRef();
            *environment.put() = env;
            for (const auto& label : std::exchange(waiting_labels, {})) attach_view(label);
            return S_OK;
          }));
  environment_pending = true;
  // The installed runtime (kind 0), joining a browser process of the same profile when one runs.
  const HRESULT hr = create(true, 0, user_data_folder.c_str(), nullptr, done.get());
  if (FAILED(hr)) {
    environment_pending = false;
    environment_failed(environment_failure_text(hr, platform::path_display(user_data_folder)));
    return std::unexpected(failed_hr("CreateCoreWebView2EnvironmentWithOptions", hr));
  }
  return {};
}

void Win32Backend::State::attach_view(const std::string& label) {
  auto* w = find(label);
  if (w == nullptr || !environment) return;
  auto done = make_handler<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                           wv::ICoreWebView2Controller*>(
      wv::kIidControllerCompletedHandler,
      std::function<HRESULT(HRESULT, wv::ICoreWebView2Controller*)>(
          [this, label](HRESULT result, wv::ICoreWebView2Controller* controller) -> HRESULT {
            auto* w = find(label);
            if (w == nullptr || FAILED(result) || controller == nullptr) return S_OK;
            controller->AddRef();
            *w->controller.put() = controller;
            if (FAILED(controller->get_CoreWebView2(w->view.put())) || !w->view) return S_OK;
            apply_view_settings(*w);
            for (const std::string& origin : {origins.page, origins.ipc, origins.media}) {
              w->view->AddWebResourceRequestedFilter(to_wide(origin + "/*").c_str(), wv::kWebResourceContextAll);
            }
            wv::EventRegistrationToken token{};
            auto on_resource_handler =
                make_handler<wv::ICoreWebView2WebResourceRequestedEventHandler, wv::ICoreWebView2*,
                             wv::ICoreWebView2WebResourceRequestedEventArgs*>(
                    wv::kIidWebResourceRequestedEventHandler,
                    std::function<HRESULT(wv::ICoreWebView2*, wv::ICoreWebView2WebResourceRequestedEventArgs*)>(
                        [this](wv::ICoreWebView2* sender, wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
                          return on_resource(sender, args);
                        }));
            w->view->add_WebResourceRequested(on_resource_handler.get(), &token);
            // The window shows the embedded page only.
            auto on_navigation = make_handler<wv::ICoreWebView2NavigationStartingEventHandler, wv::ICoreWebView2*,
                                              wv::ICoreWebView2NavigationStartingEventArgs*>(
                wv::kIidNavigationStartingEventHandler,
                std::function<HRESULT(wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs*)>(
                    [this](wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                      LPWSTR uri = nullptr;
                      if (FAILED(args->get_Uri(&uri))) return S_OK;
                      if (!navigation_stays(origins, take_text(uri))) args->put_Cancel(TRUE);
                      return S_OK;
                    }));
            w->view->add_NavigationStarting(on_navigation.get(), &token);
            auto on_loading = make_handler<wv::ICoreWebView2ContentLoadingEventHandler, wv::ICoreWebView2*, IUnknown*>(
                wv::kIidContentLoadingEventHandler,
                std::function<HRESULT(wv::ICoreWebView2*, IUnknown*)>([this, label](wv::ICoreWebView2*, IUnknown*) {
                  if (auto app = App::upgrade(this->app)) app->handle_page_loaded(label);
                  return S_OK;
                }));
            w->view->add_ContentLoading(on_loading.get(), &token);
            resize(*w);
            w->controller->put_IsVisible(TRUE);
            for (const auto& script : std::exchange(w->pending_scripts, {})) backend->eval_script(label, script);
            w->view->Navigate(to_wide(w->pending_url).c_str());
            return S_OK;
          }));
  environment->CreateCoreWebView2Controller(w->hwnd, done.get());
}

HRESULT Win32Backend::State::on_resource(wv::ICoreWebView2* sender,
                                         wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
  auto app_handle = App::upgrade(app);
  if (!app_handle) return S_OK;
  ComPtr<wv::ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  SchemeRequest r;
  LPWSTR text = nullptr;
  if (SUCCEEDED(request->get_Uri(&text))) r.url = take_text(text);
  if (route_of(origins, r.url) == RequestRoute::Outside) return S_OK;
  text = nullptr;
  r.method = SUCCEEDED(request->get_Method(&text)) ? take_text(text) : "GET";
  if (r.method.empty()) r.method = "GET";
  ComPtr<wv::ICoreWebView2HttpRequestHeaders> headers;
  ComPtr<wv::ICoreWebView2HttpHeadersCollectionIterator> it;
  if (SUCCEEDED(request->get_Headers(headers.put())) && headers && SUCCEEDED(headers->GetIterator(it.put())) && it) {
    BOOL has = FALSE;
    while (SUCCEEDED(it->get_HasCurrentHeader(&has)) && has) {
      LPWSTR name = nullptr;
      LPWSTR value = nullptr;
      if (SUCCEEDED(it->GetCurrentHeader(&name, &value))) {
        std::string key = take_text(name);
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[key] = take_text(value);
      }
      BOOL next = FALSE;
      if (FAILED(it->MoveNext(&next)) || !next) break;
    }
  }
  ComPtr<IStream> content;
  if (SUCCEEDED(request->get_Content(content.put()))) r.body = read_stream(content.get());
  for (const auto& [label, w] : windows) {
    if (w.view.get() == sender) {
      r.window_label = label;
      LPWSTR source = nullptr;
      if (SUCCEEDED(sender->get_Source(&source))) r.page_url = take_text(source);
    }
  }
  ComPtr<wv::ICoreWebView2Deferral> deferral;
  if (FAILED(args->GetDeferral(deferral.put())) || !deferral) return S_OK;
  args->AddRef();
  auto* raw_args = args;
  auto* raw_deferral = deferral.get();
  raw_deferral->AddRef();
  Win32Backend* self = backend;
  app_handle->handle_scheme(r, [self, raw_args, raw_deferral](HttpResponse response) {
    auto finish = [self, raw_args, raw_deferral, response = std::move(response)] {
      // A file's part is read by the runtime as it streams it, off this thread; the other answers
      // (the page's files, the bridge's replies) are small and already in memory.
      IStream* stream = response.file ? make_segment_stream(response.file)
                                      : ::SHCreateMemStream(reinterpret_cast<const BYTE*>(response.body.data()),
                                                            static_cast<UINT>(response.body.size()));
      ComPtr<wv::ICoreWebView2WebResourceResponse> answer;
      if (self->state_->environment) {
        self->state_->environment->CreateWebResourceResponse(
            stream, response.status, to_wide(reason_phrase(response.status)).c_str(),
            to_wide(response_header_block(response)).c_str(), answer.put());
      }
      if (answer) raw_args->put_Response(answer.get());
      if (stream != nullptr) stream->Release();
      raw_deferral->Complete();
      raw_deferral->Release();
      raw_args->Release();
    };
    if (self->on_main_thread()) {
      finish();
    } else {
      self->dispatch(std::move(finish));
    }
  });
  return S_OK;
}

Win32Backend::Win32Backend() : state_(std::make_unique<State>()) { state_->backend = this; }

Win32Backend::~Win32Backend() = default;

void Win32Backend::set_failure_reporter(std::function<void(const std::string&)> report) {
  state_->report_failure = std::move(report);
}

Result<> Win32Backend::start(const App& app) {
  state_->app = app.downgrade();
  state_->origins = {app.page_origin(), app.ipc_origin(), app.media_origin()};
  state_->main_thread = ::GetCurrentThreadId();
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return std::unexpected(failed_hr("CoInitializeEx", com));
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kWindowClass;
  if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return std::unexpected(failed("RegisterClassExW"));
  }
  WNDCLASSEXW message_class{};
  message_class.cbSize = sizeof message_class;
  message_class.lpfnWndProc = message_proc;
  message_class.hInstance = instance;
  message_class.lpszClassName = kMessageClass;
  if (::RegisterClassExW(&message_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return std::unexpected(failed("RegisterClassExW"));
  }
  // A hidden top-level window rather than a message-only one: the tray sends its messages here.
  state_->messages = ::CreateWindowExW(0, kMessageClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (state_->messages == nullptr) return std::unexpected(failed("CreateWindowExW"));
  ::SetWindowLongPtrW(state_->messages, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state_.get()));
  return {};
}

int Win32Backend::run_loop() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return state_->exit_code;
}

void Win32Backend::quit(int code) {
  state_->exit_code = code;
  ::PostQuitMessage(code);
}

void Win32Backend::dispatch(std::function<void()> task) {
  {
    std::lock_guard lock(state_->tasks_mutex);
    state_->tasks.push_back(std::move(task));
  }
  ::PostMessageW(state_->messages, kRunTasks, 0, 0);
}

bool Win32Backend::on_main_thread() const { return ::GetCurrentThreadId() == state_->main_thread; }

Result<> Win32Backend::create_window(const WindowSettings& settings, const std::string& url) {
  if (state_->windows.contains(settings.label)) return std::unexpected("window exists: " + settings.label);
  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!settings.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME);
  if (!settings.maximizable) style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
  if (!settings.minimizable) style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
  if (!settings.decorations) style = WS_POPUP | WS_THICKFRAME;
  // Sizes are given at 96 dpi; the manifest declares per-monitor awareness, so they are scaled here.
  const int dpi = static_cast<int>(::GetDpiForSystem());
  HWND hwnd = ::CreateWindowExW(0, kWindowClass, to_wide(settings.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                                ::MulDiv(settings.width, dpi, kDefaultDpi), ::MulDiv(settings.height, dpi, kDefaultDpi),
                                nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) return std::unexpected(failed("CreateWindowExW"));
  State::WindowParts parts;
  parts.hwnd = hwnd;
  parts.pending_url = url;
  parts.min_width = settings.min_width;
  parts.min_height = settings.min_height;
  parts.zoom_hotkeys = settings.zoom_hotkeys;
  parts.file_drop = settings.file_drop;
  if (!settings.icon_png.empty()) {
    auto image = decode_png(settings.icon_png);
    if (!image) {
      ::DestroyWindow(hwnd);
      return std::unexpected("window icon bytes");
    }
    parts.icon = icon_from_rgba(*image);
    if (parts.icon != nullptr) {
      ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(parts.icon));
      ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(parts.icon));
    }
  }
  if (!settings.closable) {
    if (HMENU menu = ::GetSystemMenu(hwnd, FALSE)) ::EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  }
  state_->windows[settings.label] = std::move(parts);
  ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state_.get()));
  if (auto env = state_->ensure_environment(); !env) {
    destroy_window(settings.label);
    return std::unexpected(env.error());
  }
  if (state_->environment) {
    state_->attach_view(settings.label);
  } else {
    state_->waiting_labels.push_back(settings.label);
  }
  if (settings.visible) ::ShowWindow(hwnd, settings.focused ? SW_SHOW : SW_SHOWNOACTIVATE);
  return {};
}

void Win32Backend::destroy_window(const std::string& label) {
  auto it = state_->windows.find(label);
  if (it == state_->windows.end()) return;
  State::WindowParts parts = std::move(it->second);
  state_->windows.erase(it);
  if (parts.controller) parts.controller->Close();
  ::DestroyWindow(parts.hwnd);
  if (parts.icon != nullptr) ::DestroyIcon(parts.icon);
  if (auto app = App::upgrade(state_->app)) app->handle_window_event(label, WindowEventKind::Destroyed);
}

#define TV_WIN32_WINDOW(label)                                                   \
  auto* parts = state_->find(label);                                             \
  if (parts == nullptr) return std::unexpected("no window " + label);           \
  HWND hwnd = parts->hwnd

Result<> Win32Backend::show_window(const std::string& label) {
  TV_WIN32_WINDOW(label);
  ::ShowWindow(hwnd, SW_SHOW);
  return {};
}
Result<> Win32Backend::hide_window(const std::string& label) {
  TV_WIN32_WINDOW(label);
  ::ShowWindow(hwnd, SW_HIDE);
  return {};
}
Result<> Win32Backend::focus_window(const std::string& label) {
  TV_WIN32_WINDOW(label);
  if (!::SetForegroundWindow(hwnd)) ::FlashWindow(hwnd, TRUE);
  return {};
}
Result<> Win32Backend::unminimize_window(const std::string& label) {
  TV_WIN32_WINDOW(label);
  if (::IsIconic(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
  return {};
}
Result<> Win32Backend::set_window_title(const std::string& label, const std::string& title) {
  TV_WIN32_WINDOW(label);
  if (!::SetWindowTextW(hwnd, to_wide(title).c_str())) return std::unexpected(failed("SetWindowTextW"));
  return {};
}
Result<> Win32Backend::set_window_badge(const std::string& label, const std::optional<std::string>&) {
  TV_WIN32_WINDOW(label);
  (void)hwnd;
  return std::unexpected("window badges are not built for Windows yet");
}
Result<> Win32Backend::request_attention(const std::string& label) {
  TV_WIN32_WINDOW(label);
  FLASHWINFO flash{sizeof(FLASHWINFO), hwnd, FLASHW_TRAY | FLASHW_TIMERNOFG, 0, 0};
  ::FlashWindowEx(&flash);
  return {};
}
Result<> Win32Backend::set_min_size(const std::string& label, int width, int height) {
  TV_WIN32_WINDOW(label);
  parts->min_width = width;
  parts->min_height = height;
  ::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
  return {};
}
Result<> Win32Backend::start_dragging(const std::string& label) {
  TV_WIN32_WINDOW(label);
  ::ReleaseCapture();
  ::SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  return {};
}
#undef TV_WIN32_WINDOW

bool Win32Backend::window_visible(const std::string& label) const {
  auto it = state_->windows.find(label);
  return it != state_->windows.end() && ::IsWindowVisible(it->second.hwnd);
}

void Win32Backend::eval_script(const std::string& label, const std::string& script) {
  auto* parts = state_->find(label);
  if (parts == nullptr) return;
  if (!parts->view) {
    parts->pending_scripts.push_back(script);
    return;
  }
  // Each script on its own: one that throws does not stop those after it.
  parts->view->ExecuteScript(to_wide("try{" + script + "}catch(e){}").c_str(), nullptr);
}

Result<> Win32Backend::create_tray(const TrayIconSpec& layout) {
  if (state_->tray_added) return std::unexpected("tray exists");
  state_->tray_icon = icon_from_rgba(layout.icon);
  if (state_->tray_icon == nullptr) return std::unexpected(failed("CreateIconIndirect"));
  state_->tray_menu = ::CreatePopupMenu();
  if (state_->tray_menu == nullptr) return std::unexpected(failed("CreatePopupMenu"));
  for (const MenuItem& item : layout.menu) {
    const UINT id = kFirstMenuCommand + static_cast<UINT>(state_->menu_ids.size());
    const UINT flags = MF_STRING | (item.enabled() ? MF_ENABLED : MF_GRAYED);
    if (!::AppendMenuW(state_->tray_menu, flags, id, to_wide(item.text()).c_str())) {
      return std::unexpected(failed("AppendMenuW"));
    }
    state_->menu_ids.push_back(item.id());
  }
  state_->menu_on_left_click = layout.menu_on_left_click;
  auto& data = state_->tray;
  data.cbSize = sizeof data;
  data.hWnd = state_->messages;
  data.uID = 1;
  data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = state_->tray_icon;
  const std::wstring tip = to_wide(layout.tooltip).substr(0, std::size(data.szTip) - 1);
  std::copy(tip.begin(), tip.end(), data.szTip);
  if (!::Shell_NotifyIconW(NIM_ADD, &data)) return std::unexpected(failed("Shell_NotifyIconW"));
  state_->tray_added = true;
  return {};
}

Result<> Win32Backend::set_menu_item_text(const std::string& id, const std::string& text) {
  for (std::size_t i = 0; i < state_->menu_ids.size(); ++i) {
    if (state_->menu_ids[i] != id) continue;
    if (!::ModifyMenuW(state_->tray_menu, kFirstMenuCommand + static_cast<UINT>(i), MF_BYCOMMAND | MF_STRING,
                       kFirstMenuCommand + i, to_wide(text).c_str())) {
      return std::unexpected(failed("ModifyMenuW"));
    }
    return {};
  }
  return std::unexpected("no menu item " + id);
}

namespace {

HWND owner_of(Win32Backend::State& state) {
  auto* main = state.find("main");
  return main != nullptr && ::IsWindowVisible(main->hwnd) ? main->hwnd : nullptr;
}

// The file system path of a shell item the user picked.
Result<std::string> item_path(IShellItem* item) {
  LPWSTR path = nullptr;
  const HRESULT hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(hr)) return std::unexpected(failed_hr("IShellItem::GetDisplayName", hr));
  return take_text(path);
}

// Shows the dialog; the picked path, or nothing when the user cancelled.
Result<std::optional<std::string>> run_file_dialog(IFileDialog* dialog, HWND owner) {
  HRESULT hr = dialog->Show(owner);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::string>();
  if (FAILED(hr)) return std::unexpected(failed_hr("IFileDialog::Show", hr));
  ComPtr<IShellItem> item;
  hr = dialog->GetResult(item.put());
  if (FAILED(hr)) return std::unexpected(failed_hr("IFileDialog::GetResult", hr));
  auto path = item_path(item.get());
  if (!path) return std::unexpected(path.error());
  return std::optional<std::string>(*path);
}

}  // namespace

Result<std::string> Win32Backend::message_dialog(const MessageDialogSpec& layout) {
  UINT type = layout.with_cancel ? MB_OKCANCEL : MB_OK;
  switch (layout.kind) {
    case MessageKind::Warning: type |= MB_ICONWARNING; break;
    case MessageKind::Error: type |= MB_ICONERROR; break;
    case MessageKind::Info: type |= MB_ICONINFORMATION; break;
  }
  const std::string ok = layout.ok_label.empty() ? std::string(kDefaultOkLabel) : layout.ok_label;
  const std::string cancel = layout.cancel_label.empty() ? std::string(kDefaultCancelLabel) : layout.cancel_label;
  const int answer = ::MessageBoxW(owner_of(*state_), to_wide(layout.message).c_str(), to_wide(layout.title).c_str(), type);
  if (answer == 0) return std::unexpected(failed("MessageBoxW"));
  if (answer == IDOK) return ok;
  return layout.with_cancel ? cancel : ok;
}

Result<std::optional<std::string>> Win32Backend::pick_folder(const FolderDialogSpec& layout) {
  ComPtr<IFileOpenDialog> dialog;
  HRESULT hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                  dialog.put_void());
  if (FAILED(hr)) return std::unexpected(failed_hr("CoCreateInstance FileOpenDialog", hr));
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dialog->SetTitle(to_wide(layout.title).c_str());
  if (!layout.start_dir.empty()) {
    ComPtr<IShellItem> start;
    if (SUCCEEDED(::SHCreateItemFromParsingName(to_wide(layout.start_dir).c_str(), nullptr, IID_IShellItem,
                                                start.put_void()))) {
      dialog->SetFolder(start.get());
    }
  }
  return run_file_dialog(dialog.get(), owner_of(*state_));
}

Result<std::optional<std::string>> Win32Backend::save_file(const SaveDialogSpec& layout) {
  ComPtr<IFileSaveDialog> dialog;
  HRESULT hr = ::CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                                  dialog.put_void());
  if (FAILED(hr)) return std::unexpected(failed_hr("CoCreateInstance FileSaveDialog", hr));
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM);
  dialog->SetTitle(to_wide(layout.title).c_str());
  if (!layout.default_name.empty()) dialog->SetFileName(to_wide(layout.default_name).c_str());
  std::wstring name = to_wide(layout.filter_name);
  std::wstring pattern;
  for (const auto& ext : layout.extensions) pattern += (pattern.empty() ? L"*." : L";*.") + to_wide(ext);
  COMDLG_FILTERSPEC filter{name.c_str(), pattern.c_str()};
  if (!pattern.empty()) {
    dialog->SetFileTypes(1, &filter);
    dialog->SetDefaultExtension(to_wide(layout.extensions.front()).c_str());
  }
  return run_file_dialog(dialog.get(), owner_of(*state_));
}

Result<> Win32Backend::open_url(const std::string& url) {
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return std::unexpected(failed("ShellExecuteW " + url));
  return {};
}

Result<> Win32Backend::reveal_item(const std::string& path) {
  if (::GetFileAttributesW(to_wide(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return std::unexpected("no such file or folder: " + path);
  }
  PIDLIST_ABSOLUTE item = nullptr;
  HRESULT hr = ::SHParseDisplayName(to_wide(path).c_str(), nullptr, &item, 0, nullptr);
  if (FAILED(hr)) return std::unexpected(failed_hr("SHParseDisplayName " + path, hr));
  hr = ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
  ::CoTaskMemFree(item);
  if (FAILED(hr)) return std::unexpected(failed_hr("SHOpenFolderAndSelectItems " + path, hr));
  return {};
}

void show_startup_message_box(const std::string& title, const std::string& text) {
  ::MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(title).c_str(), MB_OK | MB_ICONWARNING);
}

}  // namespace tolvane::framework
