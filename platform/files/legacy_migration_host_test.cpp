/*
 * Checks how the migration treats entry and target names that are not valid UTF-8, on hosts whose
 * paths are plain bytes.
 */
#include "platform/files/legacy_migration.h"

#include <gtest/gtest.h>

#include "platform/files/temp_tree_test_support.h"

namespace tolvane::platform {
namespace {

using testing::TempTree;

// Names that are not UTF-8 exist only as POSIX bytes.
TEST(LegacyMigrationHost, NamesThatAreNotUtf8) {
  TempTree t;
  const std::string bad = "ph\xff" "oto";
  TempTree::write(t / "legacy" / bad, "old");
  TempTree::write(t / "new" / bad, "new");
  // No backup name can be built from such a name, so the old entry stays staged and the new one is
  // kept.
  const auto clash = migrate_data_dir(t / "legacy", t / "new");
  ASSERT_TRUE(std::holds_alternative<Partial>(clash)) << migration_report_text(clash);
  EXPECT_EQ(std::get<Partial>(clash).error, (t / "new").string() + "/ph\xEF\xBF\xBDoto 在新位置已存在，且备份名全被占满");
  EXPECT_EQ(TempTree::read(t / "new" / bad), "new");

  // The target's name is checked before the legacy folder is looked for, so the absent legacy2
  // does not matter.
  const auto nameless = migrate_data_dir(t / "legacy2", t / ("new" + bad));
  ASSERT_TRUE(std::holds_alternative<NotMigrated>(nameless));
  EXPECT_TRUE(std::get<NotMigrated>(nameless).error.ends_with(" 没有父目录或名字不是 UTF-8"));
}

}  // namespace
}  // namespace tolvane::platform
