// The lifecycle bodies and the start-up reconcile end to end: the real stand-in service started
// from a copy of its own, the host backend's scheduled task and process table, shortened timings.
#include "shell/service/lifecycle.h"

#include <signal.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files/data_dirs.h"
#include "platform/files/programdata.h"
#include "platform/service/autostart.h"
#include "platform/service/service_control.h"
#include "platform/service/service_host.h"
#include "platform/service/service_mode.h"
#include "shell/service/convergence.h"
#include "shell/service/monitor.h"
#include "shell/service/service_marks.h"
#include "shell/testing/lifecycle_machine.h"
#include "shell/testing/standin_fixture.h"

namespace tolvane::shell {
namespace {

using testing::MonitorRun;
using testing::StandinFixture;

// The registration is the host's scheduled task.
class LifecycleFixture : public testing::LifecycleMachine {
 public:
  // Runs `body` on a thread of its own; once `busy` holds, the shell quits. Whether the body ended
  // soon after (within a bound far below the waits it was in); it is joined either way.
  [[nodiscard]] bool ends_soon_after_quit(const std::function<void()>& body, const std::function<bool()>& busy) {
    std::atomic<bool> ended{false};
    std::thread runner([&] {
      body();
      ended = true;
    });
    const bool reached = StandinFixture::eventually(busy, std::chrono::seconds(30));
    quitting = true;
    const bool soon = StandinFixture::eventually([&] { return ended.load(); }, kQuitBound);
    runner.join();
    EXPECT_TRUE(reached) << "the body never got busy";
    return reached && soon;
  }
  // Every wait of the shell core that a quit interrupts here is far longer than the bound.
  void make_waits_long() {
    f.ctx->timings.request_timeout = std::chrono::hours(1);
    timings.restart_wait = std::chrono::hours(2);
    timings.startup_wait = std::chrono::hours(2);
    timings.stop_wait = std::chrono::hours(1);
    ASSERT_GT(f.ctx->timings.real(f.ctx->timings.request_timeout), kQuitBound * 4);
  }
  [[nodiscard]] std::size_t status_requests() const {
    std::size_t n = 0;
    for (const auto& l : f.journal()) n += l.find(R"("method":"status")") != std::string::npos;
    return n;
  }

  // Below the platform layer's shortest wait (5 s), well above what a quit takes (a fraction of a
  // second): a quit that waited for any of them fails.
  static constexpr std::chrono::seconds kQuitBound{4};

  // A fresh shell on the same machine: a new state manager classified from the machine.
  void restart_shell() {
    // A new shell: its own window state and its own supervision.
    f.ctx->supervision = std::make_shared<SharedSupervision>();
    f.ctx->manager = ServiceStateManager::create(initial_service_state(*f.ctx), f.log(), f.ctx->timings);
  }

