#include "platform/desktop/shell_integration.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

using testing::HostRoot;

constexpr const char* kUninstall = "registry/HKLM/Software/Microsoft/Windows/CurrentVersion/Uninstall/Tolvane/InstallLocation";
constexpr const char* kUserUninstall =
    "registry/HKCU/Software/Microsoft/Windows/CurrentVersion/Uninstall/Tolvane/InstallLocation";
constexpr const char* kLoginItem = "registry/HKCU/Software/Microsoft/Windows/CurrentVersion/Run/Tolvane Desktop";

TEST(HostShellIntegration, GateAndLoginItemReadTheHostRegistry) {
  HostRoot root;
  const auto exe = root.path() / "C/Program Files/Tolvane/tolvane_desktop.exe";
  EXPECT_FALSE(exe_in_install_location(exe)) << "no uninstall key anywhere";
  EXPECT_FALSE(register_shell_login_item(exe));
  EXPECT_FALSE(root.read(kLoginItem));

  root.write(kUserUninstall, "\"C:\\Program Files\\Tolvane\\\"");
  EXPECT_TRUE(exe_in_install_location(exe));
  root.write(kUninstall, "D:\\Elsewhere");
  EXPECT_FALSE(exe_in_install_location(exe)) << "the machine-wide key decides";
  root.write(kUninstall, "c:/program files/tolvane");
  EXPECT_TRUE(exe_in_install_location_for_reconcile(exe));

  ASSERT_TRUE(register_shell_login_item(exe));
  EXPECT_EQ(root.read(kLoginItem), "\"C:\\Program Files\\Tolvane\\tolvane_desktop.exe\"");
  root.write("faults/run-value-readonly", "");
  EXPECT_TRUE(register_shell_login_item(exe)) << "an equal value is not written again";
  root.write(kLoginItem, "stale");
  EXPECT_EQ(register_shell_login_item(exe).error().to_string(), PlatformError::io_code("write Run value", 5).to_string());
}

TEST(HostShellIntegration, ToastIsRecordedFromItsOwnThread) {
  HostRoot root;
  show_toast("Backup <done>", "12 photos & 1 video");
  // The toast thread is detached: its line is the only sign that it ran.
  const auto recorded = root.read_whole_line("toasts");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, "com.quenby.tolvane.desktop\t" + toast_xml("Backup <done>", "12 photos & 1 video") + "\n");
}

TEST(HostShellIntegration, DriveEncryptionOfTheSystemDrive) {
  HostRoot root;
  testing::ScopedEnv drive("SystemDrive", std::nullopt);
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    DiskEncryption result;
  } cases[] = {
      {"on", "1", DiskEncryption::On},
      {"off", "2", DiskEncryption::Off},
      {"another value", "3", DiskEncryption::Unknown},
      {"no value", std::nullopt, DiskEncryption::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.remove("volumes/C/encryption");
    if (c.value) root.write("volumes/C/encryption", *c.value);
    EXPECT_EQ(system_drive_encryption(), c.result);
  }
  testing::ScopedEnv other("SystemDrive", "D:");
  root.write("volumes/D/encryption", "1");
  EXPECT_EQ(system_drive_encryption(), DiskEncryption::On);
}

}  // namespace
}  // namespace tolvane::platform
