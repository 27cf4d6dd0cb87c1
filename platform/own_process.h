// The identity of the running process.
#pragma once

#include <cstdint>

namespace tolvane::platform {

[[nodiscard]] std::uint32_t current_process_id();

}  // namespace tolvane::platform
