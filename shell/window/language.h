// The shell's language and its text lookup in the two catalogs compiled into the program.
#pragma once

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

// The catalogs as compiled in.
std::string_view catalog_en();
std::string_view catalog_zh();

}  // namespace tolvane::shell
