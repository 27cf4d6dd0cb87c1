#include "framework/instance/single_instance.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "framework/instance/single_instance_clients_test.h"
#include "platform/ipc/pipe.h"
#include "platform/own_process.h"

namespace tolvane::framework {
namespace {

// A first instance that takes the connection and then never acknowledges (hung on its main
// thread): a later start gives up at its deadline instead of waiting with it.
TEST(SingleInstanceWin, AHandOverNobodyAcknowledgesEndsAtItsDeadline) {
  // The listener reads a launch within half of its deadline, else drops it unread and the handler
  // this test is for is never reached: long enough for a loaded machine under Wine to read it.
  SingleInstance::set_hand_over_deadline_for_tests(std::chrono::milliseconds(3000));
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

// A client's handle keeps a pipe's name past its first instance's end, and Windows answers the
// name's open with ERROR_PIPE_BUSY meanwhile (the hook makes Wine do so). The session's mutex,
// free, says at once that no first instance lives: the next start becomes the first beside the
// orphaned name without waiting on it, and the start after it is handed over to that one.
TEST(SingleInstanceWin, AStartBesideANameKeptByAClientBecomesTheFirstWithoutWaitingOnTheBusyName) {
  // Long: a start that waited on the busy name would end only after the test's time-out.
  SingleInstance::set_hand_over_deadline_for_tests(std::chrono::minutes(10));
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tv-si-orphan-" + std::to_string(platform::current_process_id()));
  std::vector<std::string> handed;
  std::mutex handed_mutex;
  const auto note = [&](auto args, auto, auto) {
    std::lock_guard lock(handed_mutex);
    handed.insert(handed.end(), args.begin(), args.end());
  };
  auto first = SingleInstance::claim(dir.string(), "app", {}, "", note);
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(*first, nullptr);
  const std::string path = (*first)->socket_path();
  instance_testing::RawClient held(path);
  ASSERT_TRUE(held.connected());
  SingleInstance::keep_name_for_tests(path, 1);
  first->reset();
  ASSERT_TRUE(SingleInstance::open_busy_for_tests(path));

  const auto began = std::chrono::steady_clock::now();
  auto next = SingleInstance::claim(dir.string(), "app", {"next"}, "", note);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(*next, nullptr) << "the start beside the kept name was handed over";
  std::printf("the start beside a kept (busy) name became the first in %lld ms\n", static_cast<long long>(took.count()));
  ::testing::Test::RecordProperty("first_beside_busy_name_ms", std::to_string(took.count()));

  auto later = SingleInstance::claim(dir.string(), "app", {"later"}, "", nullptr);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(*later, nullptr) << "the start after it did not reach the first beside the kept name";
  {
    std::lock_guard lock(handed_mutex);
    EXPECT_EQ(handed, std::vector<std::string>{"later"});
  }
  next->reset();
  held.close();
  SingleInstance::keep_name_for_tests(path, -1);
  SingleInstance::set_hand_over_deadline_for_tests(std::chrono::milliseconds(5000));
}

// Another program of the user may hold the name by which the first instance is known: the mutex
// itself (held, with no pipe ever), or an object of another type under it. Tolvane is not running
// then, and the start says so instead of sending the user after a Tolvane that does not respond.
TEST(SingleInstanceWin, ANameHeldByAnotherProgramIsToldAsSuch) {
  SingleInstance::set_hand_over_deadline_for_tests(std::chrono::milliseconds(300));
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tv-si-held-" + std::to_string(platform::current_process_id()));
  // The mutex's name, from the pipe's that a first instance of this folder listens on.
  std::wstring mutex_name;
  {
    auto first = SingleInstance::claim(dir.string(), "app", {}, "", nullptr);
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE(*first, nullptr);
    const std::string path = (*first)->socket_path();
    const std::string name = "Local\\" + path.substr(platform::pipe_path("").size()) + "-first";
    mutex_name.assign(name.begin(), name.end());
  }
  struct Case {
    std::string_view name;
    bool mutex;  // else an event under the name
  } cases[] = {{"a mutex held by another program, and no pipe", true}, {"an event under the name", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE held = c.mutex ? ::CreateMutexW(nullptr, TRUE, mutex_name.c_str())
                          : ::CreateEventW(nullptr, TRUE, FALSE, mutex_name.c_str());
    ASSERT_NE(held, nullptr);
    auto claimed = SingleInstance::claim(dir.string(), "app", {}, "", nullptr);
    if (c.mutex) ::ReleaseMutex(held);
    ::CloseHandle(held);
    ASSERT_FALSE(claimed) << "claimed";
    EXPECT_EQ(claimed.error().kind, SingleInstance::ClaimFailure::Kind::NameHeld) << claimed.error().text;
  }
  SingleInstance::set_hand_over_deadline_for_tests(std::chrono::milliseconds(5000));
}

}  // namespace
}  // namespace tolvane::framework
