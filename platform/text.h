// Small text helpers shared by the platform layer: UTF-16 decoding without the OS, and trimming
// the way the stored records and version texts are trimmed (Unicode white space).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform {

// Ill-formed UTF-16 (unpaired surrogates) becomes U+FFFD.
[[nodiscard]] std::string utf16_to_utf8_lossy(std::u16string_view text);
// Ill-formed UTF-16 gives none.
[[nodiscard]] std::optional<std::string> utf16_to_utf8_strict(std::u16string_view text);
// Ill-formed UTF-8 gives none.
[[nodiscard]] std::optional<std::u16string> utf8_to_utf16(std::string_view text);
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Removes leading and trailing Unicode white space (ASCII blanks, line ends, NBSP, U+3000, ...).
// The text must be UTF-8; bytes of an ill-formed sequence count as non-space.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

[[nodiscard]] bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// The interface language of a language tag (the system's preferred one, or the page's choice):
// "zh" when the tag, its ASCII blanks trimmed, begins with "zh" in any case; "en" otherwise and
// without a tag. The tray, the catalogs' lookups and the backend's own messages all follow it.
[[nodiscard]] std::string ui_language_of(std::optional<std::string_view> tag);

// Whether no JSON array or object in the text nests deeper than `limit` (brackets inside strings
// do not count, a stray closing one does not lower the count below zero). Linear and without
// recursion, so it may be run on any text from outside before a parser that recurses sees it.
[[nodiscard]] bool json_nesting_within(std::string_view text, int limit);

}  // namespace tolvane::platform
