#include "shell/ipc.h"

namespace tolvane::shell {

std::string check_daemon_peer(const platform::PipeConnection&) { return {}; }

}  // namespace tolvane::shell
