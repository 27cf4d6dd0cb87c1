/*
 * Reads a segment with positioned reads, so no shared file position moves between readers.
 */
#include "framework/web/http.h"

#include <unistd.h>

#include <cerrno>

namespace tolvane::framework {

FileSegment::~FileSegment() {
  if (fd_ >= 0) ::close(fd_);
}

long long FileSegment::read_at(unsigned long long at, char* buffer, unsigned long long size) const {
  if (at >= length_) return 0;
  // Compared by subtraction, because at + size could overflow.
  if (size > length_ - at) size = length_ - at;
  while (true) {
    const ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset_ + at));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace tolvane::framework