  [[nodiscard]] std::optional<nlohmann::json> status() {
    auto ep = find_live_daemon(*f.ctx);
    if (!ep) return std::nullopt;
    auto s = ipc_request(*f.ctx, *ep, "status", nlohmann::json::object(), f.ctx->timings.request_timeout);
    if (!s) return std::nullopt;
    return *s;
  }
  [[nodiscard]] bool answers() { return status().has_value(); }
  [[nodiscard]] std::optional<pid_t> daemon_pid() {
    auto s = status();
    if (!s) return std::nullopt;
    return s->value("pid", -1);
  }
  // The user's start, the heal that follows it, and the service's first answer: `up_pid` is the pid
  // of the instance that gave it.
  void bring_up() {
    ASSERT_EQ(start_daemon_blocking(lc()), "resident");
    ASSERT_TRUE(respawn_with_reason(lc(), "self heal").has_value());
    ASSERT_TRUE(StandinFixture::eventually([&] { return (up_pid = daemon_pid()).has_value(); }));
  }
  std::optional<pid_t> up_pid;
  void kill_daemon() {
    const auto pid = daemon_pid();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    if (f.daemon) (void)f.daemon->wait();
    f.daemon.reset();
    ASSERT_TRUE(StandinFixture::eventually([&] { return !answers(); }));
  }
  [[nodiscard]] bool said(std::string_view text) const { return diag.str().find(text) != std::string::npos; }
  [[nodiscard]] ServiceState state() const { return f.ctx->manager->state(); }
  [[nodiscard]] std::optional<std::string> last_reason() const {
    const auto s = f.ctx->manager->snapshot();
    return s["reason"].is_string() ? std::optional(s["reason"].get<std::string>()) : std::nullopt;
  }
};

void no_reconcile_autostart() {}

TEST(ServiceLifecycle, UserStopSurvivesARestartOfTheShell) {
  LifecycleFixture t;
  ASSERT_NO_FATAL_FAILURE(t.bring_up());

  ASSERT_TRUE(stop_daemon_blocking(t.lc()));
  EXPECT_FALSE(t.answers());
  EXPECT_FALSE(platform::query_autostart_registered().value_or(true));
  EXPECT_TRUE(is_user_stopped(*t.f.ctx, load_service_marks(*t.f.ctx)));

  t.restart_shell();
  EXPECT_EQ(t.state(), ServiceState::Stopped);
  startup_reconcile(t.lc(), no_reconcile_autostart);
  EXPECT_TRUE(t.said("#1300: 新壳启动，服务不在线且没有为更新暂停的记录"));
  EXPECT_TRUE(t.said("#1046: 内核一直不可达，服务状态为 stopped，不在启动对账里拉"));
  EXPECT_EQ(self_heal_daemon_blocking(t.lc()), false);
  EXPECT_FALSE(t.answers());

  // The user's start clears the stop and the service comes back.
  ASSERT_EQ(start_daemon_blocking(t.lc()), "resident");
  EXPECT_FALSE(is_user_stopped(*t.f.ctx, load_service_marks(*t.f.ctx)));
}

TEST(ServiceLifecycle, SelfHealsAKilledServiceButNotAStoppedOrPausedOne) {
  LifecycleFixture t;
  ASSERT_NO_FATAL_FAILURE(t.bring_up());
  const auto first = t.up_pid;
  // An update's install: the pause the update path writes holds the heal of a crash meanwhile.
  pause_daemon_for_update_blocking(t.lc());
  t.kill_daemon();
  EXPECT_EQ(self_heal_daemon_blocking(t.lc()), false);
  EXPECT_TRUE(t.said("#1060: 更新安装中，self heal不拉"));
  EXPECT_FALSE(t.answers());
  // The install ended: the next shell runs, its start-up having taken the mark away.
  ASSERT_TRUE(set_update_paused(load_service_marks(*t.f.ctx), false, 0));
  t.restart_shell();

  ASSERT_TRUE(set_user_stopped(*t.f.ctx, load_service_marks(*t.f.ctx), true));
  const auto before = t.f.sink.payloads("service-state").size();
  EXPECT_EQ(self_heal_daemon_blocking(t.lc()), false);
  EXPECT_FALSE(t.answers());
  EXPECT_EQ(t.f.sink.payloads("service-state").size(), before) << "no state change while the user stopped it";
  ASSERT_TRUE(set_user_stopped(*t.f.ctx, load_service_marks(*t.f.ctx), false));

  t.f.ctx->manager->set_state(t.f.sink, ServiceState::Unreachable, "lost");  // as the monitor records it
  const auto before_heal = t.f.sink.payloads("service-state").size();
  EXPECT_EQ(self_heal_daemon_blocking(t.lc()), true);
  ASSERT_TRUE(StandinFixture::eventually([&] { return t.answers(); }));
  EXPECT_NE(t.daemon_pid(), first);
  const auto heal = nlohmann::json::parse(t.f.sink.payloads("service-state").at(before_heal));
  EXPECT_EQ(heal["state"], "starting");
  EXPECT_EQ(heal["reason"], "self heal");
  EXPECT_TRUE(t.said("#732: 内核交由服务管理器拉起 pid="));
  // The settle step says running when the new service answered in time; otherwise the monitor's
  // stream to it does. Either way the state ends on running, not on starting.
  {
    MonitorRun monitor(t.f);
    EXPECT_TRUE(StandinFixture::eventually([&] { return t.state() == ServiceState::Running; }))
        << service_state_name(t.state());
  }
}

TEST(ServiceLifecycle, SelfHealAfterACleanStopOutsideOnlyRecordsIt) {
  LifecycleFixture t;
  // Set up, so wanted: the user's stop in the shell would be read first.
  ASSERT_TRUE(platform::register_autostart(t.f.program()));
  t.f.machine.stopped_cleanly = true;
  EXPECT_EQ(self_heal_daemon_blocking(t.lc()), false);
  EXPECT_EQ(t.state(), ServiceState::Stopped);
  EXPECT_EQ(t.last_reason(), "stopped outside");
  EXPECT_FALSE(t.said("#732:")) << "the heal asked the host for a start";
}

// A quitting shell's restart that still runs owes the start its mark names: a heal of the new
// shell's meanwhile leaves the start to it, and starts nothing beside it. Once that shell has
// ended, its mark no longer holds the heal back.
TEST(ServiceLifecycle, AHealLeavesTheStartToAQuittingShellsRestartWhileThatShellRuns) {
  LifecycleFixture t;
  ASSERT_NO_FATAL_FAILURE(t.bring_up());
  const auto stopped = t.up_pid;
  auto quitting_shell = ChildProcess::spawn(Command{"/bin/sleep", {"600"}}, ChildOutput::Null);
  ASSERT_TRUE(quitting_shell.has_value()) << quitting_shell.error().to_string();
  const auto quitting_pid = static_cast<std::uint32_t>(quitting_shell->pid());
  const auto stamp = t.f.ctx->host.running_process_stamp(quitting_pid);
  ASSERT_TRUE(stamp.has_value());
  ASSERT_TRUE(write_restart_owed(load_service_marks(*t.f.ctx), RestartOwed{static_cast<std::uint32_t>(*stopped)},
                                 ProcessRun{quitting_pid, *stamp}));
  t.kill_daemon();
  t.f.ctx->manager->set_state(t.f.sink, ServiceState::Unreachable, "lost");

  const auto said_before = t.diag.str().size();
  EXPECT_EQ(self_heal_daemon_blocking(t.lc()), false);
  EXPECT_EQ(t.diag.str().find("#732:", said_before), std::string::npos)
      << "the heal asked the host for a start beside the quitting shell's restart";
  EXPECT_FALSE(t.answers());

  quitting_shell->kill();
  (void)quitting_shell->wait();
  EXPECT_EQ(self_heal_daemon_blocking(t.lc()), true);
  EXPECT_TRUE(StandinFixture::eventually([&] { return t.answers(); }));
}

// A service just started opens its pipe a moment later: the settle step looks for it again (within
// the monitor's retry period) and says running once it answers, not at the monitor's next round.
TEST(ServiceLifecycle, AStartSettlesOnRunningWhenItsServiceAnswersAMomentLater) {
  LifecycleFixture t;
  // Looked for long enough that only a failing test waits the period out.
  t.f.ctx->timings.monitor_retry = std::chrono::minutes(10);
  const StartInProgress start(*t.f.ctx->manager, t.f.sink, "self heal");
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t.f.start_daemon();
  });
  settle_service_state(t.lc(), false, "start settled");
  later.join();
  EXPECT_EQ(t.state(), ServiceState::Running);
  EXPECT_EQ(t.last_reason(), "start settled");
}

