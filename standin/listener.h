// The stand-in service's pipe server: accepts connections and serves each on a thread of its own.
#pragma once

#include <string>

#include "platform/ipc/pipe.h"
#include "standin/service.h"

namespace tolvane::standin {

// Listens on the pipe `name` until "daemon.step_down"; returns the process exit code.
int run_service(StandinService& service, const std::string& name);
// The server side of the peer check: the client must be the shell's user (or the service account).
[[nodiscard]] bool check_client(const platform::PipeConnection& connection);

}  // namespace tolvane::standin
