// The shell's own threads (service monitor, start-up reconcile, tray stop, login item, command
// workers): kept, not detached, so that they end before run() returns instead of outliving main and
// touching what is destroyed at exit. Each watches `shell_stopping()` and returns soon after it is
// set, at a safe point of its work.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace tolvane::shell {

[[nodiscard]] const std::atomic<bool>& shell_stopping();
// A shell's run begins: the stop flag is cleared. A process runs one shell; only tests run several
// in turn, each after the one before it has ended.
void open_shell_threads();
// The shell begins to end (a quit, the installer or a relaunch taking its place): the stop flag is
// set and stays set for the rest of the run. True only for the one call that set it, so that of
// two ends racing (a quit and a relaunch) exactly one goes on.
bool begin_shell_end();
// Throws std::system_error when the thread cannot be started. Threads that have ended are joined
// here first, so finished ones never pile up until exit.
void spawn_shell_thread(std::function<void()> body);
// Begins the shell's end (when nothing began it yet) and joins every thread started so far; the
// flag stays set, so that nothing that outlives the join takes the shell for running.
void end_shell_threads();
// As end_shell_threads, but waits no longer than `bound` for the threads to end: false when some
// still run then (they are left unjoined).
[[nodiscard]] bool end_shell_threads_within(std::chrono::milliseconds bound);
// Threads started and not yet ended.
[[nodiscard]] int live_shell_threads();
// Blocks until the shell's threads are being joined, after the event loop ended: for a command whose
// answer would come only after the application it answers has ended (the page is gone by then).
// The stop flag alone is set earlier, while the page may still be answered.
void wait_for_shell_end();

// The exit code of a start that stops: a failed context build, a failed framework start or run.
inline constexpr int kStartFailedExitCode = 101;
// Starts `body` on one of the shell's kept threads (joined when the shell ends, as every one of
// them); a failure to start one stops the process ("failed to spawn thread").
void spawn_shell_job(std::function<void()> body);
// Held while one of the shell's own files (a mark, a line of its log) is written, or the library's
// access rules are rewritten down its tree: the process never ends in the middle of the write, also
// when it ends without waiting for its threads.
class WholeWrite {
 public:
  WholeWrite();
 private:
  std::shared_lock<std::shared_mutex> lock_;
};
// Waits until no write is under way, and lets none begin while the answer is held: the process's
// end. `on_wait` is told first when one is under way.
[[nodiscard]] std::unique_lock<std::shared_mutex> end_whole_writes(const std::function<void()>& on_wait = {});
// Ends the process with `code` once no write is under way (none begins after), without waiting for
// the shell's threads.
[[noreturn]] void leave_process(int code);

// Writes `message` and a line feed to the error stream and ends the process with exit code 101.
[[noreturn]] void stop_process(const std::string& message);

}  // namespace tolvane::shell
