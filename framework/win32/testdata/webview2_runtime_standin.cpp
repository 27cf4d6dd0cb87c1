// A stand-in for the WebView2 runtime's browser DLL: its exported entry point, recording what it
// was given, so the runtime lookup and the call into the runtime can be tested where no runtime is.
// Given a completion handler, it completes with an environment whose web view cannot be made, in
// the way TOLVANE_STANDIN_CONTROLLER names: "call" (the request itself fails), "completion" (it
// completes with a failure), "null" (it completes with no controller) or "view" (the controller
// has no web view); or, for "working", with a web view that takes the host's calls as a runtime
// does, shows nothing, and reports what it was asked (the page it opened, the scripts it holds
// until the test answers them, reloads) and raises the process failures a test asks for.
// StandinInsideHandler tells whether one of its handlers is running, for the host's calls that must
// not come from inside them.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "framework/win32/webview2.h"

namespace {

namespace wv = tolvane::framework::webview2;

wchar_t last_user_data_folder[1024];
int handlers_running = 0;

// A completion handler invoked as the runtime invokes it, counted while it runs.
template <class Handler, class... Args>
HRESULT invoke(Handler* done, Args... args) {
  ++handlers_running;
  const HRESULT hr = done->Invoke(args...);
  --handlers_running;
  return hr;
}

std::wstring mode() {
  wchar_t value[32] = L"";
  GetEnvironmentVariableW(L"TOLVANE_STANDIN_CONTROLLER", value, 32);
  return value;
}

// Static objects: their references are not counted. They implement no later version of their
// interface, so that the host's calls of those are skipped as on an older runtime.
template <class Interface>
struct Unowned : Interface {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!IsEqualGUID(iid, IID_IUnknown)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = this;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

#define TV_STUB(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }
#define TV_OK(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return S_OK; }

// A handler of the host's kept until it is called: the host may drop its own reference first.
template <class Handler>
struct Kept {
  Handler* handler = nullptr;
  void keep(Handler* given) {
    if (given != nullptr) given->AddRef();
    if (handler != nullptr) handler->Release();
    handler = given;
  }
};

struct FailedArgs final : Unowned<wv::ICoreWebView2ProcessFailedEventArgs> {
  int kind = 0;
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* out) override {
    *out = kind;
    return S_OK;
  }
} failed_args;

wchar_t navigated[1024];
int reloads = 0;
Kept<wv::ICoreWebView2ProcessFailedEventHandler> on_failed;
std::vector<wv::ICoreWebView2ExecuteScriptCompletedHandler*> unanswered_scripts;

struct View final : Unowned<wv::ICoreWebView2> {
  TV_STUB(get_Settings, wv::ICoreWebView2Settings**)
  TV_STUB(get_Source, LPWSTR*)
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    lstrcpynW(navigated, uri, 1024);
    return S_OK;
  }
  TV_STUB(NavigateToString, LPCWSTR)
  TV_OK(add_NavigationStarting, wv::ICoreWebView2NavigationStartingEventHandler*, wv::EventRegistrationToken*)
  TV_STUB(remove_NavigationStarting, wv::EventRegistrationToken)
  TV_OK(add_ContentLoading, wv::ICoreWebView2ContentLoadingEventHandler*, wv::EventRegistrationToken*)
  TV_STUB(remove_ContentLoading, wv::EventRegistrationToken)
  TV_STUB(add_SourceChanged, wv::Unused, wv::EventRegistrationToken*)
  TV_STUB(remove_SourceChanged, wv::EventRegistrationToken)
  TV_STUB(add_HistoryChanged, wv::Unused, wv::EventRegistrationToken*)
  TV_STUB(remove_HistoryChanged, wv::EventRegistrationToken)
  TV_STUB(add_NavigationCompleted, wv::Unused, wv::EventRegistrationToken*)
  TV_STUB(remove_NavigationCompleted, wv::EventRegistrationToken)
  TV_STUB(add_FrameNavigationStarting, wv::Unused, wv::EventRegistrationToken*)
  TV_STUB(remove_FrameNavigationStarting, wv::EventRegistrationToken)
  TV_STUB(add_FrameNavigationCompleted, wv::Unused, wv::EventRegistrationToken*)
  TV_STUB(remove_FrameNavigationCompleted, wv::EventRegistrationToken)
  TV_STUB(add_ScriptDialogOpening, wv::Unused, wv::EventRegistrationToken*)
  TV_STUB(remove_ScriptDialogOpening, wv::EventRegistrationToken)
  TV_STUB(add_PermissionRequested, wv::Unused, wv::EventRegistrationToken*)
  TV_STUB(remove_PermissionRequested, wv::EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(wv::ICoreWebView2ProcessFailedEventHandler* handler,
                                              wv::EventRegistrationToken*) override {
    on_failed.keep(handler);
    return S_OK;
  }
  TV_STUB(remove_ProcessFailed, wv::EventRegistrationToken)
  TV_OK(AddScriptToExecuteOnDocumentCreated, LPCWSTR, wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*)
  TV_STUB(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, wv::ICoreWebView2ExecuteScriptCompletedHandler* done) override {
    if (done != nullptr) {
      done->AddRef();
      unanswered_scripts.push_back(done);
    }
    return S_OK;
  }
  TV_STUB(CapturePreview, int, IStream*, wv::Unused)
  HRESULT STDMETHODCALLTYPE Reload() override {
    ++reloads;
    return S_OK;
  }
  TV_STUB(PostWebMessageAsJson, LPCWSTR)
  TV_STUB(PostWebMessageAsString, LPCWSTR)
  TV_STUB(add_WebMessageReceived, wv::Unused, wv::EventRegistrationToken*)
  TV_STUB(remove_WebMessageReceived, wv::EventRegistrationToken)
  TV_STUB(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, wv::Unused)
  TV_STUB(get_BrowserProcessId, UINT32*)
  TV_STUB(get_CanGoBack, BOOL*)
  TV_STUB(get_CanGoForward, BOOL*)
  TV_STUB(GoBack)
  TV_STUB(GoForward)
  TV_STUB(GetDevToolsProtocolEventReceiver, LPCWSTR, wv::Unused*)
  TV_STUB(Stop)
  TV_OK(add_NewWindowRequested, wv::ICoreWebView2NewWindowRequestedEventHandler*, wv::EventRegistrationToken*)
  TV_STUB(remove_NewWindowRequested, wv::EventRegistrationToken)
  TV_STUB(add_DocumentTitleChanged, wv::Unused, wv::EventRegistrationToken*)
  TV_STUB(remove_DocumentTitleChanged, wv::EventRegistrationToken)
  TV_STUB(get_DocumentTitle, LPWSTR*)
  TV_STUB(AddHostObjectToScript, LPCWSTR, wv::Unused)
  TV_STUB(RemoveHostObjectFromScript, LPCWSTR)
  TV_STUB(OpenDevToolsWindow)
  TV_STUB(add_ContainsFullScreenElementChanged, wv::Unused, wv::EventRegistrationToken*)
  TV_STUB(remove_ContainsFullScreenElementChanged, wv::EventRegistrationToken)
  TV_STUB(get_ContainsFullScreenElement, BOOL*)
  TV_OK(add_WebResourceRequested, wv::ICoreWebView2WebResourceRequestedEventHandler*, wv::EventRegistrationToken*)
  TV_STUB(remove_WebResourceRequested, wv::EventRegistrationToken)
  TV_OK(AddWebResourceRequestedFilter, LPCWSTR, wv::WebResourceContext)
} view;

struct Controller final : Unowned<wv::ICoreWebView2Controller> {
  TV_STUB(get_IsVisible, BOOL*)
  TV_STUB(put_IsVisible, BOOL)
  TV_STUB(get_Bounds, RECT*)
  TV_STUB(put_Bounds, RECT)
  TV_STUB(get_ZoomFactor, double*)
  TV_STUB(put_ZoomFactor, double)
  TV_STUB(add_ZoomFactorChanged, wv::Unused, wv::EventRegistrationToken*)
  TV_STUB(remove_ZoomFactorChanged, wv::EventRegistrationToken)
  TV_STUB(SetBoundsAndZoomFactor, RECT, double)
  TV_STUB(MoveFocus, int)
  TV_STUB(add_MoveFocusRequested, wv::Unused, wv::EventRegistrationToken*)
  TV_STUB(remove_MoveFocusRequested, wv::EventRegistrationToken)
  TV_STUB(add_GotFocus, wv::Unused, wv::EventRegistrationToken*)
  TV_STUB(remove_GotFocus, wv::EventRegistrationToken)
  TV_STUB(add_LostFocus, wv::Unused, wv::EventRegistrationToken*)
  TV_STUB(remove_LostFocus, wv::EventRegistrationToken)
  TV_STUB(add_AcceleratorKeyPressed, wv::Unused, wv::EventRegistrationToken*)
  TV_STUB(remove_AcceleratorKeyPressed, wv::EventRegistrationToken)
  TV_STUB(get_ParentWindow, HWND*)
  TV_STUB(put_ParentWindow, HWND)
  TV_STUB(NotifyParentWindowPositionChanged)
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv::ICoreWebView2** out) override {
    if (mode() == L"working") {
      *out = &view;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
} controller;

struct Environment final : Unowned<wv::ICoreWebView2Environment> {
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND, wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    const std::wstring how = mode();
    if (how == L"call") return E_UNEXPECTED;
    if (how == L"completion") return invoke(done, HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
    if (how == L"null") return invoke(done, S_OK, static_cast<wv::ICoreWebView2Controller*>(nullptr));
    return invoke(done, S_OK, static_cast<wv::ICoreWebView2Controller*>(&controller));
  }
  TV_STUB(CreateWebResourceResponse, IStream*, int, LPCWSTR, LPCWSTR, wv::ICoreWebView2WebResourceResponse**)
} environment;

#undef TV_STUB
#undef TV_OK

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool, int runtime_type, PCWSTR user_data_folder, void*,
    wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  lstrcpynW(last_user_data_folder, user_data_folder != nullptr ? user_data_folder : L"", 1024);
  if (runtime_type != 0 && runtime_type != 1) return E_INVALIDARG;
  if (done == nullptr) return S_FALSE;
  invoke(done, S_OK, static_cast<wv::ICoreWebView2Environment*>(&environment));
  return S_OK;
}

extern "C" __declspec(dllexport) const wchar_t* StandinLastUserDataFolder() { return last_user_data_folder; }

extern "C" __declspec(dllexport) int StandinInsideHandler() { return handlers_running; }

// What the working web view was asked: the page it opened, how often it reloaded.
extern "C" __declspec(dllexport) const wchar_t* StandinNavigated() { return navigated; }
extern "C" __declspec(dllexport) int StandinReloads() { return reloads; }

// The scripts the host ran that the page has not answered yet: the page answers them all, as one
// that responds does (true), or they fail (false). How many there were.
extern "C" __declspec(dllexport) int StandinAnswerScripts(bool ran) {
  const auto scripts = std::exchange(unanswered_scripts, {});
  for (auto* done : scripts) {
    invoke(done, ran ? S_OK : E_FAIL, ran ? L"0" : L"null");
    done->Release();
  }
  return static_cast<int>(scripts.size());
}

// The runtime's report that a process of the web view failed, of the kind given.
extern "C" __declspec(dllexport) void StandinProcessFailed(int kind) {
  if (on_failed.handler == nullptr) return;
  failed_args.kind = kind;
  invoke(on_failed.handler, static_cast<wv::ICoreWebView2*>(&view),
         static_cast<wv::ICoreWebView2ProcessFailedEventArgs*>(&failed_args));
}

// Forgets the web view's handlers and what it was asked, for the next test.
extern "C" __declspec(dllexport) void StandinReset() {
  StandinAnswerScripts(false);
  on_failed.keep(nullptr);
  navigated[0] = L'\0';
  reloads = 0;
}
