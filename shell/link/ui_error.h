// The mapping of the service's reasons onto the catalog keys of the error texts (ui_text.h).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/supervision/ui_text.h"

namespace tolvane::shell {

struct ReasonKey {
  std::string_view reason;
  std::string_view key;
};

inline constexpr std::array<ReasonKey, 19> DAEMON_REASON_KEYS{{
    {"not_paired", "err.not_paired"},
    {"role_forbidden", "err.not_authorized"},
    {"pair_token_invalid", "err.not_authorized"},
    {"pair_code_wrong", "ui.err_pair_code_wrong"},
    {"phone_outdated", "ui.err_phone_outdated"},
    {"desktop_outdated", "ui.err_desktop_outdated"},
    {"unsupported_method", "err.unsupported"},
    {"backup_failed", "err.backup_failed"},
    {"storage_full", "err.disk_full"},
    {"bad_request", "ui.err_generic"},
    {"not_found", "ui.err_generic"},
    {"internal", "ui.err_generic"},
    {"library_unavailable", "ui.err_generic"},
    {"storage_failed", "ui.err_generic"},
    {"fetch_failed", "ui.err_generic"},
    {"pairing_mismatch", "ui.err_generic"},
    {"grant_not_found", "ui.err_generic"},
    {"grant_conflict", "ui.err_generic"},
    {"cancelled", "ui.err_generic"},
}};

// The service's `error` member (null when missing) as a UiError text: its `params.ui_error` string
// unchanged when present, else the reason's key with `reason`. A reason outside the table writes one
// warning line to `warn`.
[[nodiscard]] std::string map_daemon_error(const nlohmann::json& error, std::ostream& warn);
[[nodiscard]] std::string map_daemon_error(const nlohmann::json& error);


}  // namespace tolvane::shell
