// The host's access rules: a real folder tree, with each object's DACL kept in <root>/acls (one
// line per object: its normalised Windows path, "P" for a protected DACL or "I" for an inherited
// one, then the ACEs as "<type>,<mask>,<sid>" joined by ";"). Volumes and faults:
//   <root>/volumes/<X>/filesystem    drive X:'s file system (NTFS when the file is missing)
//   <root>/known-folders/Profile     the user's profile folder
//   <root>/faults/acl-denied         objects (Windows paths, one a line) whose rules cannot change
//   <root>/faults/acl-owner-denied   the folder itself refuses the change (access denied)
//   <root>/faults/acl-extra-ace      a SID that gains an allow entry on the folder after the change
//   <root>/faults/acl-reset-hold     the tree reset stops after the folder itself, with what it
//                                    changed so far saved, until the file goes (<fault>.seen
//                                    tells a test that it stopped): a large library's long walk
#include "platform/service/folder_access.h"

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/host/host_root.h"
#include "platform/files/path_text.h"
#include "platform/ipc/sid.h"
#include "platform/text.h"
#include "platform/win/win32_errors.h"

namespace tolvane::platform::folder_access_os {

namespace {

namespace fs = std::filesystem;

struct Entry {
  bool is_protected = false;
  std::vector<DaclAce> aces;
};

std::map<std::string, Entry> load_store() {
  std::map<std::string, Entry> store;
  const auto file = host::file("acls");
  if (!file) return store;
  const auto text = host::read_text(*file);
  if (!text) return store;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const auto t1 = line.find('\t');
    const auto t2 = line.find('\t', t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    Entry e;
    e.is_protected = line.substr(t1 + 1, t2 - t1 - 1) == "P";
    std::istringstream aces(line.substr(t2 + 1));
    for (std::string ace; std::getline(aces, ace, ';');) {
      std::istringstream parts(ace);
      std::string type, mask, sid;
      if (!std::getline(parts, type, ',') || !std::getline(parts, mask, ',') || !std::getline(parts, sid)) continue;
      e.aces.push_back({static_cast<std::uint8_t>(std::stoul(type)), static_cast<std::uint32_t>(std::stoul(mask)), sid});
    }
    store[line.substr(0, t1)] = std::move(e);
  }
  return store;
}

Result<void> save_store(const std::map<std::string, Entry>& store) {
  auto file = host::file("acls");
  if (!file) return std::unexpected(file.error());
  std::string out;
  for (const auto& [path, e] : store) {
    out += path + "\t" + (e.is_protected ? "P" : "I") + "\t";
    for (size_t i = 0; i < e.aces.size(); ++i) {
      if (i > 0) out += ";";
      out += std::to_string(e.aces[i].ace_type) + "," + std::to_string(e.aces[i].mask) + "," + e.aces[i].sid;
    }
    out += "\n";
  }
  return host::write_text(*file, out);
}

std::set<std::string> denied_objects() {
  std::set<std::string> out;
  const auto text = host::read_setting("faults/acl-denied");
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const auto trimmed = trim_unicode_space(line);
    if (!trimmed.empty()) out.insert(normalize_path_text(trimmed));
  }
  return out;
}

std::optional<char> drive_of(const fs::path& p) {
  const auto text = host::to_windows_path(p);
  if (text.size() >= 2 && text[1] == ':') return text[0];
  return std::nullopt;
}

}  // namespace

std::expected<DirMetadata, std::int32_t> stat_no_follow(const fs::path& p) {
  std::error_code ec;
  const auto own = fs::symlink_status(p, ec);
  if (ec || own.type() == fs::file_type::not_found) return std::unexpected(2);
  if (own.type() == fs::file_type::symlink) return DirMetadata{fs::is_directory(p, ec), true};
  return DirMetadata{own.type() == fs::file_type::directory, false};
}

