/*
 * Moves a data folder in two stages. migrate_data_dir first looks for a staging folder beside the
 * target and, if there is one, only empties that; otherwise it renames the whole legacy folder to
 * a staging name in one step. Both ways end in move_staged_entries, which moves the entries one by
 * one and then removes the empty staging folder. That folder is the only record of an unfinished
 * move, so its name prefix must stay the same from one start to the next. Failures come back as
 * report variants, which migration_report_text turns into one line.
 */
#include "platform/files/legacy_migration.h"

#include <optional>

#include "platform/files/data_dirs.h"
#include "platform/files/file_io.h"
#include "platform/platform_error.h"
#include "platform/own_process.h"
#include "platform/files/path_text.h"

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

std::string err_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// A failed file-layer step (a Windows error code) in the system's own words.
std::string os_text(std::int32_t code) { return os_error_from_code(code).to_string(); }

// A path that cannot be examined counts as no folder; a link to a folder counts as one, since
// is_directory follows links.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A link whose target is gone still occupies the name; renaming onto it would replace it.
bool name_taken(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Tries 99 names: the plain suffix, then .2 to .99. With the plain one and .2 taken, the result
// ends in .3. The name is free only at the moment of the check, so the later move must still
// refuse a taken one.
std::optional<fs::path> free_backup_name(const fs::path& new_dir, const std::string& entry) {
  const auto first = new_dir / path_from_utf8(entry + ".roaming-backup");
  if (!name_taken(first)) return first;
  for (int n = 2; n <= 99; ++n) {
    auto candidate = new_dir / path_from_utf8(entry + ".roaming-backup." + std::to_string(n));
    if (!name_taken(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> first_staging_folder(const fs::path& parent, const std::string& prefix) {
  std::error_code ec;
  // A target that is a bare relative name has an empty parent, which cannot be listed; the current
  // folder stands in for it.
  fs::directory_iterator it(parent.empty() ? fs::path(".") : parent, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto name = path_utf8(it->path().filename());
    if (!name || !name->starts_with(prefix)) continue;
    const auto candidate = parent / it->path().filename();
    if (!is_dir(candidate)) continue;
    // Compared as text, not by number, so a pid of 200 comes before 31. The choice does not depend
    // on the order in which the system lists the folder.
    if (!best || candidate < *best) best = candidate;
  }
  return best;
}

}  // namespace

MigrationFs real_migration_fs() { return MigrationFs{move_no_replace, current_process_id()}; }

std::size_t count_dir_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t n = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    ++n;
  }
  return n;
}

MigrationReport migrate_legacy_data_dir() { return migrate_data_dir(legacy_data_dir(), local_data_dir()); }

MigrationReport migrate_data_dir(const fs::path& legacy, const fs::path& new_dir, const MigrationFs& mfs) {
  fs::path target = new_dir;
  // A trailing separator leaves the file name empty, so a/b/ is cut back to a/b. A bare root has
  // no relative part and is left for the next check to refuse.
  if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
  const auto name = path_utf8(target.filename());
  if (!name || name->empty() || *name == "." || *name == ".." || !target.has_relative_path()) {
    return NotMigrated{legacy, "目标路径 " + path_display(new_dir) + " 没有父目录或名字不是 UTF-8"};
  }
  const fs::path parent = target.parent_path();
  const std::string prefix = *name + ".migrating-";

  // This must come before the look at the legacy folder: an interrupted move has already renamed
  // that folder away, and testing it first would report nothing to migrate and strand the staged
  // entries.
  if (auto staging = first_staging_folder(parent, prefix)) {
    return move_staged_entries(*staging, target, *staging, true, mfs);
  }
  if (!is_dir(legacy)) return NothingToMigrate{};

  if (!parent.empty()) {
    if (auto code = create_folders(parent)) return NotMigrated{legacy, "创建目标父目录失败：" + os_text(*code)};
  }

  const fs::path staging = parent / path_from_utf8(prefix + std::to_string(mfs.pid));
  // Until this rename succeeds the legacy folder is whole and can stay in use, hence NotMigrated.
  // Afterwards its content lives in the staging folder, and failures become Partial.
  if (auto code = mfs.rename(legacy, staging)) {
    return NotMigrated{legacy, "把遗留目录改名到中转位置失败：" + os_text(*code)};
  }
  return move_staged_entries(staging, target, legacy, false, mfs);
}

MigrationReport move_staged_entries(const fs::path& staging, const fs::path& new_dir, const fs::path& from,
                                    bool resumed, const MigrationFs& mfs) {
  if (auto code = create_folders(new_dir)) {
    return Partial{0, count_dir_entries(staging), staging, "创建目标目录失败：" + os_text(*code)};
  }

  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return Partial{0, 0, staging, "读中转目录失败：" + err_text(ec)};

  // Listed first, so that the renames below do not disturb the walk.
  std::vector<fs::path> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }

  std::size_t moved = 0;
  std::vector<fs::path> clashes;
  std::optional<std::string> first_failure;
  // Keeps the first failure only; the loop goes on, so one locked entry does not hold back the
  // others.
  const auto record = [&](std::string text) {
    if (!first_failure) first_failure = std::move(text);
  };
  for (const auto& src : entries) {
    fs::path dest = new_dir / src.filename();
    if (name_taken(dest)) {
      const auto entry_name = path_utf8(src.filename());
      const auto backup = entry_name ? free_backup_name(new_dir, *entry_name) : std::nullopt;
      if (!backup) {
        record(path_display(dest) + " 在新位置已存在，且备份名全被占满");
        continue;
      }
      clashes.push_back(*backup);
      dest = *backup;
    }
    if (auto code = mfs.rename(src, dest)) {
      record("挪 " + path_display(src) + " 失败：" + os_text(*code));
      continue;
    }
    ++moved;
  }

  // remove deletes only an empty folder, so entries still staged survive it. Its error is not
  // read, because the outcome is judged from the disk: Migrated needs no entry left and the folder
  // itself gone, as even an empty one would be resumed by the next start.
  fs::remove(staging, ec);
  const std::size_t left = count_dir_entries(staging);
  if (left == 0 && !is_dir(staging)) return Migrated{from, new_dir, moved, resumed, std::move(clashes)};
  return Partial{moved, left, staging, first_failure.value_or("中转目录没能删掉")};
}

std::string migration_report_text(const MigrationReport& report) {
  struct Visitor {
    std::string operator()(const NothingToMigrate&) const { return "数据目录：无遗留位置需要搬迁"; }
    std::string operator()(const Migrated& m) const {
      std::string out = m.resumed ? "接上一次中断的搬迁：" : "";
      out += "数据目录已搬迁：" + path_display(m.from) + " → " + path_display(m.to) + "（" +
             std::to_string(m.moved) + " 项）";
      if (!m.clashes.empty()) {
        out += "；两边同名、老的那份已改名留在旁边：";
        for (size_t i = 0; i < m.clashes.size(); ++i) {
          if (i > 0) out += "、";
          out += path_display(m.clashes[i]);
        }
      }
      return out;
    }
    std::string operator()(const NotMigrated& n) const {
      return "数据目录**未**搬迁，继续用 " + path_display(n.dir) + "（下次启动再试）：" + n.error;
    }
    std::string operator()(const Partial& p) const {
      return "数据目录只搬了一部分：已挪 " + std::to_string(p.moved) + " 项，还有 " + std::to_string(p.left) +
             " 项留在中转目录 " + path_display(p.staging) + "，下次启动会接着排：" + p.error;
    }
  };
  return std::visit(Visitor{}, report);
}

}  // namespace tolvane::platform
