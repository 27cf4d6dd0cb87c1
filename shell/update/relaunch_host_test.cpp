/*
 * Checks that a relaunch gives up the single-instance claim before the new process starts, and
 * that the old process ends with 0 even when nothing could be started. The relaunch ends its own
 * process, so it runs in a death test's child. The parent follows the new process through files in
 * a shared temporary folder: it waits for the record, reads the pid from it, then creates the stop
 * file and waits for that process to end.
 */
#include "shell/update/relaunch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "framework/instance/single_instance.h"
#include "framework/update/update_server_test_support.h"
#include "shell/testing/test_util.h"

namespace tolvane::shell {
namespace {

using testing::read_file;

// A process that is gone or only waits to be reaped.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program's name stands in parentheses and may hold a ')' itself, so the last one counts: in
  // "12 (a) b) Z 1" the state letter is two characters after it. A file that could not be read
  // gives no ')' and counts as gone.
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Ends the peer however the test ends.
struct PeerGuard {
  pid_t pid = 0;
  ~PeerGuard() {
    if (pid > 0 && !process_gone(pid)) ::kill(pid, SIGKILL);
  }
};

TEST(Relaunch, TheNewProcessRunsOnAsTheFirstInstanceWhileTheOldOneEnds) {
  {
    framework::testing::TempDir dir;
    const std::string id = "com.quenby.tolvane.relaunch-test";
    const auto record = dir.path() / "record";
    const auto stop = dir.path() / "stop";
    // The fast style forks without running the test body again, so child and parent share this
    // folder and its paths.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
          auto instance = framework::SingleInstance::claim(dir.path().string(), id, {"old"}, "/", [](auto, auto, auto) {});
          if (!instance || !*instance) std::_Exit(5);
          relaunch_process(std::filesystem::path(TOLVANE_RELAUNCH_PROBE),
                           {dir.path().string(), id, record.string(), stop.string()},
                           [&] {
                             instance->reset();
                             std::ofstream(record.string() + ".released") << "";
                           });
        },
        ::testing::ExitedWithCode(0), "");

    for (int i = 0; i < 250 && !std::filesystem::exists(record); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string outcome = read_file(record);
    ASSERT_TRUE(outcome.starts_with("claimed ")) << outcome;
    EXPECT_TRUE(outcome.ends_with(" released")) << outcome;
    // From "claimed 4242 released" the number parsing stops at the second space and gives 4242.
    // The guard is declared after the folder, so the peer is killed before the folder goes.
    PeerGuard peer{static_cast<pid_t>(std::stol(outcome.substr(outcome.find(' ') + 1)))};
    // The old process has ended (the death test reaped it); the new one still runs.
    EXPECT_FALSE(process_gone(peer.pid));
    std::ofstream(stop) << "";
    for (int i = 0; i < 250 && !process_gone(peer.pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(process_gone(peer.pid));
  }
}

TEST(Relaunch, EndsWithZeroAlsoWhenNothingCanBeStarted) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(relaunch_process(std::filesystem::path("/nonexistent/tolvane"), {}, {}),
              ::testing::ExitedWithCode(0), "failed to restart the app");
  // The first death test began the shell's end only in its own child, so this relaunch is not
  // refused.
  EXPECT_EXIT(relaunch_process(std::nullopt, {}, {}), ::testing::ExitedWithCode(0), "failed to restart the app");
}

}  // namespace
}  // namespace tolvane::shell
