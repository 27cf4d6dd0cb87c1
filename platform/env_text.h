// An environment variable as Unicode text: none when it is unset or not valid Unicode.
#pragma once

#include <optional>
#include <string>

namespace tolvane::platform {

[[nodiscard]] std::optional<std::string> env_text(const char* name);

}  // namespace tolvane::platform
