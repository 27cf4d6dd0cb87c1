#include "standin/host_paths.h"

#include <signal.h>

#include <cerrno>

#include "platform/host/host_root.h"

namespace tolvane::standin {

std::filesystem::path control_dir() {
  const auto root = platform::host::root();
  return (root ? *root : std::filesystem::path(".")) / "standin";
}

bool process_gone(long long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace tolvane::standin
