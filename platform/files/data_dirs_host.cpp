#include "platform/files/data_dirs.h"

#include <cstdlib>
#include <system_error>

#include "platform/host/host_root.h"
#include "platform/text.h"

namespace tolvane::platform {

namespace detail {

std::optional<std::filesystem::path> env_path(const char* name, bool unicode) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  if (unicode && !is_valid_utf8(value)) return std::nullopt;
  return host::map_windows_path(value);
}

std::filesystem::path system_path(std::string_view windows_text) { return host::map_windows_path(windows_text); }

std::optional<std::u16string> preferred_ui_languages_buffer() {
  const auto root = host::root();
  if (!root) return std::nullopt;
  const auto text = host::read_text(*root / "ui-languages");
  if (!text) return std::nullopt;
  // Build the buffer the system call returns: each name NUL-terminated, then an empty name.
  std::u16string buffer;
  size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      // A name that is not UTF-8 stands in for ill-formed UTF-16: one unpaired surrogate.
      buffer += utf8_to_utf16(line).value_or(std::u16string(1, u'\xD800'));
      buffer += u'\0';
    }
    start = end + 1;
  }
  buffer += u'\0';
  return buffer;
}

std::optional<std::u16string> pictures_known_folder() {
  const auto root = host::root();
  if (!root) return std::nullopt;
  const auto text = host::read_text(*root / "known-folders" / "Pictures");
  if (!text) return std::nullopt;
  return utf8_to_utf16(trim_unicode_space(*text));
}

}  // namespace detail


}  // namespace tolvane::platform
