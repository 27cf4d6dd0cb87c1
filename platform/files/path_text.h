// Text forms of paths and names shared by the platform facilities: display text, strict UTF-8,
// and the lower-casing used when paths are compared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform {

// UTF-8 text of a path; ill-formed sequences (bytes on POSIX, UTF-16 on Windows) become U+FFFD.
[[nodiscard]] std::string path_display(const std::filesystem::path& p);
// UTF-8 text of a path, or none when it is not well-formed.
[[nodiscard]] std::optional<std::string> path_utf8(const std::filesystem::path& p);
// The path named by UTF-8 text (ill-formed sequences replaced).
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);

// Ill-formed UTF-8 becomes U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Unicode lower-casing of UTF-8 text, every script with case: the full mapping where it is longer
// than one code point (capital I with dot above), else the simple mapping.
[[nodiscard]] std::string unicode_lower(std::string_view utf8);
// Changes A-Z (a-z) only.
[[nodiscard]] std::string ascii_lower(std::string_view s);
[[nodiscard]] std::string ascii_upper(std::string_view s);

// Normalised path text: "/" becomes "\", every trailing "\" is removed, then lower-cased.
[[nodiscard]] std::string normalize_path_text(std::string_view utf8);

}  // namespace tolvane::platform
