// Starting a program without waiting for it, a private folder for a file it runs from, and ending
// this process at once: what the updater's install and the relaunch need of the system.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::framework {

// Starts `program` with `args` (without the program name) and does not wait; fails with the
// system's text when it could not be started.
[[nodiscard]] std::expected<void, std::string> launch_detached(const std::filesystem::path& program,
                                                               const std::vector<std::string>& args);

// A newly created folder in the system's temporary folder that only this user can enter (0700 on
// the host; on Windows a protected DACL of the user and the system alone).
[[nodiscard]] std::expected<std::filesystem::path, std::string> create_private_dir(const std::string& prefix);

// Writes `bytes` to a new file (refusing an existing one) that its owner may run.
[[nodiscard]] std::expected<void, std::string> write_new_executable(const std::filesystem::path& path,
                                                                    std::string_view bytes);

// This process's command line as the system recorded it at start, program name first; empty when
// it cannot be read.
[[nodiscard]] std::vector<std::string> process_arguments();

// Ends the process now with `code`: standard streams flushed, no destructors, no clean-up.
[[noreturn]] void end_process_now(int code);

}  // namespace tolvane::framework
