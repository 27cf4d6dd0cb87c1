#include "framework/win32/webview2_runtime.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/files/path_text.h"
#include "platform/own_process.h"
#include "platform/win/win_strings.h"

namespace tolvane::framework::webview2 {
namespace {

namespace fs = std::filesystem;

// The lookup's own keys: the real registrations and policies of a developer's machine are never
// touched.
constexpr wchar_t kUpdate[] = L"SOFTWARE\\Tolvane-test\\EdgeUpdate";
constexpr wchar_t kPolicy[] = L"SOFTWARE\\Tolvane-test\\Policies\\WebView2";
// Given to the lookup as its program file, so a policy value under this name counts as this
// program's own, whatever the test executable is called.
constexpr wchar_t kProgram[] = L"tolvane_desktop.exe";
// Indexed by the Channel enumeration below, so both must keep the same order. The ids match those
// in the lookup's own channel table; a differing one would register a runtime where the lookup
// doesn't look.
constexpr const wchar_t* kChannelIds[] = {L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",
                                          L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}", L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}"};
// The variables find_runtime reads, listed so that cleanup can clear a value left by the previous
// case or inherited from the developer's shell.
constexpr const wchar_t* kVariables[] = {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
                                         L"WEBVIEW2_CHANNEL_SEARCH_KIND", L"WEBVIEW2_USER_DATA_FOLDER"};

// Unscoped so that a value converts directly to an index into kChannelIds.
enum Channel { kStable, kBeta, kDev, kCanary };

// Where an installation registers itself: the update client's state key (EBWebView: the version
// folder), which the runtime's loader reads; its clients key (pv and location); or both.
enum Layout { kClientState, kClients, kBoth };

struct Registration {
  HKEY hive;
  DWORD view;  // 0, KEY_WOW64_32KEY or KEY_WOW64_64KEY
  std::string version;
  bool dll_present = true;
  Channel channel = kStable;
  Layout layout = kBoth;
};

// A policy value: under HKLM or HKCU, the setting's key, the value named for a program or "*".
struct Policy {
  // Carries no registry view because the lookup reads policies through the default one.
  HKEY hive;
  std::wstring setting, value_name, value;
};

std::wstring channel_key(const wchar_t* kind, Channel channel) {
  return std::wstring(kUpdate) + L"\\" + kind + L"\\" + kChannelIds[channel];
}

// Removes the leaf keys only, leaving their empty parents. Results are ignored because in a given
// case most of these keys don't exist. HKLM is cleared in both views, since a value written
// through one isn't seen through the other.
void remove_registrations() {
  for (const auto channel : {kStable, kBeta, kDev, kCanary}) {
    for (const wchar_t* kind : {L"Clients", L"ClientState"}) {
      const auto key = channel_key(kind, channel);
      RegDeleteKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, 0);
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), KEY_WOW64_32KEY, 0);
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), KEY_WOW64_64KEY, 0);
    }
  }
  for (const HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (const wchar_t* setting : {L"BrowserExecutableFolder", L"ReleaseChannelPreference", L"ChannelSearchKind",
                                   L"UserDataFolder"}) {
      RegDeleteKeyExW(hive, (std::wstring(kPolicy) + L"\\" + setting).c_str(), 0, 0);
    }
  }
  // A null value deletes the variable, for this process only.
  for (const wchar_t* variable : kVariables) SetEnvironmentVariableW(variable, nullptr);
}

