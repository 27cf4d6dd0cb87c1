// Ends the background service when the user stops it: in service mode through the service
// manager, otherwise by sweeping the user's session for processes running the same program file.
// Other sessions and the shell itself are never touched; a process that only shares the file
// name but runs another file is spared (unless it is the pid the service itself reported).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "platform/service/resident_service.h"
#include "platform/timings.h"

namespace tolvane::platform {

struct KillOutcome {
  enum class Kind { Killed, Gone, Error };
  Kind kind = Kind::Gone;
  std::string error;  // Chinese text, for Error only
  static KillOutcome killed() { return {Kind::Killed, {}}; }
  static KillOutcome gone() { return {Kind::Gone, {}}; }
  friend bool operator==(const KillOutcome&, const KillOutcome&) = default;
};

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string exe_name;  // the snapshot's executable file name (no folder)
};

// A process opened with SYNCHRONIZE | PROCESS_TERMINATE.
class OpenedProcess {
 public:
  virtual ~OpenedProcess() = default;
  // TerminateProcess with exit code 1; on failure the Win32 error.
  [[nodiscard]] virtual std::optional<std::int32_t> terminate() = 0;
  // True when the process has ended within `d`.
  [[nodiscard]] virtual bool wait(std::chrono::milliseconds d) = 0;
};

// The process facilities the sweep stands on (Toolhelp and process handles on Windows; the
// host's own processes in the stand-in).
class ProcessSystem {
 public:
  virtual ~ProcessSystem() = default;
  [[nodiscard]] virtual std::uint32_t own_pid() = 0;
  // The session of a process; the Win32 error when it cannot be learnt.
  [[nodiscard]] virtual std::expected<std::uint32_t, std::int32_t> session_of(std::uint32_t pid) = 0;
  // The processes in snapshot order; the Win32 error when no snapshot can be taken.
  [[nodiscard]] virtual std::expected<std::vector<ProcessEntry>, std::int32_t> snapshot() = 0;
  // The final absolute form of a path, or none.
  [[nodiscard]] virtual std::optional<std::filesystem::path> canonical(const std::filesystem::path& p) = 0;
  // The full image path of a running process, or none when it cannot be opened or queried.
  [[nodiscard]] virtual std::optional<std::filesystem::path> image_path(std::uint32_t pid) = 0;
  // The opened process, or the Win32 error (87 when there is no such process).
  [[nodiscard]] virtual std::expected<std::unique_ptr<OpenedProcess>, std::int32_t> open_for_kill(std::uint32_t pid) = 0;
  // process_exit_wait: how long a terminated process is waited for.
  [[nodiscard]] virtual const Timings& timings() const = 0;
};

[[nodiscard]] ProcessSystem& default_process_system();

// True when there was nothing to stop; false when the running service was stopped or at least
// one process was ended. Errors carry the action "stop_daemon" or the service's own. Every wait
// (the service manager's, a terminated process's) ends early once `stop` is set; what was not
// seen to end then counts as an error.
[[nodiscard]] Result<bool> stop_daemon(ProcessSystem& sys, ResidentService& service,
                                       const std::filesystem::path& program, std::optional<std::uint32_t> pid,
                                       StopFlag stop = nullptr);
[[nodiscard]] KillOutcome kill_process(ProcessSystem& sys, std::uint32_t pid, StopFlag stop = nullptr);
[[nodiscard]] bool image_matches(ProcessSystem& sys, std::uint32_t pid, const std::filesystem::path& canonical_program);

[[nodiscard]] Result<bool> stop_daemon(const std::filesystem::path& program, std::optional<std::uint32_t> pid,
                                       StopFlag stop = nullptr);
[[nodiscard]] KillOutcome kill_process(std::uint32_t pid, StopFlag stop = nullptr);
// The process has ended, or no process has the pid; false also when it cannot be opened to ask.
[[nodiscard]] bool process_ended(ProcessSystem& sys, std::uint32_t pid);
[[nodiscard]] bool process_ended(std::uint32_t pid);
// When process `pid` began, in the system's own count (its creation time on Windows, its start in
// clock ticks since boot on the host), while it runs; none once it ended (also while its handles
// keep it known) or when no process has the pid. A pid and its stamp name one process: a pid given
// again to a later process comes with another stamp.
[[nodiscard]] std::optional<std::uint64_t> running_process_stamp(std::uint32_t pid);

// Path text with "/" as "\", without a leading "\\?\", lower-cased.
[[nodiscard]] std::string normalize_image_path(const std::filesystem::path& p);

}  // namespace tolvane::platform
