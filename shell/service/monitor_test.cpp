// The service monitor and the event stream against the real stand-in service.
#include "shell/service/monitor.h"

#include "platform/own_process.h"
#include "shell/supervision/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "shell/service/lifecycle.h"
#include "shell/service/service_marks.h"
#include "shell/process/shell_threads.h"
#include "shell/testing/standin_fixture.h"

namespace tolvane::shell {
namespace {

using testing::MonitorRun;
using testing::StandinFixture;

struct StateEvent {
  std::string state;
  nlohmann::json reason;
};

std::vector<StateEvent> states(const StandinFixture& f) {
  std::vector<StateEvent> out;
  for (const auto& p : f.sink.payloads("service-state")) {
    const auto j = nlohmann::json::parse(p);
    out.push_back({j["state"].get<std::string>(), j["reason"]});
  }
  return out;
}

bool logged(const StandinFixture& f, std::string_view what) {
  for (const auto& l : testing::read_lines(f.log())) {
    if (l.find(what) != std::string::npos) return true;
  }
  return false;
}

TEST(ServiceMonitor, RelaysEventsInOrderAndEndsOnABadLine) {
  StandinFixture f;
  f.machine.autostart_registered = true;
  f.start_daemon();
  f.faults({{"events.subscribe",
             {{"do", "events"}, {"lines", {R"({"event":"activity.appended","n":1})", R"(  {"n":2,"event":"device.changed"} )", ""}},
              {"then", "close"}}}});
  {
    MonitorRun run(f);
    ASSERT_TRUE(StandinFixture::eventually([&] { return logged(f, "event=connect_failed err=事件不是 JSON: "); }));
    // About 2 s (shortened) later the subscription is renewed.
    ASSERT_TRUE(StandinFixture::eventually([&] {
      int subscriptions = 0;
      for (const auto& l : f.journal()) subscriptions += l.find("events.subscribe") != std::string::npos;
      return subscriptions >= 2;
    }));
  }
  const auto events = f.sink.events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].first, "service-state");
  EXPECT_EQ(nlohmann::json::parse(events[0].second)["reason"], "event stream open");
  EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"daemon-event", R"({"event":"activity.appended","n":1})"}));
  EXPECT_EQ(events[2], (std::pair<std::string, std::string>{"daemon-event", R"({"n":2,"event":"device.changed"})"}));
  const auto lost = nlohmann::json::parse(events[3].second);
  EXPECT_EQ(lost["state"], "unreachable");
  EXPECT_TRUE(lost["reason"].get<std::string>().starts_with("事件不是 JSON: ")) << lost;
  EXPECT_EQ(f.journal()[1], R"({"id":"events.subscribe","method":"events.subscribe","params":{}})");
}

