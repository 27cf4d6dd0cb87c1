// The shell's one supervision record: which operation a later ask ends, what holds a start, and how
// the window reads the service manager's stop while a restart of the shell's owes its start.
#include <gtest/gtest.h>

#include "shell/supervision/supervisor.h"

namespace tolvane::shell {
namespace {

using Op = Supervision::Op;

TEST(Supervision, TheUsersLastDecisionEndsWhatWasUnderWayBeforeIt) {
  struct Case {
    std::string_view name;
    Ask first;
    Ask later;
    bool superseded;  // the first, once the later one opened
  } cases[] = {
      {"a stop during a restart", Ask::Restart, Ask::UserStop, true},
      {"a stop during a heal", Ask::Heal, Ask::UserStop, true},
      {"a stop during the start-up's owed start", Ask::Startup, Ask::UserStop, true},
      {"a stop during a resume", Ask::Resume, Ask::UserStop, true},
      {"a stop during the user's start", Ask::UserStart, Ask::UserStop, true},
      {"a start during the user's stop", Ask::UserStop, Ask::UserStart, true},
      {"a heal during a restart", Ask::Restart, Ask::Heal, false},
      {"a restart during a stop", Ask::UserStop, Ask::Restart, false},
      {"a second start", Ask::UserStart, Ask::UserStart, false},
      {"an update's pause during a restart", Ask::Restart, Ask::UpdatePause, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Supervision s;
    const Op first = s.open(c.first);
    const Op later = s.open(c.later);
    EXPECT_EQ(s.superseded(first), c.superseded);
    EXPECT_FALSE(s.superseded(later));
    // A reading for the first says so, whatever the marks say.
    EXPECT_EQ(s.sighting(first, Sighting{}).superseded, c.superseded);
    s.close(later);
    EXPECT_EQ(s.superseded(first), c.superseded) << "closing the later ask undid its decision";
  }
}

TEST(Supervision, AStartIsDecidedOnTheMachineAndOnTheRecord) {
  const StartAsk free{};
  struct Case {
    std::string_view name;
    std::vector<Ask> open_before;  // opened (and left open) before the start
    bool restart_stop_sent;        // the first of them, a restart, has sent its stop
    StartVerdict want;
    bool restart_start_sent = false;  // ... and its start
    bool restart_host_start = false;  // ... or the host still answers the start it asked for
    bool host_call = false;           // a start of the shell's the host has not answered, from the first
  } cases[] = {
      {"nothing else under way", {}, false, StartVerdict::Start},
      {"during an install", {Ask::UpdatePause}, false, StartVerdict::Installing},
      {"after the install failed", {Ask::UpdatePause, Ask::InstallFailed}, false, StartVerdict::Start},
      {"while a restart that stopped the service owes its start", {Ask::Restart}, true, StartVerdict::AnotherStart},
      {"while a restart has not yet stopped anything", {Ask::Restart}, false, StartVerdict::AnotherStart},
      {"while the user's start runs", {Ask::UserStart}, false, StartVerdict::AnotherStart},
      {"after the restart's start went out (it makes none again)", {Ask::Restart}, true, StartVerdict::Start, true},
      {"while the host answers a start of the shell's", {}, false, StartVerdict::AnotherStart, false, false, true},
      {"while the host answers the restart's start, which an install (failed since) came during",
       {Ask::Restart, Ask::UpdatePause, Ask::InstallFailed}, true, StartVerdict::Start, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Supervision s;
    if (c.host_call) s.host_start_call(true);
    std::vector<Op> ops;
    for (Ask a : c.open_before) ops.push_back(s.open(a));
    if (c.restart_stop_sent) s.stop_sent(ops.front());
    if (c.restart_start_sent) s.start_sent(ops.front());
    if (c.restart_host_start) s.host_start_asked(ops.front(), true);
    const Op heal = s.open(Ask::Heal);
    EXPECT_EQ(start_verdict(s.start_ask(heal, free)), c.want);
  }
  // The user's stop after the heal began: the heal no longer wants the service.
  Supervision s;
  const Op heal = s.open(Ask::Heal);
  (void)s.open(Ask::UserStop);
  EXPECT_EQ(start_verdict(s.start_ask(heal, free)), StartVerdict::NotWanted);
  // A reading during the hold says an install runs.
  const Op restart = s.open(Ask::Restart);
  (void)s.open(Ask::UpdatePause);
  EXPECT_TRUE(s.sighting(restart, Sighting{}).installing);
}

// The user's start still to go out is the last decision an update's pause owes its resume to; not
// once it went out, another start of the shell's went out since, or the user's stop came after it.
TEST(Supervision, TheUsersStartIsUnderWayUntilItsStartGoesOut) {
  Supervision s;
  EXPECT_FALSE(s.user_start_under_way());
  const Op start = s.open(Ask::UserStart);
  EXPECT_TRUE(s.user_start_under_way());
  s.start_sent(start);
  EXPECT_FALSE(s.user_start_under_way()) << "its start went out";
  s.close(start);
  const Op again = s.open(Ask::UserStart);
  const Op restart = s.open(Ask::Restart);
  s.start_sent(restart);
  EXPECT_FALSE(s.user_start_under_way()) << "a restart's start went out since";
  s.close(restart);
  s.close(again);
  (void)s.open(Ask::UserStart);
  EXPECT_TRUE(s.user_start_under_way());
  (void)s.open(Ask::UserStop);
  EXPECT_FALSE(s.user_start_under_way()) << "the user's stop came after it";
}

TEST(Supervision, TheManagersStopReadsAsTheRestartsOwnOnlyWhileItOwesItsStart) {
  Supervision s;
  EXPECT_EQ(s.loss_reading(HostRun::StopPending, false)->reason, "stopped outside");
  EXPECT_EQ(s.loss_reading(HostRun::StopPending, true)->reason, "restarting") << "an earlier shell's mark";
  const Op restart = s.open(Ask::Restart);
  EXPECT_EQ(s.loss_reading(HostRun::StopPending, false)->reason, "stopped outside") << "no stop sent yet";
  s.stop_sent(restart);
  EXPECT_EQ(s.loss_reading(HostRun::StopPending, false)->reason, "restarting");
  EXPECT_FALSE(s.loss_reading(HostRun::Running, false).has_value());
  s.start_sent(restart);
  EXPECT_EQ(s.loss_reading(HostRun::StopPending, false)->reason, "stopped outside") << "its start went out";

  const Op second = s.open(Ask::Restart);
  s.stop_sent(second);
  (void)s.open(Ask::UserStop);
  EXPECT_EQ(s.loss_reading(HostRun::StopPending, false)->reason, "stopped outside") << "superseded by the stop";
  s.close(second);
  s.close(restart);
  EXPECT_EQ(s.open_asks(), (std::vector<Ask>{Ask::UserStop}));
}

// The manager's stop of an instance other than the one the restart mark names is its own, unless
// the host's restart of this shell's is under way: that restart stops what the host runs.
TEST(Supervision, TheHostsRestartStopsAsTheRestartWhicheverInstanceItStops) {
  Supervision s;
  const Op restart = s.open(Ask::Restart);
  s.stop_sent(restart);
  const Op heal = s.open(Ask::Heal);
  StartAsk another;
  another.run = HostRun::StopPending;
  another.stops_another = true;
  EXPECT_FALSE(s.start_ask(heal, another).restart_owes_start) << "the manager's stop of another instance";
  s.host_restart_asked(restart, true);
  EXPECT_TRUE(s.host_restart_under_way());
  const StartAsk during = s.start_ask(heal, another);
  EXPECT_TRUE(during.restart_owes_start);
  EXPECT_EQ(loss_while_pending(during.run, during.restart_owes_start)->reason, "restarting");
  s.host_restart_asked(restart, false);
  EXPECT_FALSE(s.host_restart_under_way());
  EXPECT_FALSE(s.start_ask(heal, another).restart_owes_start) << "the host answered";
}

// After the user's stop, an instance that answers once nothing of the shell's is under way was
// started in the service manager: that start is the later word. One a start of the shell's own
// could have made is not.
TEST(Supervision, AnAnswerAfterTheUsersStopIsTheManagersStartOnlyWithNoStartOfTheShellsSince) {
  struct Case {
    std::string_view name;
    bool restart_open_at_stop;  // a restart was under way when the user stopped the service
    bool heal_since;            // a heal of the shell's opened since (and closed)
    bool heal_started;          // ... and its start went out
    bool heal_still_open;
    std::optional<std::uint32_t> answering;
    bool want;
  } const cases[] = {
      {"another instance, nothing of the shell's since", false, false, false, false, 101u, true},
      {"the instance the stop stopped", false, false, false, false, 100u, false},
      {"no instance named", false, false, false, false, std::nullopt, false},
      {"a start of the shell's went out since", false, true, true, false, 101u, false},
      {"an operation since that started nothing", false, true, false, false, 101u, true},
      {"an operation of the shell's under way", false, true, false, true, 101u, false},
      {"a restart under way at the stop", true, false, false, false, 101u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Supervision s;
    std::optional<Op> restart;
    if (c.restart_open_at_stop) restart = s.open(Ask::Restart);
    s.user_stop_saw({100});
    const Op stop = s.open(Ask::UserStop);
    s.close(stop);
    if (restart) s.close(*restart);
    if (c.heal_since) {
      const Op heal = s.open(Ask::Heal);
      if (c.heal_started) s.start_sent(heal);
      if (!c.heal_still_open) s.close(heal);
    }
    EXPECT_EQ(s.started_since_users_stop(c.answering), c.want);
  }
}

// Between the old instance's end and the new one's answer the manager may show nothing (the task's
// gap, or a service mode instance that ended unexpectedly): a restart still under way reads as the
// restart, a quitting shell's as much as this one's, and so does the loss of a link a restart's
// start came during; a clean stop reported once the start went out, and a loss with no live
// restart, read as before.
TEST(Supervision, TheGapOfARestartUnderWayReadsAsTheRestart) {
  enum class Restart { None, Opened, StopSent, StartSent, Superseded };
  struct Case {
    std::string_view name;
    Restart own;
    bool mark_owes, restarter_live, installing;
    HostRun run;
    std::optional<std::string_view> reason;  // none: the usual classification decides
    bool started_since_link = false;          // a start went out while the lost link was open
  } cases[] = {
      {"no restart", Restart::None, false, false, false, HostRun::None, std::nullopt},
      {"its restart has not stopped anything yet", Restart::Opened, false, false, false, HostRun::None, std::nullopt},
      {"its restart owes its start", Restart::StopSent, false, false, false, HostRun::None, "restarting"},
      {"its restart's start went out, no answer yet", Restart::StartSent, false, false, false, HostRun::None,
       "restarting"},
      {"a clean stop reported after its restart's start", Restart::StartSent, false, false, false, HostRun::Stopped,
       std::nullopt},
      {"the manager's stop after its restart's start", Restart::StartSent, false, false, false, HostRun::StopPending,
       "stopped outside"},
      {"its restart superseded by the user's stop", Restart::Superseded, false, false, false, HostRun::None,
       std::nullopt},
      {"a quitting shell's restart still runs", Restart::None, true, true, false, HostRun::None, "restarting"},
      {"a quitting shell's restart, the manager stopping", Restart::None, true, true, false, HostRun::StopPending,
       "restarting"},
      {"the mark of a shell that ended", Restart::None, true, false, false, HostRun::None, std::nullopt},
      {"a live shell's mark during an install", Restart::None, true, true, true, HostRun::None, std::nullopt},
      {"the loss of a link a restart's start came during, read once that restart ended", Restart::None, false,
       false, false, HostRun::None, "restarting", true},
      {"the same, the manager reporting a clean stop", Restart::None, false, false, false, HostRun::Stopped,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Supervision s;
    if (c.installing) (void)s.open(Ask::UpdatePause);
    if (c.own != Restart::None) {
      const Op restart = s.open(Ask::Restart);
      if (c.own != Restart::Opened) s.stop_sent(restart);
      if (c.own == Restart::StartSent) s.start_sent(restart);
      if (c.own == Restart::Superseded) (void)s.open(Ask::UserStop);
    }
    const auto reading = s.loss_reading(c.run, c.mark_owes, c.restarter_live, c.started_since_link);
    if (!c.reason) {
      EXPECT_FALSE(reading.has_value()) << reading->reason;
    } else {
      ASSERT_TRUE(reading.has_value());
      EXPECT_EQ(reading->reason, *c.reason);
      EXPECT_EQ(reading->state, *c.reason == "restarting" ? ServiceState::Starting : ServiceState::Stopped);
    }
  }
}

}  // namespace
}  // namespace tolvane::shell
