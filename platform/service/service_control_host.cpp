#include "platform/service/service_control.h"
#include "platform/win/win32_errors.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/host/host_root.h"
#include "platform/host/host_util.h"
#include "platform/service/service_host.h"

extern char** environ;

namespace tolvane::platform {

namespace {

namespace fs = std::filesystem;


std::optional<fs::path> service_dir(std::string_view name) {
  auto services = host::file("services");
  if (!services) return std::nullopt;
  return *services / std::string(name);
}

std::uint32_t read_number(const fs::path& dir, const char* file, std::uint32_t fallback) {
  const auto text = host::read_text(dir / file);
  if (!text) return fallback;
  std::string t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return host::parse_u32(t).value_or(fallback);
}

// Holds the service folder's lock: the supervisor and the controllers never interleave their
// read-modify-write of the state files, and a status read (shared) sees one record whole, as the
// service manager answers: a start right after a crash writes the exit code before the state.
class ServiceLock {
 public:
  explicit ServiceLock(const fs::path& dir, int mode = LOCK_EX)
      : fd_(::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_.valid()) ::flock(fd_.get(), mode);
  }
  ~ServiceLock() {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
  }

 private:
  host::UniqueFd fd_;
};

// --- Async-signal-safe helpers for the supervisor (it runs in a fork of a threaded process). ---

void format_u32(std::uint32_t v, char* out) {
  char tmp[12];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  out[n] = '\0';
}

void write_file_safe(const char* path, const char* tmp, const char* text) {
  const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const size_t len = std::strlen(text);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, text + done, len - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  ::rename(tmp, path);
}

void write_number_safe(const char* path, const char* tmp, std::uint32_t v) {
  char text[12];
  format_u32(v, text);
  write_file_safe(path, tmp, text);
}

struct Paths {
  std::string lock, state, pid, exit_code, stop_requested, stderr_log, tmp, hold_start;
};

// Everything the supervisor needs, prepared before the fork.
struct Plan {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  Paths paths;
};

[[noreturn]] void run_supervisor(Plan& plan, int report_fd) {
  ::setsid();
  const pid_t second = ::fork();
  if (second != 0) ::_exit(second < 0 ? 1 : 0);
  // Only the report pipe stays open: nothing of the caller (its sockets, its listeners) may live on
  // in here.
  if (report_fd != 3) {
    ::dup2(report_fd, 3);
    report_fd = 3;
  }
  ::close_range(4, ~0U, 0);
  ::close(0), ::close(1), ::close(2);
  const int null_fd = ::open("/dev/null", O_RDWR);  // becomes 0
  ::dup2(null_fd, 1);
  const int err_fd = ::open(plan.paths.stderr_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::dup2(err_fd >= 0 ? err_fd : null_fd, 2);

  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    [[maybe_unused]] auto n = ::write(report_fd, &e, sizeof e);
    ::_exit(1);
  }
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(report_fd);
    ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    const int e = errno;
    [[maybe_unused]] auto n = ::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (program < 0 || got == static_cast<ssize_t>(sizeof exec_error)) {
    const int e = program < 0 ? errno : exec_error;
    if (program > 0) ::waitpid(program, nullptr, 0);
    [[maybe_unused]] auto n = ::write(report_fd, &e, sizeof e);
    ::_exit(0);
  }
  // The starting caller holds the service lock until this report arrives, so these writes need no
  // lock of their own; the later ones take it.
  const bool held_pending = ::access(plan.paths.hold_start.c_str(), F_OK) == 0;
  ::unlink(plan.paths.stop_requested.c_str());
  write_number_safe(plan.paths.pid.c_str(), plan.paths.tmp.c_str(), static_cast<std::uint32_t>(program));
  write_number_safe(plan.paths.exit_code.c_str(), plan.paths.tmp.c_str(), 0);
  write_number_safe(plan.paths.state.c_str(), plan.paths.tmp.c_str(), held_pending ? 2 : 4);
  const int ok = 0;
  [[maybe_unused]] auto n = ::write(report_fd, &ok, sizeof ok);
  ::close(report_fd);

  int status = 0;
  bool ended = false;
  // A start held pending: the service reports running once the test lets it (or ends before).
  while (held_pending) {
    const pid_t r = ::waitpid(program, &status, WNOHANG);
    if (r == program) {
      ended = true;
      break;
    }
    if (::access(plan.paths.hold_start.c_str(), F_OK) != 0) {
      const int lock = ::open(plan.paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ::flock(lock, LOCK_EX);
      write_number_safe(plan.paths.state.c_str(), plan.paths.tmp.c_str(), 4);
      ::flock(lock, LOCK_UN);
      ::close(lock);
      break;
    }
    const timespec slice{0, 5'000'000};
    ::nanosleep(&slice, nullptr);
  }
  while (!ended && ::waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  const int lock = ::open(plan.paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ::flock(lock, LOCK_EX);
  // As the service manager records it: a service that reported its stop (here: ended with 0, or
  // by the stop's own signal when it has no handler of its own) stopped cleanly; one that ended
  // any other way, also while it stopped, ended unexpectedly.
  const bool requested = ::access(plan.paths.stop_requested.c_str(), F_OK) == 0;
  const bool clean = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                     (requested && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  write_number_safe(plan.paths.exit_code.c_str(), plan.paths.tmp.c_str(), clean ? 0 : kErrorProcessAborted);
  ::unlink(plan.paths.pid.c_str());
  ::unlink(plan.paths.stop_requested.c_str());
  write_number_safe(plan.paths.state.c_str(), plan.paths.tmp.c_str(), 1);
  ::flock(lock, LOCK_UN);
  ::_exit(0);
}

// Splits a command line at blanks outside double quotes.
std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  bool any = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      if (any) out.push_back(std::move(current));
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) out.push_back(std::move(current));
  return out;
}

// Spawns the service's program; the Win32 code on failure.
std::optional<std::uint32_t> spawn(const fs::path& dir, std::string_view name, const std::string& binary_path) {
  auto words = split_command_line(binary_path);
  if (words.empty()) return kErrorFileNotFound;
  Plan plan;
  plan.args.push_back(host::map_windows_path(words[0]).string());
  for (size_t i = 1; i < words.size(); ++i) plan.args.push_back(words[i]);
  const std::string sid_var = std::string(host::kHostUserSidEnv) + "=";
  const std::string session_var = std::string(host::kHostSessionEnv) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with(sid_var) || v.starts_with(session_var)) continue;
    plan.env.emplace_back(v);
  }
  plan.env.push_back(sid_var + host::virtual_service_sid(name));
  plan.env.push_back(session_var + "0");
  for (auto& a : plan.args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.paths = {(dir / "lock").string(),       (dir / "state").string(),     (dir / "pid").string(),
                (dir / "exit_code").string(),  (dir / "stop-requested").string(), (dir / "stderr.log").string(),
                (dir / ".supervisor.tmp").string(), (dir / "hold-start-pending").string()};

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return host::win32_from_errno(errno);
  host::UniqueFd report_read(report[0]);
  host::UniqueFd report_write(report[1]);
  const pid_t first = ::fork();
  if (first < 0) return host::win32_from_errno(errno);
  if (first == 0) run_supervisor(plan, report_write.get());
  report_write.reset();
  while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
  }
  int result = EIO;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &result, sizeof result);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof result)) return kErrorFileNotFound;
  if (result != 0) return host::win32_from_errno(result == EACCES ? EACCES : ENOENT);
  return std::nullopt;
}

}  // namespace

