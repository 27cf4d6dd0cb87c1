// Host backend only: the simulated Windows host that stands in for the facilities Linux lacks.
//
// The host lives in one folder, named by the environment variable TOLVANE_HOST_ROOT (tests make one
// per test). Everything is plain files, so a test scripts a state or a fault by writing a file:
//
//   <root>/C/...                         drive "C:" (every drive letter X: is <root>/X)
//   <root>/registry/<HIVE>/<key>/<value> a string value; HIVE is HKCU or HKLM, the key's "\" are
//                                        folders, the file's content is the value's text
//   <root>/known-folders/<Name>          a known folder's path as Windows text ("Pictures", ...)
//   <root>/ui-languages                  preferred UI language names, one per line, in order
//   <root>/accounts/user                 the SID of the interactive user (default below)
//   <root>/accounts/session              that user's session number (default 1)
//   <root>/accounts/token-denied         fault: OpenProcessToken fails with ERROR_ACCESS_DENIED
//   <root>/accounts/names/<DOMAIN>/<n>   an account name and its SID ("NT SERVICE\X" also resolves
//                                        by itself while the service X is installed)
//   <root>/accounts/keys/<SID>           the data-protection key of an account (made on first use)
//   <root>/machine-key                   the data-protection key of this "computer" (made on first use)
//   <root>/scm-access-denied             fault: OpenSCManagerW fails with ERROR_ACCESS_DENIED
//   <root>/services/<name>/              an installed service; see service_host.h for its files
//   <root>/pipes/<name>                  a named pipe's Unix domain socket; see pipe_host.h
//
// Windows paths map into the root with map_windows_path; POSIX paths are used as they are. Without
// a root, nothing is installed: service and pipe calls fail as on a bare machine, and Windows paths
// stay relative ("C:/ProgramData/...").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform_error.h"

namespace tolvane::platform::host {

inline constexpr const char* kHostRootEnv = "TOLVANE_HOST_ROOT";
// Set by the host's service manager for the program it starts: the identity it runs under.
inline constexpr const char* kHostUserSidEnv = "TOLVANE_HOST_USER_SID";
inline constexpr const char* kHostSessionEnv = "TOLVANE_HOST_SESSION";
inline constexpr std::string_view kDefaultUserSid = "S-1-5-21-1004336348-1177238915-682003330-1001";

// $TOLVANE_HOST_ROOT; none when unset or empty.
[[nodiscard]] std::optional<std::filesystem::path> root();
// <root>/<relative>; Failed ("host_root", "TOLVANE_HOST_ROOT 未设置") without a root.
[[nodiscard]] Result<std::filesystem::path> file(std::string_view relative);

// "C:\a\b", "c:/a/b" and "\\?\C:\a\b" give <root>/C/a/b; anything else is returned with "\" as "/".
[[nodiscard]] std::filesystem::path map_windows_path(std::string_view windows_path);
// The inverse for a path inside <root>/<X>/...: "X:\..."; other paths in their own form.
[[nodiscard]] std::string to_windows_path(const std::filesystem::path& path);

// <root>/registry/<hive>/<key with "\" as folders>/<value name>.
[[nodiscard]] Result<std::filesystem::path> registry_value_file(std::string_view hive, std::string_view key,
                                                                std::string_view value_name);

// Whole-file helpers. read_text: none when the file is missing or unreadable.
[[nodiscard]] std::optional<std::string> read_text(const std::filesystem::path& path);
// Writes through a temporary file and a rename, creating the parent folders.
[[nodiscard]] Result<void> write_text(const std::filesystem::path& path, std::string_view content);
// read_text of <root>/<relative> with surrounding white space removed; none without a root or file.
[[nodiscard]] std::optional<std::string> read_setting(std::string_view relative);
[[nodiscard]] bool has_file(std::string_view relative);
// The service manager's calls hang as a busy service makes them: while <root>/faults/service-calls-hang
// exists the call does not return (never, unless a test removes the file); <fault>.seen tells a test
// that a call came.
void hang_while_service_calls_hang();

// Who this process is in the simulated host.
struct Identity {
  std::string user_sid;
  std::uint32_t session = 1;
};
// The environment set by the service manager first, then accounts/user and accounts/session, then
// the default user in session 1. Fails with ERROR_ACCESS_DENIED under accounts/token-denied.
[[nodiscard]] Result<Identity> process_identity();
// The SID of the virtual account "NT SERVICE\<name>" in this host.
[[nodiscard]] std::string virtual_service_sid(std::string_view service);

}  // namespace tolvane::platform::host
