/*
 * Reads a registry value in two queries, the first for its type and size and the second for its
 * data, and reports an absent value apart from other failures.
 */
#include "platform/win/com_ptr_win.h"

#include <vector>

#include "platform/win/win_strings.h"

namespace tolvane::platform::win {

std::optional<std::string> read_registry_text(HKEY key, const wchar_t* name, bool* missing) {
  *missing = false;
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS s = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (is_not_found(s)) {
    *missing = true;
    return std::nullopt;
  }
  if (s != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return std::nullopt;
  // The extra element covers an odd byte count and keeps the buffer from being empty: 10 bytes
  // give 6 elements, 12 bytes of room.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
  DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  s = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  if (is_not_found(s)) {
    *missing = true;
    return std::nullopt;
  }
  if (s != ERROR_SUCCESS) return std::nullopt;
  std::wstring_view text(buffer.data(), bytes / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return to_utf8(text);
}

}  // namespace tolvane::platform::win
