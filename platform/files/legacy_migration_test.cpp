/*
 * Runs the migration on real temporary folders and compares both the report and what is on disk
 * afterwards. Failures and races are produced by wrapping the real rename in a MigrationFs, and a
 * fixed pid makes the staging folder's name known in advance. Several tests call migrate_data_dir
 * repeatedly on one Layout to play successive program starts, so the order of those calls is part
 * of the test. The Chinese report texts are compared literally and must change together with the
 * code that builds them.
 */
#include "platform/files/legacy_migration.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/files/path_text.h"
#include "platform/platform_error.h"
#include "platform/files/temp_tree_test_support.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// A file system whose renames fail for one entry name, the way a locked file refuses to move.
MigrationFs failing_rename_of(std::string name, std::uint32_t pid = 4242) {
  // The match is on the source's last name, so the caller picks the failing step: the legacy
  // folder's own name stops the first rename, while an entry's name lets that one pass and stops
  // only the entry's move. Other renames are real.
  auto real = real_migration_fs();
  return MigrationFs{[real, name](const fs::path& from, const fs::path& to) {
                       if (path_display(from.filename()) == name) {
                         return std::optional<std::int32_t>(5);  // ERROR_ACCESS_DENIED
                       }
                       return real.rename(from, to);
                     },
                     pid};
}

// Keeps the real move and fixes only the number in the staging folder's name, so that a test can
// predict the path.
MigrationFs fs_with_pid(std::uint32_t pid) {
  auto fs = real_migration_fs();
  fs.pid = pid;
  return fs;
}

// A set, because a directory listing comes in no promised order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(path_display(e.path().filename()));
  return out;
}

// The tree is declared first because the two paths are built from it. They are only names: neither
// folder exists until a test writes a file below it.
struct Layout {
  TempTree tree;
  fs::path legacy = tree / "Roaming/Tolvane";
  fs::path target = tree / "Local/com.quenby.tolvane.desktop";
  // Must match the name migrate_data_dir builds beside the target: the target's own name, then
  // .migrating- and the pid. staging(77) ends in .migrating-77.
  fs::path staging(std::uint32_t pid) const {
    return target.parent_path() / ("com.quenby.tolvane.desktop.migrating-" + std::to_string(pid));
  }
};

