#include "platform/env_text.h"

#include <cstdlib>

#include "platform/path_text.h"

namespace tolvane::platform {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8_well_formed(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace tolvane::platform
