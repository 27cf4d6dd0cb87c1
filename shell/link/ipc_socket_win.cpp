// Windows never produces the local-socket and path-and-token endpoint shapes (the platform layer
// names only the pipe): one that reaches this build is refused as the system refuses an
// unsupported request, so that the link reports it like any other failed connect.
#include "shell/link/ipc.h"

#include "platform/platform_error.h"
#include "platform/win/win32_errors.h"
#include "shell/link/ui_error.h"

namespace tolvane::shell {

std::expected<std::unique_ptr<IpcStream>, std::string> connect_local_socket(const DaemonEndpoint&, Deadline) {
  return std::unexpected(
      ui_error("ui.err_connect", {{"err", platform::os_error_from_code(platform::kErrorNotSupported).to_string()}}));
}

}  // namespace tolvane::shell
