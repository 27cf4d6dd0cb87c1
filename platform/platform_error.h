// The one error of the platform layer, and the result alias every platform function returns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform {

// An operating-system error: a Win32 error code (HRESULT form for the service manager and COM)
// and the system's message for it.
// The code of an OsError the layer refuses on its own, before any system call (ERROR_SUCCESS).
inline constexpr std::int32_t kNotFromTheSystem = 0;
struct OsError {
  std::int32_t code = 0;
  std::string message;

  // The system's message followed by " (os error <code>)"; the message alone for kNotFromTheSystem.
  [[nodiscard]] std::string to_string() const;
};

// The message the OS gives for a Win32 code. On the host backend a table of the codes the layer
// produces stands in for FormatMessageW.
[[nodiscard]] OsError os_error_from_code(std::int32_t code);
// The calling thread's last OS error (GetLastError on Windows; the host backend's own last code).
[[nodiscard]] OsError last_os_error();

class PlatformError {
 public:
  enum class Kind { Io, Failed, Cancelled };

  // `action` must be static text: a Windows function name or a fixed operation name.
  [[nodiscard]] static PlatformError io(std::string_view action, OsError source);
  [[nodiscard]] static PlatformError io_code(std::string_view action, std::int32_t code);
  [[nodiscard]] static PlatformError failed(std::string_view action, std::string detail);
  [[nodiscard]] static PlatformError cancelled(std::string_view action);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string_view action() const { return action_; }
  // Failed's detail; empty for the other kinds.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The underlying cause: only Io has one.
  [[nodiscard]] const OsError* source() const { return kind_ == Kind::Io ? &source_ : nullptr; }

  // Display form: "<action>: <source>", "<action>: <detail>" (the detail alone without an action)
  // or "<action>: 用户取消了授权".
  [[nodiscard]] std::string to_string() const;
  // Structural form: the variant name and its fields by name, in declared order.
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const PlatformError& a, const PlatformError& b) {
    return a.kind_ == b.kind_ && a.action_ == b.action_ && a.detail_ == b.detail_ &&
           a.source_.code == b.source_.code;
  }

 private:
  PlatformError(Kind kind, std::string_view action) : kind_(kind), action_(action) {}

  Kind kind_;
  std::string_view action_;
  std::string detail_;
  OsError source_;
};

template <class T>
using Result = std::expected<T, PlatformError>;

[[nodiscard]] inline std::unexpected<PlatformError> fail(std::string_view action, std::string detail) {
  return std::unexpected(PlatformError::failed(action, std::move(detail)));
}
// A failure whose detail is the whole message, with no step named before it.
[[nodiscard]] inline std::unexpected<PlatformError> fail_plain(std::string detail) {
  return std::unexpected(PlatformError::failed("", std::move(detail)));
}
[[nodiscard]] inline std::unexpected<PlatformError> fail_os(std::string_view action, std::int32_t code) {
  return std::unexpected(PlatformError::io_code(action, code));
}

}  // namespace tolvane::platform
