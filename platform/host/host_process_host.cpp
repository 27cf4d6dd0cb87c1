#include "platform/host/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tolvane::platform::host {

namespace {

// Fields of /proc/<pid>/stat after the command name, which may itself hold blanks and parentheses.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Without process descriptors: the threads' own states.
bool any_thread_runs(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<pid_t> spawn_detached(const std::filesystem::path& program, int* error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = rc;
    return std::nullopt;
  }
  return pid;
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  const auto fields = stat_fields(pid);
  // Field 22 overall is the 20th after the name and the state.
  if (!fields || fields->size() < 20) return std::nullopt;
  try {
    return std::stoull((*fields)[19]);
  } catch (...) {
    return std::nullopt;
  }
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  // A process is gone once all its threads are: its main thread may end first (then /proc says
  // "Z" for it) while the others still hold what it opened, a listening socket among them. A
  // process descriptor becomes readable only once the whole thread group has exited, as a Windows
  // process handle is signalled only once the process has.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return errno != ESRCH && any_thread_runs(pid);
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  int rc = 0;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  ::close(static_cast<int>(fd));
  if (rc == 0) return true;
  int status = 0;
  (void)waitpid(pid, &status, WNOHANG);
  return false;
}

}  // namespace tolvane::platform::host
