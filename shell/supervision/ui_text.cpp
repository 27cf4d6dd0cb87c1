#include "shell/supervision/ui_text.h"

#include <map>

namespace tolvane::shell {

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ui_error(std::string_view key, UiParams params) {
  std::map<std::string, std::string> sorted;
  for (const auto& [name, value] : params) sorted[std::string(name)] = value.text();
  nlohmann::json p = nlohmann::json::object();
  for (auto& [name, text] : sorted) p[name] = text;
  // Written by hand so that "key" precedes "params" whatever the JSON library's object order is.
  return "{\"key\":" + compact_json(std::string(key)) + ",\"params\":" + compact_json(p) + "}";
}

std::string quit_cancelled(std::string_view what) { return std::string(what) + " cancelled: the shell is quitting"; }

}  // namespace tolvane::shell
