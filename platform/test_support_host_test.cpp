/*
 * Supplies the POSIX side of the test helpers: environment access, process IDs, service clean-up
 * and temporary folders.
 */
#include "platform/test_support.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace tolvane::platform::testing {

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool running_under_wine() { return false; }

void end_host_services(const std::filesystem::path& root) {
  std::error_code ec;
  // Without a services folder the error code is set and the loop has nothing to visit.
  for (const auto& service : std::filesystem::directory_iterator(root / "services", ec)) {
    std::ifstream in(service.path() / "pid");
    int pid = 0;
    // For kill, 0 means the caller's own process group and negative numbers address groups or
    // everything, so only IDs above 1 are signalled.
    if (in >> pid && pid > 1) ::kill(pid, SIGKILL);
  }
}

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TempDir::TempDir() {
  // mkdtemp fills in the X characters in place, so this string becomes the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "tvh-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

}  // namespace tolvane::platform::testing
