#include "platform/timings.h"

#include <thread>

namespace tolvane::platform {

namespace {

class RealClock final : public Clock {
 public:
  Deadline now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

const Timings& default_timings() {
  static const Timings timings;
  return timings;
}

Clock& real_clock() {
  // Never destroyed: a request thread abandoned by its caller may still read it while the process
  // exits.
  static auto* clock = new RealClock;
  return *clock;
}

}  // namespace tolvane::platform
