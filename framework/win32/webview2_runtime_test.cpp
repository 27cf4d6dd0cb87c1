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

// The lookup's own key: the real registration of a developer's machine is never touched.
constexpr wchar_t kKey[] = L"SOFTWARE\\Tolvane-test\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct Registration {
  HKEY hive;
  DWORD view;  // 0, KEY_WOW64_32KEY or KEY_WOW64_64KEY
  std::string version;
  bool dll_present = true;
};

void remove_registrations() {
  RegDeleteKeyExW(HKEY_CURRENT_USER, kKey, 0, 0);
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kKey, KEY_WOW64_32KEY, 0);
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kKey, KEY_WOW64_64KEY, 0);
}

// Registers a runtime in its own folder, the stand-in browser DLL in its version's place.
void install(const Registration& r, const fs::path& location) {
  if (r.dll_present) {
    const auto dir = location / platform::path_from_utf8(r.version) / L"EBWebView" / L"x64";
    fs::create_directories(dir);
    fs::copy_file(platform::path_from_utf8(TOLVANE_WEBVIEW2_STANDIN), dir / L"EmbeddedBrowserWebView.dll",
                  fs::copy_options::overwrite_existing);
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(r.hive, kKey, 0, nullptr, 0, KEY_SET_VALUE | r.view, nullptr, &key, nullptr), ERROR_SUCCESS);
  const auto set = [&](const wchar_t* name, const std::wstring& value) {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  };
  set(L"pv", platform::win::to_wide(r.version));
  set(L"location", location.wstring());
  RegCloseKey(key);
}

TEST(WebView2Runtime, FoundWhereTheRuntimeRegistersItself) {
  struct Case {
    std::string_view name;
    std::vector<Registration> registrations;
    std::optional<std::string> found;  // the version whose DLL is used; none: not installed
  } cases[] = {
      {"the machine's runtime", {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "120.0.2210.144"}}, "120.0.2210.144"},
      {"the machine's newer one, by number",
       {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "120.0.9.0"}, {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "120.0.10.0"}},
       "120.0.10.0"},
      {"the user's over the machine's",
       {{HKEY_CURRENT_USER, 0, "110.0.1.0"}, {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "120.0.1.0"}}, "110.0.1.0"},
      {"a registration whose DLL is gone does not count",
       {{HKEY_CURRENT_USER, 0, "130.0.0.1", false}, {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "120.0.1.0"}}, "120.0.1.0"},
      {"what an uninstall leaves", {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "0.0.0.0"}}, std::nullopt},
      {"nothing registered", {}, std::nullopt},
  };
  const auto root = fs::temp_directory_path() / ("tv-wv2-" + std::to_string(platform::current_process_id()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_registrations();
    fs::remove_all(root);
    for (std::size_t i = 0; i < c.registrations.size(); ++i) {
      install(c.registrations[i], root / std::to_wstring(i) / L"运行时");
    }
    const auto found = find_runtime(kKey);
    if (!c.found) {
      ASSERT_FALSE(found) << found->version;
      EXPECT_NE(found.error().find("WebView2"), std::string::npos) << found.error();
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->version, *c.found);
    EXPECT_TRUE(fs::is_regular_file(found->dll));
    EXPECT_NE(platform::path_display(found->dll).find(*c.found), std::string::npos);
  }

  // The entry point is the DLL's own export, called with the profile folder as given.
  remove_registrations();
  install({HKEY_CURRENT_USER, 0, "121.0.0.1"}, root / L"user");
  const auto runtime = find_runtime(kKey);
  ASSERT_TRUE(runtime) << runtime.error();
  HMODULE dll = LoadLibraryExW(runtime->dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(dll, nullptr);
  const auto create =
      reinterpret_cast<CreateEnvironmentInternal>(reinterpret_cast<void*>(GetProcAddress(dll, kCreateEnvironmentExport)));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create(true, 0, L"C:\\用户\\数据\\WebView2", nullptr, nullptr), S_FALSE);
  const auto last = reinterpret_cast<const wchar_t* (*)()>(reinterpret_cast<void*>(GetProcAddress(dll, "StandinLastUserDataFolder")));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(std::wstring(last()), L"C:\\用户\\数据\\WebView2");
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
