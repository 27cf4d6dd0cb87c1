#include "platform/service/folder_access.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

#include "platform/files/path_text.h"
#include "platform/win/win_strings.h"

#include "platform/ipc/sid.h"
#include "platform/files/temp_tree_test_support.h"

namespace tolvane::platform {
namespace {

using testing::TempTree;

bool same_rules(const DaclSnapshot& a, const DaclSnapshot& b) {
  return a.is_protected == b.is_protected &&
         std::equal(a.aces.begin(), a.aces.end(), b.aces.begin(), b.aces.end(), [](const DaclAce& x, const DaclAce& y) {
           return x.ace_type == y.ace_type && x.mask == y.mask && x.sid == y.sid;
         });
}

// The system's own ACL calls: the rules written down a real tree and read back. A reset that
// reports success and changes nothing (Wine's) cannot show that the rules are right: the test
// then checks that the read-back refuses it and skips with that reason. The service account does
// not exist here; the local service account stands in for it.
TEST(WinFolderAccess, TreeResetAndReadBack) {
  TempTree tree;
  TempTree::write(tree / "Photos/2024/a.jpg", "jpeg");
  const auto user = current_user_sid();
  ASSERT_TRUE(user) << user.error().to_string();
  const auto grants = photo_dir_grants(*user, "S-1-5-19");
  const auto before = folder_access_os::read_dir_dacl(tree / "Photos");
  ASSERT_TRUE(before) << before.error().to_string();
  TreeResetFailures failures;
  const auto status = folder_access_os::apply_photo_dir_dacl(grants, tree / "Photos", failures);
  ASSERT_TRUE(status) << status.error().to_string();
  if (*status == 120) GTEST_SKIP() << "TreeResetNamedSecurityInfoW is not implemented here";
  ASSERT_EQ(*status, 0);
  EXPECT_EQ(failures.count, 0u);
  const auto after = folder_access_os::read_dir_dacl(tree / "Photos");
  ASSERT_TRUE(after) << after.error().to_string();
  if (same_rules(*before, *after)) {
    EXPECT_TRUE(verify_photo_dir_dacl(*after, grants).has_value()) << "rules that did not change were accepted";
    GTEST_SKIP() << "the tree reset reported success and changed nothing here (Wine); the read-back refuses that";
  }
  EXPECT_EQ(verify_photo_dir_dacl(*after, grants), std::nullopt);
  // What lies below inherits the folder's rules.
  const auto below = folder_access_os::read_dir_dacl(tree / "Photos/2024");
  ASSERT_TRUE(below) << below.error().to_string();
  EXPECT_FALSE(below->is_protected);
}

TEST(WinFolderAccess, MetadataOfFoldersFilesAndVolumes) {
  TempTree tree;
  TempTree::write(tree / "file.txt", "x");
  const auto dir = folder_access_os::stat_no_follow(tree.root());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_directory);
  EXPECT_FALSE(dir->is_link);
  const auto file = folder_access_os::stat_no_follow(tree / "file.txt");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->is_directory);
  EXPECT_EQ(folder_access_os::stat_no_follow(tree / "missing").error(), 2);
  EXPECT_TRUE(folder_access_os::volume_root(tree.root()));
  EXPECT_TRUE(folder_access_os::volume_file_system(tree.root()));
}

// The shared folders come from the system's known folders; the Windows folder is the one the
// system names as such.
TEST(WinFolderAccess, SharedFoldersAreTheSystemsKnownFolders) {
  const auto folders = folder_access_os::shared_folders();
  ASSERT_EQ(folders.size(), 5u);
  wchar_t windows[MAX_PATH] = {};
  ASSERT_NE(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  const auto found = std::find_if(folders.begin(), folders.end(),
                                  [](const SharedFolderPath& f) { return f.folder == SharedFolder::Windows; });
  ASSERT_NE(found, folders.end());
  EXPECT_EQ(normalize_path_text(found->path), normalize_path_text(win::to_utf8(windows)));
  auto& sys = default_folder_access_system();
  const auto refused = grant_photo_dir(sys, std::filesystem::path(windows), "S-1-5-19", "S-1-5-19");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("Windows"), std::string::npos) << refused.error().to_string();
}

}  // namespace
}  // namespace tolvane::platform
