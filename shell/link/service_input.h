// The limits on what the service sends: a line's length and how deep its JSON may nest. Copying,
// printing and destroying a JSON value recurse once per level, so a deeply nested line from a
// misbehaving service would otherwise overflow the stack of whichever thread touched it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace tolvane::shell {

inline constexpr int kServiceJsonMaxDepth = 128;
inline constexpr std::size_t kServiceLineMax = 16u << 20;

// Whether no array or object nests deeper than `limit` (platform::json_nesting_within).
[[nodiscard]] inline bool nesting_within(std::string_view text, int limit = kServiceJsonMaxDepth) {
  return platform::json_nesting_within(text, limit);
}

// One JSON value from the service, refused past the nesting limit; the parser's message otherwise.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_service_json(std::string_view text);

// An event line as it is relayed to the page: the text as received, trimmed, once it is known to
// be one JSON value within the limits; else why it is not.
[[nodiscard]] std::expected<std::string, std::string> event_payload(std::string_view line);

}  // namespace tolvane::shell
