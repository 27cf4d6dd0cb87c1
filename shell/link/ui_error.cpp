/*
 * Turns the error member of a service's answer into the text shown to the user. A ready-made
 * "ui_error" string in its parameters wins and is returned unchanged. Otherwise the reason is
 * looked up in the table, and an unknown one gives the generic error and a warning.
 */
#include "shell/link/ui_error.h"

#include <iostream>

namespace tolvane::shell {

std::string map_daemon_error(const nlohmann::json& error, std::ostream& warn) {
  if (error.is_object()) {
    const auto params = error.find("params");
    if (params != error.end() && params->is_object()) {
      const auto inner = params->find("ui_error");
      if (inner != params->end() && inner->is_string()) return inner->get<std::string>();
    }
  }
  // A missing or non-string reason stays empty, and a missing code stays null.
  std::string reason;
  nlohmann::json code;
  if (error.is_object()) {
    if (const auto r = error.find("reason"); r != error.end() && r->is_string()) reason = r->get<std::string>();
    if (const auto c = error.find("code"); c != error.end()) code = *c;
  }
  for (const auto& row : DAEMON_REASON_KEYS) {
    if (row.reason == reason) return ui_error(row.key, {{"reason", reason}});
  }
  warn << "daemon 回了壳不认识的 reason " << reason << "（code=" << compact_json(code) << "），显示通用错误\n";
  return ui_error("ui.err_generic", {{"reason", reason}});
}

std::string map_daemon_error(const nlohmann::json& error) { return map_daemon_error(error, std::cerr); }

}  // namespace tolvane::shell
