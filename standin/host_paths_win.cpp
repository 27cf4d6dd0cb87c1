#include "standin/host_paths.h"

#include "platform/service/service_mode.h"

namespace tolvane::standin {

// No host root on Windows: the stand-in's control files sit beside the service data it serves.
std::filesystem::path control_dir() { return platform::service_data_dir() / "standin"; }

}  // namespace tolvane::standin
