#include "decoder/std_streams.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tolvane::decoder {

bool StdInput::read_exact(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(STDIN_FILENO, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool StdOutput::write_all(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(STDOUT_FILENO, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

bool guard_process(std::uint64_t memory_cap) {
  std::signal(SIGPIPE, SIG_IGN);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer reserves terabytes of shadow address space; an address-space cap would stop it.
  (void)memory_cap;
  return true;
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < memory_cap) memory_cap = limit.rlim_max;
  limit.rlim_cur = memory_cap;
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
#endif
}

}  // namespace tolvane::decoder