namespace host {

Result<void> install_service(std::string_view name, std::string_view binary_path, std::uint32_t start_type) {
  auto dir = service_dir(name);
  if (!dir) return fail("install_service", "TOLVANE_HOST_ROOT 未设置");
  if (auto w = write_text(*dir / "binary_path", binary_path); !w) return w;
  if (auto w = write_text(*dir / "start_type", std::to_string(start_type)); !w) return w;
  return write_text(*dir / "state", "1");
}

void delete_service(std::string_view name) {
  if (auto dir = service_dir(name)) {
    std::error_code ec;
    fs::remove_all(*dir, ec);
  }
}

}  // namespace host

namespace detail {

Result<std::optional<ServiceHandle>> open_service_impl(std::string_view name, std::uint32_t) {
  const auto dir = service_dir(name);
  if (!dir) return std::optional<ServiceHandle>{};
  if (host::has_file("scm-access-denied")) return fail_os("OpenSCManagerW", hresult_from_win32(kErrorAccessDenied));
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return std::optional<ServiceHandle>{};
  if (fs::exists(*dir / "access-denied", ec)) return fail_os("OpenServiceW", hresult_from_win32(kErrorAccessDenied));
  return std::optional<ServiceHandle>(ServiceHandle(1, std::string(name)));
}

void close_service_impl(std::intptr_t) {}

Result<RawServiceStatus> query_status_impl(const ServiceHandle& service) {
  const auto dir = service_dir(service.name());
  if (!dir) return fail_os("QueryServiceStatusEx", hresult_from_win32(6));
  // As the service manager does, a service that never ran reports that it never started: it was
  // not stopped, cleanly or otherwise.
  ServiceLock lock(*dir, LOCK_SH);
  return RawServiceStatus{read_number(*dir, "state", 1), read_number(*dir, "pid", 0),
                          read_number(*dir, "exit_code", kErrorServiceNeverStarted)};
}

Result<RawServiceConfig> query_config_impl(const ServiceHandle& service) {
  const auto dir = service_dir(service.name());
  if (!dir) return fail_os("QueryServiceConfigW", hresult_from_win32(6));
  return RawServiceConfig{host::read_text(*dir / "binary_path").value_or(""), read_number(*dir, "start_type", 3)};
}

std::optional<std::uint32_t> start_impl(const ServiceHandle& service) {
  host::hang_while_service_calls_hang();
  const auto dir = service_dir(service.name());
  if (!dir) return kErrorFileNotFound;
  ServiceLock lock(*dir);
  std::error_code ec;
  if (fs::exists(*dir / "start-error", ec)) return read_number(*dir, "start-error", 1053);
  const auto state = read_number(*dir, "state", 1);
  // Refused in every state but stopped, a stopping service too (the service manager's rule).
  if (state != 1) return kErrorServiceAlreadyRunning;
  if (read_number(*dir, "start_type", 3) == 4) return kErrorServiceDisabled;
  if (fs::exists(*dir / "hang-start", ec)) {
    [[maybe_unused]] auto pending = host::write_text(*dir / "state", "2");
    return std::nullopt;
  }
  return spawn(*dir, service.name(), host::read_text(*dir / "binary_path").value_or(""));
}

void stop_impl(const ServiceHandle& service) {
  host::hang_while_service_calls_hang();
  const auto dir = service_dir(service.name());
  if (!dir) return;
  ServiceLock lock(*dir);
  const auto state = read_number(*dir, "state", 1);
  if (state != 2 && state != 4 && state != 7) return;  // ERROR_SERVICE_NOT_ACTIVE, ignored by callers
  // A service still starting accepts no stop (ERROR_SERVICE_CANNOT_ACCEPT_CTRL): it runs on.
  if (state == 2 && read_number(*dir, "pid", 0) != 0) return;
  [[maybe_unused]] auto r1 = host::write_text(*dir / "state", "3");
  std::error_code ec;
  if (fs::exists(*dir / "ignore-stop", ec)) return;
  [[maybe_unused]] auto r2 = host::write_text(*dir / "stop-requested", "");
  const auto pid = read_number(*dir, "pid", 0);
  if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

}  // namespace detail

}  // namespace tolvane::platform
