#include "framework/web/media_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/files/file_io.h"
#include "platform/files/path_text.h"
#include "platform/win/win_handles.h"
#include "platform/win/win_strings.h"

namespace tolvane::framework::media_file {
namespace {

using platform::win::to_wide;
using platform::win::UniqueFileHandle;

// An address path carries a drive path as "/C:/..."; the leading slash is the address's, not the file's.
std::wstring file_name(const std::string& path) {
  std::string p = path;
  if (p.size() >= 3 && p[0] == '/' && p[2] == ':') p.erase(0, 1);
  return to_wide(p);
}

UniqueFileHandle open_read(const std::string& path, DWORD flags) {
  return UniqueFileHandle(::CreateFileW(file_name(path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, flags, nullptr));
}

std::optional<BY_HANDLE_FILE_INFORMATION> regular_file_info(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return std::nullopt;
  return info;
}

Identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

std::string canonical(const std::string& path) {
  std::string p = path;
  if (p.size() >= 3 && p[0] == '/' && p[2] == ':') p.erase(0, 1);
  return platform::final_path_text(platform::path_from_utf8(p)).value_or(std::string{});
}

std::optional<Identity> regular_file_identity(const std::string& path) {
  const auto file = open_read(path, FILE_ATTRIBUTE_NORMAL);
  if (!file.valid()) return std::nullopt;
  const auto info = regular_file_info(file.get());
  if (!info) return std::nullopt;
  return identity_of(*info);
}

std::optional<Opened> open_identical(const std::string& path, const Identity& identity) {
  auto file = open_read(path, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file.valid()) return std::nullopt;
  const auto info = regular_file_info(file.get());
  if (!info || identity_of(*info) != identity) return std::nullopt;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) return std::nullopt;
  file.release();
  return Opened{fd, (static_cast<unsigned long long>(info->nFileSizeHigh) << 32) | info->nFileSizeLow};
}

}  // namespace tolvane::framework::media_file
