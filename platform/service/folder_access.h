// Private access rules of the photo library folder in service mode: the current user, the local
// system and the Administrators get full control, the service account "NT SERVICE\Tolvane"
// modify rights, nobody else anything; the rules replace everything below the folder and are read
// back and checked. A drive root and the user's profile folder itself are refused, so a mistaken
// pick cannot strip the rules of a whole drive or profile.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform_error.h"
#include "platform/service/resident_service.h"

namespace tolvane::platform {

struct LibraryNoService {
  friend bool operator==(const LibraryNoService&, const LibraryNoService&) = default;
};
struct LibraryGranted {
  friend bool operator==(const LibraryGranted&, const LibraryGranted&) = default;
};
struct LibraryOtherFileSystem {
  std::string name;
  friend bool operator==(const LibraryOtherFileSystem&, const LibraryOtherFileSystem&) = default;
};
using LibraryAccessOutcome = std::variant<LibraryNoService, LibraryGranted, LibraryOtherFileSystem>;

inline constexpr std::uint32_t kFullControl = 0x1F01FF;
inline constexpr std::uint32_t kModify = 0x1301BF;
inline constexpr std::uint8_t kAccessAllowedAceType = 0;

struct AclGrant {
  std::string sid;
  std::uint32_t mask = 0;
  friend bool operator==(const AclGrant&, const AclGrant&) = default;
};

// The wanted entries in order; SIDs equal after ASCII upper-casing are merged, the first stays.
[[nodiscard]] std::vector<AclGrant> photo_dir_grants(const std::string& user_sid, const std::string& service_sid);

// Failures met while the rules are rewritten down the tree.
struct TreeResetFailures {
  std::vector<std::string> listed;  // at most 20 texts "{path}（{error}）"
  std::size_t count = 0;
};
// The tree reset's progress callback on one object: counts a non-zero status and lists it.
void on_tree_reset_progress(TreeResetFailures& failures, const std::optional<std::string>& object_name,
                            std::int32_t status);

struct DaclAce {
  std::uint8_t ace_type = kAccessAllowedAceType;
  std::uint32_t mask = 0;
  std::string sid;
};
struct DaclSnapshot {
  bool is_protected = false;
  std::vector<DaclAce> aces;
};
// The first broken rule's text, or none when the DACL is what the grants want.
[[nodiscard]] std::optional<std::string> verify_photo_dir_dacl(const DaclSnapshot& dacl,
                                                               const std::vector<AclGrant>& grants);

// The folders the system and every user share, whose rules a whole-tree rewrite would take from
// the other users.
enum class SharedFolder { Users, Windows, ProgramFiles, ProgramFilesX86, ProgramData };
struct SharedFolderPath {
  SharedFolder folder;
  std::string path;  // Windows text
};

struct DirMetadata {
  bool is_directory = false;
  bool is_link = false;  // a link of any kind (reparse_tag_is_link), never a cloud folder
};

// The system facilities behind the folder's rules.
class FolderAccessSystem {
 public:
  virtual ~FolderAccessSystem() = default;
  virtual ResidentService& service() = 0;
  [[nodiscard]] virtual Result<std::string> account_sid(const std::string& account) = 0;
  [[nodiscard]] virtual Result<std::string> current_user_sid() = 0;
  // The path's own metadata, a final link not followed; the Win32 error on failure.
  [[nodiscard]] virtual std::expected<DirMetadata, std::int32_t> stat_no_follow(const std::filesystem::path& p) = 0;
  // The file-system name of the path's volume; none when it cannot be learnt.
  [[nodiscard]] virtual std::optional<std::string> volume_file_system(const std::filesystem::path& p) = 0;
  // The root of the path's volume as Windows text ("C:\"); none when it cannot be learnt.
  [[nodiscard]] virtual std::optional<std::string> volume_root(const std::filesystem::path& p) = 0;
  // The user's profile folder as Windows text; none when it cannot be learnt.
  [[nodiscard]] virtual std::optional<std::string> profile_dir() = 0;
  // The shared folders that can be learnt, as Windows text.
  [[nodiscard]] virtual std::vector<SharedFolderPath> shared_folders() = 0;
  // The folder's final path as Windows text (final_path_text), or the path's own text when it cannot
  // be opened; every refusal is decided on it.
  [[nodiscard]] virtual std::string windows_path_text(const std::filesystem::path& p) = 0;
  // Sets the protected DACL of the grants on the folder and resets everything below to inherit
  // it; the tree reset's status, with per-object failures in `failures`.
  [[nodiscard]] virtual Result<std::int32_t> apply_photo_dir_dacl(const std::vector<AclGrant>& grants,
                                                                  const std::filesystem::path& dir,
                                                                  TreeResetFailures& failures) = 0;
  [[nodiscard]] virtual Result<DaclSnapshot> read_dir_dacl(const std::filesystem::path& dir) = 0;
};

[[nodiscard]] FolderAccessSystem& default_folder_access_system();

// The user's profile folder (the Profile known folder, the one refused above) as a path of this
// system; none when the system cannot say.
[[nodiscard]] std::optional<std::filesystem::path> user_profile_dir();

// Backend hooks: the file-system and security calls of the default system.
namespace folder_access_os {
[[nodiscard]] std::expected<DirMetadata, std::int32_t> stat_no_follow(const std::filesystem::path& p);
[[nodiscard]] std::optional<std::string> volume_file_system(const std::filesystem::path& p);
[[nodiscard]] std::optional<std::string> volume_root(const std::filesystem::path& p);
[[nodiscard]] std::optional<std::string> profile_dir();
[[nodiscard]] std::vector<SharedFolderPath> shared_folders();
[[nodiscard]] std::string windows_path_text(const std::filesystem::path& p);
[[nodiscard]] Result<std::int32_t> apply_photo_dir_dacl(const std::vector<AclGrant>& grants,
                                                        const std::filesystem::path& dir, TreeResetFailures& failures);
[[nodiscard]] Result<DaclSnapshot> read_dir_dacl(const std::filesystem::path& dir);
}  // namespace folder_access_os

// Creates the folder when missing and, in service mode, gives it the private rules.
[[nodiscard]] Result<LibraryAccessOutcome> create_library_dir(FolderAccessSystem& sys, const std::filesystem::path& dir);
// None: applied and verified; a name: the volume's file system is neither NTFS nor ReFS, nothing changed.
[[nodiscard]] Result<std::optional<std::string>> grant_photo_dir(FolderAccessSystem& sys, const std::filesystem::path& dir,
                                                                 const std::string& service_sid,
                                                                 const std::string& user_sid);

[[nodiscard]] Result<LibraryAccessOutcome> create_library_dir(const std::filesystem::path& dir);
[[nodiscard]] Result<std::optional<std::string>> grant_photo_dir(const std::filesystem::path& dir,
                                                                 const std::string& service_sid,
                                                                 const std::string& user_sid);

}  // namespace tolvane::platform
