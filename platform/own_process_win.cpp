/*
 * Returns the process id that Windows reports for the caller.
 */
#include "platform/own_process.h"

#include <windows.h>

namespace tolvane::platform {

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace tolvane::platform
