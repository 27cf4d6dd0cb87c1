// Windows backend only: the web view runtime to load, found as the runtime's own loader finds it,
// so that no loader DLL ships with the program. Installations register under the update client's
// key (SOFTWARE\Microsoft\EdgeUpdate) of the machine (HKLM, its 32-bit and 64-bit views) and of
// the user (HKCU), one subkey per channel: ClientState\{channel}'s `EBWebView` names the version
// folder, as the loader reads it; older installations also have Clients\{channel} with `pv`, the
// installed version, and `location`, the folder holding a folder per version. A version folder's
// EBWebView\x64\EmbeddedBrowserWebView.dll exports the environment's entry point. The documented overrides come from the environment and from the
// web view policy key; the order of the search is win32_rules::choose_runtime.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/win32/webview2.h"
#include "framework/win32/win32_rules.h"

namespace tolvane::framework::webview2 {

inline constexpr wchar_t kEdgeUpdateKey[] = L"SOFTWARE\\Microsoft\\EdgeUpdate";
inline constexpr wchar_t kWebViewPolicyKey[] = L"Software\\Policies\\Microsoft\\Edge\\WebView2";

// Where to look; tests use keys of their own.
struct RuntimeLookup {
  std::wstring update_key = kEdgeUpdateKey;  // under HKLM and HKCU: its ClientState and Clients
  std::wstring policy_key = kWebViewPolicyKey;  // under HKLM and HKCU
  std::wstring program_file;                    // the policy's value name; empty: this program's
  std::filesystem::path program_folder;         // a relative runtime folder's base; empty: ours
};

struct RuntimeInstall {
  std::filesystem::path dll;
  std::string version;   // empty for a fixed-version folder
  int runtime_type = 0;  // for the entry point: 0 installed, 1 fixed version
  std::optional<std::filesystem::path> user_data_folder;  // set by the environment or policy
};

// The runtime to use. A registration whose DLL is missing, or that an uninstall left behind, does
// not count. The text says what is missing.
[[nodiscard]] std::expected<RuntimeInstall, std::string> find_runtime(const RuntimeLookup& lookup = {});

using win32_rules::newer_version;

// The runtime's exported entry point: the environment made from the browser DLL directly.
using CreateEnvironmentInternal = HRESULT(STDAPICALLTYPE*)(bool check_running_instance, int runtime_type,
                                                           PCWSTR user_data_folder, IUnknown* options,
                                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
inline constexpr char kCreateEnvironmentExport[] = "CreateWebViewEnvironmentWithOptionsInternal";

}  // namespace tolvane::framework::webview2