TEST(ServiceLifecycle, RestartReportsTheNewVersion) {
  LifecycleFixture t;
  testing::write_file(t.f.control_dir() / "version", "1.0.0");
  ASSERT_NO_FATAL_FAILURE(t.bring_up());
  const auto old_pid = t.up_pid;

  testing::write_file(t.f.control_dir() / "version", "1.1.0");
  // Marked starting as the restart command marks it: the start before it settled on running.
  const auto report = [&] {
    const StartInProgress restart(*t.f.ctx->manager, t.f.sink, "restart requested");
    return restart_daemon_process_blocking(t.lc());
  }();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->dump(), R"({"changed":true,"new_version":"1.1.0","old_version":"1.0.0","still_starting":false})");
  EXPECT_NE(t.daemon_pid(), old_pid);
  EXPECT_EQ(t.last_reason(), "restart settled");
}

// The page heals while a restart of the shell's has sent its stop and not yet its start (here,
// inside the host's restart): the restart makes the one start, the heal none.
TEST(ServiceLifecycle, AHealDuringARestartLeavesTheStartToIt) {
  LifecycleFixture t;
  ASSERT_NO_FATAL_FAILURE(t.bring_up());
  std::optional<std::expected<bool, std::string>> healed;
  bool healing = false;
  int heals_starts = 0;
  t.host().start_resident = [&, start = t.host().start_resident](bool restart, platform::StopFlag stop) {
    heals_starts += healing;
    if (restart && !healed) {
      healing = true;
      healed = self_heal_daemon_blocking(t.lc());
      healing = false;
    }
    return start(restart, stop);
  };
  const auto report = restart_daemon_process_blocking(t.lc());
  ASSERT_TRUE(report) << report.error() << "\n" << t.diag.str();
  EXPECT_FALSE((*report)["still_starting"].get<bool>());
  ASSERT_TRUE(healed.has_value()) << "the restart never asked the host to restart";
  EXPECT_EQ(*healed, false);
  EXPECT_EQ(heals_starts, 0) << "the heal made a start of its own during the restart\n" << t.diag.str();
  EXPECT_TRUE(t.said("F7: 壳自己的另一次拉起正在进行，self heal不再拉"));
  EXPECT_EQ(t.state(), ServiceState::Running);
}

