// A stand-in for the WebView2 runtime's browser DLL: its exported entry point, recording what it
// was given, so the runtime lookup and the call into the runtime can be tested where no runtime is.
// Given a completion handler, it completes with an environment whose web view cannot be made, in
// the way TOLVANE_STANDIN_CONTROLLER names: "call" (the request itself fails), "completion" (it
// completes with a failure), "null" (it completes with no controller) or "view" (the controller
// has no web view). StandinInsideHandler tells whether one of its handlers is running, for the
// host's calls that must not come from inside them.
#include <windows.h>

#include <string>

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

// Static objects: their references are not counted.
template <class Interface>
struct Unowned : Interface {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = this;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

#define TV_STUB(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }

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
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv::ICoreWebView2** view) override {
    *view = nullptr;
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
