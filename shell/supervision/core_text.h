// Texts the restart's and the start-up's cores share: the diagnostic form of a pid and the
// restart's user-facing error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "shell/supervision/ui_text.h"

namespace tolvane::shell::core_text {

inline std::string pid_text(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

inline std::string restart_error(std::string_view err) {
  return ui_error("ui.err_restart", {{"err", std::string(err)}});
}

}  // namespace tolvane::shell::core_text
