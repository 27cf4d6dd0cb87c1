#include "platform/files/data_dirs.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/text.h"
#include "platform/win/win_strings.h"

namespace tolvane::platform {

namespace {

std::u16string as_u16(std::wstring_view w) { return std::u16string(w.begin(), w.end()); }

}  // namespace

namespace detail {

std::optional<std::filesystem::path> env_path(const char* name, bool unicode) {
  const std::wstring wide_name = win::to_wide(name);
  // The size includes the terminator, so an empty variable answers 1 and only a missing one 0.
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (n >= size) return std::nullopt;
  value.resize(n);
  if (unicode && !utf16_to_utf8_strict(as_u16(value))) return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path system_path(std::string_view windows_text) {
  return std::filesystem::path(win::to_wide(windows_text));
}

std::optional<std::u16string> preferred_ui_languages_buffer() {
  ULONG count = 0;
  ULONG size = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) return std::nullopt;
  std::wstring buffer(size, L'\0');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size)) return std::nullopt;
  buffer.resize(std::min<size_t>(size, buffer.size()));
  return as_u16(buffer);
}

std::optional<std::u16string> pictures_known_folder() {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Pictures, 0, nullptr, &path);
  std::optional<std::u16string> out;
  if (SUCCEEDED(hr) && path != nullptr) out = as_u16(path);
  // The buffer is the caller's even when the call fails.
  CoTaskMemFree(path);
  return out;
}

}  // namespace detail


}  // namespace tolvane::platform
