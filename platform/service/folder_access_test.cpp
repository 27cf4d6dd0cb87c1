/*
 * Checks the decisions behind granting a photo folder without touching real access rules.
 * FakeAccess answers the system's questions from plain fields and records the grants it is asked
 * to apply, so a table case changes a field or two and compares the final text. The first tests
 * cover the pure parts, building the grant list and verifying a DACL; the later ones run
 * grant_photo_dir and create_library_dir as a whole. The creation tests use a real temporary tree,
 * because the folder itself is made on disk even though the fake answers the other queries.
 */
#include "platform/service/folder_access.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/service/fake_resident_service_test_support.h"
#include "platform/files/path_text.h"
#include "platform/files/temp_tree_test_support.h"
#include "platform/files/windows_path_test_support.h"

namespace tolvane::platform {
namespace {

using testing::FakeResidentService;
using testing::native;
using testing::TempTree;

constexpr const char* kUser = "S-1-5-21-1-2-3-1001";
constexpr const char* kService = "S-1-5-80-1-2-3-4-5";

// A scripted system whose defaults describe a local NTFS folder that can be granted, so a test
// sets only what it wants to differ. Most answers ignore the path they are given: changing the
// path alone does not change the metadata, file system or volume root, and a case about another
// drive has to set those fields as well.
class FakeAccess : public FolderAccessSystem {
 public:
  // Must stay declared before svc, which is constructed from it; members are initialised in
  // declaration order.
  std::vector<std::string> log;
  FakeResidentService svc{log};
  Result<std::string> service_sid = std::string(kService);
  Result<std::string> user_sid = std::string(kUser);
  std::expected<DirMetadata, std::int32_t> meta = DirMetadata{true, false};
  // Unset and empty are different answers: with nullopt the grant goes on as for NTFS, while an
  // empty string counts as another file system and is returned as its name.
  std::optional<std::string> fs_name = "NTFS";
  // When this is unset, a drive root has to be recognised from the path text alone, as the "D:"
  // case does.
  std::optional<std::string> root = "C:\\";
  std::optional<std::string> profile = "C:\\Users\\ann";
  // The overall result of the tree reset. It is independent of object_failures, so a test can
  // combine a zero status with failed objects, or an error status with none.
  std::int32_t status = 0;
  std::vector<std::pair<std::string, std::int32_t>> object_failures;
  // Replaces what is read back after the change; while unset, the read returns exactly what was
  // applied.
  std::optional<DaclSnapshot> dacl_override;
  // Stays empty until the tree reset is called, which lets tests tell a refusal made beforehand
  // from a failure reported afterwards.
  std::optional<std::vector<AclGrant>> applied;

