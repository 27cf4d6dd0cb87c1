// Host backend only: the real processes of the host as the stand-ins see them (the task's
// instance, the process sweep's table).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::platform::host {

// Starts `program` without arguments, all three standard streams on /dev/null; its pid, or the
// errno of the failed start.
[[nodiscard]] std::optional<pid_t> spawn_detached(const std::filesystem::path& program, int* error);
// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat); none when it
// does not exist. Together with the pid it names one process, even after the pid is reused.
[[nodiscard]] std::optional<std::uint64_t> process_start_time(pid_t pid);
// True while the process exists and any of its threads has not exited (its main thread may have);
// an exited child of ours is reaped.
[[nodiscard]] bool process_alive(pid_t pid);

}  // namespace tolvane::platform::host
