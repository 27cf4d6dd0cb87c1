/*
 * Wraps the Win32 calls that tell what a folder is and which rules protect it, and that write new
 * rules down a folder tree. apply_photo_dir_dacl turns grants into one ACL and resets the tree
 * with it; objects that refuse are reported through on_progress into the caller's
 * TreeResetFailures. read_dir_dacl copies a folder's rules into a plain snapshot, so a caller can
 * compare what was stored with what was asked for.
 */
#include "platform/service/folder_access.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <vector>

#include "platform/files/file_io.h"
#include "platform/files/path_text.h"
#include "platform/ipc/sid.h"
#include "platform/files/win_paths.h"
#include "platform/win/win_strings.h"

namespace tolvane::platform::folder_access_os {

namespace {

// FOLDERID_Profile, {5E6C858F-0E22-4760-9AFE-EA3317B67173}.
constexpr GUID kProfileFolder = {0x5e6c858f, 0x0e22, 0x4760, {0x9a, 0xfe, 0xea, 0x33, 0x17, 0xb6, 0x71, 0x73}};

std::optional<std::wstring> volume_path_name(const std::filesystem::path& p) {
  wchar_t root[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(p.c_str(), root, MAX_PATH)) return std::nullopt;
  return std::wstring(root);
}

// Called by TreeResetNamedSecurityInfoW during the reset; args is the failures pointer that
// apply_photo_dir_dacl passed in.
void WINAPI on_progress(LPWSTR object_name, DWORD status, PPROG_INVOKE_SETTING invoke, PVOID args, WINBOOL) {
  auto* failures = static_cast<TreeResetFailures*>(args);
  std::optional<std::string> name;
  if (object_name != nullptr) name = win::to_utf8(object_name);
  on_tree_reset_progress(*failures, name, static_cast<std::int32_t>(status));
  // Keep walking after a failure, so every object that refuses is counted.
  *invoke = ProgressInvokeOnError;
}

// A SID that cannot be converted yields a placeholder, so the ACE carrying it still shows up in a
// snapshot.
std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text) || text == nullptr) return "<unknown sid>";
  std::string out = win::to_utf8(text);
  LocalFree(text);
  return out;
}

}  // namespace

std::expected<DirMetadata, std::int32_t> stat_no_follow(const std::filesystem::path& p) {
  // Backup semantics are what let CreateFileW open a directory, and the reparse flag opens a link
  // itself instead of its target.
  const HANDLE h = CreateFileW(win::opening_path(p).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(static_cast<std::int32_t>(GetLastError()));
  FILE_ATTRIBUTE_TAG_INFO info{};
  const BOOL ok = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof(info));
  // Read before CloseHandle, which may overwrite the thread's last error.
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return std::unexpected(static_cast<std::int32_t>(err));
  DirMetadata m;
  m.is_directory = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The rule the media origin follows too: a cloud folder (OneDrive's Pictures) is the folder itself.
  m.is_link = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && reparse_tag_is_link(info.ReparseTag);
  return m;
}

std::optional<std::string> volume_file_system(const std::filesystem::path& p) {
  const auto root = volume_path_name(p);
  if (!root) return std::nullopt;
  wchar_t name[64] = {};
  if (!GetVolumeInformationW(root->c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, 64)) return std::nullopt;
  return win::to_utf8(name);
}

std::optional<std::string> volume_root(const std::filesystem::path& p) {
  const auto root = volume_path_name(p);
  if (!root) return std::nullopt;
  return win::to_utf8(*root);
}

std::optional<std::string> known_folder(const GUID& id) {
  wchar_t* path = nullptr;
  std::optional<std::string> out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr) out = win::to_utf8(path);
  // The buffer has to be freed whether or not the call succeeded; CoTaskMemFree accepts null.
  CoTaskMemFree(path);
  return out;
}

std::optional<std::string> profile_dir() { return known_folder(kProfileFolder); }

std::vector<SharedFolderPath> shared_folders() {
  // FOLDERID_UserProfiles, FOLDERID_Windows, FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86,
  // FOLDERID_ProgramData.
  static constexpr std::pair<SharedFolder, GUID> kFolders[] = {
      {SharedFolder::Users, {0x0762d272, 0xc50a, 0x4bb0, {0xa3, 0x82, 0x69, 0x7d, 0xcd, 0x72, 0x9b, 0x80}}},
      {SharedFolder::Windows, {0xf38bf404, 0x1d43, 0x42f2, {0x93, 0x05, 0x67, 0xde, 0x0b, 0x28, 0xfc, 0x23}}},
      {SharedFolder::ProgramFiles, {0x905e63b6, 0xc1bf, 0x494e, {0xb2, 0x9c, 0x65, 0xb7, 0x32, 0xd3, 0xd2, 0x1a}}},
      {SharedFolder::ProgramFilesX86, {0x7c5a40ef, 0xa0fb, 0x4bfc, {0x87, 0x4a, 0xc0, 0xf2, 0xe0, 0xb9, 0xfa, 0x8e}}},
      {SharedFolder::ProgramData, {0x62ab5d82, 0xfdc1, 0x4dc3, {0xa9, 0xdd, 0x07, 0x0d, 0x1d, 0x49, 0x5d, 0x97}}},
  };
  std::vector<SharedFolderPath> out;
  for (const auto& [folder, id] : kFolders) {
    // A folder the system cannot name is left out, so the list may be shorter than the table.
    if (auto path = known_folder(id)) out.push_back({folder, std::move(*path)});
  }
  return out;
}

