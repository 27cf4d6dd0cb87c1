#include "shell/link/service_host.h"

#include <windows.h>

#include <string>

namespace tolvane::shell {

platform::Result<std::filesystem::path> current_exe() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(platform::PlatformError::io("GetModuleFileNameW", platform::last_os_error()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace tolvane::shell
