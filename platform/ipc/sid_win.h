// Windows backend only: the SID of an access token's user.
#pragma once

#include <windows.h>

#include <string>

#include "platform/platform_error.h"

namespace tolvane::platform {

// GetTokenInformation(TokenUser); Io("GetTokenInformation") on failure.
[[nodiscard]] Result<std::string> token_user_sid(HANDLE token);

}  // namespace tolvane::platform