TEST(ServiceLifecycle, AnUpdatePauseIsResumedAtTheNextStart) {
  LifecycleFixture t;
  ASSERT_NO_FATAL_FAILURE(t.bring_up());

  pause_daemon_for_update_blocking(t.lc());
  EXPECT_TRUE(is_update_paused(load_service_marks(*t.f.ctx)));
  EXPECT_TRUE(t.said("#1063:"));
  t.kill_daemon();  // what the installer does

  t.restart_shell();
  startup_reconcile(t.lc(), no_reconcile_autostart);
  EXPECT_TRUE(t.said("#1060: 新壳启动，已把常驻服务拉回"));
  EXPECT_FALSE(is_update_paused(load_service_marks(*t.f.ctx)));
  EXPECT_TRUE(t.answers());
  EXPECT_TRUE(t.said("#667: 内核与磁盘一致"));
}

// The install holds every start whatever the user decided; it resumes only a service the pause
// found wanted.
TEST(ServiceLifecycle, PauseWhileTheUserStoppedHoldsStartsAndResumesNothing) {
  LifecycleFixture t;
  ASSERT_TRUE(set_user_stopped(*t.f.ctx, load_service_marks(*t.f.ctx), true));
  pause_daemon_for_update_blocking(t.lc());
  EXPECT_TRUE(is_update_paused(load_service_marks(*t.f.ctx)));
  EXPECT_FALSE(update_pause_resumes(load_service_marks(*t.f.ctx)));
  EXPECT_EQ(resume_after_failed_update_blocking(t.lc()), false);
  EXPECT_FALSE(is_update_paused(load_service_marks(*t.f.ctx)));

  ASSERT_TRUE(set_user_stopped(*t.f.ctx, load_service_marks(*t.f.ctx), false));
  ASSERT_TRUE(platform::register_autostart(t.f.program()));
  pause_daemon_for_update_blocking(t.lc());
  EXPECT_TRUE(update_pause_resumes(load_service_marks(*t.f.ctx)));
  // The registration ran the task: the resume finds its instance there and starts nothing more.
  EXPECT_TRUE(resume_after_failed_update_blocking(t.lc()).has_value()) << t.diag.str();
  EXPECT_FALSE(is_update_paused(load_service_marks(*t.f.ctx)));
  EXPECT_TRUE(StandinFixture::eventually([&] { return t.answers(); }));
}

