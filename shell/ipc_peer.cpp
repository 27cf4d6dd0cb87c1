#include "shell/ipc.h"

namespace tolvane::shell {

std::string check_daemon_peer(const platform::PipeConnection&) { return {}; }

}  // namespace tolvane::shell

namespace tolvane::shell {

std::optional<DaemonEndpoint> default_daemon_endpoint() { return PipeEndpoint{"tvx-svc"}; }

}  // namespace tolvane::shell
