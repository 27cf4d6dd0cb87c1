/*
 * Gives the host backend three independent helpers without shared state: errno values become Win32
 * codes, paths become Unix socket addresses that fit sun_path, and decimal text becomes a 32-bit
 * number.
 */
#include "platform/host/host_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>

namespace tolvane::platform::host {

std::int32_t win32_from_errno(int error) {
  switch (error) {
    // ECONNREFUSED counts as not found because a socket file that nobody listens on refuses the
    // connection: a dead server's leftover then looks like no pipe at all.
    case ENOENT:
    case ECONNREFUSED:
      return 2;  // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
      return 3;  // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM:
      return 5;  // ERROR_ACCESS_DENIED
    case EBADF:
      return 6;  // ERROR_INVALID_HANDLE
    case EBUSY:
    case ETXTBSY:
      return 32;  // ERROR_SHARING_VIOLATION
    case EXDEV:
      return 17;  // ERROR_NOT_SAME_DEVICE
    case EEXIST:
      return 183;  // ERROR_ALREADY_EXISTS
    case EAGAIN:
      return 231;  // ERROR_PIPE_BUSY
    case EPIPE:
    case ECONNRESET:
      return 109;  // ERROR_BROKEN_PIPE
    case EINVAL:
      return 87;  // ERROR_INVALID_PARAMETER
    case ENOTEMPTY:
      return 145;  // ERROR_DIR_NOT_EMPTY
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

bool socket_address(const std::filesystem::path& path, sockaddr_un& address, UniqueFd& dir_holder) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    dir_holder.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_holder.valid()) return false;
    text = "/proc/self/fd/" + std::to_string(dir_holder.get()) + "/" + path.filename().string();
    if (text.size() >= sizeof address.sun_path) return false;
  }
  // Both size checks leave room for the terminating zero copied here: Linux has 108 bytes in
  // sun_path, so 107 characters are the most.
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // Ten digits hold the largest value, 4294967295, and keep v far from 64-bit overflow; 4294967296
  // passes here and fails the range check after the loop.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace tolvane::platform::host
