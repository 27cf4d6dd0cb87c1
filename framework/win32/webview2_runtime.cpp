#include "framework/win32/webview2_runtime.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/files/path_text.h"
#include "platform/win/win_strings.h"

namespace tolvane::framework::webview2 {
namespace {

// `view`: KEY_WOW64_32KEY or KEY_WOW64_64KEY for the machine's two registry views, 0 for the user's.
std::optional<std::wstring> registry_text(HKEY hive, DWORD view, std::wstring_view key, const wchar_t* name) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(hive, std::wstring(key).c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  const LSTATUS status = RegGetValueW(opened, nullptr, name, RRF_RT_REG_SZ, nullptr, buffer, &size);
  RegCloseKey(opened);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(buffer);
}

std::vector<unsigned long long> version_parts(std::string_view text) {
  std::vector<unsigned long long> parts;
  unsigned long long value = 0;
  bool digits = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<unsigned>(c - '0');
      digits = true;
    } else if (c == '.' && digits) {
      parts.push_back(value);
      value = 0;
      digits = false;
    } else {
      return {};
    }
  }
  if (!digits) return {};
  parts.push_back(value);
  return parts;
}

// The registration's browser DLL when the registration is whole and the DLL is there.
std::optional<RuntimeInstall> registered(HKEY hive, DWORD view, std::wstring_view key) {
  const auto version = registry_text(hive, view, key, L"pv");
  const auto location = registry_text(hive, view, key, L"location");
  if (!version || !location || location->empty()) return std::nullopt;
  const std::string version_text = platform::win::to_utf8(*version);
  // "0.0.0.0" is what an uninstalled runtime leaves behind.
  const auto parts = version_parts(version_text);
  if (parts.empty() || std::all_of(parts.begin(), parts.end(), [](auto p) { return p == 0; })) return std::nullopt;
  const auto dll = std::filesystem::path(*location) / *version / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dll, ec)) return std::nullopt;
  return RuntimeInstall{dll, version_text};
}

}  // namespace

bool newer_version(std::string_view a, std::string_view b) {
  const auto pa = version_parts(a);
  const auto pb = version_parts(b);
  if (pa.empty() || pb.empty()) return !pa.empty() && pb.empty();
  return std::lexicographical_compare(pb.begin(), pb.end(), pa.begin(), pa.end());
}

std::expected<RuntimeInstall, std::string> find_runtime(std::wstring_view clients_key) {
  if (auto user = registered(HKEY_CURRENT_USER, 0, clients_key)) return *user;
  std::optional<RuntimeInstall> best;
  for (const DWORD view : {DWORD{KEY_WOW64_32KEY}, DWORD{KEY_WOW64_64KEY}}) {
    auto machine = registered(HKEY_LOCAL_MACHINE, view, clients_key);
    if (machine && (!best || newer_version(machine->version, best->version))) best = std::move(machine);
  }
  if (best) return *best;
  return std::unexpected(std::string("这台电脑没有安装 Microsoft Edge WebView2 运行时，请先安装它。"));
}

}  // namespace tolvane::framework::webview2
