// The shell's language and its text lookup in the two catalogs compiled into the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::shell {

// "zh" when the lower-cased preferred language is at least two bytes and begins with "zh";
// "en" otherwise, also without one.
[[nodiscard]] std::string ui_language_for(const std::optional<std::string>& preferred);

// The text of `key` in the Chinese catalog when `language` is exactly "zh", else the English
// one; the key itself when the catalog does not parse or holds no string under that key.
[[nodiscard]] std::string lookup_text(std::string_view language, std::string_view key);

// The shell's own texts: the boxes of a start that fails, which the page never shows and so are
// in no catalog of the page's.
enum class ShellText : std::uint8_t {
  StartFailedTitle,
  StartFailedNotResponding,
  StartFailedUnreachable,
  StartFailedFolder,       // {folder}
  StartFailedNameHeld,
  StartFailedWindowSystem,  // {reason}
  StartFailedSetup,         // {reason}
  StartFailedWindow,        // {reason}
  StartFailedOther,         // {reason}
};
// The text in Chinese when `language` is exactly "zh", else in English.
[[nodiscard]] std::string_view shell_text(std::string_view language, ShellText which);

// The catalogs as compiled in.
std::string_view catalog_en();
std::string_view catalog_zh();

}  // namespace tolvane::shell
