// The shell's own threads (service monitor, start-up reconcile, tray stop, login item): kept, not
// detached, so that they end before run() returns instead of outliving main and touching what is
// destroyed at exit. Each loop watches `shell_stopping()` and returns soon after it is set.
#pragma once

#include <atomic>
#include <functional>

namespace tolvane::shell {

[[nodiscard]] const std::atomic<bool>& shell_stopping();
// Throws std::system_error when the thread cannot be started.
void spawn_shell_thread(std::function<void()> body);
// Sets the stop flag, joins every thread started so far, then clears the flag for a later run.
void end_shell_threads();

}  // namespace tolvane::shell
