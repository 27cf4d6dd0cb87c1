#include "framework/web/media_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/files/file_io.h"
#include "platform/files/path_text.h"
#include "platform/win/win_handles.h"
#include "platform/files/win_paths.h"

namespace tolvane::framework::media_file {
namespace {

using platform::win::UniqueFileHandle;

// An address path carries a file's path after a slash of its own: "/C:/..." for a drive, and
// "/\\server\share\..." for a share or a mapped drive (whose final path is the share's), as for
// any "\\" path. The slash is the address's, not the file's.
std::filesystem::path file_path(const std::string& path) {
  std::string_view p = path;
  if (p.size() >= 3 && p[0] == '/' && (p[2] == ':' || (p[1] == '\\' && p[2] == '\\'))) p.remove_prefix(1);
  return platform::path_from_utf8(p);
}

UniqueFileHandle open_path(const std::string& path, DWORD access, DWORD flags) {
  return UniqueFileHandle(::CreateFileW(platform::win::opening_path(file_path(path)).c_str(), access,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, flags, nullptr));
}

struct FileFacts {
  Identity identity;
  unsigned long long size = 0;
};

// What an open handle names, when it is a file the origin may serve: not a folder and not a link.
// A reparse point of another kind (a cloud file's placeholder above all) is the file itself.
std::optional<FileFacts> servable(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandle(file, &info) ||
      !::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::nullopt;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && platform::reparse_tag_is_link(tag.ReparseTag)) {
    return std::nullopt;
  }
  return FileFacts{{info.dwVolumeSerialNumber,
                    (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow},
                   (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
}

// The entry at the path itself, a link not followed: only its attributes are asked for, so a
// cloud file is not fetched to learn what it is.
std::optional<FileFacts> entry(const std::string& path) {
  const auto file = open_path(path, FILE_READ_ATTRIBUTES, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file.valid()) return std::nullopt;
  return servable(file.get());
}

}  // namespace

std::string canonical(const std::string& path) {
  return platform::final_path_text(file_path(path)).value_or(std::string{});
}

std::optional<Identity> regular_file_identity(const std::string& path) {
  const auto facts = entry(path);
  if (!facts) return std::nullopt;
  return facts->identity;
}

std::optional<Opened> open_identical(const std::string& path, const Identity& identity) {
  // First what the path names (never a link), then the file opened for reading as any program
  // opens it: a cloud file's data is fetched by its provider as it is read, where a handle to the
  // placeholder itself would read past it. Both must be the granted file, so a link or another
  // file put there between the two opens reaches nothing.
  const auto named = entry(path);
  if (!named || named->identity != identity) return std::nullopt;
  auto file = open_path(path, GENERIC_READ, FILE_ATTRIBUTE_NORMAL);
  if (!file.valid()) return std::nullopt;
  const auto facts = servable(file.get());
  if (!facts || facts->identity != identity) return std::nullopt;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) return std::nullopt;
  file.release();
  return Opened{fd, facts->size};
}

}  // namespace tolvane::framework::media_file
