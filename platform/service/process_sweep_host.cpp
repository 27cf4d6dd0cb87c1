// The host's process table is the real one: /proc, Linux sessions standing in for Windows
// sessions, and a pidfd standing in for a process handle. A test scripts a process that does not
// end when terminated by creating <host root>/faults/terminate-ignored: the termination is
// accepted and nothing is signalled (faults/terminate-ignored.seen tells the test it came).
#include "platform/service/process_sweep.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/files/path_text.h"
#include "platform/host/host_process.h"
#include "platform/host/host_root.h"
#include "platform/win/win32_errors.h"

namespace tolvane::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kInvalidParameter = 87;

std::int32_t win32_from_errno(int e) {
  if (e == ESRCH) return kInvalidParameter;
  if (e == EPERM || e == EACCES) return kErrorAccessDenied;
  return 31;  // ERROR_GEN_FAILURE
}

std::optional<fs::path> exe_of(std::uint32_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  auto text = target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return fs::path(text);
}

class PidfdProcess : public OpenedProcess {
 public:
  explicit PidfdProcess(int fd) : fd_(fd) {}
  ~PidfdProcess() override { ::close(fd_); }
  std::optional<std::int32_t> terminate() override {
    // A process that has already ended cannot be terminated, as on Windows.
    if (wait(std::chrono::milliseconds(0))) return kErrorAccessDenied;
    if (host::has_file("faults/terminate-ignored")) {
      if (auto seen = host::file("faults/terminate-ignored.seen")) (void)host::write_text(*seen, "");
      return std::nullopt;
    }
    if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) != 0) return win32_from_errno(errno);
    return std::nullopt;
  }
  bool wait(std::chrono::milliseconds d) override {
    pollfd p{fd_, POLLIN, 0};
    int rc = 0;
    do {
      rc = ::poll(&p, 1, static_cast<int>(d.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
  }

 private:
  int fd_;
};

class HostProcessSystem : public ProcessSystem {
 public:
  std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }

  std::expected<std::uint32_t, std::int32_t> session_of(std::uint32_t pid) override {
    const pid_t sid = ::getsid(static_cast<pid_t>(pid));
    if (sid < 0) return std::unexpected(win32_from_errno(errno));
    return static_cast<std::uint32_t>(sid);
  }

  std::expected<std::vector<ProcessEntry>, std::int32_t> snapshot() override {
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return std::unexpected(win32_from_errno(ec.value()));
    std::vector<ProcessEntry> out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const auto name = it->path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      ProcessEntry e;
      e.pid = static_cast<std::uint32_t>(std::stoul(name));
      if (const auto exe = exe_of(e.pid)) {
        e.exe_name = path_display(exe->filename());
      } else {
        std::ifstream comm(it->path() / "comm");
        std::getline(comm, e.exe_name);
      }
      out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return out;
  }

  std::optional<fs::path> canonical(const fs::path& p) override {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
  }

  std::optional<fs::path> image_path(std::uint32_t pid) override { return exe_of(pid); }

  std::expected<std::unique_ptr<OpenedProcess>, std::int32_t> open_for_kill(std::uint32_t pid) override {
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return std::unexpected(win32_from_errno(errno));
    return std::make_unique<PidfdProcess>(static_cast<int>(fd));
  }

  const Timings& timings() const override { return default_timings(); }

};

}  // namespace

ProcessSystem& default_process_system() {
  static HostProcessSystem system;
  return system;
}

std::optional<std::uint64_t> running_process_stamp(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces and parentheses: the fields follow the last ")".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  // The start time is the 22nd field of the line, the 20th after the name.
  std::string field;
  for (int k = 0; k < 19 && fields >> field; ++k) {
  }
  std::uint64_t stamp = 0;
  if (!(fields >> stamp)) return std::nullopt;
  // Its main thread's state is no answer: the main thread may end before the others.
  if (!host::process_alive(static_cast<pid_t>(pid))) return std::nullopt;
  return stamp;
}

}  // namespace tolvane::platform
