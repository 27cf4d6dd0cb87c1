#include "platform/desktop/shell_integration.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/files/path_text.h"
#include "platform/win/win_strings.h"

namespace tolvane::platform {
namespace {

constexpr wchar_t kUninstall[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvane";
constexpr wchar_t kRun[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

void set_text(HKEY hive, const wchar_t* key_name, const wchar_t* name, const std::wstring& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(hive, key_name, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

std::optional<std::wstring> get_text(HKEY hive, const wchar_t* key_name, const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD size = sizeof(buffer);
  if (RegGetValueW(hive, key_name, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(buffer);
}

// The real registry of this machine (Wine's, under the test command), restored afterwards.
class WinShellRegistry : public ::testing::Test {
 protected:
  void TearDown() override {
    RegDeleteKeyW(HKEY_CURRENT_USER, kUninstall);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kUninstall);
    HKEY run = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_SET_VALUE, &run) == ERROR_SUCCESS) {
      RegDeleteValueW(run, L"Tolvane Desktop");
      RegCloseKey(run);
    }
  }
  void SetUp() override { TearDown(); }
  const std::filesystem::path exe_ = L"C:\\Program Files\\Tolvane\\tolvane_desktop.exe";
};

TEST_F(WinShellRegistry, GateDecidesByTheUninstallKeys) {
  EXPECT_FALSE(exe_in_install_location(exe_));
  set_text(HKEY_CURRENT_USER, kUninstall, L"InstallLocation", L"\"c:/program files/tolvane/\"");
  EXPECT_TRUE(exe_in_install_location(exe_));
  set_text(HKEY_LOCAL_MACHINE, kUninstall, L"InstallLocation", L"D:\\Other");
  EXPECT_FALSE(exe_in_install_location(exe_)) << "the machine-wide key decides";
  set_text(HKEY_LOCAL_MACHINE, kUninstall, L"InstallLocation", L"   ");
  EXPECT_TRUE(exe_in_install_location(exe_)) << "a blank machine-wide value lets the per-user key decide";
  EXPECT_FALSE(exe_in_install_location(L"C:\\Program Files\\Tolvane\\bin\\tolvane_desktop.exe"));
}

TEST_F(WinShellRegistry, LoginItemIsTheQuotedPath) {
  EXPECT_FALSE(register_shell_login_item(exe_)) << "refused outside the install location";
  EXPECT_FALSE(get_text(HKEY_CURRENT_USER, kRun, L"Tolvane Desktop"));
  set_text(HKEY_CURRENT_USER, kUninstall, L"InstallLocation", L"C:\\Program Files\\Tolvane");
  ASSERT_TRUE(register_shell_login_item(exe_));
  EXPECT_EQ(get_text(HKEY_CURRENT_USER, kRun, L"Tolvane Desktop"),
            std::wstring(L"\"C:\\Program Files\\Tolvane\\tolvane_desktop.exe\""));
  ASSERT_TRUE(register_shell_login_item(exe_));
}

// An install folder with a Chinese name and a character outside the Basic Multilingual Plane, the
// executable's path given as the shell has it (UTF-8 text): the gate admits exactly that copy.
TEST_F(WinShellRegistry, GateAdmitsAnInstallFolderWithAChineseName) {
  const std::string folder = "C:\\用户\\图库 \xF0\x9F\x90\xB1\\安装";
  set_text(HKEY_CURRENT_USER, kUninstall, L"InstallLocation", win::to_wide(folder));
  EXPECT_TRUE(exe_in_install_location(path_from_utf8(folder + "\\tolvane_desktop.exe")));
  EXPECT_FALSE(exe_in_install_location(path_from_utf8("C:\\用户\\图库 \xF0\x9F\x90\xB2\\安装\\tolvane_desktop.exe")))
      << "another character outside the plane is another folder";
  // The byte-by-byte widening of the same text is not the install folder.
  const std::string installed = folder + "\\tolvane_desktop.exe";
  std::wstring widened;
  for (const unsigned char c : installed) widened.push_back(c);
  EXPECT_FALSE(exe_in_install_location(std::filesystem::path(widened)));
  ASSERT_TRUE(register_shell_login_item(path_from_utf8(installed)));
  EXPECT_EQ(get_text(HKEY_CURRENT_USER, kRun, L"Tolvane Desktop"), L"\"" + win::to_wide(installed) + L"\"");
}

}  // namespace
}  // namespace tolvane::platform
