// Host backend only: the stand-in for SetLastError, so host code can report a Win32 code the way
// the Win32 backend would.
#pragma once

#include <cstdint>

namespace tolvane::platform {

void set_host_last_error(std::int32_t code);

}  // namespace tolvane::platform
