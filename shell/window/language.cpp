#include "shell/window/language.h"

#include <nlohmann/json.hpp>

#include "platform/text.h"

#include <cctype>


namespace tolvane::shell {

std::string ui_language_for(const std::optional<std::string>& preferred) {
  return platform::ui_language_of(preferred);
}

std::string lookup_text(std::string_view language, std::string_view key) {
  // Parsed on every call: only a handful of texts are ever looked up.
  const std::string_view catalog = language == "zh" ? catalog_zh() : catalog_en();
  const auto doc = nlohmann::json::parse(catalog, nullptr, false);
  if (doc.is_object()) {
    const auto it = doc.find(std::string(key));
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(key);
}

}  // namespace tolvane::shell
