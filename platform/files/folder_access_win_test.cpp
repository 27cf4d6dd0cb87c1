#include "platform/files/folder_access.h"

#include <gtest/gtest.h>

#include "platform/ipc/sid.h"
#include "platform/files/temp_tree_test_support.h"

namespace tolvane::platform {
namespace {

using testing::TempTree;

// The system's own ACL calls: the rules written down a real tree and read back (where the
// system only pretends to write them, the read-back must refuse). The service
// account does not exist here; the local service account stands in for it.
TEST(WinFolderAccess, TreeResetAndReadBack) {
  TempTree tree;
  TempTree::write(tree / "Photos/2024/a.jpg", "jpeg");
  const auto user = current_user_sid();
  ASSERT_TRUE(user) << user.error().to_string();
  const auto grants = photo_dir_grants(*user, "S-1-5-19");
  TreeResetFailures failures;
  const auto status = folder_access_os::apply_photo_dir_dacl(grants, tree / "Photos", failures);
  ASSERT_TRUE(status) << status.error().to_string();
  if (*status == 120) GTEST_SKIP() << "TreeResetNamedSecurityInfoW is not implemented here";
  ASSERT_EQ(*status, 0);
  EXPECT_EQ(failures.count, 0u);
  const auto dacl = folder_access_os::read_dir_dacl(tree / "Photos");
  ASSERT_TRUE(dacl) << dacl.error().to_string();
  ASSERT_FALSE(dacl->aces.empty());
  const auto broken = verify_photo_dir_dacl(*dacl, grants);
  if (broken) {
    // Wine reports success without changing anything; the read-back is what catches that.
    EXPECT_EQ(*broken, "DACL 仍在继承上级目录");
    std::printf("note: the tree reset changed nothing here; the read-back check refused it\n");
  }
}

TEST(WinFolderAccess, MetadataOfFoldersFilesAndVolumes) {
  TempTree tree;
  TempTree::write(tree / "file.txt", "x");
  const auto dir = folder_access_os::stat_no_follow(tree.root());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_directory);
  EXPECT_FALSE(dir->is_name_surrogate);
  const auto file = folder_access_os::stat_no_follow(tree / "file.txt");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->is_directory);
  EXPECT_EQ(folder_access_os::stat_no_follow(tree / "missing").error(), 2);
  EXPECT_TRUE(folder_access_os::volume_root(tree.root()));
  EXPECT_TRUE(folder_access_os::volume_file_system(tree.root()));
}

}  // namespace
}  // namespace tolvane::platform
