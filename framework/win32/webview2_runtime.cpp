#include "framework/win32/webview2_runtime.h"

#include <vector>

#include "platform/files/path_text.h"
#include "platform/win/win_strings.h"

namespace tolvane::framework::webview2 {
namespace {

using win32_rules::Channel;

struct ChannelKey {
  Channel channel;
  const wchar_t* app_id;  // the update client's id of the channel
};
// The WebView2 Runtime, then the browser's preview channels that carry a web view runtime.
constexpr ChannelKey kChannels[] = {
    {Channel::Stable, L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {Channel::Beta, L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"},
    {Channel::Dev, L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}"},
    {Channel::Canary, L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}"},
};

// A text value (a number is given as its decimal text). `view`: KEY_WOW64_32KEY or KEY_WOW64_64KEY
// for the machine's two registry views, 0 for the default one.
std::optional<std::wstring> registry_text(HKEY hive, DWORD view, const std::wstring& key, const wchar_t* name) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(hive, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) return std::nullopt;
  std::vector<wchar_t> buffer(1024);
  DWORD type = 0;
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  LSTATUS status = RegGetValueW(opened, nullptr, name, RRF_RT_REG_SZ | RRF_RT_REG_DWORD, &type,
                                buffer.data(), &size);
  if (status == ERROR_MORE_DATA) {
    // A long path (a policy may name one): the size the value needs.
    buffer.resize(size / sizeof(wchar_t) + 1);
    size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    status = RegGetValueW(opened, nullptr, name, RRF_RT_REG_SZ | RRF_RT_REG_DWORD, &type,
                          buffer.data(), &size);
  }
  RegCloseKey(opened);
  if (status != ERROR_SUCCESS) return std::nullopt;
  if (type == REG_DWORD) return std::to_wstring(*reinterpret_cast<const DWORD*>(buffer.data()));
  return std::wstring(buffer.data());
}

std::optional<std::wstring> environment_text(const wchar_t* name) {
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed <= 1) return std::nullopt;
  std::wstring value(needed, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), needed));
  return value;
}

// One documented override, from the first place that sets it.
std::optional<std::wstring> read_override(const RuntimeLookup& lookup, const wchar_t* variable,
                                          const wchar_t* policy, bool star_allowed) {
  using Kind = win32_rules::SettingPlace::Kind;
  const std::wstring key = lookup.policy_key + L"\\" + policy;
  for (const auto& place : win32_rules::setting_places(platform::win::to_utf8(lookup.program_file), star_allowed)) {
    std::optional<std::wstring> value;
    if (place.kind == Kind::Environment) {
      value = environment_text(variable);
    } else {
      value = registry_text(place.kind == Kind::MachinePolicy ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, 0, key,
                            platform::win::to_wide(place.value_name).c_str());
    }
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

std::filesystem::path own_program() {
  std::wstring path(512, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// An installation in a version folder, with its browser DLL present and not what an uninstall
// leaves.
std::optional<win32_rules::RuntimeInstallation> installation(Channel channel, HKEY hive,
                                                             const std::filesystem::path& version_folder) {
  const std::string version = platform::win::to_utf8(version_folder.filename().wstring());
  if (!win32_rules::installed_version(version)) return std::nullopt;
  const auto dll = win32_rules::browser_dll_in(version_folder);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dll, ec)) return std::nullopt;
  return win32_rules::RuntimeInstallation{channel, hive == HKEY_LOCAL_MACHINE, version, dll};
}

// A registration of one channel in one place. The runtime's loader reads the update client's state
// key, whose EBWebView value names the version folder itself; the installer does not always write
// the clients key (pv, the version, and location, the folder above it) that older installations
// have, and has written it without the other.
std::optional<win32_rules::RuntimeInstallation> registered(const RuntimeLookup& lookup, Channel channel,
                                                           const wchar_t* app_id, HKEY hive, DWORD view) {
  if (const auto folder = registry_text(hive, view, lookup.update_key + L"\\ClientState\\" + app_id, L"EBWebView")) {
    std::wstring text = *folder;
    while (!text.empty() && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
    if (!text.empty()) {
      if (auto found = installation(channel, hive, std::filesystem::path(text))) return found;
    }
  }
  const std::wstring key = lookup.update_key + L"\\Clients\\" + app_id;
  const auto version = registry_text(hive, view, key, L"pv");
  const auto location = registry_text(hive, view, key, L"location");
  if (!version || !location || location->empty()) return std::nullopt;
  return installation(channel, hive, std::filesystem::path(*location) / *version);
}

}  // namespace

std::expected<RuntimeInstall, std::string> find_runtime(const RuntimeLookup& given) {
  RuntimeLookup lookup = given;
  if (lookup.program_file.empty() || lookup.program_folder.empty()) {
    const auto program = own_program();
    if (lookup.program_file.empty()) lookup.program_file = program.filename().wstring();
    if (lookup.program_folder.empty()) lookup.program_folder = program.parent_path();
  }
  win32_rules::RuntimeOverrides overrides;
  if (auto folder = read_override(lookup, L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"BrowserExecutableFolder", true)) {
    overrides.browser_folder = std::filesystem::path(*folder);
  }
  auto preference = read_override(lookup, L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"ReleaseChannelPreference", true);
  // The same preference under the name later versions of the reference give it.
  if (!preference) preference = read_override(lookup, L"WEBVIEW2_CHANNEL_SEARCH_KIND", L"ChannelSearchKind", true);
  if (preference) overrides.channel_preference = platform::win::to_utf8(*preference);
  // A data folder shared by every program would mix their profiles: the policy's "*" is not used.
  if (auto data = read_override(lookup, L"WEBVIEW2_USER_DATA_FOLDER", L"UserDataFolder", false)) {
    overrides.user_data_folder = std::filesystem::path(*data);
  }

  std::vector<win32_rules::RuntimeInstallation> found;
  if (!overrides.browser_folder) {
    for (const auto& [channel, app_id] : kChannels) {
      for (const DWORD view : {DWORD{KEY_WOW64_32KEY}, DWORD{KEY_WOW64_64KEY}}) {
        if (auto machine = registered(lookup, channel, app_id, HKEY_LOCAL_MACHINE, view)) {
          found.push_back(std::move(*machine));
        }
      }
      if (auto user = registered(lookup, channel, app_id, HKEY_CURRENT_USER, 0)) found.push_back(std::move(*user));
    }
  }
  const auto chosen = win32_rules::choose_runtime(found, overrides, lookup.program_folder);
  if (!chosen) return std::unexpected(std::string("no Microsoft Edge WebView2 Runtime is installed"));
  // A fixed-version folder is used as set, whole or not: its DLL that does not load is told as such.
  return RuntimeInstall{chosen->dll, chosen->version, chosen->runtime_type, overrides.user_data_folder};
}

}  // namespace tolvane::framework::webview2
