// The shell's own threads (service monitor, start-up reconcile, tray stop, login item, command
// workers): kept, not detached, so that they end before run() returns instead of outliving main and
// touching what is destroyed at exit. Each watches `shell_stopping()` and returns soon after it is
// set, at a safe point of its work.
#pragma once

#include <atomic>
#include <functional>

namespace tolvane::shell {

[[nodiscard]] const std::atomic<bool>& shell_stopping();
// Throws std::system_error when the thread cannot be started. Threads that have ended are joined
// here first, so finished ones never pile up until exit.
void spawn_shell_thread(std::function<void()> body);
// Sets the stop flag, joins every thread started so far, then clears the flag for a later run.
void end_shell_threads();
// Threads started and not yet ended.
[[nodiscard]] int live_shell_threads();

}  // namespace tolvane::shell
