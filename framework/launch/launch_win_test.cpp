#include "framework/launch/launch.h"

#include "framework/launch/launch_win.h"

#include <windows.h>
#include <objbase.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "framework/win32/no_display.h"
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

// Whether this thread has set up COM itself (the process's implicit multithreaded apartment, which
// another thread may have made, does not count).
bool in_own_apartment() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && qualifier != APTTYPEQUALIFIER_IMPLICIT_MTA;
}

// The installer that asks for administrator rights is started from the updater's worker: the
// shell is asked with COM set up on that thread (and given up after), and with the program's
// window as the owner of the elevation prompt, which then comes to the front.
TEST(LaunchWin, TheElevatedStartHasCOMAndTheProgramsWindowAsOwner) {
  HWND window = CreateWindowExW(0, L"STATIC", L"Tolvane", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                nullptr, nullptr);
  if (window == nullptr) {
    const DWORD error = GetLastError();
    if (const auto why = no_display_here()) GTEST_SKIP() << *why;
    FAIL() << "CreateWindowExW failed: " << error;
  }
  ShowWindow(window, SW_SHOWNOACTIVATE);
  struct Asked {
    HWND owner = nullptr;
    std::wstring verb, file, params;
    bool apartment = false;
  };
  static Asked asked;
  static BOOL answer = TRUE;
  elevated_start_for_test = [](SHELLEXECUTEINFOW* run) -> BOOL {
    asked = {run->hwnd, run->lpVerb, run->lpFile, run->lpParameters, in_own_apartment()};
    if (!answer) SetLastError(ERROR_CANCELLED);
    return answer;
  };
  const auto on_worker = [](BOOL shell_answer, bool& apartment_after) {
    answer = shell_answer;
    std::expected<std::optional<std::uint32_t>, std::string> result;
    std::thread worker([&] {
      result = start_elevated(L"C:\\Tolvane\\setup.exe", L"/UPDATE \"C:\\a b\"");
      apartment_after = in_own_apartment();
    });
    worker.join();
    return result;
  };
  bool apartment_after = true;
  const auto started = on_worker(TRUE, apartment_after);
  EXPECT_TRUE(started) << started.error();
  EXPECT_EQ(asked.owner, window);
  EXPECT_EQ(asked.verb, L"runas");
  EXPECT_EQ(asked.file, L"C:\\Tolvane\\setup.exe");
  EXPECT_EQ(asked.params, L"/UPDATE \"C:\\a b\"");
  EXPECT_TRUE(asked.apartment) << "the shell was asked without COM on the worker";
  EXPECT_FALSE(apartment_after) << "the worker's apartment was left behind";

  // The user declines the prompt: the system's words; no window shown: no owner.
  ShowWindow(window, SW_HIDE);
  const auto declined = on_worker(FALSE, apartment_after);
  ASSERT_FALSE(declined);
  EXPECT_NE(declined.error().find("ShellExecuteExW"), std::string::npos) << declined.error();
  EXPECT_NE(declined.error().find("1223"), std::string::npos) << declined.error();
  EXPECT_EQ(asked.owner, nullptr);
  elevated_start_for_test = nullptr;
  DestroyWindow(window);
}

}  // namespace
}  // namespace tolvane::framework
