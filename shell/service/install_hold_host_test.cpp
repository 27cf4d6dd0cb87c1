// An update's install with the real processes: the host's task runs the stand-in service, and the
// stand-in installer runs until the test lets it end. A shell opened while it runs starts nothing
// (not its start-up, not the page's heal, not the user's start) until it has ended, and then
// resumes the service.
#include <signal.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "framework/launch/launch.h"
#include "shell/service/convergence.h"
#include "shell/service/lifecycle.h"
#include "shell/service/service_marks.h"
#include "shell/testing/lifecycle_machine.h"
#include "shell/testing/standin_fixture.h"

namespace tolvane::shell {
namespace {

using testing::StandinFixture;

TEST(UpdateInstallHold, AShellOpenedWhileTheInstallerRunsStartsNothingUntilItEnds) {
  testing::LifecycleMachine t;
  const auto answers = [&] { return daemon_alive(*t.f.ctx); };
  ASSERT_EQ(start_daemon_blocking(t.lc()), "resident") << t.diag.str();
  ASSERT_TRUE(StandinFixture::eventually(answers));
  pause_daemon_for_update_blocking(t.lc());

  // The installer starts, and the pause names it as the install command has it do.
  const auto may_end = t.f.root.path() / "installer-may-end";
  ::setenv("TOLVANE_STANDIN_INSTALLER_RECORD", (t.f.root.path() / "installer-record.json").c_str(), 1);
  ::setenv("TOLVANE_STANDIN_INSTALLER_HOLD", may_end.c_str(), 1);
  const auto installer = framework::launch_detached(TOLVANE_STANDIN_INSTALLER, {"/UPDATE"});
  ::unsetenv("TOLVANE_STANDIN_INSTALLER_RECORD");
  ::unsetenv("TOLVANE_STANDIN_INSTALLER_HOLD");
  ASSERT_TRUE(installer && *installer) << (installer ? "no pid" : installer.error());
  const auto let_it_end = [&] { std::ofstream(may_end) << ""; };
  note_installer_started(t.lc(), **installer);
  EXPECT_TRUE(update_installer(load_service_marks(*t.f.ctx)).has_value()) << t.diag.str();

  // The installer stops the service; the shell that paused ends.
  const auto status = ipc_request(*t.f.ctx, *find_live_daemon(*t.f.ctx), "status", nlohmann::json::object(),
                                  t.f.ctx->timings.request_timeout);
  ASSERT_TRUE(status && status_pid(*status));
  ::kill(static_cast<pid_t>(*status_pid(*status)), SIGKILL);
  ASSERT_TRUE(StandinFixture::eventually([&] { return !answers(); }));

  // A new shell, its own window and supervision; its start-up runs on a thread of its own.
  t.f.ctx->supervision = std::make_shared<SharedSupervision>();
  t.f.ctx->manager = ServiceStateManager::create(initial_service_state(*t.f.ctx), t.f.log(), t.f.ctx->timings);
  std::atomic<int> installer_looks{0};
  t.host().running_process_stamp = [&, stamp = t.host().running_process_stamp](std::uint32_t pid) {
    if (pid == **installer) ++installer_looks;
    return stamp(pid);
  };
  std::ostringstream startup_diag;
  std::thread startup([&] { startup_reconcile(Lifecycle{*t.f.ctx, startup_diag}, [] {}); });
  struct Ends {
    std::function<void()> end;
    ~Ends() { end(); }
  } ends{[&] {
    let_it_end();
    if (startup.joinable()) startup.join();
  }};

  // The start-up looks at the installer again and again: it waits for it.
  ASSERT_TRUE(StandinFixture::eventually([&] { return installer_looks.load() >= 3; }))
      << "the start-up never waited for the installer";
  EXPECT_FALSE(answers()) << "a start went out while the installer runs";
  EXPECT_EQ(self_heal_daemon_blocking(t.lc()), false) << t.diag.str();
  const auto user_start = start_daemon_blocking(t.lc());
  EXPECT_FALSE(user_start.has_value());
  EXPECT_FALSE(answers()) << "a start went out while the installer runs";

  // The install ends: the start-up reads the pause as done and resumes the service.
  let_it_end();
  startup.join();
  EXPECT_TRUE(StandinFixture::eventually(answers)) << startup_diag.str();
  EXPECT_FALSE(is_update_paused(load_service_marks(*t.f.ctx)));
  EXPECT_NE(startup_diag.str().find("#1060: 新壳启动，已把常驻服务拉回"), std::string::npos) << startup_diag.str();
}

}  // namespace
}  // namespace tolvane::shell
