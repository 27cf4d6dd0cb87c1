// Shared by the service pipe's tests.
#pragma once

#include <expected>
#include <ostream>
#include <string>

#include "platform/service/service_pipe.h"

namespace tolvane::platform {

// Readable failures: the role's name or the refusal's text.
inline void PrintTo(const std::expected<PeerRole, std::string>& v, std::ostream* os) {
  *os << (v ? "role " + std::string(peer_role_text(*v)) : "refused: " + v.error());
}

}  // namespace tolvane::platform
