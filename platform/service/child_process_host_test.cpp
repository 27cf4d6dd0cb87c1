#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/service/child_process_test_support.h"
#include "platform/host/host_process.h"

extern char** environ;

namespace tolvane::platform::testing {

namespace {

constexpr std::string_view kWithoutMainThread = "without-main-thread";

const bool kIsSleeper = [] {
  const char* mode = std::getenv(kSleeperEnv);
  if (mode == nullptr) return false;
  if (mode == kWithoutMainThread) {
    std::thread([] {
      for (;;) ::pause();
    }).detach();
    // The main thread alone ends (not the process, as exit() would), without unwinding anything.
    ::syscall(SYS_exit, 0);
  }
  for (;;) ::pause();
}();

std::uint32_t spawn_sleeper(const std::filesystem::path& program, bool new_session, std::string_view mode) {
  std::vector<std::string> env_storage{std::string(kSleeperEnv) + "=" + std::string(mode)};
  std::vector<char*> env;
  const std::string own = std::string(kSleeperEnv) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(own)) env.push_back(*e);
  }
  env.push_back(env_storage[0].data());
  env.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, env.data());
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? static_cast<std::uint32_t>(pid) : 0;
}

// The state letter of the process's main thread, as /proc tells it.
char main_thread_state(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

}  // namespace

std::filesystem::path copy_test_program(const std::filesystem::path& stem) {
  std::filesystem::create_directories(stem.parent_path());
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), stem,
                             std::filesystem::copy_options::overwrite_existing);
  return stem;
}

std::uint32_t start_sleeper(const std::filesystem::path& program, bool new_session) {
  return spawn_sleeper(program, new_session, "1");
}

std::uint32_t start_sleeper_without_main_thread(const std::filesystem::path& program) {
  const auto pid = spawn_sleeper(program, false, kWithoutMainThread);
  // A copy that failed to start ends, and its main thread reads "Z" too.
  while (pid != 0 && main_thread_state(pid) != 'Z') std::this_thread::yield();
  return pid;
}

bool process_running(std::uint32_t pid) { return host::process_alive(static_cast<pid_t>(pid)); }

void end_process(std::uint32_t pid) {
  if (pid == 0) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  int status = 0;
  (void)::waitpid(static_cast<pid_t>(pid), &status, 0);
}

}  // namespace tolvane::platform::testing
