// The stand-in service's pipe server: accepts connections and serves each on a thread of its own.
#pragma once

#include <string>

#include "standin/service.h"

namespace tolvane::standin {

// Listens on the pipe `name` until "daemon.step_down"; returns the process exit code.
int run_service(StandinService& service, const std::string& name);

}  // namespace tolvane::standin