// Creates the key if needed. Writing under HKLM needs administrator rights; without them the
// assertion records a failure and leaves this helper only, so the calling test carries on.
void set_text(HKEY hive, DWORD view, const std::wstring& key_name, const std::wstring& name, const std::wstring& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(hive, key_name.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

// The stand-in browser DLL where a runtime's version folder (or a fixed-version folder) keeps it.
void place_dll(const fs::path& folder) {
  const auto dir = folder / L"EBWebView" / L"x64";
  fs::create_directories(dir);
  // Overwriting lets the same folder be filled again without an error.
  fs::copy_file(platform::path_from_utf8(TOLVANE_WEBVIEW2_STANDIN), dir / L"EmbeddedBrowserWebView.dll",
                fs::copy_options::overwrite_existing);
}

// Registers a runtime in its own folder, the stand-in browser DLL in its version's place.
void install(const Registration& r, const fs::path& location) {
  // The version is the folder's name as well as the pv value, because the lookup reads the version
  // from the folder name and, for the clients key, joins location and pv to reach it.
  const auto version_folder = location / platform::path_from_utf8(r.version);
  if (r.dll_present) place_dll(version_folder);
  // kBoth passes this test and the next one, so the two keys are written independently.
  if (r.layout != kClients) {
    set_text(r.hive, r.view, channel_key(L"ClientState", r.channel), L"EBWebView", version_folder.wstring());
  }
  if (r.layout != kClientState) {
    set_text(r.hive, r.view, channel_key(L"Clients", r.channel), L"pv", platform::win::to_wide(r.version));
    set_text(r.hive, r.view, channel_key(L"Clients", r.channel), L"location", location.wstring());
  }
}

TEST(WebView2Runtime, FoundWhereTheRuntimeRegistersItself) {
  // The process id keeps test processes running at the same time out of each other's folders. The
  // Chinese names below it check that paths survive the conversions between UTF-8 and wide text.
  const auto root = fs::temp_directory_path() / ("tv-wv2-" + std::to_string(platform::current_process_id()));
  const auto fixed = root / L"固定" / L"133.0.1.2";
  const auto data = root / L"数据";
  const HKEY M = HKEY_LOCAL_MACHINE;
  const HKEY U = HKEY_CURRENT_USER;
  constexpr DWORD W32 = KEY_WOW64_32KEY;
  constexpr DWORD W64 = KEY_WOW64_64KEY;
  struct Case {
    std::string_view name;
    std::vector<Registration> registrations;
    std::optional<std::string> found;  // the version whose DLL is used; "fixed": the fixed folder; none: not installed
    std::vector<std::pair<std::wstring, std::wstring>> environment = {};
    std::vector<Policy> policies = {};
    std::optional<fs::path> data_folder = std::nullopt;
  } cases[] = {
      {"the machine's runtime", {{M, W32, "120.0.2210.144"}}, "120.0.2210.144"},
      {"registered only where the loader looks (no clients key)",
       {{M, W32, "131.0.2903.146", true, kStable, kClientState}}, "131.0.2903.146"},
      {"the user's, registered only where the loader looks", {{U, 0, "131.0.2903.146", true, kStable, kClientState}},
       "131.0.2903.146"},
      {"an older installation with the clients key alone", {{M, W64, "120.0.2210.144", true, kStable, kClients}},
       "120.0.2210.144"},
      {"the loader's folder without its DLL does not count", {{M, W32, "131.0.1.0", false, kStable, kClientState}},
       std::nullopt},
      {"the machine's newer one, by number", {{M, W32, "120.0.9.0"}, {M, W64, "120.0.10.0"}}, "120.0.10.0"},
      {"the machine's before the user's, as the loader searches", {{U, 0, "130.0.1.0"}, {M, W32, "120.0.1.0"}},
       "120.0.1.0"},
      {"the user's when the machine has none", {{U, 0, "110.0.1.0"}}, "110.0.1.0"},
      {"a registration whose DLL is gone does not count", {{M, W32, "130.0.0.1", false}, {U, 0, "120.0.1.0"}},
       "120.0.1.0"},
      {"what an uninstall leaves", {{M, W32, "0.0.0.0"}}, std::nullopt},
      {"nothing registered", {}, std::nullopt},
      {"no stable runtime: Beta before Dev and Canary",
       {{U, 0, "141.0.0.1", true, kCanary}, {M, W32, "140.0.0.1", true, kDev}, {U, 0, "139.0.0.1", true, kBeta}},
       "139.0.0.1"},
      {"the stable runtime before a preview channel", {{M, W32, "139.0.0.1", true, kBeta}, {U, 0, "120.0.0.1"}},
       "120.0.0.1"},
      {"the environment's channel preference: least stable first",
       {{M, W32, "120.0.0.1"}, {U, 0, "141.0.0.1", true, kCanary}}, "141.0.0.1",
       {{L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"1"}}},
      {"the machine policy's channel preference",
       {{M, W32, "120.0.0.1"}, {M, W64, "140.0.0.1", true, kDev}}, "140.0.0.1", {},
       {{M, L"ReleaseChannelPreference", L"*", L"1"}}},
      {"the environment's runtime folder over every installation", {{M, W32, "120.0.0.1"}}, "fixed",
       {{L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed.wstring()}}},
      {"the machine policy's runtime folder for this program", {}, "fixed", {},
       {{M, L"BrowserExecutableFolder", kProgram, fixed.wstring()}}},
      {"the user policy's runtime folder for every program", {{U, 0, "120.0.0.1"}}, "fixed", {},
       {{U, L"BrowserExecutableFolder", L"*", fixed.wstring()}}},
      {"another program's policy is not ours", {{U, 0, "120.0.0.1"}}, "120.0.0.1", {},
       {{M, L"BrowserExecutableFolder", L"other.exe", fixed.wstring()}}},
      {"the environment's data folder", {{M, W32, "120.0.0.1"}}, "120.0.0.1",
       {{L"WEBVIEW2_USER_DATA_FOLDER", data.wstring()}}, {}, data},
      {"the user policy's data folder for this program", {{M, W32, "120.0.0.1"}}, "120.0.0.1", {},
       {{U, L"UserDataFolder", kProgram, data.wstring()}}, data},
      {"no data folder for every program", {{M, W32, "120.0.0.1"}}, "120.0.0.1", {},
       {{M, L"UserDataFolder", L"*", data.wstring()}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing at the start rather than the end also removes what an earlier case or an aborted
    // run left behind.
    remove_registrations();
    fs::remove_all(root);
    // Placed in each case, even where it isn't expected, so that the other program's policy is
    // shown to be ignored for its name and not for a missing DLL.
    place_dll(fixed);
    for (std::size_t i = 0; i < c.registrations.size(); ++i) {
      // A numbered folder per registration keeps the files of one from making another's missing
      // DLL appear present.
      install(c.registrations[i], root / std::to_wstring(i) / L"运行时");
    }
    for (const auto& [variable, value] : c.environment) SetEnvironmentVariableW(variable.c_str(), value.c_str());
    for (const auto& p : c.policies) set_text(p.hive, 0, std::wstring(kPolicy) + L"\\" + p.setting, p.value_name, p.value);
    // Both the program name and folder are given, so the lookup doesn't fall back to the test
    // executable's own.
    const auto found = find_runtime({kUpdate, kPolicy, kProgram, root});
    if (!c.found) {
      ASSERT_FALSE(found) << found->version;
      EXPECT_NE(found.error().find("WebView2"), std::string::npos) << found.error();
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(fs::is_regular_file(found->dll));
    // The version isn't compared here, since a fixed-version folder has none to report.
    if (*c.found == "fixed") {
      EXPECT_EQ(found->runtime_type, 1);
      EXPECT_EQ(found->dll, fixed / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll");
    } else {
      EXPECT_EQ(found->runtime_type, 0);
      EXPECT_EQ(found->version, *c.found);
      // The path must contain the version too, which shows that the DLL and the reported version
      // come from the same installation.
      EXPECT_NE(platform::path_display(found->dll).find(*c.found), std::string::npos);
    }
    // Compares optionals, so a case without a data folder fails if the lookup returns one, as it
    // would if the "*" policy were honoured.
    EXPECT_EQ(found->user_data_folder, c.data_folder);
  }

  // The entry point is the DLL's own export, called with the profile folder as given.
  remove_registrations();
  install({HKEY_CURRENT_USER, 0, "121.0.0.1"}, root / L"user");
  const auto runtime = find_runtime({kUpdate, kPolicy, kProgram, root});
  ASSERT_TRUE(runtime) << runtime.error();
  // With this flag the DLL's own dependencies are searched for from its folder instead of the test
  // program's; it requires an absolute path.
  HMODULE dll = LoadLibraryExW(runtime->dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(dll, nullptr);
  const auto create =
      reinterpret_cast<CreateEnvironmentInternal>(reinterpret_cast<void*>(GetProcAddress(dll, kCreateEnvironmentExport)));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create(true, 0, L"C:\\用户\\数据\\WebView2", nullptr, nullptr), S_FALSE);
  const auto last = reinterpret_cast<const wchar_t* (*)()>(reinterpret_cast<void*>(GetProcAddress(dll, "StandinLastUserDataFolder")));
  ASSERT_NE(last, nullptr);
  // Copied and compared while the DLL is still loaded, as the returned pointer may lead into its
  // memory.
  EXPECT_EQ(std::wstring(last()), L"C:\\用户\\数据\\WebView2");
  // Has to come before the folder is removed, because Windows doesn't delete the file of a loaded
  // DLL.
  FreeLibrary(dll);
  remove_registrations();
  fs::remove_all(root);
}

TEST(WebView2Runtime, VersionsCompareAsNumbers) {
  struct Case {
    std::string_view a, b;
    bool newer;
  } cases[] = {
      {"120.0.10.0", "120.0.9.0", true}, {"120.0.9.0", "120.0.10.0", false}, {"1.2.3.4", "1.2.3.4", false},
      {"121.0.0.0", "120.9.9.9", true},  {"1.0", "x.y", true},                {"", "1.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(newer_version(c.a, c.b), c.newer);
  }
}

}  // namespace
}  // namespace tolvane::framework::webview2
