// Every deadline, poll interval and retry slice of the platform layer, in one value with the
// defaults the product uses, and the clock the polls read. Tests pass shortened Timings or a fake
// clock instead of waiting out a real deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "platform/platform_error.h"

namespace tolvane::platform {

using Deadline = std::chrono::steady_clock::time_point;

struct Timings {
  std::chrono::milliseconds poll_interval{100};        // every status poll of the platform layer
  std::chrono::milliseconds service_wait{10'000};      // service manager: until running / stopped
  std::chrono::milliseconds task_wait{5'000};          // a task instance to appear or to stop
  std::chrono::milliseconds process_exit_wait{5'000};  // a terminated process to end
  std::chrono::milliseconds pipe_busy_slice{100};      // one wait for a busy pipe, then retry
  std::chrono::milliseconds pipe_handshake{2'000};     // host backend: a client's identity line
};

// The defaults; in a test build a `ScopedDefaultTimings` may stand in for them.
[[nodiscard]] const Timings& default_timings();

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual Deadline now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// steady_clock and std::this_thread::sleep_for.
[[nodiscard]] Clock& real_clock();

// The caller's wish that a wait end early: the shell's quit. Every poll of the layer looks at it
// between two polls and gives up once it is set; none is never set. The flag must outlive the call.
using StopFlag = const std::atomic<bool>*;
[[nodiscard]] inline bool stop_requested(StopFlag stop) { return stop != nullptr && stop->load(); }
// The one quit-aware sleep: sleeps `duration` on `clock` in slices of at most `slice`, looking at
// `stop` before each; false as soon as it is set (the rest is not slept), true after the whole sleep.
bool sleep_unless_stopped(Clock& clock, std::chrono::milliseconds duration, StopFlag stop,
                          std::chrono::milliseconds slice = std::chrono::milliseconds(20));
// The failure of a wait that `stop` ended: "<action>: 壳正在退出，不再等待".
[[nodiscard]] PlatformError stopped_waiting(std::string_view action);

#ifdef TOLVANE_TEST_HOOKS
// Test builds only: `default_timings()` answers `timings` for the scope (restored after). Each
// value is kept to the end of the process, since a thread abandoned by a test may still read it.
class ScopedDefaultTimings {
 public:
  explicit ScopedDefaultTimings(const Timings& timings);
  ~ScopedDefaultTimings();
  ScopedDefaultTimings(const ScopedDefaultTimings&) = delete;
  ScopedDefaultTimings& operator=(const ScopedDefaultTimings&) = delete;

 private:
  const Timings* previous_;
};
#endif

}  // namespace tolvane::platform
