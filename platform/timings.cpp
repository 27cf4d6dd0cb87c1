/*
 * Supplies the default timings, the real clock and a sleep that a stop flag can cut short. Waiting
 * code reads time through Clock, so the same loop runs on a fake clock. In builds with test hooks,
 * default_timings first looks at an atomic override that ScopedDefaultTimings swaps in and out.
 */
#include "platform/timings.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane::platform {

namespace {

class RealClock final : public Clock {
 public:
  Deadline now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

#ifdef TOLVANE_TEST_HOOKS
namespace {
std::atomic<const Timings*> g_override{nullptr};
}  // namespace

ScopedDefaultTimings::ScopedDefaultTimings(const Timings& timings) {
  static std::mutex mutex;
  static auto* kept = new std::vector<const Timings*>;
  const auto* value = new Timings(timings);
  {
    const std::lock_guard lock(mutex);
    kept->push_back(value);
  }
  // Each scope remembers the value it replaced, so nested scopes must end in reverse order.
  previous_ = g_override.exchange(value);
}

ScopedDefaultTimings::~ScopedDefaultTimings() { g_override.store(previous_); }
#endif

const Timings& default_timings() {
#ifdef TOLVANE_TEST_HOOKS
  if (const auto* stand_in = g_override.load()) return *stand_in;
#endif
  static const Timings timings;
  return timings;
}

bool sleep_unless_stopped(Clock& clock, std::chrono::milliseconds duration, StopFlag stop,
                          std::chrono::milliseconds slice) {
  const auto until = clock.now() + duration;
  // At least one millisecond, since a zero slice would turn the loop into a busy spin.
  const auto step = std::max(slice, std::chrono::milliseconds(1));
  for (;;) {
    // Checked before the time, so a flag already set gives false even for a zero duration.
    if (stop_requested(stop)) return false;
    const auto now = clock.now();
    if (now >= until) return true;
    // Rounding up keeps a remainder of 0.4 ms from becoming a sleep of zero.
    clock.sleep_for(std::min(step, std::chrono::ceil<std::chrono::milliseconds>(until - now)));
  }
}

PlatformError stopped_waiting(std::string_view action) {
  return PlatformError::failed(action, "壳正在退出，不再等待");
}

Clock& real_clock() {
  // Never destroyed: a request thread abandoned by its caller may still read it while the process
  // exits.
  static auto* clock = new RealClock;
  return *clock;
}

}  // namespace tolvane::platform