TEST(ServiceMonitor, ClassifiesEveryLoss) {
  struct Case {
    std::string_view name;
    bool daemon;                 // a service that accepts, then closes the stream
    ServiceState initial;
    bool user_stopped, cleanly;
    std::chrono::milliseconds grace;
    std::vector<std::pair<std::string, std::string>> want;  // the first state events: state, reason prefix
    HostRun manager = HostRun::None;  // the service manager is stopping or starting it
  } cases[] = {
      {"user stopped", true, ServiceState::Starting, true, true, std::chrono::seconds(15),
       {{"running", "event stream open"}, {"stopped", "user stopped"}}},
      {"stopped cleanly outside", true, ServiceState::Starting, false, true, std::chrono::seconds(15),
       {{"running", "event stream open"}, {"stopped", "stopped outside"}}},
      {"reached, then lost", true, ServiceState::Starting, false, false, std::chrono::seconds(15),
       {{"running", "event stream open"}, {"unreachable", "订阅连接被服务端关闭"}}},
      {"never reached, within the start grace", false, ServiceState::Unreachable, false, false,
       std::chrono::seconds(60), {{"starting", "start"}}},
      {"never reached, grace over", false, ServiceState::Unreachable, false, false, std::chrono::seconds(0),
       {{"starting", "start"}, {"unreachable", R"({"key":"ui.err_daemon_unresponsive")"}}},
      // Whatever the service did on its way (closed its pipe first, or answered until the end),
      // a stop or a start the service manager makes is its own: never unreachable, so never healed.
      {"reached, then lost while the service manager stops it", true, ServiceState::Starting, false, false,
       std::chrono::seconds(15), {{"running", "event stream open"}, {"stopped", "stopped outside"}},
       HostRun::StopPending},
      {"never reached while the service manager stops it", false, ServiceState::Unreachable, false, false,
       std::chrono::seconds(0), {{"starting", "start"}, {"stopped", "stopped outside"}}, HostRun::StopPending},
      {"never reached, grace over, while the service manager starts it", false, ServiceState::Unreachable, false,
       false, std::chrono::seconds(0), {{"starting", "start"}}, HostRun::StartPending},
      {"user stopped while the service manager stops it", true, ServiceState::Starting, true, false,
       std::chrono::seconds(15), {{"running", "event stream open"}, {"stopped", "user stopped"}}, HostRun::StopPending},
      {"stopped is never changed by a loss", false, ServiceState::Stopped, false, false, std::chrono::seconds(0), {}},
      {"not_configured is never changed by a loss", false, ServiceState::NotConfigured, false, false,
       std::chrono::seconds(0), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinFixture f;
    f.ctx->timings.starting_grace = c.grace;
    f.ctx->manager = ServiceStateManager::create(c.initial, f.log(), f.ctx->timings);
    f.machine.autostart_registered = true;
    f.machine.stopped_cleanly = c.cleanly;
    f.ctx->host.service_stop_pending = [m = c.manager] { return m == HostRun::StopPending; };
    f.ctx->host.service_start_pending = [m = c.manager] { return m == HostRun::StartPending; };
    if (c.user_stopped) testing::write_file(f.shell_dir() / kUserStoppedMark, "user stopped the background service\n");
    if (c.initial == ServiceState::Unreachable) f.ctx->manager->mark_starting(f.sink, "start");
    if (c.daemon) {
      f.start_daemon();
      f.faults({{"events.subscribe", {{"do", "events"}, {"then", "close"}}}});
    }
    {
      MonitorRun run(f);
      ASSERT_TRUE(StandinFixture::eventually([&] { return logged(f, "event=connect_failed"); }));
    }
    const auto got = states(f);
    ASSERT_GE(got.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(got[i].state, c.want[i].first) << i;
      EXPECT_TRUE(got[i].reason.get<std::string>().starts_with(c.want[i].second)) << i << ": " << got[i].reason;
    }
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
    }
    if (!c.daemon) {
      EXPECT_EQ(got.size(), c.want.size()) << "no change after the loss";
    }
  }
}

