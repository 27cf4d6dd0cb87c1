// UTF-8 checks for text that arrives from the service and from child processes.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::shell {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// Every ill-formed sequence becomes U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
// White space at both ends removed (ASCII and the Unicode spaces a JSON line may carry).
[[nodiscard]] std::string_view trim(std::string_view s);

}  // namespace tolvane::shell
