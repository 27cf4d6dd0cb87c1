#include "standin/host_paths.h"

#include <cstdlib>

#include "platform/data_dirs.h"
#include "platform/host_root.h"

namespace tolvane::standin {

std::filesystem::path control_dir() {
  const auto root = platform::host::root();
  return (root ? *root : std::filesystem::path(".")) / "standin";
}

std::filesystem::path service_data_dir() { return platform::service_data_dir(); }

std::filesystem::path shell_data_dir() { return platform::shell_data_dir(); }

std::string pipe_name() { return "tvx-svc"; }

}  // namespace tolvane::standin
