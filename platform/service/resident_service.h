// The questions and actions on the Windows service "Tolvane" that the autostart, the process
// sweep and the photo-folder access ask for, behind one interface so their decisions can be
// tested against a scripted service. `windows_resident_service()` is the real one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform_error.h"
#include "platform/service/service_control.h"
#include "platform/timings.h"

namespace tolvane::platform {

struct ResidentServiceStatus {
  std::optional<std::uint32_t> pid;  // while the service has a process (also starting or stopping)
  ServiceRunState state = ServiceRunState::Stopped;
  // Running, or on its way there: a start now would find it already started.
  [[nodiscard]] bool up() const {
    return pid && (state == ServiceRunState::Running || state == ServiceRunState::StartPending);
  }
};

struct ResidentServiceConfig {
  std::optional<std::string> binary_path;
};

class ResidentService {
 public:
  virtual ~ResidentService() = default;
  // Opens the service with SERVICE_QUERY_STATUS and closes it again: false when it does not exist.
  [[nodiscard]] virtual Result<bool> installed() = 0;
  // None: the service does not exist.
  [[nodiscard]] virtual Result<std::optional<ResidentServiceStatus>> status() = 0;
  [[nodiscard]] virtual Result<std::optional<ResidentServiceConfig>> config() = 0;
  [[nodiscard]] virtual Result<void> start() = 0;
  // Both waits end early once `stop` is set.
  [[nodiscard]] virtual Result<void> start_and_wait(StopFlag stop) = 0;
  [[nodiscard]] virtual Result<void> stop_and_wait(StopFlag stop) = 0;
};

// The service "Tolvane" through the service control manager (the host's stand-in off Windows).
[[nodiscard]] ResidentService& windows_resident_service();

}  // namespace tolvane::platform