TEST(ServiceLifecycle, ConvergenceSwapsAStaleServiceProgram) {
  LifecycleFixture t;
  testing::write_file(t.f.control_dir() / "version", "0.11.0");
  ASSERT_NO_FATAL_FAILURE(t.bring_up());
  testing::write_file(t.f.control_dir() / "version", "0.11.1");  // the program on disk is newer now

  startup_reconcile(t.lc(), no_reconcile_autostart);
  EXPECT_EQ(t.f.sink.payloads("kernel-convergence"), (std::vector<std::string>{R"("restarting")", R"("done")"}));
  EXPECT_EQ(convergence_phase(), "done");
  EXPECT_TRUE(t.said("#667: 自动换内核：内核比磁盘上的旧（Some(\"0.11.0\") → Some(\"0.11.1\")）"));
  EXPECT_EQ(t.status()->value("version", ""), "0.11.1");
}

TEST(ServiceLifecycle, ConvergenceNeverDowngrades) {
  LifecycleFixture t;
  testing::write_file(t.f.control_dir() / "version", "2.0.0");
  t.f.start_daemon();
  testing::write_file(t.f.control_dir() / "version", "1.0.0");
  startup_reconcile(t.lc(), no_reconcile_autostart);
  EXPECT_TRUE(t.f.sink.payloads("kernel-convergence").empty());
  EXPECT_TRUE(t.said("#667: 不换内核：内核比磁盘上的新，不降级"));
  EXPECT_EQ(t.status()->value("version", ""), "2.0.0");
}

TEST(ServiceLifecycle, StopIsRefusedWhileTheLibraryIsRelocated) {
  LifecycleFixture t;
  t.f.start_daemon();
  t.f.faults({{"status",
               {{"do", "reply"},
                {"line", R"({"id":"status","ok":true,"result":{"pid":1,"relocating":true,"version":"1.0"}})"}}}});
  EXPECT_EQ(stop_daemon_blocking(t.lc()), std::unexpected(std::string(R"({"key":"ui.err_stop_while_relocating","params":{}})")));
  EXPECT_FALSE(is_user_stopped(*t.f.ctx, load_service_marks(*t.f.ctx)));
  t.f.faults(nlohmann::json::object());
  EXPECT_TRUE(StandinFixture::eventually([&] { return t.answers(); })) << "the service was left running";
}

TEST(ServiceLifecycle, TrayStopStopsTheServiceForReal) {
  LifecycleFixture t;
  t.f.start_daemon();
  tray_stop_worker(*t.f.ctx, [&] { return stop_daemon_blocking(t.lc()); });
  EXPECT_EQ(t.f.sink.payloads("service-stopped"), std::vector<std::string>{"null"});
  EXPECT_EQ(t.state(), ServiceState::Stopped);
  EXPECT_EQ(t.last_reason(), "tray stop");
  EXPECT_FALSE(t.answers());
  EXPECT_TRUE(is_user_stopped(*t.f.ctx, load_service_marks(*t.f.ctx)));
}

// The user presses Start while their stop is under way (it has taken the registration away and
// not yet stopped the program): the start is the last decision, and the stop ends without
// stopping what runs, saying so, and the window does not read stopped.
TEST(ServiceLifecycle, AStartDuringTheUsersStopStands) {
  LifecycleFixture t;
  ASSERT_NO_FATAL_FAILURE(t.bring_up());
  t.host().remove_autostart = [&t, remove = t.host().remove_autostart](platform::StopFlag stop) {
    auto removed = remove(stop);
    EXPECT_EQ(start_daemon_blocking(t.lc()), "resident");
    return removed;
  };
  tray_stop_worker(*t.f.ctx, [&] { return stop_daemon_blocking(t.lc()); });
  EXPECT_TRUE(t.answers()) << "the stop undid the start that came after it\n" << t.diag.str();
  EXPECT_TRUE(platform::query_autostart_registered().value_or(false));
  EXPECT_FALSE(is_user_stopped(*t.f.ctx, load_service_marks(*t.f.ctx)));
  EXPECT_EQ(t.state(), ServiceState::Running);
  // The stop did not fail: the tray says nothing of it.
  EXPECT_EQ(t.f.sink.payloads("service-stopped"), std::vector<std::string>{});
}

