// The error texts that the page translates: compact JSON {"key":…,"params":{…}} with every
// parameter a string, sorted by name. Pure text: the supervision's core writes them too.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/platform_error.h"

namespace tolvane::shell {

// A parameter value as its display text.
class UiParam {
 public:
  UiParam(std::string_view text) : text_(text) {}
  UiParam(const char* text) : text_(text) {}
  UiParam(const std::string& text) : text_(text) {}
  UiParam(std::int64_t n) : text_(std::to_string(n)) {}
  UiParam(int n) : text_(std::to_string(n)) {}
  UiParam(std::uint32_t n) : text_(std::to_string(n)) {}
  UiParam(const platform::PlatformError& e) : text_(e.to_string()) {}

  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

using UiParams = std::initializer_list<std::pair<std::string_view, UiParam>>;

// Pure; never fails. A later duplicate name wins; invalid UTF-8 in a value becomes U+FFFD.
[[nodiscard]] std::string ui_error(std::string_view key, UiParams params = {});

// Compact JSON the way every shell-built text is written (invalid UTF-8 replaced, never throws).
[[nodiscard]] std::string compact_json(const nlohmann::json& value);
// What a request, poll or wait that a quitting shell cut short gives: "<what> cancelled: the shell
// is quitting". Only the logs read it: the page is gone by then.
[[nodiscard]] std::string quit_cancelled(std::string_view what);

}  // namespace tolvane::shell
