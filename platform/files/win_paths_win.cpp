/*
 * Resolves a path with the system's own rules, growing the buffer until the result fits, then adds
 * the long-path form.
 */
#include "platform/files/win_paths.h"

#include <windows.h>

#include "platform/files/path_text.h"

namespace tolvane::platform::win {

std::wstring opening_path(const std::filesystem::path& p) {
  const std::wstring& given = p.native();
  if (given.empty()) return given;
  std::wstring full(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return given;
    // On success n excludes the terminator; when the buffer is too small it includes it, so n is
    // then the size to retry with.
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  return extended_length_path(full);
}

}  // namespace tolvane::platform::win
