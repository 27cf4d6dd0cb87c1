// The shell's own threads (service monitor, start-up reconcile, tray stop, login item): kept, not
// detached, so that they end before run() returns instead of outliving main and touching what is
// destroyed at exit. Each loop watches `shell_stopping()` and returns soon after it is set.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace tolvane::shell {

[[nodiscard]] const std::atomic<bool>& shell_stopping();
// Throws std::system_error when the thread cannot be started.
void spawn_shell_thread(std::function<void()> body);
// Sets the stop flag, joins every thread started so far, then clears the flag for a later run.
void end_shell_threads();

// The exit code of a start that stops: a failed context build, a failed framework start or run.
inline constexpr int kStartFailedExitCode = 101;
// Starts a thread nobody joins; a failure to start one stops the process ("failed to spawn thread").
void spawn_detached(std::function<void()> body);
// Writes `message` and a line feed to the error stream and ends the process with exit code 101.
[[noreturn]] void stop_process(const std::string& message);

}  // namespace tolvane::shell
