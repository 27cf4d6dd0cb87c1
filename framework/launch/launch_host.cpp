#include "framework/launch/launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tolvane::framework {
namespace {

std::string os_text(const std::string& call, int err) {
  return call + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

std::expected<std::optional<std::uint32_t>, std::string> launch_detached(const std::filesystem::path& program,
                                                                        const std::vector<std::string>& args) {
  std::vector<std::string> owned;
#ifdef TOLVANE_TEST_HOOKS
  // Test builds: a Windows installer cannot start on this host, so a test names the program that
  // runs it (as a loader would), with the installer's path as its first argument.
  if (const char* runner = std::getenv("TOLVANE_TEST_INSTALLER_RUNNER"); runner && *runner) owned.push_back(runner);
#endif
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: a signal to this process's group does not reach the new program.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // Only the standard streams go to the new program: no socket, pipe or lock of this process
  // outlives it there.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int err = posix_spawn(&pid, owned[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(os_text("posix_spawn " + owned[0], err));
  return static_cast<std::uint32_t>(pid);
}

std::expected<std::filesystem::path, std::string> create_private_dir(const std::string& prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  // mkdtemp creates the folder with mode 0700, and only when the name is new.
  if (!::mkdtemp(pattern.data())) return std::unexpected(os_text("mkdtemp " + pattern, errno));
  return std::filesystem::path(pattern);
}

HeldFile::~HeldFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<HeldFile, std::string> write_new_executable(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return std::unexpected(os_text("open " + path.string(), errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_text("write " + path.string(), err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(os_text("close " + path.string(), errno));
  // The host has no sharing modes to hold it with; the folder is this user's alone.
  HeldFile held(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return held;
}

std::vector<std::string> process_arguments() {
  std::vector<std::string> out;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\0', at);
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

void end_process_now(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace tolvane::framework
