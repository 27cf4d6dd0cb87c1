// Whole-file operations with the OS's own error codes (Win32 codes on both backends), for the
// writers and readers that must tell "missing" from "refused" and must flush to disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/win/win32_errors.h"

namespace tolvane::platform {


// The whole file; the Win32 code on failure (2 or 3 when it does not exist). Others may read,
// write, replace and delete the file while it is read (on Windows: every sharing mode): the
// reader for any file another process writes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::int32_t> read_whole_file(const std::filesystem::path& path);
// The file's last `max_bytes` bytes (all of it when it is shorter), read as read_whole_file reads.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::int32_t> read_file_tail(const std::filesystem::path& path,
                                                                                   std::uint64_t max_bytes);
// Opens an existing file with truncation (never creates it; others may read, write and delete it
// meanwhile), writes every byte and flushes it to disk.
[[nodiscard]] std::optional<std::int32_t> rewrite_existing_file(const std::filesystem::path& path,
                                                                std::span<const std::uint8_t> bytes);
// Creates or truncates the file, writes every byte and flushes it to disk.
[[nodiscard]] std::optional<std::int32_t> write_file_flushed(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes);
// Moves `from` onto `to`, replacing a file there.
[[nodiscard]] std::optional<std::int32_t> replace_file(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);
// Moves `from` (a file or a folder) to `to` on the same volume, never onto an existing name and
// never by copying: a move to another volume is refused (ERROR_NOT_SAME_DEVICE), a taken name too
// (ERROR_ALREADY_EXISTS), so a move is either whole or not done.
[[nodiscard]] std::optional<std::int32_t> move_no_replace(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);
[[nodiscard]] std::optional<std::int32_t> delete_file(const std::filesystem::path& path);
// Removes a folder only when it is empty: ERROR_DIR_NOT_EMPTY (145) otherwise.
[[nodiscard]] std::optional<std::int32_t> remove_empty_folder(const std::filesystem::path& path);
// What the path names as the system resolves it on an opened handle: links, junctions, "..", short
// names and letter case resolved, a mapped drive as the share it maps (Windows:
// GetFinalPathNameByHandleW, without its "\\?\" prefix; host: the canonical path). UTF-8 text;
// the Win32 code on failure. The one canonical form that every check of a path compares.
[[nodiscard]] std::expected<std::string, std::int32_t> final_path_text(const std::filesystem::path& path);
// Creates the folder and every missing ancestor.
[[nodiscard]] std::optional<std::int32_t> create_folders(const std::filesystem::path& path);

}  // namespace tolvane::platform
