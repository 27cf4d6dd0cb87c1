#include "platform/env_text.h"

#include <windows.h>

#include <string>

#include "platform/win/win_strings.h"

namespace tolvane::platform {

std::optional<std::string> env_text(const char* name) {
  const std::wstring wname = win::to_wide(name);
  SetLastError(ERROR_SUCCESS);
  const DWORD needed = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (needed == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(needed, L'\0');
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), needed);
  if (n == 0 || n >= needed) return std::nullopt;
  value.resize(n);
  return win::to_utf8_strict(value);
}

}  // namespace tolvane::platform
