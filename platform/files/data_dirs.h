// Where the shell and the background service keep their files, and a few yes/no questions about
// the machine. Nothing here fails or caches: every call recomputes from the environment or the file
// system (which of the folders the service uses is service_mode.h's question). On the host backend,
// Windows paths ("C:\...") map into the host root and the OS questions are answered from its files
// (see host_root.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform {

inline constexpr std::string_view kServiceName = "Tolvane";
inline constexpr std::string_view kLegacyFolderName = "Tolvane";
inline constexpr std::string_view kAppIdentifier = "com.quenby.tolvane.desktop";
inline constexpr std::string_view kMachineFolderName = "Tolvane";
inline constexpr std::string_view kProgramDataDefault = "C:\\ProgramData";

// The log files of the background service for one data folder.
struct DaemonLogFiles {
  std::filesystem::path log_file;    // <dir>/logs/daemon.log
  std::filesystem::path error_file;  // <dir>/logs/daemon.err
  // Carried for the callers; never set here.
  std::optional<std::filesystem::path> extra;
  bool flag = false;
};

// %APPDATA%\Tolvane ("." when APPDATA is unset or not Unicode).
[[nodiscard]] std::filesystem::path legacy_data_dir();
// %LOCALAPPDATA%\com.quenby.tolvane.desktop (same fallback).
[[nodiscard]] std::filesystem::path local_data_dir();
// The legacy folder while it is an existing directory, else the local one.
[[nodiscard]] std::filesystem::path shell_data_dir();
// %ProgramData% (raw, "C:\ProgramData" when unset) joined with "Tolvane".
[[nodiscard]] std::filesystem::path programdata_dir();
[[nodiscard]] DaemonLogFiles daemon_log_files(const std::filesystem::path& data_dir);
// The Pictures known folder; none when the system cannot say or the path is empty.
[[nodiscard]] std::optional<std::filesystem::path> pictures_dir();

// The user's first preferred UI language name ("zh-CN"); none when unknown.
[[nodiscard]] std::optional<std::string> preferred_ui_language();
// True for ERROR_ACCESS_DENIED (5) and ERROR_SHARING_VIOLATION (32).
[[nodiscard]] bool is_file_locked_error(std::int32_t code);
// ".DS_Store" exactly, or any name beginning with "._".
[[nodiscard]] bool is_junk_file_name(const std::filesystem::path& name);

// The first name of a GetUserPreferredUILanguages buffer (NUL-separated names ending with an empty
// one): the units up to the first NUL, strictly decoded; none when empty or ill-formed.
[[nodiscard]] std::optional<std::string> first_language_name(std::u16string_view multi_sz);

namespace detail {
// Backend hooks of this module.
// An environment variable as a path; none when unset, or (unicode) when not valid Unicode.
std::optional<std::filesystem::path> env_path(const char* name, bool unicode);
// A fixed Windows path text as a path of this system.
std::filesystem::path system_path(std::string_view windows_text);
// The raw GetUserPreferredUILanguages buffer; none when the call fails or reports a size of 0.
std::optional<std::u16string> preferred_ui_languages_buffer();
// The Pictures known folder as UTF-16; none when the call fails.
std::optional<std::u16string> pictures_known_folder();
}  // namespace detail

}  // namespace tolvane::platform