// A new shell opened while the last one's quitting restart still runs: the restart mark names that
// shell, and while its process runs the loss is its restart's gap, not a stop or a loss. Once it
// ended (or the mark names this very shell, whose own restarts its supervision tells), the loss
// reads as before.
TEST(ServiceMonitor, ALossWhileAQuittingShellsRestartRunsReadsAsThatRestart) {
  const std::uint32_t self = platform::current_process_id();
  struct Case {
    std::string_view name;
    std::optional<ProcessRun> restarter;  // the shell the mark names
    bool cleanly;                         // the old instance stopped cleanly (service mode)
    std::pair<std::string, std::string> want;
  } cases[] = {
      {"its restart stopped the service cleanly", ProcessRun{4242, 77}, true, {"starting", "restarting"}},
      {"the task's gap", ProcessRun{4242, 77}, false, {"starting", "restarting"}},
      {"that shell has ended", ProcessRun{4242, 78}, true, {"stopped", "stopped outside"}},
      {"that shell has ended, the task's gap", ProcessRun{4242, 78}, false, {"unreachable", ""}},
      {"the mark names no shell", std::nullopt, true, {"stopped", "stopped outside"}},
      {"the mark names this shell", ProcessRun{self, 5}, true, {"stopped", "stopped outside"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinFixture f;
    f.ctx->timings.starting_grace = std::chrono::seconds(0);
    f.ctx->manager = ServiceStateManager::create(ServiceState::Running, f.log(), f.ctx->timings);
    f.machine.autostart_registered = true;
    f.machine.stopped_cleanly = c.cleanly;
    f.ctx->host.running_process_stamp = [self](std::uint32_t pid) -> std::optional<std::uint64_t> {
      if (pid == 4242) return 77;
      if (pid == self) return 5;
      return std::nullopt;
    };
    ASSERT_TRUE(write_restart_owed(load_service_marks(*f.ctx), RestartOwed{1234}, c.restarter).has_value());
    {
      MonitorRun run(f);
      ASSERT_TRUE(StandinFixture::eventually([&] { return logged(f, "event=connect_failed") && !states(f).empty(); }));
    }
    const auto got = states(f);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().state, c.want.first);
    if (got.front().reason.is_string()) {
      EXPECT_TRUE(got.front().reason.get<std::string>().starts_with(c.want.second)) << got.front().reason;
    }
  }
}

TEST(ServiceMonitor, ARefusedSubscriptionIsProbedOnItsPeriod) {
  StandinFixture f;
  f.machine.autostart_registered = true;
  f.start_daemon();
  f.faults({{"events.subscribe", {{"do", "error"}, {"reason", "unsupported_method"}, {"code", 501}}}});
  // The probe period itself is shortened further (30 s would be 1.5 s, and longer on a loaded
  // machine), so that four probes never take longer than the test is willing to wait.
  f.ctx->timings.unsupported_probe_period = std::chrono::milliseconds(2'000);
  const auto probes = [&] {
    int n = 0;
    for (const auto& l : f.journal()) n += l == R"({"id":"status","method":"status","params":{}})";
    return n;
  };
  const auto period = f.ctx->timings.real(f.ctx->timings.unsupported_probe_period);
  const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(period * 6) + std::chrono::seconds(10);
  {
    MonitorRun run(f);
    // Three probes after the refusal; the wait follows the probe period (longer on a loaded machine
    // or in a slow build).
    ASSERT_TRUE(StandinFixture::eventually([&] { return probes() >= 4; }, patience));
    ASSERT_EQ(states(f).size(), 1u);
    // A start that met the service running and changed nothing more leaves starting behind: the
    // next probe that answers once it settled puts it back (the probe after it began once the
    // first had been read).
    { const StartInProgress start(*f.ctx->manager, f.sink, "user start"); }
    const int after_start = probes();
    ASSERT_TRUE(StandinFixture::eventually([&] { return probes() >= after_start + 2; }, patience * 2));
    EXPECT_EQ(f.ctx->manager->state(), ServiceState::Running);
    f.stop_daemon();
    ASSERT_TRUE(StandinFixture::eventually([&] { return states(f).size() >= 4; }));
  }
  const auto got = states(f);
  EXPECT_EQ(got[0].state, "running");
  EXPECT_EQ(got[0].reason, "events.subscribe unsupported; status probe ok");
  EXPECT_EQ(got[1].state, "starting");
  EXPECT_EQ(got[2].state, "running");
  EXPECT_EQ(got[2].reason, "events.subscribe unsupported; status probe ok");
  EXPECT_EQ(got[3].state, "unreachable");
  EXPECT_TRUE(got[3].reason.get<std::string>().starts_with(R"({"key":"ui.err_daemon_unresponsive")")) << got[3].reason;
  EXPECT_TRUE(f.sink.payloads("daemon-event").empty());
  int subscriptions = 0;
  for (const auto& l : f.journal()) subscriptions += l.find("events.subscribe") != std::string::npos;
  EXPECT_EQ(subscriptions, 1) << "no new subscription while the probes answer";
}

// A service that takes the subscription and then says nothing holds the monitor until the request
// deadline (here the real one, 10 s), unless the shell quits: the wait for the answer ends with it.
TEST(ServiceMonitor, AQuitEndsTheWaitForTheSubscriptionsAnswer) {
  StandinFixture f(Timings{});
  f.start_daemon();
  f.faults({{"events.subscribe", {{"do", "silence"}}}});
  std::atomic<bool> quit{false};
  std::string ended;
  f.ctx->stop = &quit;
  std::thread monitor([&] { ended = subscribe_events(*f.ctx, PipeEndpoint{f.pipe_name()}); });
  EXPECT_TRUE(StandinFixture::eventually([&] {
    for (const auto& l : f.journal()) {
      if (l.find("events.subscribe") != std::string::npos) return true;
    }
    return false;
  }));
  quit = true;
  monitor.join();
  EXPECT_EQ(ended, "监视结束");
  EXPECT_TRUE(states(f).empty()) << "a subscription that never opened says nothing of the state";
}

TEST(ServiceMonitor, StaysNotConfiguredWhenTheMachineSaysSo) {
  StandinFixture f;
  std::filesystem::remove(f.service_dir() / "config.toml");  // the service reports itself unconfigured
  f.ctx->manager = ServiceStateManager::create(ServiceState::NotConfigured, f.log(), f.ctx->timings);
  f.start_daemon();
  {
    MonitorRun run(f);
    ASSERT_TRUE(StandinFixture::eventually([&] {
      for (const auto& l : f.journal()) {
        if (l.find("events.subscribe") != std::string::npos) return true;
      }
      return false;
    }));
    // The answering rule asks the machine once more after the handshake: wait for that probe.
    ASSERT_TRUE(StandinFixture::eventually([&] { return f.journal().size() >= 4; }));
  }
  EXPECT_TRUE(states(f).empty());
  EXPECT_EQ(f.ctx->manager->state(), ServiceState::NotConfigured);
}

TEST(ServiceMonitor, StartsOnce) {
  // The monitor's first step asks for the endpoint; here that question returns only when the
  // shell's threads are ended, so every started monitor would still be asking.
  // This run's own count (the monitor's thread holds it as long as it runs).
  const auto asked = std::make_shared<std::atomic<int>>(0);
  auto ctx = std::make_shared<ServiceContext>();
  ctx->manager = ServiceStateManager::create(ServiceState::Running, "/nonexistent/desktop.log");
  ctx->stop = &shell_stopping();
  ctx->host.daemon_endpoint = [asked] {
    ++*asked;
    while (!shell_stopping().load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::optional<DaemonEndpoint>();
  };
  // A loss would be classified against these (no marks: an unreachable service).
  ctx->host.shell_data_dir = [] { return std::filesystem::path("/nonexistent/shell"); };
  ctx->host.service_data_dir = [] { return std::filesystem::path("/nonexistent/service"); };
  ctx->host.wanted_state_path = [] { return std::optional<std::filesystem::path>(); };
  const auto before = ctx->manager->seen().generation;
  start_service_monitor(ctx);
  ASSERT_TRUE(StandinFixture::eventually([&] { return asked->load() >= 1; }));
  // A later start finds the monitor running: it asks for no thread at all.
  int spawns = 0;
  start_service_monitor(ctx, [&spawns](std::function<void()>) { ++spawns; });
  EXPECT_EQ(spawns, 0);
  end_shell_threads();
  EXPECT_EQ(asked->load(), 1);
  // The probe the quit cut short found nothing out: no loss was classified or logged.
  EXPECT_EQ(ctx->manager->seen().generation, before);
  open_shell_threads();
}

TEST(ServiceMonitor, AMonitorThatCannotStartIsReportedAndTheShellRunsOn) {
  auto ctx = std::make_shared<ServiceContext>();
  ctx->manager = ServiceStateManager::create(ServiceState::Starting, "/nonexistent/desktop.log");
  std::ostringstream err;
  int tries = 0;
  const ThreadSpawner refuse = [&](std::function<void()>) {
    ++tries;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_NO_THROW(start_service_monitor(ctx, refuse, err));
  EXPECT_EQ(err.str(), "failed to spawn thread\n");
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(ctx->manager->state(), ServiceState::Starting);
}

#ifdef TOLVANE_TEST_HOOKS
// A start that meets the service already streaming marks starting and may change nothing more:
// its settle step cannot reach the service in time (status answers later than the probes wait), or
// its body is still at work. The monitor, holding the stream, puts the state back on running once
// no start is settling, and not before: a restart ends this very stream. The test counts the
// monitor's looks, so that it knows whole looks fell inside the settle and one after its end.
TEST(ServiceMonitor, PutsAStartThatFoundTheServiceRunningBackOnRunningOnceNoStartSettles) {
  struct Case {
    std::string_view name;
    bool settle_step;   // the start's own settle step runs and cannot reach the service
    bool second_start;  // another start begins meanwhile and settles after the first has ended
  } const cases[] = {
      {"its settle step could not reach the service", true, false},
      {"its body is still at work", false, false},
      {"another start outlives it", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinFixture f;
    f.machine.autostart_registered = true;
    std::atomic<int> looks{0};
    f.ctx->monitor_looked_up = [&looks] { ++looks; };
    f.start_daemon();
    MonitorRun run(f);
    ASSERT_TRUE(StandinFixture::eventually([&] { return f.ctx->manager->state() == ServiceState::Running; }));
    const auto whole_looks_after = [&](int n) {
      const int from = looks.load();
      return StandinFixture::eventually([&] { return looks.load() >= from + n; });
    };

    std::optional<StartInProgress> first;
    std::optional<StartInProgress> second;
    first.emplace(*f.ctx->manager, f.sink, "self heal");
    if (c.second_start) second.emplace(*f.ctx->manager, f.sink, "user start");
    if (c.settle_step) {
      const auto probe_wait = f.ctx->timings.real(f.ctx->timings.request_timeout);
      f.faults({{"status", {{"do", "delay"}, {"ms", (probe_wait * 4).count()}}}});
      std::ostringstream diag;
      settle_service_state(Lifecycle{*f.ctx, diag}, false, "self heal");
    }
    if (c.second_start) first.reset();
    // Whole looks of the monitor while a start still settles leave the state alone (a look under
    // way when the start began counts as the first).
    ASSERT_TRUE(whole_looks_after(3));
    EXPECT_EQ(f.ctx->manager->state(), ServiceState::Starting);
    EXPECT_EQ(states(f).size(), 2u);

    // The settle ends: the first look that begins after it puts the state back (a look under way
    // at the end may still have read the start as settling, so it is the second counted).
    first.reset();
    second.reset();
    ASSERT_TRUE(whole_looks_after(2));
    EXPECT_EQ(f.ctx->manager->state(), ServiceState::Running);
    const auto got = states(f);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].state, "starting");
    EXPECT_EQ(got[1].reason, "self heal");
    EXPECT_EQ(got[2].state, "running");
    EXPECT_EQ(got[2].reason, "event stream open");
    EXPECT_TRUE(f.ctx->manager->connected());
  }
}
#endif

// note_event_stream_open and settle_service_state read the state, ask the machine (seconds), then
// decide: a decision whose reading another change overtook meanwhile is dropped.
TEST(StaleDecisions, ADecisionIsDroppedWhenTheStateMovedOnMeanwhile) {
  using S = ServiceState;
  enum class Step { StreamOpen, SettleFailed, SettleUnanswered };
  using Meanwhile = std::function<void(ServiceStateManager&, EventSink&)>;
  const Meanwhile nothing = [](ServiceStateManager&, EventSink&) {};
  const auto set = [](S s, const char* reason) {
    return Meanwhile([s, reason](ServiceStateManager& m, EventSink& sink) { m.set_state(sink, s, reason); });
  };
  const Meanwhile start = [](ServiceStateManager& m, EventSink& sink) {
    m.mark_starting(sink, "user start");
    m.end_start();
  };
  struct Case {
    std::string_view name;
    Step step;
    S before;
    Meanwhile meanwhile;
    S want;
    std::string_view want_reason;
  } const cases[] = {
      {"stream open, nothing meanwhile", Step::StreamOpen, S::Unreachable, nothing, S::Running, "event stream open"},
      {"stream open, the same state written again", Step::StreamOpen, S::Unreachable, set(S::Unreachable, "again"),
       S::Running, "event stream open"},
      {"a stale not_configured never lands on running", Step::StreamOpen, S::NotConfigured,
       set(S::Running, "event stream open"), S::Running, "event stream open"},
      {"stream open, a start began meanwhile", Step::StreamOpen, S::Unreachable, start, S::Starting, "user start"},
      {"failed start, nothing meanwhile", Step::SettleFailed, S::Starting, nothing, S::Unreachable, "start settled"},
      {"failed start, the stream opened meanwhile", Step::SettleFailed, S::Starting,
       set(S::Running, "event stream open"), S::Running, "event stream open"},
      {"failed start, the user stopped meanwhile", Step::SettleFailed, S::Starting, set(S::Stopped, "user stopped"),
       S::Stopped, "user stopped"},
      {"failed start, another start began meanwhile", Step::SettleFailed, S::Starting, start, S::Starting, "before"},
      {"unanswered start changes nothing", Step::SettleUnanswered, S::Starting, nothing, S::Starting, "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinFixture f;  // no service: every probe fails at once
    f.ctx->manager = ServiceStateManager::create(S::Stopped, f.log(), f.ctx->timings);
    f.ctx->manager->set_state(f.sink, c.before, "before");
    // The machine is asked (initial_service_state) after the state was read: the change lands then.
    std::atomic<bool> done{false};
    f.ctx->host.query_autostart_registered = [&]() -> platform::Result<bool> {
      if (!done.exchange(true)) c.meanwhile(*f.ctx->manager, f.sink);
      return false;
    };
    std::ostringstream diag;
    const Lifecycle lc{*f.ctx, diag};
    switch (c.step) {
      case Step::StreamOpen: note_event_stream_open(*f.ctx); break;
      case Step::SettleFailed: settle_service_state(lc, true, "start settled"); break;
      case Step::SettleUnanswered: settle_service_state(lc, false, "start settled"); break;
    }
    EXPECT_TRUE(done.load()) << "the machine was asked";
    EXPECT_EQ(f.ctx->manager->state(), c.want);
    EXPECT_EQ(f.ctx->manager->snapshot()["reason"], c.want_reason);
  }
}

// The tray's stop through the real stop body against the stand-in: the page hears the outcome
// after the state, and a stop refused during a relocation touches nothing of the machine.
TEST(TrayStop, ReportsItsOutcomeAfterTheState) {
  struct Case {
    std::string_view name;
    bool relocating;
    std::vector<std::pair<std::string, std::string>> want;
    ServiceState state;
    std::vector<std::string> machine;  // what the stop asked of the machine, in order
  } cases[] = {
      {"success", false,
       {{"service-state", R"({"state":"stopped","reason":"tray stop","at_ms":)"}, {"service-stopped", "null"}},
       ServiceState::Stopped, {"remove autostart", "stop program"}},
      {"refused while relocating", true,
       {{"service-stopped", R"("{\"key\":\"ui.err_stop_while_relocating\",\"params\":{}}")"}},
       ServiceState::Running, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinFixture f;
    f.start_daemon();
    if (c.relocating) {
      f.faults({{"status",
                 {{"do", "reply"},
                  {"line", R"({"id":"status","ok":true,"result":{"pid":1,"relocating":true,"version":"1.0"}})"}}}});
    }
    std::vector<std::string> machine;
    ServiceHost& control = f.ctx->host;
    control.remove_autostart = [&](platform::StopFlag) -> platform::Result<void> {
      machine.emplace_back("remove autostart");
      return {};
    };
    control.stop_daemon = [&](const std::filesystem::path&, std::optional<std::uint32_t>,
                              platform::StopFlag) -> platform::Result<bool> {
      machine.emplace_back("stop program");
      f.stop_daemon();
      return true;
    };
    std::ostringstream diag;
    const Lifecycle lc{*f.ctx, diag};
    f.ctx->manager->set_state(f.sink, ServiceState::Running, "event stream open");
    const auto before = f.sink.events().size();
    tray_stop_worker(*f.ctx, [&] { return stop_daemon_blocking(lc); });
    const auto events = f.sink.events();
    ASSERT_EQ(events.size() - before, c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(events[before + i].first, c.want[i].first);
      EXPECT_TRUE(events[before + i].second.starts_with(c.want[i].second)) << events[before + i].second;
    }
    EXPECT_EQ(f.ctx->manager->state(), c.state);
    EXPECT_EQ(machine, c.machine);
    EXPECT_EQ(is_user_stopped(*f.ctx, load_service_marks(*f.ctx)), !c.machine.empty());
  }
}

}  // namespace
}  // namespace tolvane::shell
