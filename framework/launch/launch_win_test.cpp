#include "framework/launch/launch.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <map>

#include "platform/ipc/sid.h"
#include "platform/test_support.h"
#include "platform/win/win_strings.h"

namespace tolvane::framework {
namespace {

// The installer's folder has rules of its own: the user and the system alone, nothing inherited
// from the temporary folder, so no other account can swap the installer or add a DLL beside it;
// administrators may read and run it (an installer started with an administrator's credentials),
// never write.
TEST(LaunchWin, ThePrivateFolderAdmitsTheUserAndTheSystemAndLetsAdministratorsRun) {
  const auto dir = create_private_dir("tolvane-launch-test-");
  ASSERT_TRUE(dir) << dir.error();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(dir->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &descriptor),
            ERROR_SUCCESS);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  const auto grants = platform::testing::acl_grants(dacl);
  LocalFree(descriptor);
  RemoveDirectoryW(dir->c_str());
  const auto user = platform::current_user_sid();
  ASSERT_TRUE(user) << user.error().to_string();
  // Wine keeps a file's rules only where the file system stores extended attributes.
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (wine && (control & SE_DACL_PROTECTED) == 0) {
    GTEST_SKIP() << "this file system keeps no access rules under Wine; the rules are checked on Windows";
  }
  EXPECT_TRUE((control & SE_DACL_PROTECTED) != 0) << "the temporary folder's rules are inherited";
  EXPECT_EQ(grants, (std::map<std::string, std::uint32_t>{{*user, FILE_ALL_ACCESS},
                                                          {"S-1-5-18", FILE_ALL_ACCESS},
                                                          {"S-1-5-32-544", FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}}));
}

}  // namespace
}  // namespace tolvane::framework