std::optional<std::string> volume_file_system(const fs::path& p) {
  const auto drive = drive_of(p);
  if (!drive) return std::nullopt;
  return host::read_setting("volumes/" + std::string(1, *drive) + "/filesystem").value_or("NTFS");
}

std::optional<std::string> volume_root(const fs::path& p) {
  if (const auto drive = drive_of(p)) return std::string(1, *drive) + ":\\";
  return std::string("/");
}

std::optional<std::string> profile_dir() {
  auto text = host::read_setting("known-folders/Profile");
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::vector<SharedFolderPath> shared_folders() {
  static constexpr std::pair<SharedFolder, std::string_view> kFolders[] = {
      {SharedFolder::Users, "UserProfiles"},       {SharedFolder::Windows, "Windows"},
      {SharedFolder::ProgramFiles, "ProgramFiles"}, {SharedFolder::ProgramFilesX86, "ProgramFilesX86"},
      {SharedFolder::ProgramData, "ProgramData"},
  };
  std::vector<SharedFolderPath> out;
  for (const auto& [folder, name] : kFolders) {
    auto text = host::read_setting("known-folders/" + std::string(name));
    if (text && !text->empty()) out.push_back({folder, std::move(*text)});
  }
  return out;
}

// As the system's final path: the links on the way resolved (realpath), then named from the drive
// it lies on; the path's own text when it cannot be resolved.
std::string windows_path_text(const fs::path& p) {
  std::error_code ec;
  const auto resolved = fs::canonical(p, ec);
  const auto root = host::root();
  if (ec || !root) return host::to_windows_path(p);
  const auto real_root = fs::canonical(*root, ec);
  if (ec) return host::to_windows_path(p);
  const auto inside = resolved.lexically_relative(real_root);
  if (inside.empty() || *inside.begin() == "..") return host::to_windows_path(resolved);
  return host::to_windows_path(*root / inside);
}

Result<std::int32_t> apply_photo_dir_dacl(const std::vector<AclGrant>& grants, const fs::path& dir,
                                          TreeResetFailures& failures) {
  for (const auto& g : grants) {
    if (auto sid = string_to_sid(g.sid); !sid) return std::unexpected(sid.error());
  }
  if (host::has_file("faults/acl-owner-denied")) return kErrorAccessDenied;

  std::vector<DaclAce> aces;
  for (const auto& g : grants) aces.push_back({kAccessAllowedAceType, g.mask, g.sid});
  auto store = load_store();
  const auto denied = denied_objects();
  const auto apply = [&](const fs::path& object, bool top) {
    const auto text = host::to_windows_path(object);
    const auto key = normalize_path_text(text);
    if (denied.contains(key)) {
      on_tree_reset_progress(failures, text, kErrorAccessDenied);
      return;
    }
    store[key] = Entry{top, aces};
  };
  apply(dir, true);
  if (const auto hold = host::file("faults/acl-reset-hold"); hold && fs::exists(*hold)) {
    if (auto saved = save_store(store); !saved) return std::unexpected(saved.error());
    (void)host::write_text(hold->string() + ".seen", "");
    while (fs::exists(*hold)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) apply(it->path(), false);
  if (const auto extra = host::read_setting("faults/acl-extra-ace"); extra && !extra->empty()) {
    store[normalize_path_text(host::to_windows_path(dir))].aces.push_back({kAccessAllowedAceType, 0x1200A9, *extra});
  }
  if (auto saved = save_store(store); !saved) return std::unexpected(saved.error());
  return 0;
}

Result<DaclSnapshot> read_dir_dacl(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return fail_os("GetNamedSecurityInfoW", 2);
  const auto store = load_store();
  const auto it = store.find(normalize_path_text(host::to_windows_path(dir)));
  if (it == store.end()) return DaclSnapshot{};
  return DaclSnapshot{it->second.is_protected, it->second.aces};
}

}  // namespace tolvane::platform::folder_access_os
