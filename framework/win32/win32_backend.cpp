#include "framework/win32/win32_backend.h"

#include "framework/win32/win32_state.h"

namespace tolvane::framework {

namespace {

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

}  // namespace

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

}  // namespace tolvane::framework
