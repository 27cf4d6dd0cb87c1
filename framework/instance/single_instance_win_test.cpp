#include "framework/instance/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "platform/own_process.h"

namespace tolvane::framework {
namespace {

// A first instance that takes the connection and then never acknowledges (hung on its main
// thread): a later start gives up at its deadline instead of waiting with it.
TEST(SingleInstanceWin, AHandOverNobodyAcknowledgesEndsAtItsDeadline) {
  SingleInstance::set_hand_over_deadline_for_tests(std::chrono::milliseconds(200));
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tv-si-hung-" + std::to_string(platform::current_process_id()));
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> reached;
  auto first = SingleInstance::claim(dir.string(), "app", {}, "", [&](auto, auto, auto) {
    reached.set_value();
    released.wait();
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(*first, nullptr);
  auto second = std::async(std::launch::async, [&] { return SingleInstance::claim(dir.string(), "app", {"x"}, "", nullptr); });
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the later start waited on";
  const auto outcome = second.get();
  EXPECT_FALSE(outcome && *outcome == nullptr) << "a hand-over nobody acknowledged counted as taken";
  release.set_value();
  first->reset();
  SingleInstance::set_hand_over_deadline_for_tests(std::chrono::milliseconds(5000));
}

}  // namespace
}  // namespace tolvane::framework
