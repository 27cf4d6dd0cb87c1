// The lifecycle's and the convergence's decisions, each as a table over the facts.
#include <gtest/gtest.h>

#include "shell/service/convergence.h"
#include "shell/service/lifecycle.h"
#include "shell/link/ui_error.h"

namespace tolvane::shell {
namespace {

using S = ServiceState;

TEST(LifecycleDecisions, Settle) {
  struct Case {
    bool alive, failed;
    S current, initial;
    std::optional<S> want;
  } const cases[] = {
      {true, false, S::Starting, S::Running, S::Running},
      {true, true, S::Unreachable, S::Stopped, S::Running},
      {true, false, S::NotConfigured, S::Running, S::Running},
      {true, false, S::Starting, S::NotConfigured, S::Running},
      {true, false, S::NotConfigured, S::NotConfigured, S::NotConfigured},
      {false, true, S::Starting, S::Running, S::Unreachable},
      {false, false, S::Starting, S::Running, std::nullopt},
      {false, false, S::Running, S::NotConfigured, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settle_decision(c.alive, c.failed, c.current, c.initial), c.want)
        << c.alive << c.failed << int(c.current) << int(c.initial);
  }
}

// Every start of the shell's own (heal, resume, start-up) is held by the same rules, in one order.
TEST(LifecycleDecisions, AStartOfTheShellsOwn) {
  using V = StartVerdict;
  struct Case {
    bool wanted;
    bool installing;
    HostRun run;
    std::optional<std::uint32_t> exit_code;
    V want;
  } const cases[] = {
      // The user's stop in the shell comes first: it reads as the user's, never as "outside".
      {false, true, HostRun::StopPending, 0u, V::NotWanted},
      // An update's install holds every start, also a crash's heal.
      {true, true, HostRun::Stopped, 1067u, V::Installing},
      // The service manager's own stop or start, whether or not the service still answers.
      {true, false, HostRun::StopPending, std::nullopt, V::HeldBack},
      {true, false, HostRun::StartPending, std::nullopt, V::HeldBack},
      {true, false, HostRun::Stopped, 0u, V::StoppedOutside},
      {true, false, HostRun::Stopped, 1067u, V::Start},
      {true, false, HostRun::Running, std::nullopt, V::Start},
      {true, false, HostRun::None, std::nullopt, V::Start},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_verdict({c.wanted, c.installing, c.run, c.exit_code, {}}), c.want)
        << host_run_text(c.run) << " wanted " << c.wanted << " installing " << c.installing;
  }
  // An update's pause (and so its resume) only for what runs or would: a clean stop made in the
  // service manager, or the user's in the shell, stands past the update.
  EXPECT_TRUE(pause_for_update({true, false, HostRun::Running, std::nullopt}));
  EXPECT_TRUE(pause_for_update({true, true, HostRun::Stopped, 1067u}));
  EXPECT_FALSE(pause_for_update({true, false, HostRun::Stopped, 0u}));
  EXPECT_FALSE(pause_for_update({true, false, HostRun::StopPending, std::nullopt}));
  EXPECT_TRUE(pause_for_update({true, false, HostRun::StartPending, std::nullopt}));
  EXPECT_FALSE(pause_for_update({false, false, HostRun::Running, std::nullopt}));
  // Another owner on the endpoint holds the start back, not the resume; a clean stop still stands.
  EXPECT_TRUE(pause_for_update({true, false, HostRun::Stopped, 1067u, std::string("not ours")}));
  EXPECT_FALSE(pause_for_update({true, false, HostRun::Stopped, 0u, std::string("not ours")}));
  // A pipe held by another owner: the service could not take it, so no start is made.
  const std::string not_ours = ui_error("ui.err_daemon_not_ours", {{"path", "p"}, {"reason", "owner"}});
  EXPECT_TRUE(held_by_stranger(not_ours));
  EXPECT_TRUE(held_by_stranger(ui_error("ui.err_daemon_other_account")));
  EXPECT_FALSE(held_by_stranger(ui_error("ui.err_connect", {{"err", "gone"}})));
  // As the look for the service reports it: the connect's error inside its own.
  EXPECT_TRUE(held_by_stranger(ui_error("ui.err_daemon_unresponsive", {{"path", "p"}, {"err", not_ours}})));
  EXPECT_FALSE(held_by_stranger(
      ui_error("ui.err_daemon_unresponsive", {{"path", "p"}, {"err", ui_error("ui.err_connect", {{"err", "gone"}})}})));
  EXPECT_EQ(start_verdict({true, false, HostRun::StartPending, std::nullopt, not_ours}), V::StrangerHolds);
  // The host's "already running" started nothing.
  EXPECT_EQ(start_came(true), StartCame::NothingStarted);
  EXPECT_EQ(start_came(false), StartCame::Started);
  EXPECT_EQ(gate_reading(StartGate::HostStopping).reason, "stopped outside");
  EXPECT_EQ(gate_reading(StartGate::HostStopping).state, S::Stopped);
  EXPECT_EQ(gate_reading(StartGate::HostStarting).state, S::Starting);
  // The shell's own restart stops the old instance through the manager: not a stop outside.
  EXPECT_EQ(loss_while_pending(HostRun::StopPending, true)->state, S::Starting);
  EXPECT_EQ(loss_while_pending(HostRun::StopPending, true)->reason, "restarting");
  EXPECT_EQ(loss_while_pending(HostRun::StopPending, false)->state, S::Stopped);
  EXPECT_FALSE(loss_while_pending(HostRun::Running, true));
}

TEST(LifecycleDecisions, RespawnBranches) {
  // Step-down: only a running service its host does not own.
  EXPECT_TRUE(needs_step_down(std::nullopt, 100));
  EXPECT_TRUE(needs_step_down(200u, 100));
  EXPECT_FALSE(needs_step_down(100u, 100));

  // The resident host's start: a pid hands over, anything else explains the fallback.
  struct Start {
    platform::Result<StartOutcome> outcome;
    std::optional<std::uint32_t> pid;
    std::string message;
  } const starts[] = {
      {StartOutcome::started(4242), 4242u, ""},
      {StartOutcome::already_running(7), 7u, ""},
      {StartOutcome::not_registered(), std::nullopt, "NotRegistered"},
      {StartOutcome{StartOutcome::Tag::Unsupported, 0}, std::nullopt, "Unsupported"},
      {platform::fail("start_service", "服务未安装：Tolvane"), std::nullopt,
       platform::PlatformError::failed("start_service", "服务未安装：Tolvane").to_string()},
  };
  for (const auto& s : starts) {
    const auto r = resident_start_result(s.outcome);
    if (s.pid) {
      ASSERT_TRUE(std::holds_alternative<ResidentHandover>(r));
      EXPECT_EQ(std::get<ResidentHandover>(r).pid, *s.pid);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), s.message);
    }
  }

  // Service mode never starts the program directly; the other hostings do.
  struct Fallback {
    std::optional<std::string> message;
    ResidentHosting hosting;
    std::optional<std::string> refusal;
  } const fallbacks[] = {
      {std::nullopt, ResidentHosting::WindowsService,
       R"({"key":"ui.err_respawn","params":{"err":"service not installed"}})"},
      {"NotRegistered", ResidentHosting::WindowsService, R"({"key":"ui.err_respawn","params":{"err":"NotRegistered"}})"},
      {std::nullopt, ResidentHosting::ScheduledTask, std::nullopt},
      {"Unsupported", ResidentHosting::ScheduledTask, std::nullopt},
      {std::nullopt, ResidentHosting::UserAutostart, std::nullopt},
  };
  for (const auto& f : fallbacks) {
    const auto r = respawn_fallback(f.message, f.hosting);
    if (f.refusal) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), *f.refusal);
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(r));
    }
  }
}

