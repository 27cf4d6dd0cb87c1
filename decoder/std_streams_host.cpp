#include "decoder/std_streams.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace tolvane::decoder {
namespace {

// Below this a payload is read: a mapping's set-up and tear-down cost more than a small copy.
constexpr std::size_t kLendAtLeast = 64 * 1024;

// The lent range, for the fault handler. A file cut short while it is mapped faults on the lost
// pages; that is an input that ended early, which ends the run with exit code 2 and nothing written
// (nothing is written while the payload is mapped and being decoded).
std::atomic<const std::uint8_t*> lent_begin{nullptr};
std::atomic<const std::uint8_t*> lent_end{nullptr};
struct sigaction previous_bus_action {};

void on_bus_error(int sig, siginfo_t* info, void*) {
  const auto* at = static_cast<const std::uint8_t*>(info->si_addr);
  if (at >= lent_begin && at < lent_end) ::_exit(2);
  // Not ours: the previous action takes it (the signal stays blocked until this handler returns).
  ::sigaction(sig, &previous_bus_action, nullptr);
  ::raise(sig);
}

class MappedFile final : public LentBytes {
 public:
  MappedFile(void* map, std::size_t map_len, std::size_t lead, std::size_t n, off_t file_at)
      : map_(map), map_len_(map_len), bytes_(static_cast<const std::uint8_t*>(map) + lead, n), file_at_(file_at) {
    struct sigaction act {};
    act.sa_sigaction = &on_bus_error;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    lent_begin = static_cast<const std::uint8_t*>(map);
    lent_end = static_cast<const std::uint8_t*>(map) + map_len;
    ::sigaction(SIGBUS, &act, &previous_bus_action);
  }
  ~MappedFile() override {
    ::munmap(map_, map_len_);
    ::sigaction(SIGBUS, &previous_bus_action, nullptr);
    lent_begin = nullptr;
    lent_end = nullptr;
  }
  std::span<const std::uint8_t> bytes() const override { return bytes_; }
  bool read_at(std::size_t offset, std::uint8_t* out, std::size_t n) const override {
    if (offset > bytes_.size() || bytes_.size() - offset < n) return false;
    while (n > 0) {
      const ssize_t got = ::pread(STDIN_FILENO, out, n, file_at_ + static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      offset += static_cast<std::size_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  void* map_;
  std::size_t map_len_;
  std::span<const std::uint8_t> bytes_;
  off_t file_at_;  // where the lent bytes start in standard input's file
};

}  // namespace

std::unique_ptr<LentBytes> StdInput::lend(std::size_t n) {
  struct stat st {};
  if (n < kLendAtLeast || ::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
  // A file shorter than the payload is read, and its early end reported, as any other input.
  if (at < 0 || st.st_size < at || static_cast<std::uint64_t>(st.st_size - at) < n) return nullptr;
  const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
  const off_t start = at / page * page;
  const auto lead = static_cast<std::size_t>(at - start);
  // The page-table entries are made in one call; the file's bytes are neither copied nor touched.
  void* map = ::mmap(nullptr, lead + n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, STDIN_FILENO, start);
  if (map == MAP_FAILED) return nullptr;
  if (::lseek(STDIN_FILENO, at + static_cast<off_t>(n), SEEK_SET) < 0) {
    ::munmap(map, lead + n);
    return nullptr;
  }
  return std::make_unique<MappedFile>(map, lead + n, lead, n, at);
}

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
