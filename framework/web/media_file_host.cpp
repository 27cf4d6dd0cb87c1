/*
 * Resolves paths and opens files by device and inode. The identity noted earlier is compared with
 * the opened descriptor itself, so a file swapped in at the same path is refused.
 */
#include "framework/web/media_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace tolvane::framework::media_file {

std::string canonical(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return {};
  return buffer;
}

std::optional<Identity> regular_file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Identity(st.st_dev, st.st_ino);
}

std::optional<Opened> open_identical(const std::string& path, const Identity& identity) {
  // O_NOFOLLOW refuses a link only in the last component; O_NONBLOCK keeps the open from hanging
  // on a FIFO placed there.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || static_cast<unsigned long long>(fst.st_dev) != identity.first ||
      static_cast<unsigned long long>(fst.st_ino) != identity.second) {
    ::close(fd);
    return std::nullopt;
  }
  return Opened{fd, static_cast<unsigned long long>(fst.st_size)};
}

}  // namespace tolvane::framework::media_file
