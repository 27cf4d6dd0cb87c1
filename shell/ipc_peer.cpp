#include "shell/ipc.h"

#include <array>

namespace tolvane::shell {

std::string check_daemon_peer(const platform::PipeConnection& connection) {
  constexpr std::array<platform::PeerRole, 1> kAllowed{platform::PeerRole::Daemon};
  auto role = platform::verify_pipe_peer(connection, kAllowed);
  return role ? std::string() : role.error();
}

std::optional<DaemonEndpoint> default_daemon_endpoint() { return platform::daemon_endpoint(); }

}  // namespace tolvane::shell