// The decision is made on what the opened folder is, not on the text given: "..", short names,
// junctions and mapped drives all resolve here.
std::string windows_path_text(const std::filesystem::path& p) { return final_path_text(p).value_or(path_display(p)); }

// Failures leave here in two ways: a bad SID or an ACL that cannot be built is an error, while the
// tree reset's own Win32 status comes back as the value. A caller has to check that value for 0 as
// well.
Result<std::int32_t> apply_photo_dir_dacl(const std::vector<AclGrant>& grants, const std::filesystem::path& dir,
                                          TreeResetFailures& failures) {
  // All SIDs are converted before any entry points at them: the trustees hold bare pointers into
  // these buffers, so sids must neither grow nor go away until the ACL is built.
  std::vector<Sid> sids;
  for (const auto& g : grants) {
    auto sid = string_to_sid(g.sid);
    if (!sid) return std::unexpected(sid.error());
    sids.push_back(std::move(*sid));
  }
  std::vector<EXPLICIT_ACCESS_W> entries(grants.size());
  for (size_t i = 0; i < grants.size(); ++i) {
    auto& e = entries[i];
    e.grfAccessPermissions = grants[i].mask;
    e.grfAccessMode = SET_ACCESS;
    e.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    e.Trustee.pMultipleTrustee = nullptr;
    e.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    e.Trustee.TrusteeType = TRUSTEE_IS_USER;
    e.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sids[i].bytes.data());
  }
  PACL acl = nullptr;
  // With no old ACL to merge into, the new one is built from these grants alone.
  const DWORD built = SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl);
  if (built != ERROR_SUCCESS) return fail_os("SetEntriesInAclW", static_cast<std::int32_t>(built));
  std::wstring name = win::opening_path(dir);
  // The protected flag cuts the folder off from its parent's rules, and FALSE for KeepExplicit
  // drops explicit ACEs further down, so what lies below is left with what it inherits. Owner,
  // group and SACL are null because the flags ask for the DACL alone.
  const DWORD status = TreeResetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
      acl, nullptr, FALSE, on_progress, ProgressInvokeOnError, &failures);
  LocalFree(acl);
  return static_cast<std::int32_t>(status);
}

Result<DaclSnapshot> read_dir_dacl(const std::filesystem::path& dir) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // dacl points inside sd, so only sd is freed, and not before the last ACE has been copied out.
  const DWORD err = GetNamedSecurityInfoW(win::opening_path(dir).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                          &dacl, nullptr, &sd);
  if (err != ERROR_SUCCESS) return fail_os("GetNamedSecurityInfoW", static_cast<std::int32_t>(err));
  DaclSnapshot snap;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // A control that cannot be read is a failure, not a DACL that still inherits.
  if (!GetSecurityDescriptorControl(sd, &control, &revision)) {
    const DWORD e = GetLastError();
    LocalFree(sd);
    return fail_os("GetSecurityDescriptorControl", static_cast<std::int32_t>(e));
  }
  snap.is_protected = (control & SE_DACL_PROTECTED) != 0;
  if (dacl != nullptr) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* raw = nullptr;
      if (!GetAce(dacl, i, &raw)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(raw);
      DaclAce ace;
      ace.ace_type = header->AceType;
      // Allowed, denied, audit and alarm ACEs share one layout: mask, then the SID.
      if (header->AceType <= SYSTEM_ALARM_ACE_TYPE) {
        const auto* basic = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        ace.mask = basic->Mask;
        // SidStart is the first DWORD of a SID stored inline in the ACE, so its address serves as
        // the SID pointer.
        ace.sid = sid_text(const_cast<DWORD*>(&basic->SidStart));
      } else {
        // Other types, such as object ACEs (type 5), place further fields before the SID, so
        // nothing past the header is read. The entry is still kept, so that the snapshot shows a
        // rule is there.
        ace.sid = "<unknown sid>";
      }
      snap.aces.push_back(std::move(ace));
    }
  }
  LocalFree(sd);
  return snap;
}

}  // namespace tolvane::platform::folder_access_os