// A plain file at the legacy path is treated like a missing folder, because the check asks for a
// directory and not merely for an existing name.
TEST(LegacyMigration, NothingToMigrateWithoutLegacyFolder) {
  struct Case {
    std::string_view name;
    bool legacy_is_file;
  } cases[] = {{"no legacy folder at all", false}, {"legacy path is a plain file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    if (c.legacy_is_file) TempTree::write(l.legacy, "not a folder");
    const auto report = migrate_data_dir(l.legacy, l.target);
    EXPECT_TRUE(std::holds_alternative<NothingToMigrate>(report));
    // The target's parent is created only once a legacy folder has been found, so a start with
    // nothing to do leaves no trace.
    EXPECT_FALSE(fs::exists(l.target.parent_path())) << "nothing is created";
    EXPECT_EQ(migration_report_text(report), "数据目录：无遗留位置需要搬迁");
  }
}

TEST(LegacyMigration, MovesEveryEntryAndRemovesBothOldFolders) {
  Layout l;
  TempTree::write(l.legacy / "config.toml", "library = 1");
  TempTree::write(l.legacy / "desktop-user-stopped", "");
  TempTree::write(l.legacy / "logs/desktop.log", "at_ms=1 event=state");
  const auto report = migrate_data_dir(l.legacy, l.target, fs_with_pid(77));
  ASSERT_TRUE(std::holds_alternative<Migrated>(report)) << migration_report_text(report);
  const auto& m = std::get<Migrated>(report);
  // Top-level entries are counted: logs moves as one entry with the file inside it, so four path
  // names make three moves.
  EXPECT_EQ(m.moved, 3u);
  EXPECT_FALSE(m.resumed);
  EXPECT_TRUE(m.clashes.empty());
  EXPECT_EQ(m.from, l.legacy);
  EXPECT_FALSE(fs::exists(l.legacy));
  EXPECT_FALSE(fs::exists(l.staging(77)));
  EXPECT_EQ(TempTree::read(l.target / "logs/desktop.log"), "at_ms=1 event=state");
  EXPECT_EQ(names_in(l.target), (std::set<std::string>{"config.toml", "desktop-user-stopped", "logs"}));
  EXPECT_EQ(migration_report_text(report),
            "数据目录已搬迁：" + path_display(l.legacy) + " → " + path_display(l.target) + "（3 项）");
}

// Each case fills some backup names beforehand. In the last one the plain name, .2 and .4 are
// taken, so the count upward from 2 stops at .3, and .4 stays as it was.
TEST(LegacyMigration, ClashKeepsTheNewEntryAndStoresTheOldUnderAFreeBackupName) {
  struct Case {
    std::string_view name;
    std::vector<std::string> taken;  // backup names already present in the new folder
    std::string expected_backup;
  } cases[] = {
      {"first backup name free", {}, "config.toml.roaming-backup"},
      {"first taken, second used", {"config.toml.roaming-backup"}, "config.toml.roaming-backup.2"},
      {"gap is filled in order",
       {"config.toml.roaming-backup", "config.toml.roaming-backup.2", "config.toml.roaming-backup.4"},
       "config.toml.roaming-backup.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    TempTree::write(l.legacy / "config.toml", "old");
    TempTree::write(l.target / "config.toml", "new");
    for (const auto& t : c.taken) TempTree::write(l.target / t, "taken");
    const auto report = migrate_data_dir(l.legacy, l.target);
    ASSERT_TRUE(std::holds_alternative<Migrated>(report)) << migration_report_text(report);
    const auto& m = std::get<Migrated>(report);
    ASSERT_EQ(m.clashes.size(), 1u);
    EXPECT_EQ(m.clashes[0], l.target / c.expected_backup);
    EXPECT_EQ(TempTree::read(l.target / "config.toml"), "new");
    EXPECT_EQ(TempTree::read(l.target / c.expected_backup), "old");
    for (const auto& t : c.taken) EXPECT_EQ(TempTree::read(l.target / t), "taken");
    // The old file counts as moved although it landed under another name, hence one item.
    EXPECT_TRUE(migration_report_text(report).ends_with(
        "（1 项）；两边同名、老的那份已改名留在旁边：" + path_display(l.target / c.expected_backup)));
  }
}

TEST(LegacyMigration, AllBackupNamesTakenLeavesTheEntryStaged) {
  Layout l;
  TempTree::write(l.legacy / "config.toml", "old");
  TempTree::write(l.legacy / "other", "x");
  TempTree::write(l.target / "config.toml", "new");
  TempTree::write(l.target / "config.toml.roaming-backup", "");
  // Together with the unnumbered name this occupies all 99 names that free_backup_name tries.
  for (int n = 2; n <= 99; ++n) TempTree::write(l.target / ("config.toml.roaming-backup." + std::to_string(n)), "");
  const auto report = migrate_data_dir(l.legacy, l.target, fs_with_pid(9));
  ASSERT_TRUE(std::holds_alternative<Partial>(report)) << migration_report_text(report);
  const auto& p = std::get<Partial>(report);
  // The entry without a backup name is skipped and the loop goes on, so these two counts hold
  // whichever entry is listed first.
  EXPECT_EQ(p.moved, 1u);
  EXPECT_EQ(p.left, 1u);
  EXPECT_EQ(p.staging, l.staging(9));
  EXPECT_EQ(p.error, path_display(l.target / "config.toml") + " 在新位置已存在，且备份名全被占满");
  EXPECT_EQ(TempTree::read(l.staging(9) / "config.toml"), "old");
  EXPECT_EQ(TempTree::read(l.target / "config.toml"), "new");
}

// A name that appears between the "is it free" check and the move is never overwritten: the move
// itself refuses a taken name, and the refusal is the system's own text.
TEST(LegacyMigration, ANameTakenJustBeforeTheMoveIsKept) {
  struct Case {
    std::string_view name;
    bool folder;
  } cases[] = {{"a file", false}, {"an empty folder", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    TempTree::write(l.legacy / "config.toml", "old");
    auto racing = real_migration_fs();
    racing.pid = 7;
    // Stages the race: name_taken has already found the name free when this runs, and the rival
    // entry is created just before the real move. The first rename goes to the staging name, so
    // the test on the destination leaves it alone.
    racing.rename = [real = real_migration_fs(), folder = c.folder](const fs::path& from, const fs::path& to) {
      if (path_display(to.filename()) == "config.toml") {
        if (folder) fs::create_directories(to);
        else TempTree::write(to, "new");
      }
      return real.rename(from, to);
    };
    const auto report = migrate_data_dir(l.legacy, l.target, racing);
    ASSERT_TRUE(std::holds_alternative<Partial>(report)) << migration_report_text(report);
    // 183 is ERROR_ALREADY_EXISTS. The refusal comes from the move itself; had name_taken seen the
    // rival, the old file would have gone to a backup name and the report would be Migrated.
    EXPECT_EQ(std::get<Partial>(report).error, "挪 " + path_display(l.staging(7) / "config.toml") + " 失败：" +
                                                   os_error_from_code(183).to_string());
    if (c.folder) EXPECT_TRUE(fs::is_directory(l.target / "config.toml"));
    else EXPECT_EQ(TempTree::read(l.target / "config.toml"), "new");
    EXPECT_EQ(TempTree::read(l.staging(7) / "config.toml"), "old") << "the moved-away original is intact";
  }
}

// Plays two starts. In the first, the legacy folder becomes staging folder 500 and every entry but
// locked.db moves on. The second has pid 600 and a working rename, finds folder 500 by its prefix
// and moves what is left.
TEST(LegacyMigration, FailedRenameIsPartialAndTheNextStartResumes) {
  Layout l;
  TempTree::write(l.legacy / "a.txt", "a");
  TempTree::write(l.legacy / "locked.db", "db");
  TempTree::write(l.legacy / "z.txt", "z");

  const auto first = migrate_data_dir(l.legacy, l.target, failing_rename_of("locked.db", 500));
  ASSERT_TRUE(std::holds_alternative<Partial>(first)) << migration_report_text(first);
  const auto& p = std::get<Partial>(first);
  EXPECT_EQ(p.moved, 2u);
  EXPECT_EQ(p.left, 1u);
  EXPECT_EQ(p.staging, l.staging(500));
  EXPECT_TRUE(p.error.starts_with("挪 " + path_display(l.staging(500) / "locked.db") + " 失败：")) << p.error;
  EXPECT_TRUE(fs::is_directory(l.staging(500)));
  // The first rename took the whole folder away, so the failure of a single entry does not bring
  // it back.
  EXPECT_FALSE(fs::exists(l.legacy)) << "the legacy folder is no longer the data folder";
  EXPECT_EQ(migration_report_text(first), "数据目录只搬了一部分：已挪 2 项，还有 1 项留在中转目录 " +
                                               path_display(l.staging(500)) + "，下次启动会接着排：" + p.error);

  // The next start finds the staging folder and finishes the move, whatever its own pid.
  const auto second = migrate_data_dir(l.legacy, l.target, fs_with_pid(600));
  ASSERT_TRUE(std::holds_alternative<Migrated>(second)) << migration_report_text(second);
  const auto& m = std::get<Migrated>(second);
  EXPECT_TRUE(m.resumed);
  EXPECT_EQ(m.from, l.staging(500));
  // Counts this start's moves only; a.txt and z.txt went over in the first one.
  EXPECT_EQ(m.moved, 1u);
  EXPECT_FALSE(fs::exists(l.staging(500)));
  EXPECT_EQ(names_in(l.target), (std::set<std::string>{"a.txt", "locked.db", "z.txt"}));
  EXPECT_TRUE(migration_report_text(second).starts_with("接上一次中断的搬迁：数据目录已搬迁：" +
                                                         path_display(l.staging(500))));
}

// Three starts in a row, each handling one source. The first empties staging folder 200, the
// second folder 31, and only the third, with no staging folder left, takes the legacy folder. A
// fourth call then finds nothing to do.
TEST(LegacyMigration, KilledStartIsResumedFirstSortingStagingFirstAndLegacyLeftForLater) {
  Layout l;
  // A start killed after its rename (pid 31) and another killed before moving anything (pid 200).
  TempTree::write(l.staging(31) / "photos.idx", "31");
  TempTree::write(l.staging(200) / "photos.idx", "200");
  TempTree::write(l.legacy / "config.toml", "legacy");
  TempTree::write(l.target / "already-moved", "");

  const auto first = migrate_data_dir(l.legacy, l.target, fs_with_pid(1));
  ASSERT_TRUE(std::holds_alternative<Migrated>(first)) << migration_report_text(first);
  EXPECT_EQ(std::get<Migrated>(first).from, l.staging(200)) << "\"...-200\" sorts before \"...-31\"";
  EXPECT_TRUE(fs::exists(l.staging(31)));
  EXPECT_TRUE(fs::exists(l.legacy)) << "the legacy folder is not looked at while resuming";

  // photos.idx from folder 200 is in the target by now, so the copy from folder 31 clashes with it
  // and gets the backup name.
  const auto second = migrate_data_dir(l.legacy, l.target, fs_with_pid(1));
  ASSERT_TRUE(std::holds_alternative<Migrated>(second));
  EXPECT_EQ(std::get<Migrated>(second).from, l.staging(31));
  EXPECT_EQ(std::get<Migrated>(second).clashes,
            std::vector<fs::path>{l.target / "photos.idx.roaming-backup"});

  // With both staging folders gone this is an ordinary move, so resumed is false again.
  const auto third = migrate_data_dir(l.legacy, l.target, fs_with_pid(1));
  ASSERT_TRUE(std::holds_alternative<Migrated>(third));
  EXPECT_FALSE(std::get<Migrated>(third).resumed);
  EXPECT_EQ(TempTree::read(l.target / "config.toml"), "legacy");
  EXPECT_TRUE(std::holds_alternative<NothingToMigrate>(migrate_data_dir(l.legacy, l.target)));
}

// The file's name has the right prefix but it is no folder, so the search passes over it. The
// run's own pid is 6, which keeps its staging name clear of the file's.
TEST(LegacyMigration, StagingNameThatIsAFileIsNotResumed) {
  Layout l;
  TempTree::write(l.staging(5), "a file, not a staging folder");
  TempTree::write(l.legacy / "x", "");
  const auto report = migrate_data_dir(l.legacy, l.target, fs_with_pid(6));
  ASSERT_TRUE(std::holds_alternative<Migrated>(report));
  EXPECT_FALSE(std::get<Migrated>(report).resumed);
}

TEST(LegacyMigration, NotMigratedLeavesTheLegacyFolderInUse) {
  Layout l;
  TempTree::write(l.legacy / "config.toml", "");
  // The name is that of the legacy folder itself, so the very first rename fails and nothing has
  // been moved yet.
  const auto refused = migrate_data_dir(l.legacy, l.target, failing_rename_of("Tolvane"));
  ASSERT_TRUE(std::holds_alternative<NotMigrated>(refused));
  const auto& n = std::get<NotMigrated>(refused);
  EXPECT_EQ(n.dir, l.legacy);
  EXPECT_TRUE(n.error.starts_with("把遗留目录改名到中转位置失败：")) << n.error;
  EXPECT_TRUE(fs::exists(l.legacy / "config.toml"));
  EXPECT_EQ(migration_report_text(refused),
            "数据目录**未**搬迁，继续用 " + path_display(l.legacy) + "（下次启动再试）：" + n.error);

  // The new folder's parent cannot be created because a file holds its name.
  Layout b;
  TempTree::write(b.legacy / "config.toml", "");
  // Local is a file here, so create_folders fails before any rename is tried.
  TempTree::write(b.target.parent_path(), "file in the way");
  const auto blocked = migrate_data_dir(b.legacy, b.target);
  ASSERT_TRUE(std::holds_alternative<NotMigrated>(blocked));
  EXPECT_TRUE(std::get<NotMigrated>(blocked).error.starts_with("创建目标父目录失败："));

  // A bare root has no name from which a staging name could be built, so it is refused before the
  // disk is touched.
  const auto nameless = migrate_data_dir(l.legacy, l.tree.root().root_path());
  ASSERT_TRUE(std::holds_alternative<NotMigrated>(nameless));
  EXPECT_EQ(std::get<NotMigrated>(nameless).error,
            "目标路径 " + path_display(l.tree.root().root_path()) + " 没有父目录或名字不是 UTF-8");
}

// Entries are counted one level deep: a and b make two, and c inside b is not counted. A folder
// that cannot be opened gives 0 rather than an error.
TEST(LegacyMigration, CountsOnlyListableEntries) {
  TempTree t;
  TempTree::write(t / "d/a", "");
  TempTree::write(t / "d/b/c", "");
  EXPECT_EQ(count_dir_entries(t / "d"), 2u);
  EXPECT_EQ(count_dir_entries(t / "missing"), 0u);
}

}  // namespace
}  // namespace tolvane::platform
