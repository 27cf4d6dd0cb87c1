/*
 * Makes a new Win32 backend on each call, with no options set.
 */
#include "framework/win32/win32_backend.h"
#include "shell/app/app.h"

namespace tolvane::shell {

std::shared_ptr<framework::Backend> default_backend() { return std::make_shared<framework::Win32Backend>(); }

}  // namespace tolvane::shell
