#include "shell/link/service_input.h"

#include <fmt/format.h>

#include "shell/link/utf8.h"

namespace tolvane::shell {

namespace {

std::string too_deep() { return fmt::format("JSON nested deeper than {} levels", kServiceJsonMaxDepth); }

}  // namespace

std::expected<nlohmann::json, std::string> parse_service_json(std::string_view text) {
  if (!nesting_within(text)) return std::unexpected(too_deep());
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(e.what());
  }
}

std::expected<std::string, std::string> event_payload(std::string_view line) {
  const std::string_view text = trim(line);
  if (!nesting_within(text)) return std::unexpected(too_deep());
  // The acceptor checks the syntax without building a value.
  if (!nlohmann::json::accept(text)) {
    try {
      // Only for its message: the text is known not to be JSON.
      [[maybe_unused]] const auto never = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(e.what());
    }
    return std::unexpected("not JSON");
  }
  return std::string(text);
}

}  // namespace tolvane::shell