// Quitting the shell ends each long body at its next safe point instead of at its deadline.
TEST(ServiceLifecycle, AQuitEndsTheStartupReconcileAgainstASilentService) {
  LifecycleFixture t;
  t.f.start_daemon();
  // An update's installer ran before this start: the mark tells the reconcile to resume the service.
  ASSERT_TRUE(set_update_paused(load_service_marks(*t.f.ctx), true, 1));
  t.f.faults({{"status", {{"do", "silence"}}}});
  ASSERT_NO_FATAL_FAILURE(t.make_waits_long());
  EXPECT_TRUE(t.ends_soon_after_quit([&] { startup_reconcile(t.lc(), no_reconcile_autostart); },
                                     [&] { return t.status_requests() >= 1; }));
  EXPECT_FALSE(t.said("#1046")) << "no give-up decision on a probe that the quit cut short";
  EXPECT_TRUE(t.f.sink.payloads("kernel-convergence").empty());
  EXPECT_TRUE(is_update_paused(load_service_marks(*t.f.ctx))) << "the mark stays for the next start to read";
  EXPECT_FALSE(t.said("#1060")) << t.diag.str();
}

TEST(ServiceLifecycle, AQuitEndsAConvergenceRestartWaitingForTheNewInstance) {
  LifecycleFixture t;
  testing::write_file(t.f.control_dir() / "version", "0.11.0");
  ASSERT_NO_FATAL_FAILURE(t.bring_up());
  testing::write_file(t.f.control_dir() / "version", "0.11.1");
  ASSERT_NO_FATAL_FAILURE(t.make_waits_long());
  // Once the restart began, the service answers no more: the restart waits for the new instance,
  // for two hours.
  std::thread silence([&] {
    (void)StandinFixture::eventually([&] { return !t.f.sink.payloads("kernel-convergence").empty(); });
    t.f.faults({{"status", {{"do", "silence"}}}});
  });
  // Busy once the service holds a status request unanswered. A count of the requests made after the
  // silence began missed the one that had arrived before it but was read against the faults after:
  // the restart waited on that one and asked no more.
  EXPECT_TRUE(t.ends_soon_after_quit([&] { startup_reconcile(t.lc(), no_reconcile_autostart); },
                                     [&] { return !t.f.silenced().empty(); }));
  silence.join();
  EXPECT_EQ(t.f.sink.payloads("kernel-convergence").front(), R"("restarting")");
  // Past its safe point the restart had the host's task start the new instance: the service is
  // not left stepped down.
  EXPECT_TRUE(t.said("#732: 内核交由服务管理器拉起 pid=")) << t.diag.str();
}

// The tray's stop asks the service first whether a relocation runs. A quit that cuts that question
// short leaves it unanswered: the stop does nothing rather than end the service in the middle of a
// move it could not see.
TEST(ServiceLifecycle, AQuitDuringATrayStopsRelocationCheckStopsNothing) {
  LifecycleFixture t;
  ASSERT_TRUE(platform::register_autostart(t.f.program()));
  t.f.start_daemon();
  t.f.faults({{"status", {{"do", "silence"}}}});
  ASSERT_NO_FATAL_FAILURE(t.make_waits_long());
  t.f.ctx->manager->set_state(t.f.sink, ServiceState::Running, "event stream open");
  EXPECT_TRUE(t.ends_soon_after_quit(
      [&] { tray_stop_worker(*t.f.ctx, [&] { return stop_daemon_blocking(t.lc()); }); },
      [&] { return t.status_requests() >= 1; }));
  EXPECT_FALSE(is_user_stopped(*t.f.ctx, load_service_marks(*t.f.ctx)));
  EXPECT_TRUE(platform::query_autostart_registered().value_or(false)) << "the registration stays";
  EXPECT_EQ(t.state(), ServiceState::Running);
  const auto outcome = t.f.sink.payloads("service-stopped");
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_NE(outcome[0], "null");
  t.f.faults(nlohmann::json::object());
  t.quitting = false;
  EXPECT_TRUE(t.answers()) << "the service was left running";
}

