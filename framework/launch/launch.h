// Starting a program without waiting for it, a private folder for a file it runs from, and ending
// this process at once: what the updater's install and the relaunch need of the system.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::framework {

// Starts `program` with `args` (without the program name) and does not wait: the new process's
// id, none when the system started it without naming one (the elevation prompt's start may not);
// fails with the system's text when it could not be started.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> launch_detached(
    const std::filesystem::path& program, const std::vector<std::string>& args);

// A newly created folder in the system's temporary folder that only this user can enter (0700 on
// the host; on Windows a protected DACL: the user and the system, and administrators may read and
// run what is inside, so an installer started with an administrator's credentials can run).
[[nodiscard]] std::expected<std::filesystem::path, std::string> create_private_dir(const std::string& prefix);

// A file written and then held open. On Windows nobody may write, delete or rename it while this
// lives (no such sharing is granted), and the bytes read back through it were the bytes written,
// so what runs from it is what was checked. The host has no sharing modes: there it is only open.
class HeldFile {
 public:
  HeldFile() = default;
  explicit HeldFile(std::intptr_t handle) : handle_(handle) {}
  HeldFile(HeldFile&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}
  HeldFile& operator=(HeldFile&& o) noexcept {
    std::swap(handle_, o.handle_);
    return *this;
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();
  [[nodiscard]] std::intptr_t handle() const { return handle_; }

 private:
  std::intptr_t handle_ = -1;  // file descriptor or HANDLE
};

// Writes `bytes` to a new file (refusing an existing one) that its owner may run, and holds it.
[[nodiscard]] std::expected<HeldFile, std::string> write_new_executable(const std::filesystem::path& path,
                                                                        std::string_view bytes);

// This process's command line as the system recorded it at start, program name first; empty when
// it cannot be read.
[[nodiscard]] std::vector<std::string> process_arguments();

// Ends the process now with `code`: standard streams flushed, no destructors, no clean-up.
[[noreturn]] void end_process_now(int code);

}  // namespace tolvane::framework
