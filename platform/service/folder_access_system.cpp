/*
 * Connects the folder access logic to the real platform. A stateless adapter forwards the
 * interface's calls to the folder_access_os functions, the resident service and the SID lookups.
 * The overloads that take no system pass the shared adapter to those that do, so the decisions
 * stay in code that can also run against another implementation.
 */
#include "platform/service/folder_access.h"

#include "platform/files/data_dirs.h"
#include "platform/ipc/sid.h"

namespace tolvane::platform {

namespace {

class DefaultFolderAccess : public FolderAccessSystem {
 public:
  ResidentService& service() override { return windows_resident_service(); }
  // Looked up anew on every call, not through the cached service account SID.
  Result<std::string> account_sid(const std::string& account) override { return tolvane::platform::account_sid(account); }
  // The full qualification matters: the plain name would find this member first and call itself
  // without end.
  Result<std::string> current_user_sid() override { return tolvane::platform::current_user_sid(); }
  std::expected<DirMetadata, std::int32_t> stat_no_follow(const std::filesystem::path& p) override {
    return folder_access_os::stat_no_follow(p);
  }
  std::optional<std::string> volume_file_system(const std::filesystem::path& p) override {
    return folder_access_os::volume_file_system(p);
  }
  std::optional<std::string> volume_root(const std::filesystem::path& p) override {
    return folder_access_os::volume_root(p);
  }
  std::optional<std::string> profile_dir() override { return folder_access_os::profile_dir(); }
  std::vector<SharedFolderPath> shared_folders() override { return folder_access_os::shared_folders(); }
  std::string windows_path_text(const std::filesystem::path& p) override {
    return folder_access_os::windows_path_text(p);
  }
  Result<std::int32_t> apply_photo_dir_dacl(const std::vector<AclGrant>& grants, const std::filesystem::path& dir,
                                            TreeResetFailures& failures) override {
    return folder_access_os::apply_photo_dir_dacl(grants, dir, failures);
  }
  Result<DaclSnapshot> read_dir_dacl(const std::filesystem::path& dir) override {
    return folder_access_os::read_dir_dacl(dir);
  }
};

}  // namespace

// Built on first use and kept until the program exits; callers get a reference and must not delete
// it.
FolderAccessSystem& default_folder_access_system() {
  static DefaultFolderAccess system;
  return system;
}

// An unknown profile and an empty one both give nullopt, so an empty text never turns into a path.
std::optional<std::filesystem::path> user_profile_dir() {
  const auto text = folder_access_os::profile_dir();
  if (!text || text->empty()) return std::nullopt;
  return detail::system_path(*text);
}

Result<LibraryAccessOutcome> create_library_dir(const std::filesystem::path& dir) {
  return create_library_dir(default_folder_access_system(), dir);
}

// Success has two forms: an empty optional means the rights were granted, while a string names the
// file system that made it leave the folder's rules alone.
Result<std::optional<std::string>> grant_photo_dir(const std::filesystem::path& dir, const std::string& service_sid,
                                                   const std::string& user_sid) {
  return grant_photo_dir(default_folder_access_system(), dir, service_sid, user_sid);
}

}  // namespace tolvane::platform
