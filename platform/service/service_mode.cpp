#include "platform/service/service_mode.h"

#include "platform/files/data_dirs.h"
#include "platform/files/path_text.h"
#include "platform/service/service_control.h"

namespace tolvane::platform {

bool windows_service_installed() {
  // The handle closes at once; every error reads as "not installed".
  const auto service = open_service(kServiceName, kServiceQueryStatus);
  return service && service->has_value();
}

bool is_service_mode() { return windows_service_installed(); }

std::filesystem::path service_data_dir() {
  return windows_service_installed() ? programdata_dir() : shell_data_dir();
}

std::optional<std::filesystem::path> wanted_state_path() {
  if (!windows_service_installed()) return std::nullopt;
  return detail::system_path(kWantedStateFolder) / path_from_utf8(kWantedStateFileName);
}

}  // namespace tolvane::platform
