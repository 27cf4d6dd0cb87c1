/*
 * Builds the platform layer's errors and prints them for display or as a structural dump. Each
 * factory fills just the field its kind uses, the source for Io and the detail for Failed, and
 * both printers choose their text by that kind.
 */
#include "platform/platform_error.h"

#include <utility>

namespace tolvane::platform {

namespace {

// Debug strings quote text the way a structural dump does, so embedded quotes stay readable.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The backslash is escaped too, so an escaped quote cannot be confused with a backslash that
    // stood before a quote.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string OsError::to_string() const {
  if (code == kNotFromTheSystem) return message;
  return message + " (os error " + std::to_string(code) + ")";
}

PlatformError PlatformError::io(std::string_view action, OsError source) {
  PlatformError e(Kind::Io, action);
  // source was taken by value, so its message is moved, not copied again.
  e.source_ = std::move(source);
  return e;
}

PlatformError PlatformError::io_code(std::string_view action, std::int32_t code) {
  // The message is looked up now, so the error keeps its text even if the last error changes
  // later.
  return io(action, os_error_from_code(code));
}

PlatformError PlatformError::failed(std::string_view action, std::string detail) {
  PlatformError e(Kind::Failed, action);
  e.detail_ = std::move(detail);
  return e;
}

PlatformError PlatformError::cancelled(std::string_view action) {
  return PlatformError(Kind::Cancelled, action);
}

std::string PlatformError::to_string() const {
  std::string out(action_);
  switch (kind_) {
    case Kind::Io:
      return out + ": " + source_.to_string();
    case Kind::Failed:
      return out.empty() ? detail_ : out + ": " + detail_;
    case Kind::Cancelled:
      return out + ": 用户取消了授权";
  }
  // Reached only if kind_ holds none of the enumerators.
  return out;
}

std::string PlatformError::debug_string() const {
  switch (kind_) {
    case Kind::Io:
      return "Io { action: " + debug_quoted(action_) + ", source: Os { code: " + std::to_string(source_.code) +
             ", message: " + debug_quoted(source_.message) + " } }";
    case Kind::Failed:
      return "Failed { action: " + debug_quoted(action_) + ", detail: " + debug_quoted(detail_) + " }";
    case Kind::Cancelled:
      return "Cancelled { action: " + debug_quoted(action_) + " }";
  }
  return {};
}

}  // namespace tolvane::platform