TEST(ServiceLifecycle, RespawnWithoutATaskStartsTheProgramItself) {
  LifecycleFixture t;
  const auto r = respawn_daemon(t.lc());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::holds_alternative<RespawnSpawned>(*r));
  EXPECT_TRUE(StandinFixture::eventually([&] { return t.answers(); }));
}

TEST(ServiceLifecycle, ADeferredSwapWaitsForOneConfirmingPass) {
  KernelFacts stale;
  stale.running_version = "0.11.0";
  stale.on_disk_version = "0.11.1";
  KernelFacts busy = stale;
  busy.transfer_active = true;
  KernelFacts fresh = stale;
  fresh.running_version = "0.11.1";
  struct Case {
    const char* name;
    std::vector<KernelFacts> passes;  // what each read of the facts finds, in order
    std::vector<std::string> phases;
    bool restarted;
  } const cases[] = {
      {"deferred twice, confirmed, swapped", {busy, busy, stale, stale, fresh},
       {R"("deferred")", R"("deferred")", R"("restarting")", R"("done")"}, true},
      {"swapped and still stale", {busy, stale, stale, stale}, {R"("deferred")", R"("restarting")", R"("failed")"}, true},
      {"nothing left to do after a deferral", {busy, fresh}, {R"("deferred")", R"("idle")"}, false},
      {"a confirming pass that finds nothing to do", {busy, stale, fresh}, {R"("deferred")", R"("idle")"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleFixture t;
    // No service runs here, so a restart's wait for one to answer would only be waited out: the
    // decisions are what this test is about, not the waits between them.
    t.timings.restart_wait = std::chrono::milliseconds(0);
    t.timings.convergence_retry = std::chrono::milliseconds(1'000);
    const Lifecycle lc = t.lc();
    std::size_t next = 0;
    run_kernel_convergence(lc, [&] { return c.passes.at(std::min(next++, c.passes.size() - 1)); });
    EXPECT_EQ(t.f.sink.payloads("kernel-convergence"), c.phases);
    EXPECT_EQ(next, c.passes.size());
    EXPECT_EQ(t.said("#667: 自动换内核："), c.restarted);
    EXPECT_EQ(convergence_phase(), nlohmann::json::parse(c.phases.back()).get<std::string>());
  }
}

TEST(ServiceLifecycle, AfterTheWaitOnlyAnUnreachableServiceIsStarted) {
  for (const auto state : {ServiceState::Unreachable, ServiceState::Starting}) {
    SCOPED_TRACE(service_state_name(state));
    LifecycleFixture t;
    ASSERT_TRUE(platform::register_autostart(t.f.program()));
    t.f.ctx->manager->set_state(t.f.sink, state, "lost");
    give_up_decision(t.lc());
    if (state == ServiceState::Unreachable) {
      // The registration ran the task: its instance is there, starting, and nothing more is started.
      EXPECT_TRUE(t.said("#1046: 内核一直不可达，服务管理器说它已在跑，启动对账没有拉起什么")) << t.diag.str();
      EXPECT_TRUE(StandinFixture::eventually([&] { return t.answers(); }));
    } else {
      EXPECT_TRUE(t.said("#1046: 内核一直不可达，服务状态为 starting，不在启动对账里拉"));
      EXPECT_FALSE(t.answers());
    }
  }
}

// The machine-wide installation: the stand-in is the host's Windows service "Tolvane".
// The service manager refuses a start while it stops the service: the user's start waits that stop
// out and then starts; one that outlasts the wait is said and started anyway (the refusal is the
// user's to see); a quit ends the wait with nothing started.
TEST(ServiceLifecycle, AUserStartWaitsOutTheServiceManagersStop) {
  struct Case {
    std::string_view name;
    int stopping_looks;
    bool quit;
    bool starts;
    bool says_timeout;
    std::chrono::milliseconds wait;  // long where the stop ends first: a loaded machine looks seldom
  } cases[] = {
      {"the stop ends within the wait", 3, false, true, false, std::chrono::seconds(60)},
      {"the stop outlasts the wait", 1'000'000, false, true, true, std::chrono::milliseconds(50)},
      {"a quit ends the wait", 1'000'000, true, false, false, std::chrono::seconds(60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleFixture t;
    t.timings.stop_wait = c.wait;
    t.timings.stop_poll = std::chrono::milliseconds(1);
    int looks = 0;
    std::optional<int> started_after;
    t.host().detect_resident_hosting = [] { return ResidentHosting::WindowsService; };
    t.host().service_stop_pending = [&] { return ++looks <= c.stopping_looks; };
    t.host().register_autostart = [&](const std::filesystem::path&, platform::StopFlag) -> platform::Result<void> {
      started_after = looks;
      return {};
    };
    t.quitting = c.quit;
    const auto r = start_daemon_blocking(t.lc());
    EXPECT_EQ(r.has_value(), c.starts);
    EXPECT_EQ(started_after.has_value(), c.starts);
    if (started_after && !c.says_timeout) {
      EXPECT_GT(*started_after, c.stopping_looks) << "started while still stopping";
    }
    EXPECT_EQ(t.said("等服务管理器停完服务超时"), c.says_timeout);
  }
}

TEST(ServiceLifecycle, ServiceModeStartsAndStopsThroughTheServiceManagerOnly) {
  LifecycleFixture t;
  ASSERT_TRUE(platform::host::install_service(platform::kServiceName, "\"" + t.f.program().string() + "\""));
  t.f.ctx->host.wanted_state_path = [] { return platform::wanted_state_path(); };
  t.f.ctx->host.service_stopped_cleanly = [] { return platform::service_stopped_cleanly(); };
  testing::write_file(platform::service_data_dir() / "config.toml",
                      "data_dir = '" + (t.f.root.path() / "library").string() + "'\n");
  struct StopService {
    ~StopService() { (void)platform::stop_service_and_wait(platform::kServiceName); }
  } stop_service;

  // Installed and never run since (a first start): nobody stopped it, so the page's heal starts it,
  // as it starts a scheduled task that never ran, and the wizard follows.
  EXPECT_EQ(self_heal_daemon_blocking(t.lc()), true);
  EXPECT_TRUE(StandinFixture::eventually([&] { return t.answers(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(platform::stop_service_and_wait(platform::kServiceName).has_value());
  // Stopped normally outside: self-heal records it and starts nothing.
  EXPECT_EQ(self_heal_daemon_blocking(t.lc()), false);
  EXPECT_EQ(t.last_reason(), "stopped outside");

  // The user's start registers, which here starts the service and waits for it.
  ASSERT_EQ(start_daemon_blocking(t.lc()), "resident");
  ASSERT_TRUE(StandinFixture::eventually([&] { return t.answers(); }, std::chrono::seconds(20)));

  ASSERT_TRUE(stop_daemon_blocking(t.lc()));
  EXPECT_FALSE(t.answers());
  EXPECT_EQ(platform::read_wanted_state(*platform::wanted_state_path()), platform::WantedState::Stopped);
  // The user's stop in the shell: not the heal's to undo.
  EXPECT_EQ(self_heal_daemon_blocking(t.lc()), false);
  EXPECT_FALSE(t.answers());

  // A refusing service manager is never bypassed by a start of the program.
  testing::write_file(t.f.root.path() / "services" / std::string(platform::kServiceName) / "start-error", "1058");
  const auto r = respawn_daemon(t.lc());
  ASSERT_FALSE(r);
  EXPECT_EQ(nlohmann::json::parse(r.error())["key"], "ui.err_respawn");
  EXPECT_TRUE(t.said("#1246: 服务管理器拉不起服务"));
  EXPECT_FALSE(t.answers());
}

}  // namespace
}  // namespace tolvane::shell
