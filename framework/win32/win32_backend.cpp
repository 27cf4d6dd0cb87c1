#include "framework/win32/win32_backend.h"

#include <cstdio>

#include "framework/win32/win32_state.h"

namespace tolvane::framework {

namespace {

// What the user is told when the web view's environment cannot be made: the runtime that is not
// installed, the folder that cannot be written, or the system's own words.
void tell_environment_failure(Win32Backend::State& state, HRESULT hr) {
  using win32_rules::ViewProblem;
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
    state.view_failed({}, ViewProblem::RuntimeMissing, "", "");
  } else if (hr == E_ACCESSDENIED || hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) {
    state.view_failed({}, ViewProblem::FolderNotWritable, platform::path_display(state.user_data_folder), "");
  } else {
    state.view_failed({}, ViewProblem::EnvironmentFailed, "", system_words(hr));
  }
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
  if (msg == state->taskbar_created && msg != 0) {
    state->tray_notify(win32_rules::TrayMoment::TaskbarCreated);
    return 0;
  }
  if (msg == WM_TIMER && wp == kTrayRetryTimer) {
    state->tray_notify(win32_rules::TrayMoment::Retry);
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
        // The minimum is the page's: the frame comes on top of it. A monitor too small for it
        // holds what it can: else the system would push the window under the taskbar again.
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        auto least = outer_size(hwnd, parts->min_width, parts->min_height);
        if (const auto work = work_area(hwnd)) least = win32_rules::least_size_within(least, *work);
        info->ptMinTrackSize.x = least.width;
        info->ptMinTrackSize.y = least.height;
        return 0;
      }
      break;
    case kDpiChanged: {
      // Moved to a monitor of another scale: the system's suggested rectangle keeps the window's
      // size in physical terms; the web view follows through WM_SIZE.
      const auto* suggested = reinterpret_cast<const RECT*>(lp);
      if (parts != nullptr && parts->app_icons.big != nullptr) apply_app_icons(hwnd, icon_module(), parts->app_icons);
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
    case WM_TIMER:
      if (wp != kProbeRetryTimer) break;
      ::KillTimer(hwnd, kProbeRetryTimer);
      if (parts != nullptr) {
        if (const auto probe = win32_rules::probe_to_send(parts->recovery)) state->probe_page(label, *parts, *probe);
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
// window would say nothing. Said once: one failure can reach here by two ways (a call that fails
// after its completion already did). The windows close at once, so that the caller sees none; the
// message waits for the loop's next turn when this is called from inside the runtime's handlers,
// where a message box's loop is not supported.
void Win32Backend::State::view_failed(const std::string& label, win32_rules::ViewProblem problem,
                                      const std::string& subject, const std::string& cause) {
  if (std::exchange(failure_told, true)) return;
  untold_failure = win32_rules::view_problem_text(problem, language, subject, cause);
  for (const auto& waiting : std::exchange(waiting_labels, {})) backend->destroy_window(waiting);
  if (!label.empty()) backend->destroy_window(label);
  if (runtime_handlers_running > 0) {
    backend->dispatch([this] { tell_failure(); });
  } else {
    tell_failure();
  }
}

void Win32Backend::State::tell_failure() {
  if (!untold_failure) return;
  const std::string text = *std::exchange(untold_failure, std::nullopt);
  if (report_failure) {
    report_failure(text);
  } else {
    ::MessageBoxW(nullptr, to_wide(text).c_str(), L"Tolvane", MB_OK | MB_ICONERROR);
  }
  backend->quit(1);
}

Result<> Win32Backend::State::ensure_environment() {
  if (environment || environment_pending) return {};
  if (loader == nullptr) {
    // The installed runtime, found as its own loader finds it: no loader DLL ships with the program.
    const auto runtime = wv::find_runtime();
    if (!runtime) {
      view_failed({}, win32_rules::ViewProblem::RuntimeMissing, "", "");
      return std::unexpected(runtime.error());
    }
    // Loaded for the rest of the process: the runtime's threads run in it until the process ends,
    // and unloading it under them crashes at exit.
    loader = ::LoadLibraryExW(runtime->dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loader == nullptr) {
      const std::string error = platform::last_os_error().to_string();
      view_failed({}, win32_rules::ViewProblem::RuntimeUnloadable,
                  runtime->version.empty() ? platform::path_display(runtime->dll) : runtime->version, error);
      return std::unexpected("LoadLibraryExW " + platform::path_display(runtime->dll) + ": " + error);
    }
    runtime_type = runtime->runtime_type;
    if (runtime->user_data_folder) user_data_folder = runtime->user_data_folder->wstring();
  }
  auto create = reinterpret_cast<wv::CreateEnvironmentInternal>(
      reinterpret_cast<void*>(::GetProcAddress(loader, wv::kCreateEnvironmentExport)));
  if (create == nullptr) {
    const std::string error = platform::last_os_error().to_string();
    view_failed({}, win32_rules::ViewProblem::RuntimeIncomplete, "", error);
    return std::unexpected(std::string("GetProcAddress ") + wv::kCreateEnvironmentExport + ": " + error);
  }
  // The web view's profile lives with the user's own data: beside the program (Program Files) it
  // could not be written. A data folder set by policy or the environment is used as given.
  if (user_data_folder.empty()) user_data_folder = (platform::shell_data_dir() / L"WebView2").wstring();
  const std::filesystem::path data(user_data_folder);
  if (const auto code = platform::create_folders(data)) {
    const std::string error = platform::os_error_from_code(*code).to_string();
    view_failed({}, win32_rules::ViewProblem::FolderNotWritable, platform::path_display(data), error);
    return std::unexpected("create_folders " + platform::path_display(data) + ": " + error);
  }
  auto done = make_handler<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                           wv::ICoreWebView2Environment*>(
      wv::kIidEnvironmentCompletedHandler,
      std::function<HRESULT(HRESULT, wv::ICoreWebView2Environment*)>(
          [this](HRESULT result, wv::ICoreWebView2Environment* env) -> HRESULT {
            environment_pending = false;
            if (FAILED(result) || env == nullptr) {
              tell_environment_failure(*this, FAILED(result) ? result : E_POINTER);
              return S_OK;
            }
            env->AddRef();
            *environment.put() = env;
            for (const auto& label : std::exchange(waiting_labels, {})) attach_view(label);
            return S_OK;
          }));
  environment_pending = true;
  // An installed (0) or fixed-version (1) runtime, joining a browser process of the same profile
  // when one runs.
  const HRESULT hr = create(true, runtime_type, user_data_folder.c_str(), nullptr, done.get());
  if (FAILED(hr)) {
    environment_pending = false;
    tell_environment_failure(*this, hr);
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
            if (w == nullptr) return S_OK;
            if (FAILED(result)) {
              view_failed(label, win32_rules::ViewProblem::ControllerFailed, "", system_words(result));
              return S_OK;
            }
            if (controller == nullptr) {
              view_failed(label, win32_rules::ViewProblem::NoWebView, "", "");
              return S_OK;
            }
            controller->AddRef();
            *w->controller.put() = controller;
            const HRESULT got = controller->get_CoreWebView2(w->view.put());
            if (FAILED(got) || !w->view) {
              view_failed(label, win32_rules::ViewProblem::NoWebView, "", FAILED(got) ? system_words(got) : "");
              return S_OK;
            }
            apply_view_settings(*w);
            watch_processes(label, *w);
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
  const HRESULT hr = environment->CreateCoreWebView2Controller(w->hwnd, done.get());
  if (FAILED(hr)) view_failed(label, win32_rules::ViewProblem::ControllerFailed, "", system_words(hr));
}

// A process of the web view that ends is recovered by its kind, a page that stops responding waited
// for; a second failure soon after the first is told to the user (win32_rules::recovery_for).
void Win32Backend::State::watch_processes(const std::string& label, WindowParts& w) {
  auto on_failed = make_handler<wv::ICoreWebView2ProcessFailedEventHandler, wv::ICoreWebView2*,
                                wv::ICoreWebView2ProcessFailedEventArgs*>(
      wv::kIidProcessFailedEventHandler,
      std::function<HRESULT(wv::ICoreWebView2*, wv::ICoreWebView2ProcessFailedEventArgs*)>(
          [this, label](wv::ICoreWebView2*, wv::ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
            int kind = -1;
            auto* w = find(label);
            if (w == nullptr || args == nullptr || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
            const auto now = std::chrono::steady_clock::now();
            if (kind == win32_rules::kRenderProcessUnresponsive) {
              std::fprintf(stderr, "%s\n", win32_rules::unresponsive_note(w->recovery, now).c_str());
            }
            const auto recovery = win32_rules::recovery_for(kind, now, w->recovery);
            if (const auto probe = win32_rules::probe_to_send(w->recovery)) probe_page(label, *w, *probe);
            switch (recovery) {
              case win32_rules::Recovery::Reload:
                if (w->view) w->view->Reload();
                break;
              case win32_rules::Recovery::Recreate:
                // Not inside the event of the view being replaced: on the next turn of the loop.
                backend->dispatch([this, label] { recreate_view(label); });
                break;
              case win32_rules::Recovery::Tell:
                // Nor is the view closed inside its own event.
                backend->dispatch([this, label, kind] { view_failed(label, win32_rules::problem_of_failure(kind), "", ""); });
                break;
              case win32_rules::Recovery::None:
                break;
            }
            return S_OK;
          }));
  wv::EventRegistrationToken token{};
  w.view->add_ProcessFailed(on_failed.get(), &token);
}

// A round trip to the page: the runtime completes the script only once the page ran it, which a
// hung page does not. Its answer ends the page's unresponsive spell (win32_rules::page_answered).
void Win32Backend::State::probe_page(const std::string& label, WindowParts& w, std::uint64_t probe) {
  auto answered = make_handler<wv::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
      wv::kIidExecuteScriptCompletedHandler,
      std::function<HRESULT(HRESULT, LPCWSTR)>([this, label, probe](HRESULT result, LPCWSTR json) -> HRESULT {
        auto* w = find(label);
        if (w == nullptr) return S_OK;
        // The script's own value: a page navigated away before it ran completes it with "null".
        if (SUCCEEDED(result) && json != nullptr && std::wstring_view(json) == L"0") {
          std::fprintf(stderr, "web view: the page answered\n");
          win32_rules::page_answered(probe, w->recovery);
        } else {
          probe_lost(*w, probe);
        }
        return S_OK;
      }));
  if (!w.view || FAILED(w.view->ExecuteScript(L"0", answered.get()))) probe_lost(w, probe);
}

void Win32Backend::State::probe_lost(WindowParts& w, std::uint64_t probe) {
  win32_rules::probe_lost(probe, w.recovery);
  if (const auto after = win32_rules::probe_retry_after(w.recovery); after && w.hwnd != nullptr) {
    ::SetTimer(w.hwnd, kProbeRetryTimer, static_cast<UINT>(after->count()), nullptr);
  }
}

// The browser process is gone and with it the environment: both are made anew, and the window's
// web view attached once the environment is there, at the page it was opened with.
void Win32Backend::State::recreate_view(const std::string& label) {
  auto* w = find(label);
  if (w == nullptr) return;
  if (w->controller) w->controller->Close();
  w->view.reset();
  w->controller.reset();
  environment.reset();
  waiting_labels.push_back(label);
  (void)ensure_environment();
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

void Win32Backend::set_message_language(const std::string& language) { state_->language = language; }

Result<> Win32Backend::start(const App& app) {
  state_->app = app.downgrade();
  if (state_->language.empty()) state_->language = platform::ui_language_of(platform::preferred_ui_language());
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
  // Broadcast to top-level windows when Explorer's taskbar starts, also after it crashed.
  state_->taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  // A hidden top-level window rather than a message-only one: the tray sends its messages here,
  // and only top-level windows receive the taskbar's broadcast.
  ::SetLastError(ERROR_SUCCESS);
  state_->messages = ::CreateWindowExW(0, kMessageClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (state_->messages == nullptr) return std::unexpected(failed("CreateWindowExW"));
  ::SetWindowLongPtrW(state_->messages, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state_.get()));
  // Started with raised rights, the window would not get Explorer's broadcast without this.
  ::ChangeWindowMessageFilterEx(state_->messages, state_->taskbar_created, MSGFLT_ALLOW, nullptr);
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
