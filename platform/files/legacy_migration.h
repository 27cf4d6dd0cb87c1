// Moves the legacy roaming data folder into the current data folder at start-up, through a
// staging folder beside the new one so that an interrupted move is finished by the next start.
// Portable file-system code; it never fails: every outcome is a report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace tolvane::platform {

struct NothingToMigrate {};

struct Migrated {
  std::filesystem::path from;  // the legacy folder, or the staging folder when resumed
  std::filesystem::path to;
  std::size_t moved = 0;
  bool resumed = false;
  std::vector<std::filesystem::path> clashes;  // backup paths of old entries, in the order met
};

struct NotMigrated {
  std::filesystem::path dir;  // the legacy folder, which stays in use
  std::string error;
};

struct Partial {
  std::size_t moved = 0;
  std::size_t left = 0;
  std::filesystem::path staging;
  std::string error;
};

using MigrationReport = std::variant<NothingToMigrate, Migrated, NotMigrated, Partial>;

// One line, no line end.
[[nodiscard]] std::string migration_report_text(const MigrationReport& report);

// The file-system steps that tests replace: the move of one entry (a Windows error code on
// failure; never onto a taken name, never across volumes), and the process id that names the
// staging folder.
struct MigrationFs {
  std::function<std::optional<std::int32_t>(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::uint32_t pid = 0;
};
[[nodiscard]] MigrationFs real_migration_fs();

// Moves the legacy folder into the local data folder (both as the data folders define them).
[[nodiscard]] MigrationReport migrate_legacy_data_dir();
[[nodiscard]] MigrationReport migrate_data_dir(const std::filesystem::path& legacy,
                                               const std::filesystem::path& new_dir,
                                               const MigrationFs& fs = real_migration_fs());
[[nodiscard]] MigrationReport move_staged_entries(const std::filesystem::path& staging,
                                                  const std::filesystem::path& new_dir,
                                                  const std::filesystem::path& from, bool resumed,
                                                  const MigrationFs& fs = real_migration_fs());
// Entries that can be read; 0 when the folder cannot be listed.
[[nodiscard]] std::size_t count_dir_entries(const std::filesystem::path& dir);

}  // namespace tolvane::platform
