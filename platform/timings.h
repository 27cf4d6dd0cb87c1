// Every deadline, poll interval and retry slice of the platform layer, in one value with the
// defaults the product uses, and the clock the polls read. Tests pass shortened Timings or a fake
// clock instead of waiting out a real deadline.
#pragma once

#include <chrono>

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

[[nodiscard]] const Timings& default_timings();

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual Deadline now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// steady_clock and std::this_thread::sleep_for.
[[nodiscard]] Clock& real_clock();

}  // namespace tolvane::platform
