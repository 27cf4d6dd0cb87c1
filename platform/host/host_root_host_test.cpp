/*
 * Checks path mapping, registry files and the process identity against a fresh root folder, and
 * the behaviour with no root at all. Identity sources are added from weakest to strongest within
 * one test, so each step shows that the new one overrides those already present.
 */
#include "platform/host/host_root.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"

namespace tolvane::platform::host {
namespace {

namespace fs = std::filesystem;

TEST(HostRoot, MapsWindowsPathsIntoTheRoot) {
  testing::HostRoot root;
  struct Case {
    std::string_view windows;
    fs::path expected;
    bool inside_root;
  } cases[] = {
      {"C:\\ProgramData\\Tolvane", "C/ProgramData/Tolvane", true},
      {"c:/Users/me", "C/Users/me", true},
      {"\\\\?\\D:\\Data\\x", "D/Data/x", true},
      {"C:\\", "C", true},
      {"C:", "C", true},
      {"/var/tmp/x", "/var/tmp/x", false},
      {"relative\\dir", "relative/dir", false},
      {"CC:\\x", "CC:/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows);
    // Drive paths must land below the root with an upper-case letter; the others keep their place
    // and change only their separators.
    EXPECT_EQ(map_windows_path(c.windows), c.inside_root ? root.path() / c.expected : c.expected);
  }
  EXPECT_EQ(to_windows_path(root.path() / "C" / "ProgramData" / "Tolvane"), "C:\\ProgramData\\Tolvane");
  EXPECT_EQ(to_windows_path(root.path() / "C"), "C:\\");
  EXPECT_EQ(to_windows_path("/var/tmp"), "/var/tmp");
}

TEST(HostRoot, RegistryValuesAreFilesUnderTheirKey) {
  testing::HostRoot root;
  const auto p = registry_value_file("HKCU", "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Tolvane Desktop");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, root.path() / "registry/HKCU/Software/Microsoft/Windows/CurrentVersion/Run/Tolvane Desktop");
}

TEST(HostRoot, IdentityComesFromTheServiceEnvironmentThenTheAccountsFiles) {
  testing::HostRoot root;
  auto id = process_identity();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->user_sid, kDefaultUserSid);
  EXPECT_EQ(id->session, 1u);
  // The line end must be trimmed, or the comparison of the SID below would fail.
  root.write("accounts/user", "S-1-5-21-1-2-3-1001\n");
  root.write("accounts/session", "2");
  id = process_identity();
  EXPECT_EQ(id->user_sid, "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(id->session, 2u);
  {
    // The accounts files still exist here, so session 0 rather than 2 shows that they are ignored
    // for a service. The variable is set for this block only.
    testing::ScopedEnv sid(kHostUserSidEnv, "S-1-5-80-1");
    id = process_identity();
    EXPECT_EQ(id->user_sid, "S-1-5-80-1");
    EXPECT_EQ(id->session, 0u);
  }
  // The fault file needs no content; its existence is enough.
  root.write("accounts/token-denied", "");
  const auto denied = process_identity();
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().action(), "OpenProcessToken");
  // 5 is ERROR_ACCESS_DENIED, carried as the source of the error.
  EXPECT_EQ(denied.error().source()->code, 5);
}

TEST(HostRoot, WithoutARootNothingIsThere) {
  // Clears the variable for this test, in case the surrounding environment sets it.
  testing::ScopedEnv unset(kHostRootEnv, std::nullopt);
  EXPECT_FALSE(root().has_value());
  EXPECT_FALSE(file("services").has_value());
  EXPECT_EQ(map_windows_path("C:\\ProgramData"), fs::path("C:") / "ProgramData");
}

}  // namespace
}  // namespace tolvane::platform::host
