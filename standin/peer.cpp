#include "standin/listener.h"

#include <array>

#include "platform/service/service_mode.h"
#include "platform/service/service_pipe.h"

namespace tolvane::standin {

bool check_client(const platform::PipeConnection& connection) {
  // As a per-user service only the user's own shell may connect. The machine-wide service's rules
  // (the owner record) are the real service's business; the stand-in takes any local client there.
  if (platform::windows_service_installed()) return true;
  constexpr std::array<platform::PeerRole, 1> kAllowed{platform::PeerRole::Shell};
  return platform::verify_pipe_peer(connection, kAllowed).has_value();
}

}  // namespace tolvane::standin
