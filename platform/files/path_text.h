// Text forms of paths and names shared by the platform facilities: display text, strict UTF-8,
// and the lower-casing used when paths are compared.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// Where one full path lies against another, compared as normalize_path_text compares, with a
// "\\?\" form taken as the path it names ("\\?\C:\a" is "C:\a", "\\?\UNC\s\h" is "\\s\h").
enum class PathPlace : std::uint8_t { Apart, Same, Inside, Contains };
// `path` Inside `other`, `path` Contains `other`, the Same folder, or Apart.
[[nodiscard]] PathPlace path_place(std::string_view path, std::string_view other);

// What an existing file or folder is as the system resolves it (final_path_text), or the Win32 code.
using FinalPathLookup = std::function<std::expected<std::string, std::int32_t>(const std::filesystem::path&)>;
// Where a folder that may not exist yet will be once the system makes it: its deepest existing
// ancestor as `final_path` resolves it (links, junctions, short names, "." and ".." resolved the
// system's own way), then the missing names past it, "." dropped and ".." taking back the name
// before it. That ancestor is resolved, so a ".." that climbs into it climbs where the system would.
// Only absence (2, 3) moves the lookup up a folder; when no ancestor resolves, or one fails
// otherwise, the path's own text, as the system could not open it either.
[[nodiscard]] std::string folder_final_text(const std::filesystem::path& folder, const FinalPathLookup& final_path);

// The "\\?\" form of a full Windows path, which the system opens at any length (past 259
// characters without the process's long-path setting too) and takes as it stands: "C:\a" gives
// "\\?\C:\a", "\\server\share\a" gives "\\?\UNC\server\share\a", "/" becomes "\". A path
// already in a device form ("\\?\", "\\.\", "\??\") or not full is returned as it is. The
// system no longer resolves "." and ".." in this form: the caller passes a path already made full.
[[nodiscard]] std::wstring extended_length_path(std::wstring_view full_path);

// A reparse point that names another place, which the folder guard and the media origin refuse:
// a symbolic link, a junction or mount point (the tags the system calls name surrogates) and an
// app execution alias. Every other tag, a cloud file's placeholder, a deduplicated or a compressed
// file among them, marks the file itself as its file system keeps it.
[[nodiscard]] constexpr bool reparse_tag_is_link(std::uint32_t tag) {
  constexpr std::uint32_t kNameSurrogate = 0x20000000u;
  constexpr std::uint32_t kAppExecutionAlias = 0x8000001Bu;
  return (tag & kNameSurrogate) != 0 || tag == kAppExecutionAlias;
}

}  // namespace tolvane::platform
