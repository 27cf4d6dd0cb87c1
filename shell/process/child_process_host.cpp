/*
 * The POSIX backend of ChildProcess: posix_spawn starts the child, waitpid collects its exit and
 * poll watches the pipes. The object holds the read ends until end of file, a failed read or
 * closing, and exit_ marks the pid as already reaped, after which it must not be waited for or
 * signalled again.
 */
#include "shell/process/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolvane::shell {

namespace {

platform::PlatformError os_error(std::string_view action, int err) {
  return platform::PlatformError::io(action, platform::OsError{err, std::strerror(err)});
}

}  // namespace

platform::Result<ChildProcess> ChildProcess::spawn(const Command& command, ChildOutput output) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (output == ChildOutput::Piped) {
    // Close-on-exec keeps these descriptors out of other programs we start; the copies that dup2
    // makes as 1 and 2 do not carry the flag, so the child keeps those.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error("pipe2", errno));
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
      // Saved first, since close() may overwrite errno.
      const int e = errno;
      close(out_pipe[0]);
      close(out_pipe[1]);
      return std::unexpected(os_error("pipe2", e));
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output == ChildOutput::Piped) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> argv_text;
  argv_text.push_back(command.program.string());
  for (const auto& a : command.args) argv_text.push_back(a);
  // Pointers are taken only once argv_text is complete: a later push_back could move the strings
  // and leave them dangling.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While we held a write end ourselves, the reads would never reach end of file.
  if (output == ChildOutput::Piped) {
    close(out_pipe[1]);
    close(err_pipe[1]);
  }
  // posix_spawn returns its error number instead of setting errno. The action name in the error is
  // what the test of a program that cannot start looks for.
  if (rc != 0) {
    if (output == ChildOutput::Piped) {
      close(out_pipe[0]);
      close(err_pipe[0]);
    }
    return std::unexpected(os_error("CreateProcessW", rc));
  }
  ChildProcess child;
  child.pid_ = pid;
  child.out_pipe_ = out_pipe[0];
  child.err_pipe_ = err_pipe[0];
  return child;
}

void ChildProcess::close_outputs() {
  if (out_pipe_ >= 0) close(static_cast<int>(out_pipe_));
  if (err_pipe_ >= 0) close(static_cast<int>(err_pipe_));
  out_pipe_ = err_pipe_ = kClosed;
}

void ChildProcess::close_all() {
  close_outputs();
  // Reaps a child that has already ended, so that it does not stay a zombie; WNOHANG keeps the
  // destructor from blocking on one still running.
  if (pid_ > 0 && !exit_) {
    int status = 0;
    waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  }
  pid_ = -1;
}

static ChildExit exit_of(int status) {
  if (WIFEXITED(status)) return ChildExit{WEXITSTATUS(status)};
  return ChildExit{std::nullopt};
}

platform::Result<std::optional<ChildExit>> ChildProcess::try_wait() {
  // A child can be reaped only once, so later calls answer from the stored exit.
  if (exit_) return exit_;
  int status = 0;
  const pid_t r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (r < 0) return std::unexpected(os_error("GetExitCodeProcess", errno));
  if (r == 0) return std::optional<ChildExit>{};
  note_exit(exit_of(status));
  return exit_;
}

void ChildProcess::kill() {
  // After reaping, the system may give the pid to another process, hence the check of exit_.
  if (pid_ > 0 && !exit_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

platform::Result<ChildExit> ChildProcess::wait() {
  if (exit_) return *exit_;
  int status = 0;
  pid_t r;
  // A signal handled by this process can interrupt the blocking wait, which is then repeated.
  do {
    r = waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(os_error("WaitForSingleObject", errno));
  note_exit(exit_of(status));
  return *exit_;
}

bool ChildProcess::read_outputs(std::chrono::milliseconds slice) {
  pollfd fds[2];
  nfds_t n = 0;
  NativeHandle* owners[2];
  std::string* sinks[2];
  // The three arrays are filled in step, so an index means the same output in each; with standard
  // output closed, standard error sits at index 0.
  if (out_pipe_ >= 0) fds[n] = {static_cast<int>(out_pipe_), POLLIN, 0}, owners[n] = &out_pipe_, sinks[n] = &out_, ++n;
  if (err_pipe_ >= 0) fds[n] = {static_cast<int>(err_pipe_), POLLIN, 0}, owners[n] = &err_pipe_, sinks[n] = &err_, ++n;
  if (n == 0) {
    if (slice.count() > 0) usleep(static_cast<useconds_t>(slice.count() * 1000));
    return false;
  }
  // A timeout or a failed poll, such as an interrupted one, leaves the outputs open for the next
  // call.
  if (poll(fds, n, static_cast<int>(slice.count())) <= 0) return true;
  for (nfds_t i = 0; i < n; ++i) {
    // Any event leads to a read, a hang-up included: remaining bytes come first, then the 0 that
    // marks the end.
    if (fds[i].revents == 0) continue;
    char buf[8192];
    const ssize_t got = read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      keep_tail(*sinks[i], buf, static_cast<size_t>(got));
    } else if (got == 0) {
      close(fds[i].fd);
      *owners[i] = kClosed;
    } else if (errno != EINTR && errno != EAGAIN) {
      // Only the first failure is kept; the other output is still read to its end.
      if (read_error_.empty()) read_error_ = std::strerror(errno);
      close(fds[i].fd);
      *owners[i] = kClosed;
    }
  }
  return out_pipe_ >= 0 || err_pipe_ >= 0;
}

}  // namespace tolvane::shell
