#include "platform/service/folder_access.h"

#include <algorithm>
#include <system_error>

#include "platform/files/file_io.h"
#include "platform/files/path_text.h"
#include "platform/win/win32_errors.h"

namespace tolvane::platform {

namespace {

constexpr std::size_t kListedMax = 20;

std::string quoted_list(const std::vector<std::string>& sids) {
  std::string out = "[";
  for (size_t i = 0; i < sids.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + sids[i] + "\"";
  }
  return out + "]";
}

// A drive root or the profile folder itself would have its rules replaced down a whole drive or
// profile; such a pick is refused before anything is touched.
std::optional<std::string> refused_whole_tree(FolderAccessSystem& sys, const std::filesystem::path& dir) {
  const std::string text = sys.windows_path_text(dir);
  const std::string normal = normalize_path_text(text);
  const bool lexical_root = normal.size() == 2 && normal[1] == ':';
  const auto root = sys.volume_root(dir);
  if (lexical_root || (root && normalize_path_text(*root) == normal)) {
    return "不能给整个磁盘改权限：" + text + " 是磁盘根目录，请在它下面另建一个文件夹";
  }
  const auto profile = sys.profile_dir();
  if (profile && !profile->empty() && normalize_path_text(*profile) == normal) {
    return "不能给整个用户目录改权限：" + text + " 是用户目录本身，请在它下面另建一个文件夹";
  }
  // Rewriting a folder every user shares would take their access away.
  const auto shared = [&](std::string_view what) {
    return "不能给" + std::string(what) + "改权限：" + text + " 由系统和其他用户共用，改了会去掉他们的访问权；请另选一个文件夹";
  };
  const std::string parent = normal.substr(0, normal.rfind('\\') == std::string::npos ? 0 : normal.rfind('\\'));
  for (const auto& f : sys.shared_folders()) {
    if (f.path.empty()) continue;
    const std::string folder = normalize_path_text(f.path);
    if (folder == normal) {
      switch (f.folder) {
        case SharedFolder::Users: return shared("所有用户的用户目录所在的文件夹");
        case SharedFolder::Windows: return shared("Windows 文件夹");
        case SharedFolder::ProgramFiles:
        case SharedFolder::ProgramFilesX86: return shared("程序安装文件夹");
        case SharedFolder::ProgramData: return shared("ProgramData 文件夹");
      }
    }
    // Every folder directly in the Users folder is some user's profile (or the shared Public one).
    if (f.folder == SharedFolder::Users && !parent.empty() && folder == parent) return shared("其他用户的用户目录");
    // What lies inside the system's and the programs' folders belongs to them just the same.
    const bool inside = path_place(text, f.path) == PathPlace::Inside;
    if (inside && f.folder == SharedFolder::Windows) return shared("Windows 文件夹");
    if (inside && (f.folder == SharedFolder::ProgramFiles || f.folder == SharedFolder::ProgramFilesX86)) {
      return shared("程序安装文件夹");
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<AclGrant> photo_dir_grants(const std::string& user_sid, const std::string& service_sid) {
  const AclGrant all[] = {
      {user_sid, kFullControl}, {"S-1-5-18", kFullControl}, {"S-1-5-32-544", kFullControl}, {service_sid, kModify}};
  std::vector<AclGrant> out;
  for (const auto& g : all) {
    const auto key = ascii_upper(g.sid);
    const bool seen = std::any_of(out.begin(), out.end(), [&](const AclGrant& o) { return ascii_upper(o.sid) == key; });
    if (!seen) out.push_back(g);
  }
  return out;
}

void on_tree_reset_progress(TreeResetFailures& failures, const std::optional<std::string>& object_name,
                            std::int32_t status) {
  if (status == 0) return;
  ++failures.count;
  if (object_name && failures.listed.size() < kListedMax) {
    failures.listed.push_back(*object_name + "（" + os_error_from_code(status).to_string() + "）");
  }
}

std::optional<std::string> verify_photo_dir_dacl(const DaclSnapshot& dacl, const std::vector<AclGrant>& grants) {
  if (!dacl.is_protected) return "DACL 仍在继承上级目录";
  for (const auto& ace : dacl.aces) {
    if (ace.ace_type != kAccessAllowedAceType) return "DACL 里有非允许型 ACE";
  }
  std::vector<std::string> actual;
  for (const auto& ace : dacl.aces) actual.push_back(ace.sid);
  std::sort(actual.begin(), actual.end());
  actual.erase(std::unique(actual.begin(), actual.end()), actual.end());
  std::vector<std::string> expected;
  for (const auto& g : grants) expected.push_back(g.sid);
  std::sort(expected.begin(), expected.end());
  if (actual != expected) return "DACL 的 SID 是 " + quoted_list(actual) + "，应为 " + quoted_list(expected);
  for (const auto& g : grants) {
    const bool held = std::any_of(dacl.aces.begin(), dacl.aces.end(), [&](const DaclAce& ace) {
      return ace.sid == g.sid && (ace.mask & g.mask) == g.mask;
    });
    if (!held) return g.sid + " 缺少应有的访问权";
  }
  return std::nullopt;
}

Result<std::optional<std::string>> grant_photo_dir(FolderAccessSystem& sys, const std::filesystem::path& dir,
                                                   const std::string& service_sid, const std::string& user_sid) {
  // "//server/share" reaches the network just as "\\server\share" does, and so does a mapped drive,
  // whose final path is the share's.
  const auto network = [](std::string_view text) {
    return text.size() >= 2 && (text[0] == '\\' || text[0] == '/') && (text[1] == '\\' || text[1] == '/');
  };
  if (network(path_display(dir)) || network(sys.windows_path_text(dir))) {
    return fail("grant_photo_dir", "网络路径（NAS/共享盘）本期不支持，请选本机磁盘上的目录");
  }
  if (auto refused = refused_whole_tree(sys, dir)) return fail("grant_photo_dir", *refused);

  const auto meta = sys.stat_no_follow(dir);
  if (!meta) return fail_os("stat_photo_dir", meta.error());
  if (!meta->is_directory || meta->is_link) return fail("grant_photo_dir", "选的不是目录");

  if (const auto fs_name = sys.volume_file_system(dir)) {
    const auto upper = ascii_upper(*fs_name);
    if (upper != "NTFS" && upper != "REFS") return std::optional<std::string>(*fs_name);
  }

  const auto grants = photo_dir_grants(user_sid, service_sid);
  TreeResetFailures failures;
  const auto status = sys.apply_photo_dir_dacl(grants, dir, failures);
  if (!status) return std::unexpected(status.error());
  if (*status == kErrorAccessDenied && failures.count == 0) {
    return fail("grant_photo_dir", "目录不归当前用户所有，改权限需要管理员权限");
  }
  if (failures.count > 0) {
    std::string list;
    for (size_t i = 0; i < failures.listed.size(); ++i) {
      if (i > 0) list += "；";
      list += failures.listed[i];
    }
    std::string detail = "有 " + std::to_string(failures.count) + " 个文件或文件夹的权限改不了：" + list;
    if (failures.count > failures.listed.size()) {
      detail += "；另有 " + std::to_string(failures.count - failures.listed.size()) + " 项未列出";
    }
    return fail("grant_photo_dir", detail);
  }
  if (*status != 0) return fail_os("TreeResetNamedSecurityInfoW", *status);

  const auto dacl = sys.read_dir_dacl(dir);
  if (!dacl) return std::unexpected(dacl.error());
  if (auto broken = verify_photo_dir_dacl(*dacl, grants)) return fail("grant_photo_dir", "设置后 " + *broken);
  return std::optional<std::string>{};
}

Result<LibraryAccessOutcome> create_library_dir(FolderAccessSystem& sys, const std::filesystem::path& dir) {
  auto installed = sys.service().installed();
  if (!installed || !*installed) return LibraryNoService{};

  std::error_code ec;
  const auto st = std::filesystem::status(dir, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    // The system's own error: the C++ library would give an errno in place of the Windows code.
    if (auto e = create_folders(dir)) return fail_os("create_library_dir", *e);
  }

  const auto service_sid = sys.account_sid("NT SERVICE\\Tolvane");
  if (!service_sid) return std::unexpected(service_sid.error());
  const auto user_sid = sys.current_user_sid();
  if (!user_sid) return std::unexpected(user_sid.error());

  const auto granted = grant_photo_dir(sys, dir, *service_sid, *user_sid);
  if (!granted) return std::unexpected(granted.error());
  if (*granted) return LibraryOtherFileSystem{**granted};
  return LibraryGranted{};
}

}  // namespace tolvane::platform
