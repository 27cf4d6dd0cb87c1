/*
 * Returns the POSIX process id as the unsigned type both backends share.
 */
#include "platform/own_process.h"

#include <unistd.h>

namespace tolvane::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace tolvane::platform