TEST(LifecycleDecisions, RestartReport) {
  using O = std::optional<std::string>;
  struct Case {
    O old_v, new_v;
    bool answered;
    std::string want;
  } const cases[] = {
      {"1.0", "1.1", true, R"({"changed":true,"new_version":"1.1","old_version":"1.0","still_starting":false})"},
      {"1.0", "1.0", true, R"({"changed":false,"new_version":"1.0","old_version":"1.0","still_starting":false})"},
      {std::nullopt, "1.0", true, R"({"changed":true,"new_version":"1.0","old_version":null,"still_starting":false})"},
      {"1.0", std::nullopt, true, R"({"changed":false,"new_version":null,"old_version":"1.0","still_starting":false})"},
      {"1.0", "1.1", false, R"({"changed":false,"new_version":null,"old_version":"1.0","still_starting":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(restart_report(c.old_v, c.new_v, c.answered).dump(), c.want);
}

KernelFacts facts(std::optional<std::string> running, std::optional<std::string> disk, bool registered = false,
                  std::optional<std::uint32_t> pid = 100, std::optional<std::uint32_t> job = 100) {
  KernelFacts f;
  f.running_version = std::move(running);
  f.on_disk_version = std::move(disk);
  f.resident_registered = registered;
  f.running_pid = pid;
  f.resident_pid = job;
  return f;
}

TEST(ConvergenceDecisions, OnePass) {
  using A = PassAction;
  auto stopped = facts("0.11.0", "0.11.1");
  stopped.user_stopped = true;
  auto transfer = facts("0.11.0", "0.11.1");
  transfer.transfer_active = true;
  // The user stopped it in the service manager; it is slow to go and answers meanwhile.
  auto stopping_older = facts("0.11.0", "0.11.1", true, 100, 100);
  stopping_older.resident_stopping = true;
  auto stopping_same = facts("0.11.1", "0.11.1", true, 100, 100);
  stopping_same.resident_stopping = true;
  struct Case {
    const char* name;
    KernelFacts f;
    bool repeated, confirmed;
    PassDecision want;
  } const cases[] = {
      {"user stopped", stopped, false, false, {A::NoRestart, "用户主动停了服务"}},
      {"no running version", facts(std::nullopt, "0.11.1"), false, false, {A::NoRestart, "读不到内核或磁盘版本"}},
      {"no disk version", facts("0.11.1", std::nullopt), false, false, {A::NoRestart, "读不到内核或磁盘版本"}},
      {"newer running", facts("0.12.0", "0.11.1"), false, false, {A::NoRestart, "内核比磁盘上的新，不降级"}},
      {"equal, unregistered", facts("0.11.1", "0.11.1", false, 100, 200), false, false, {A::Agree, ""}},
      {"equal, no running pid", facts("0.11.1", "0.11.1", true, std::nullopt, 200), false, false, {A::Agree, ""}},
      {"equal, same pid", facts("0.11.1", "0.11.1", true, 100, 100), false, false, {A::Agree, ""}},
      {"equal, other pid", facts("0.11.1", "0.11.1", true, 100, 200), false, false,
       {A::Restart, "内核不归服务管理器管"}},
      {"equal, no job pid", facts("0.11.1", "0.11.1", true, 100, std::nullopt), false, false,
       {A::Restart, "内核不归服务管理器管"}},
      {"older, first pass", facts("0.11.0", "0.11.1"), false, false, {A::Restart, "内核比磁盘上的旧"}},
      {"older, transfer", transfer, false, false, {A::Defer, ""}},
      {"older, transfer after confirming", transfer, true, true, {A::Defer, ""}},
      {"older, after a deferral", facts("0.11.0", "0.11.1"), true, false, {A::Confirm, ""}},
      {"older, confirmed", facts("0.11.0", "0.11.1"), true, true, {A::Restart, "内核比磁盘上的旧"}},
      {"agree after a deferral", facts("0.11.1", "0.11.1"), true, false, {A::Agree, ""}},
      // What the service manager stops or starts is its own: a stop from outside stands, and the
      // instance it reports whatever its state is not a stranger.
      {"older, the service manager stopping it", stopping_older, false, false, {A::NoRestart, "服务管理器正在停它"}},
      {"equal, the service manager stopping it", stopping_same, false, false, {A::NoRestart, "服务管理器正在停它"}},
      {"older, the service manager starting it", [] {
         auto f = facts("0.11.0", "0.11.1", true, 100, 100);
         f.resident_starting = true;
         return f;
       }(), false, false, {A::NoRestart, "服务管理器正在起它"}},
      {"user stopped and the manager stopping it", [] {
         auto f = facts("0.11.0", "0.11.1");
         f.user_stopped = f.resident_stopping = true;
         return f;
       }(), false, false, {A::NoRestart, "用户主动停了服务"}},
  };
  for (const auto& c : cases) EXPECT_EQ(convergence_pass(c.f, c.repeated, c.confirmed), c.want) << c.name;
}

TEST(ConvergenceDecisions, AgreementAfterARestart) {
  auto stopped = facts("1.0", "1.0");
  stopped.user_stopped = true;
  struct Case {
    KernelFacts f;
    bool want;
  } const cases[] = {
      {facts("1.0", "1.0"), true},
      {facts("1.0", "1.1"), false},
      {facts(std::nullopt, "1.0"), false},
      {stopped, false},
      {facts("1.0", "1.0", true, 100, 100), true},
      {facts("1.0", "1.0", true, 100, std::nullopt), false},
      {facts("1.0", "1.0", true, std::nullopt, std::nullopt), true},
  };
  for (const auto& c : cases) EXPECT_EQ(facts_agree(c.f), c.want) << c.f.debug_string();
}

TEST(ConvergenceDecisions, FactsInTheirDebuggingForm) {
  EXPECT_EQ(facts("0.11.0", std::nullopt, true, 100, std::nullopt).debug_string(),
            "KernelFacts { running_version: Some(\"0.11.0\"), running_pid: Some(100), on_disk_version: None, "
            "resident_registered: true, resident_pid: None, user_stopped: false, transfer_active: false, "
            "resident_stopping: false, resident_starting: false }");
}

}  // namespace
}  // namespace tolvane::shell
