// The lifecycle commands against the stand-in on the host's simulated machine: a command that a
// later decision of the user's superseded.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/service/autostart.h"
#include "shell/service/lifecycle.h"
#include "shell/service/service_marks.h"
#include "shell/testing/command_test_support.h"

namespace tolvane::shell {
namespace {

using testing::CommandHarness;
using testing::StandinFixture;

// A command that a later decision of the user's superseded did not fail: the stop that the user's
// start overtook and the restart that the user's stop overtook answer so, and the page says
// nothing of them; the window shows what the later decision made.
TEST(LifecycleCommands, ACommandTheUsersLaterDecisionSupersededDidNotFail) {
  ::setenv("USERDOMAIN", "HOST", 1);
  ::setenv("USERNAME", "me", 1);
  CommandHarness h;
  h.use_own_program_copy();
  h.ctx->host.query_autostart_registered = [] { return platform::query_autostart_registered(); };
  h.ctx->host.resident_pid = default_service_host().resident_pid;
  std::ostringstream diag;
  const Lifecycle lc{*h.ctx, diag};
  const auto answers = [&] { return daemon_alive(*h.ctx); };
  ASSERT_TRUE(h.invoke("start_daemon").ok());
  ASSERT_TRUE(StandinFixture::eventually(answers));

  // The user's start comes while the stop is under way.
  auto& host = h.ctx->host;
  const auto remove = host.remove_autostart;
  host.remove_autostart = [&](platform::StopFlag stop) {
    auto removed = remove(stop);
    EXPECT_EQ(start_daemon_blocking(lc), "resident");
    return removed;
  };
  const auto stop = h.invoke("stop_daemon");
  host.remove_autostart = remove;
  EXPECT_TRUE(stop.ok()) << stop.body << "\n" << diag.str();
  EXPECT_EQ(stop.value, nlohmann::json({{"superseded", true}}));
  EXPECT_NE(h.ctx->manager->state(), ServiceState::Stopped);
  ASSERT_TRUE(StandinFixture::eventually(answers));

  // The user's stop comes while the restart's host restart is under way.
  const auto start = host.start_resident;
  bool stopped = false;
  host.start_resident = [&](bool restart, platform::StopFlag flag) {
    if (restart && !stopped) {
      stopped = true;
      EXPECT_TRUE(stop_daemon_blocking(lc).has_value()) << diag.str();
    }
    return start(restart, flag);
  };
  const auto restart = h.invoke("restart_daemon_process");
  host.start_resident = start;
  EXPECT_TRUE(stopped) << "the restart never asked the host to restart";
  EXPECT_TRUE(restart.ok()) << restart.body << "\n" << diag.str();
  EXPECT_EQ(restart.value, nlohmann::json({{"superseded", true}}));
  EXPECT_TRUE(StandinFixture::eventually([&] { return !answers(); })) << "the restart undid the user's stop";
}

}  // namespace
}  // namespace tolvane::shell
