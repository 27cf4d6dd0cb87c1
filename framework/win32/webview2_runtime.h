// Windows backend only: the installed WebView2 runtime, found as the runtime's own loader finds it,
// so that no loader DLL ships with the program. The runtime registers under the update client's
// key {F3017226-FE2A-4295-8BDF-00C3A9A7E4C5} of the user (HKCU) and of the machine (HKLM, its
// 32-bit and 64-bit views): `pv` is the installed version, `location` the folder holding a folder
// per version; the browser DLL is <location>\<pv>\EBWebView\x64\EmbeddedBrowserWebView.dll and
// exports the environment's entry point.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/win32/webview2.h"

namespace tolvane::framework::webview2 {

inline constexpr wchar_t kRuntimeClientsKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct RuntimeInstall {
  std::filesystem::path dll;
  std::string version;
};

// The runtime to use: the user's own installation when it is there, else the machine's newest.
// A registration whose DLL is missing does not count. The text says what is missing when none is
// found. `clients_key` is the registration's key under both hives (tests use their own).
[[nodiscard]] std::expected<RuntimeInstall, std::string> find_runtime(std::wstring_view clients_key = kRuntimeClientsKey);

// Dotted versions compared part by part as numbers ("120.0.10" is newer than "120.0.9"); text
// that is not such a version is older than any that is.
[[nodiscard]] bool newer_version(std::string_view a, std::string_view b);

// The runtime's exported entry point: the environment made from the browser DLL directly.
using CreateEnvironmentInternal = HRESULT(STDAPICALLTYPE*)(bool check_running_instance, int runtime_type,
                                                           PCWSTR user_data_folder, IUnknown* options,
                                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
inline constexpr char kCreateEnvironmentExport[] = "CreateWebViewEnvironmentWithOptionsInternal";

}  // namespace tolvane::framework::webview2
