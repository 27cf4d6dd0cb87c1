/*
 * Turns Windows error codes into an OsError with the system's own message, and reads the calling
 * thread's last error the same way.
 */
#include "platform/platform_error.h"

#include <windows.h>

#include "platform/win/win_strings.h"

namespace tolvane::platform {

OsError os_error_from_code(std::int32_t code) {
  // HRESULT-form codes of the service manager and COM carry FACILITY_WIN32; FormatMessage knows
  // the plain Win32 code behind them.
  DWORD lookup = static_cast<DWORD>(code);
  if ((lookup & 0xFFFF0000u) == 0x80070000u) lookup &= 0xFFFFu;
  wchar_t* buffer = nullptr;
  // Inserts are ignored because no arguments are passed for placeholders in the message.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, lookup, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    std::wstring_view w(buffer, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.remove_suffix(1);
    text = win::to_utf8(w);
  }
  if (buffer != nullptr) LocalFree(buffer);
  // Covers both a code the system has no message for and a message that was nothing but trailing
  // whitespace.
  if (text.empty()) text = "Unknown error " + std::to_string(code) + ".";
  return {code, text};
}

// Call this right after the failing function: a later API call may replace the thread's code.
OsError last_os_error() { return os_error_from_code(static_cast<std::int32_t>(GetLastError())); }

}  // namespace tolvane::platform
