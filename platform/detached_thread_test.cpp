#include "platform/detached_thread.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

// What the threads report, kept alive by the last of them or the test.
struct Tally {
  std::mutex m;
  std::condition_variable cv;
  int ran = 0;
  int refused = 0;
  int released = 0;  // bodies whose captures are gone: their threads have nothing left to run
};

// Held by a body: its release is counted once the body's captures are destroyed on its thread.
struct Ticket {
  std::shared_ptr<Tally> tally;
  explicit Ticket(std::shared_ptr<Tally> t) : tally(std::move(t)) {}
  ~Ticket() {
    std::lock_guard lock(tally->m);
    tally->released += 1;
    tally->cv.notify_all();
  }
};

std::function<void()> counted_body(const std::shared_ptr<Tally>& tally) {
  return [ticket = std::make_shared<Ticket>(tally)] {
    std::lock_guard lock(ticket->tally->m);
    ticket->tally->ran += 1;
  };
}

// Threads that end at once, started from several threads together: on Windows a thread detached
// after it had ended was reported gone (an exception, although its body ran) and now and then
// started with no body and crashed the program. Every start succeeds, every body runs once and is
// released on its thread; the test waits until every one is.
TEST(DetachedThread, EveryBodyRunsOnceAndIsReleasedAlsoWhenItsThreadEndsAtOnce) {
  constexpr int kStarters = 8;
  constexpr int kEach = 250;
  auto tally = std::make_shared<Tally>();
  for (int s = 0; s < kStarters; ++s) {
    start_detached_thread([ticket = std::make_shared<Ticket>(tally)] {
      const auto& t = ticket->tally;
      for (int i = 0; i < kEach; ++i) {
        try {
          start_detached_thread(counted_body(t));
        } catch (const std::system_error&) {
          // The body was dropped, and its release counted, before this handler.
          std::lock_guard lock(t->m);
          t->refused += 1;
        }
      }
    });
  }
  constexpr int kBodies = kStarters * (kEach + 1);
  std::unique_lock lock(tally->m);
  tally->cv.wait(lock, [&] { return tally->released == kBodies; });
  EXPECT_EQ(tally->refused, 0);
  EXPECT_EQ(tally->ran, kStarters * kEach);
}

}  // namespace
}  // namespace tolvane::platform
