#include "shell/link/service_input.h"

#include <fmt/format.h>

#include "shell/link/utf8.h"

namespace tolvane::shell {

bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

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
      (void)nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(e.what());
    }
    return std::unexpected("not JSON");
  }
  return std::string(text);
}

}  // namespace tolvane::shell