  ResidentService& service() override { return svc; }
  Result<std::string> account_sid(const std::string& account) override {
    log.push_back("account_sid " + account);
    return service_sid;
  }
  Result<std::string> current_user_sid() override { return user_sid; }
  std::expected<DirMetadata, std::int32_t> stat_no_follow(const std::filesystem::path&) override { return meta; }
  std::optional<std::string> volume_file_system(const std::filesystem::path&) override { return fs_name; }
  std::optional<std::string> volume_root(const std::filesystem::path&) override { return root; }
  std::optional<std::string> profile_dir() override { return profile; }
  std::vector<SharedFolderPath> shared = {{SharedFolder::Users, "C:\\Users"},
                                          {SharedFolder::Windows, "C:\\Windows"},
                                          {SharedFolder::ProgramFiles, "C:\\Program Files"},
                                          {SharedFolder::ProgramFilesX86, "C:\\Program Files (x86)"},
                                          {SharedFolder::ProgramData, "C:\\ProgramData"}};
  std::vector<SharedFolderPath> shared_folders() override { return shared; }
  // What the system says the opened folder is (links, "..", short names resolved), when the test
  // says it differs from the text given.
  std::optional<std::string> final_path;
  // Turns forward slashes into backslashes, so that a path such as //nas/photos is judged in its
  // Windows form.
  std::string windows_path_text(const std::filesystem::path& p) override {
    if (final_path) return *final_path;
    std::string s = path_display(p);
    for (auto& c : s) {
      if (c == '/') c = '\\';
    }
    return s;
  }
  // Records the grants before reporting anything, so applied is set even when the scripted outcome
  // is a failure. Object failures go through the same progress function as in the host
  // implementation, which keeps the counting and the list limit under test.
  Result<std::int32_t> apply_photo_dir_dacl(const std::vector<AclGrant>& grants, const std::filesystem::path&,
                                            TreeResetFailures& failures) override {
    applied = grants;
    for (const auto& [name, code] : object_failures) on_tree_reset_progress(failures, name, code);
    return status;
  }
  // Without an override this dereferences applied, so it may only be called after
  // apply_photo_dir_dacl. The snapshot is protected and holds one allow entry per grant, in the
  // same order.
  Result<DaclSnapshot> read_dir_dacl(const std::filesystem::path&) override {
    if (dacl_override) return *dacl_override;
    DaclSnapshot d{true, {}};
    for (const auto& g : *applied) d.aces.push_back({kAccessAllowedAceType, g.mask, g.sid});
    return d;
  }
};

// The order is user, local system, administrators, service. When the user already is the local
// system, the two entries merge and three remain. In the lower-case example "s-1-5-18" matches
// "S-1-5-18" but keeps its own spelling, because the first entry stays.
TEST(PhotoDirGrants, OrderAndMerging) {
  struct Case {
    std::string_view name;
    std::string user;
    std::vector<AclGrant> grants;
  } cases[] = {
      {"four distinct", kUser,
       {{kUser, kFullControl}, {"S-1-5-18", kFullControl}, {"S-1-5-32-544", kFullControl}, {kService, kModify}}},
      {"user is the local system", "S-1-5-18",
       {{"S-1-5-18", kFullControl}, {"S-1-5-32-544", kFullControl}, {kService, kModify}}},
      {"merged after ASCII upper-casing, the first stays", "s-1-5-18",
       {{"s-1-5-18", kFullControl}, {"S-1-5-32-544", kFullControl}, {kService, kModify}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(photo_dir_grants(c.user, kService), c.grants);
  }
  // Someone holding the right to change permissions or the owner could rewrite the folder's rules,
  // so the service's mask must contain neither bit.
  EXPECT_EQ(kModify & 0x00040000u, 0u) << "no change of permissions";
  EXPECT_EQ(kModify & 0x00080000u, 0u) << "no change of owner";
  EXPECT_EQ(kModify & 0x40u, 0u) << "no delete of children";
}

// Starts each case from a DACL that matches the grants and breaks one thing. The expected texts
// lack the operation prefix, since the verifier returns only the reason; nullopt means the DACL is
// accepted.
TEST(PhotoDirDacl, VerifyRules) {
  const auto grants = photo_dir_grants(kUser, kService);
  // Returns a new snapshot on each call, so one case's change cannot carry over into the next.
  const auto exact = [&] {
    DaclSnapshot d{true, {}};
    for (const auto& g : grants) d.aces.push_back({kAccessAllowedAceType, g.mask, g.sid});
    return d;
  };
  struct Case {
    std::string_view name;
    std::function<void(DaclSnapshot&)> change;
    std::optional<std::string> broken;
  } cases[] = {
      {"exactly the grants", [](DaclSnapshot&) {}, std::nullopt},
      {"more bits and duplicate entries are fine",
       [](DaclSnapshot& d) {
         // Index 3 is the service's entry. Verification asks for at least the granted bits, so
         // widening it to full control passes, and repeating the user's entry adds no new SID to
         // the set being compared.
         d.aces[3].mask = kFullControl;
         d.aces.push_back(d.aces[0]);
       },
       std::nullopt},
      {"still inheriting", [](DaclSnapshot& d) { d.is_protected = false; }, "DACL 仍在继承上级目录"},
      {"a deny entry", [](DaclSnapshot& d) { d.aces.push_back({1, kFullControl, "S-1-1-0"}); },
       "DACL 里有非允许型 ACE"},
      {"an extra allow entry", [](DaclSnapshot& d) { d.aces.push_back({0, 0x1200A9, "S-1-5-11"}); },
       std::string("DACL 的 SID 是 [\"S-1-5-11\", \"S-1-5-18\", \"S-1-5-21-1-2-3-1001\", \"S-1-5-32-544\", "
                   "\"S-1-5-80-1-2-3-4-5\"]，应为 [\"S-1-5-18\", \"S-1-5-21-1-2-3-1001\", \"S-1-5-32-544\", "
                   "\"S-1-5-80-1-2-3-4-5\"]")},
      {"a missing entry", [](DaclSnapshot& d) { d.aces.erase(d.aces.begin() + 1); },
       std::string("DACL 的 SID 是 [\"S-1-5-21-1-2-3-1001\", \"S-1-5-32-544\", \"S-1-5-80-1-2-3-4-5\"]，应为 "
                   "[\"S-1-5-18\", \"S-1-5-21-1-2-3-1001\", \"S-1-5-32-544\", \"S-1-5-80-1-2-3-4-5\"]")},
      {"a right missing", [](DaclSnapshot& d) { d.aces[3].mask = 0x1200A9; },
       std::string(kService) + " 缺少应有的访问权"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = exact();
    c.change(d);
    EXPECT_EQ(verify_photo_dir_dacl(d, grants), c.broken);
  }
}

// Keeps the three results apart: an error gives its message, a returned file system gives "name "
// plus the name, and an empty optional gives "granted". An empty file system name therefore shows
// as "name " with nothing after it, not as a grant.
std::string text(const Result<std::optional<std::string>>& r) {
  if (!r) return r.error().to_string();
  return *r ? "name " + **r : "granted";
}

// Builds the whole refusal, prefix included. The folder appears as the system names it, so callers
// pass the final path where it differs from the one typed.
std::string shared_refusal(std::string_view what, std::string_view dir) {
  return "grant_photo_dir: 不能给" + std::string(what) + "改权限：" + std::string(dir) +
         " 由系统和其他用户共用，改了会去掉他们的访问权；请另选一个文件夹";
}

// Most rows are refusals that must come before any change, and the applied column proves that.
// Rows with an error text and applied set to true are failures found during or after the tree
// reset, when the folder may already have changed.
TEST(GrantPhotoDir, Decisions) {
  // 25 failures go past the list limit of 20: the message must give the full count of 25, show the
  // first 20 and say that 5 more are not listed.
  std::vector<std::pair<std::string, std::int32_t>> twenty_five;
  for (int i = 1; i <= 25; ++i) twenty_five.push_back({"C:\\Photos\\f" + std::to_string(i) + ".jpg", 5});
  std::string listed;
  for (int i = 1; i <= 20; ++i) {
    // The separator goes between entries only, so the text can be followed directly by the note
    // about the unlisted ones.
    if (i > 1) listed += "；";
    listed += "C:\\Photos\\f" + std::to_string(i) + ".jpg（" + os_error_from_code(5).to_string() + "）";
  }
  struct Case {
    std::string_view name;
    std::string dir;
    std::function<void(FakeAccess&)> setup;
    std::string result;
    bool applied;
  } cases[] = {
      {"local NTFS folder granted", "C:\\Photos", [](FakeAccess&) {}, "granted", true},
      {"ReFS in any case", "C:\\Photos", [](FakeAccess& f) { f.fs_name = "ReFS"; }, "granted", true},
      {"unknown file system goes on as NTFS", "C:\\Photos", [](FakeAccess& f) { f.fs_name.reset(); }, "granted", true},
      {"FAT32 untouched", "E:\\Photos", [](FakeAccess& f) { f.fs_name = "FAT32"; }, "name FAT32", false},
      {"empty name returned as it is", "E:\\Photos", [](FakeAccess& f) { f.fs_name = ""; }, "name ", false},
      {"UNC path", "\\\\nas\\photos", [](FakeAccess&) {},
       "grant_photo_dir: 网络路径（NAS/共享盘）本期不支持，请选本机磁盘上的目录", false},
      {"extended-length path", "\\\\?\\C:\\Photos", [](FakeAccess&) {},
       "grant_photo_dir: 网络路径（NAS/共享盘）本期不支持，请选本机磁盘上的目录", false},
      {"UNC path with forward slashes", "//nas/photos", [](FakeAccess&) {},
       "grant_photo_dir: 网络路径（NAS/共享盘）本期不支持，请选本机磁盘上的目录", false},
      {"drive root", "D:\\", [](FakeAccess& f) { f.root = "D:\\"; },
       "grant_photo_dir: 不能给整个磁盘改权限：D:\\ 是磁盘根目录，请在它下面另建一个文件夹", false},
      {"drive root without separator, volume unknown", "D:", [](FakeAccess& f) { f.root.reset(); },
       "grant_photo_dir: 不能给整个磁盘改权限：D: 是磁盘根目录，请在它下面另建一个文件夹", false},
      {"mounted volume's root", "C:\\Mnt\\Disk2", [](FakeAccess& f) { f.root = "C:\\Mnt\\Disk2\\"; },
       "grant_photo_dir: 不能给整个磁盘改权限：C:\\Mnt\\Disk2 是磁盘根目录，请在它下面另建一个文件夹", false},
      {"profile folder itself", "c:\\users\\ANN\\", [](FakeAccess&) {},
       "grant_photo_dir: 不能给整个用户目录改权限：c:\\users\\ANN\\ 是用户目录本身，请在它下面另建一个文件夹", false},
      {"a folder inside the profile is fine", "C:\\Users\\ann\\Pictures", [](FakeAccess&) {}, "granted", true},
      {"the Users folder", "c:\\users\\", [](FakeAccess&) {},
       shared_refusal("所有用户的用户目录所在的文件夹", "c:\\users\\"), false},
      {"another user's profile", "C:\\Users\\bob", [](FakeAccess&) {},
       shared_refusal("其他用户的用户目录", "C:\\Users\\bob"), false},
      {"the shared Public profile", "C:\\Users\\Public", [](FakeAccess&) {},
       shared_refusal("其他用户的用户目录", "C:\\Users\\Public"), false},
      {"the Windows folder", "C:\\WINDOWS", [](FakeAccess&) {}, shared_refusal("Windows 文件夹", "C:\\WINDOWS"), false},
      {"Program Files", "C:\\Program Files", [](FakeAccess&) {},
       shared_refusal("程序安装文件夹", "C:\\Program Files"), false},
      {"Program Files (x86)", "C:\\Program Files (x86)", [](FakeAccess&) {},
       shared_refusal("程序安装文件夹", "C:\\Program Files (x86)"), false},
      {"ProgramData", "C:\\ProgramData", [](FakeAccess&) {}, shared_refusal("ProgramData 文件夹", "C:\\ProgramData"),
       false},
      {"a folder inside ProgramData is not the folder itself", "C:\\ProgramData\\Photos", [](FakeAccess&) {},
       "granted", true},
      {"a folder inside the Windows folder", "C:\\Windows\\Temp\\Photos", [](FakeAccess&) {},
       shared_refusal("Windows 文件夹", "C:\\Windows\\Temp\\Photos"), false},
      {"a folder inside Program Files", "c:\\program files\\Tolvane", [](FakeAccess&) {},
       shared_refusal("程序安装文件夹", "c:\\program files\\Tolvane"), false},
      {"a name that only starts like Program Files", "C:\\Program Files Photos", [](FakeAccess&) {}, "granted", true},
      {"the opened folder's final path decides, not the text given", "C:\\Photos\\..\\PROGRA~1",
       [](FakeAccess& f) { f.final_path = "C:\\Program Files"; },
       shared_refusal("程序安装文件夹", "C:\\Program Files"), false},
      {"a junction's target decides", "C:\\Photos",
       [](FakeAccess& f) { f.final_path = "D:\\"; f.root = "D:\\"; },
       "grant_photo_dir: 不能给整个磁盘改权限：D:\\ 是磁盘根目录，请在它下面另建一个文件夹", false},
      {"a mapped drive is the network share it maps", "Z:\\Photos",
       [](FakeAccess& f) { f.final_path = "\\\\nas\\photos"; },
       "grant_photo_dir: 网络路径（NAS/共享盘）本期不支持，请选本机磁盘上的目录", false},
      {"shared folders unknown: only the own rules", "C:\\Users\\bob", [](FakeAccess& f) { f.shared.clear(); },
       "granted", true},
      {"metadata unreadable", "C:\\Photos", [](FakeAccess& f) { f.meta = std::unexpected(2); },
       PlatformError::io_code("stat_photo_dir", 2).to_string(), false},
      {"a file", "C:\\Photos", [](FakeAccess& f) { f.meta = DirMetadata{false, false}; },
       "grant_photo_dir: 选的不是目录", false},
      {"a junction", "C:\\Photos", [](FakeAccess& f) { f.meta = DirMetadata{true, true}; },
       "grant_photo_dir: 选的不是目录", false},
      {"not the owner", "C:\\Photos", [](FakeAccess& f) { f.status = 5; },
       "grant_photo_dir: 目录不归当前用户所有，改权限需要管理员权限", true},
      {"25 objects refuse: 20 listed", "C:\\Photos",
       [&](FakeAccess& f) {
         // The same status 5 without object failures gives the "not the owner" message. With
         // failures recorded, the list of objects has to win over it.
         f.status = 5;
         f.object_failures = twenty_five;
       },
       "grant_photo_dir: 有 25 个文件或文件夹的权限改不了：" + listed + "；另有 5 项未列出", true},
      {"failures count even with a zero status", "C:\\Photos",
       [](FakeAccess& f) { f.object_failures = {{"C:\\Photos\\a.jpg", 32}}; },
       "grant_photo_dir: 有 1 个文件或文件夹的权限改不了：C:\\Photos\\a.jpg（" + os_error_from_code(32).to_string() + "）",
       true},
      {"other tree reset status", "C:\\Photos", [](FakeAccess& f) { f.status = 1332; },
       PlatformError::io_code("TreeResetNamedSecurityInfoW", 1332).to_string(), true},
      {"read back differs", "C:\\Photos",
       [](FakeAccess& f) { f.dacl_override = DaclSnapshot{false, {}}; }, "grant_photo_dir: 设置后 DACL 仍在继承上级目录",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake per case, so neither the changed fields nor the recorded grants survive into the
    // next one.
    FakeAccess sys;
    c.setup(sys);
    // The service SID comes before the user SID here, the reverse of photo_dir_grants. Both are
    // strings, so the compiler would not notice a swap.
    EXPECT_EQ(text(grant_photo_dir(sys, native(c.dir), kService, kUser)), c.result);
    EXPECT_EQ(sys.applied.has_value(), c.applied);
  }
}

// Covers what is left on disk as well as the result. Without a service, or when the query for it
// fails, nothing is created. Once the service is known to be installed the folder is created
// first, and it stays there even if the file system cannot take the rules or the account lookup
// fails.
TEST(CreateLibraryDir, OutcomesAndCreation) {
  struct Case {
    std::string_view name;
    std::function<void(FakeAccess&)> setup;
    std::string result;
    bool created;
  } cases[] = {
      {"no service: nothing created", [](FakeAccess&) {}, "NoService", false},
      {"service query fails: nothing created",
       [](FakeAccess& f) { f.svc.installed_result = std::unexpected(PlatformError::io_code("OpenSCManagerW", 5)); },
       "NoService", false},
      {"granted", [](FakeAccess& f) { f.svc.installed_result = true; }, "Granted", true},
      {"other file system, created all the same",
       [](FakeAccess& f) {
         f.svc.installed_result = true;
         f.fs_name = "exFAT";
       },
       "OtherFileSystem exFAT", true},
      {"service account unknown",
       [](FakeAccess& f) {
         f.svc.installed_result = true;
         f.service_sid = fail("LookupAccountNameW", "查不到账户 NT SERVICE\\Tolvane（SID 长度 0）");
       },
       "LookupAccountNameW: 查不到账户 NT SERVICE\\Tolvane（SID 长度 0）", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    // Neither Library nor Photos exists yet, so the missing parent has to be created too.
    const auto dir = tree / "Library/Photos";
    FakeAccess sys;
    // A text that cannot equal the temporary folder's path, so the rule against granting the
    // profile folder itself stays out of these cases.
    sys.profile = "nothing";
    c.setup(sys);
    const auto r = create_library_dir(sys, dir);
    std::string got;
    // The error has to be handled before the alternatives are examined, because *r is only valid
    // on success.
    if (!r) got = r.error().to_string();
    else if (std::holds_alternative<LibraryNoService>(*r)) got = "NoService";
    else if (std::holds_alternative<LibraryGranted>(*r)) got = "Granted";
    else got = "OtherFileSystem " + std::get<LibraryOtherFileSystem>(*r).name;
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(std::filesystem::is_directory(dir), c.created);
  }
}

TEST(CreateLibraryDir, AFailedCreateCarriesTheSystemsOwnError) {
  TempTree tree;
  // A plain file named Library blocks the parent, so creating Library/Photos below it must fail.
  TempTree::write(tree / "Library", "a file where the parent folder goes");
  FakeAccess sys;
  sys.svc.installed_result = true;
  const auto r = create_library_dir(sys, tree / "Library/Photos");
  // Stops the test here on an unexpected success, since r.error() below is only valid for a failed
  // result.
  ASSERT_FALSE(r);
  // ERROR_PATH_NOT_FOUND in the system's words, not a C library errno read as a Windows code.
  EXPECT_EQ(r.error().to_string(), fail_os("create_library_dir", 3).error().to_string());
  EXPECT_FALSE(std::filesystem::exists(tree / "Library/Photos"));
}

// Here the file stands at the requested path itself, not at its parent. The expected text is the
// grant step's refusal for something that is not a directory, rather than an error from creating
// the folder.
TEST(CreateLibraryDir, AFileInTheWayIsNotCreatedAndNotGranted) {
  TempTree tree;
  TempTree::write(tree / "photos", "a file");
  FakeAccess sys;
  sys.svc.installed_result = true;
  // The fake does not look at the disk, so its metadata has to be set to match the file written
  // above.
  sys.meta = DirMetadata{false, false};
  const auto r = create_library_dir(sys, tree / "photos");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "grant_photo_dir: 选的不是目录");
}

}  // namespace
}  // namespace tolvane::platform
