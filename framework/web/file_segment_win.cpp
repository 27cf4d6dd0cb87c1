#include "framework/web/http.h"

#include <io.h>
#include <windows.h>

namespace tolvane::framework {

FileSegment::~FileSegment() {
  if (fd_ >= 0) ::_close(fd_);
}

long long FileSegment::read_at(unsigned long long at, char* buffer, unsigned long long size) const {
  if (at >= length_) return 0;
  if (size > length_ - at) size = length_ - at;
  if (size > 0x40000000ull) size = 0x40000000ull;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  if (handle == INVALID_HANDLE_VALUE) return -1;
  // The offset travels with the call, so readers on other threads never race over a file pointer.
  const unsigned long long where = offset_ + at;
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(where & 0xFFFFFFFFu);
  position.OffsetHigh = static_cast<DWORD>(where >> 32);
  DWORD read = 0;
  if (!::ReadFile(handle, buffer, static_cast<DWORD>(size), &read, &position)) {
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<long long>(read);
}

}  // namespace tolvane::framework
