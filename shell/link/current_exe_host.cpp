#include "shell/link/service_host.h"

#include <system_error>

namespace tolvane::shell {

platform::Result<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(platform::PlatformError::io_code("GetModuleFileNameW", 2));
  return p;
}

}  // namespace tolvane::shell
