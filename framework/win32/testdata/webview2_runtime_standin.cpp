// A stand-in for the WebView2 runtime's browser DLL: its exported entry point, recording what it
// was given, so the runtime lookup and the call into the runtime can be tested where no runtime is.
#include <windows.h>

namespace {
wchar_t last_user_data_folder[1024];
}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool, int runtime_type, PCWSTR user_data_folder, void*, void*) {
  lstrcpynW(last_user_data_folder, user_data_folder != nullptr ? user_data_folder : L"", 1024);
  return runtime_type == 0 ? S_FALSE : E_INVALIDARG;
}

extern "C" __declspec(dllexport) const wchar_t* StandinLastUserDataFolder() { return last_user_data_folder; }
