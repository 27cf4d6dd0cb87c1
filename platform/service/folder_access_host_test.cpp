/*
 * Exercises create_library_dir and user_profile_dir against a real folder tree, where access
 * rules, volumes and faults are files under a host root. The fixture prepares an installed
 * service, a profile setting and a filled photo folder. Tests then plant fault files or links,
 * call through outcome(), and look at the stored rules with read_dir_dacl or compare the raw acls
 * text. That text persists for the life of the root, so calls within one test see what earlier
 * calls saved.
 */
#include "platform/service/folder_access.h"

#include <gtest/gtest.h>

#include "platform/host/host_root.h"
#include "platform/service/service_host.h"
#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

using testing::HostRoot;

class HostFolderAccess : public ::testing::Test {
 protected:
  // The service has to be installed first, because otherwise create_library_dir stops at
  // LibraryNoService before touching any folder.
  void SetUp() override {
    ASSERT_TRUE(host::install_service("Tolvane", "C:\\Program Files\\Tolvane\\tvx-daemon.exe"));
    root_.write("known-folders/Profile", "C:\\Users\\ann");
    for (int i = 1; i <= 30; ++i) root_.write("C/Photos/2024/img" + std::to_string(i) + ".jpg", "jpeg");
  }
  // Flattens the result to one string so that tables can compare it. The error is checked first,
  // since dereferencing a failed result is not allowed.
  std::string outcome(const std::filesystem::path& dir) {
    const auto r = create_library_dir(dir);
    if (!r) return r.error().to_string();
    if (std::holds_alternative<LibraryGranted>(*r)) return "Granted";
    if (std::holds_alternative<LibraryNoService>(*r)) return "NoService";
    return "OtherFileSystem " + std::get<LibraryOtherFileSystem>(*r).name;
  }
  HostRoot root_;
};

TEST_F(HostFolderAccess, RulesReplaceTheWholeTreeAndAreVerified) {
  const auto photos = root_.path() / "C/Photos";
  EXPECT_EQ(outcome(photos), "Granted");
  const auto top = folder_access_os::read_dir_dacl(photos);
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->is_protected);
  ASSERT_EQ(top->aces.size(), 4u);
  // Index 3 is the service because the grants come in a fixed order: user, local system,
  // administrators, service. The count assertion above keeps the index in range.
  EXPECT_EQ(top->aces[3].sid, host::virtual_service_sid("Tolvane"));
  EXPECT_EQ(top->aces[3].mask, kModify);
  const auto child = folder_access_os::read_dir_dacl(photos / "2024/img7.jpg");
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->is_protected) << "children inherit";
  EXPECT_EQ(child->aces.size(), 4u);
  const auto before = root_.read("acls");
  EXPECT_EQ(outcome(photos), "Granted") << "running again converges";
  // Entries are replaced rather than appended and saved from a sorted map, so a second run must
  // write identical bytes.
  EXPECT_EQ(root_.read("acls"), before);
}

TEST_F(HostFolderAccess, FailuresAndRefusals) {
  std::string denied;
  for (int i = 1; i <= 25; ++i) denied += "C:\\Photos\\2024\\img" + std::to_string(i) + ".jpg\n";
  struct Case {
    std::string_view name;
    std::string dir;
    std::vector<std::pair<std::string, std::string>> files;
    std::string prefix;
  } cases[] = {
      {"25 objects refuse", "C/Photos", {{"faults/acl-denied", denied}},
       "grant_photo_dir: 有 25 个文件或文件夹的权限改不了：C:\\Photos\\2024\\img"},
      {"an extra entry after the change", "C/Photos", {{"faults/acl-extra-ace", "S-1-1-0"}},
       "grant_photo_dir: 设置后 DACL 的 SID 是 [\"S-1-1-0\""},
      {"not the owner", "C/Photos", {{"faults/acl-owner-denied", ""}},
       "grant_photo_dir: 目录不归当前用户所有，改权限需要管理员权限"},
      {"FAT32 volume: created, untouched", "E/Photos", {{"volumes/E/filesystem", "FAT32"}}, "OtherFileSystem FAT32"},
      {"drive root", "C", {}, "grant_photo_dir: 不能给整个磁盘改权限：C:\\ 是磁盘根目录"},
      {"profile folder", "C/Users/ann", {}, "grant_photo_dir: 不能给整个用户目录改权限：C:\\Users\\ann 是用户目录本身"},
      {"profile folder through a link on the way", "C/up/ann", {},
       "grant_photo_dir: 不能给整个用户目录改权限：C:\\Users\\ann 是用户目录本身"},
  };
  std::filesystem::create_directories(root_.path() / "C/Users/ann");
  // The link makes C/up/ann resolve to C/Users/ann; the refusal is expected to name the resolved
  // folder, not the path that was passed in.
  std::filesystem::create_directory_symlink(root_.path() / "C/Users", root_.path() / "C/up");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [file, content] : c.files) root_.write(file, content);
    EXPECT_TRUE(outcome(root_.path() / c.dir).starts_with(c.prefix)) << outcome(root_.path() / c.dir);
    // All cases share one root, so a fault file left behind would also act on the cases after it.
    for (const auto& [file, content] : c.files) root_.remove(file);
  }
  EXPECT_TRUE(std::filesystem::is_directory(root_.path() / "E/Photos"));
  // An object without a stored entry reads back as a default snapshot, so an unprotected result
  // here shows that no rules were written for the folder.
  EXPECT_FALSE(folder_access_os::read_dir_dacl(root_.path() / "E/Photos")->is_protected);
}

TEST_F(HostFolderAccess, WithoutTheServiceNothingIsCreated) {
  host::delete_service("Tolvane");
  EXPECT_EQ(outcome(root_.path() / "C/New"), "NoService");
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "C/New"));
}

TEST_F(HostFolderAccess, LinkToAFolderIsNotAFolder) {
  std::filesystem::create_directory_symlink(root_.path() / "C/Photos", root_.path() / "C/Link");
  EXPECT_EQ(outcome(root_.path() / "C/Link"), "grant_photo_dir: 选的不是目录");
}

TEST(HostUserProfileDir, ComesFromTheHostRoot) {
  struct Case {
    std::string_view name;
    std::optional<std::string> profile;
    std::optional<std::filesystem::path> expected_rel;  // below the root
  } cases[] = {
      {"a profile folder", "C:\\Users\\me", std::filesystem::path("C/Users/me")},
      {"a line of its own", "C:\\Users\\ann\n", std::filesystem::path("C/Users/ann")},
      {"empty path", "", std::nullopt},
      {"nothing known", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case keeps a profile written by an earlier one from reaching the case
    // where nothing is known.
    HostRoot root;
    if (c.profile) root.write("known-folders/Profile", *c.profile);
    const auto profile = user_profile_dir();
    ASSERT_EQ(profile.has_value(), c.expected_rel.has_value());
    if (profile) {
      EXPECT_EQ(*profile, root.path() / *c.expected_rel);
    }
  }
}

}  // namespace
}  // namespace tolvane::platform
