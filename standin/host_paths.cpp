#include "standin/host_paths.h"

#include <cstdlib>

#include "platform/files/data_dirs.h"
#include "platform/service/service_mode.h"
#include "platform/service/service_pipe.h"

namespace tolvane::standin {

std::filesystem::path service_data_dir() { return platform::service_data_dir(); }

std::filesystem::path shell_data_dir() { return platform::shell_data_dir(); }

std::string pipe_name() {
  // A test makes the stand-in squat another user's pipe with this.
  if (const char* forced = std::getenv("TVX_STANDIN_PIPE"); forced != nullptr && *forced != '\0') return forced;
  auto name = platform::daemon_pipe_name();
  return name ? *name : std::string(platform::kServicePipeName);
}

}  // namespace tolvane::standin
