// Text from child processes: their outputs are decoded leniently.
#pragma once

#include <string>
#include <string_view>

#include "platform/text.h"

namespace tolvane::shell {

using platform::is_valid_utf8;
// Surrounding Unicode white space removed, as the service's lines and the programs' outputs are read.
inline std::string_view trim(std::string_view s) { return platform::trim_unicode_space(s); }
// Every ill-formed sequence becomes U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace tolvane::shell
