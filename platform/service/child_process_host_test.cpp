#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/service/child_process_test_support.h"
#include "platform/host/host_process.h"

extern char** environ;

namespace tolvane::platform::testing {

namespace {

const bool kIsSleeper = [] {
  if (std::getenv(kSleeperEnv) == nullptr) return false;
  for (;;) ::pause();
}();

}  // namespace

std::filesystem::path copy_test_program(const std::filesystem::path& stem) {
  std::filesystem::create_directories(stem.parent_path());
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), stem,
                             std::filesystem::copy_options::overwrite_existing);
  return stem;
}

std::uint32_t start_sleeper(const std::filesystem::path& program, bool new_session) {
  std::vector<std::string> env_storage{std::string(kSleeperEnv) + "=1"};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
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

bool process_running(std::uint32_t pid) { return host::process_alive(static_cast<pid_t>(pid)); }

void end_process(std::uint32_t pid) {
  if (pid == 0) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  int status = 0;
  (void)::waitpid(static_cast<pid_t>(pid), &status, 0);
}

}  // namespace tolvane::platform::testing
