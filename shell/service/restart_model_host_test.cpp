// The restart as a model: random interleavings of restarts (a quit at any of their steps), the
// user's stops and starts in the shell and outside it, stops that the service is slow to finish,
// starts that the host refuses, crashes and the shell started again, in both hostings, against the
// host's service manager and scheduled task and the real stand-in. After each step and once every
// shell has settled, the invariants of the restart hold (see restart_service_program); each is
// checked by `hold`, which names it, so that a failure says which rule broke. What each pins:
//   "success means a new instance answers"          a restart's report (and its old pid, taken
//                                                    from the host when the service is silent);
//   "a quit before the stop stops nothing"           the quit's check before the stop;
//   "a quit leaves an earlier restart's mark"        the mark a cancelled restart puts back;
//   "an unfinished restart leaves its mark or start" the mark written before the stop;
//   "a stop released during the restart is followed by its start"  the restart's own start once
//                                                    the host gave up, and the quit's start after
//                                                    its stop (a quit after the stop makes a start);
//   "the start-up settles the mark only on a new instance's answer"  the owed start's wait;
//   "the service runs exactly when the user's last action says"  everything at the end: a stop
//                                                    from outside (also one the service is slow to
//                                                    finish, the shell started meanwhile) stands, and
//                                                    so does a clean stop after a refused start.
//
// Its part: the drivers against real processes, pipes and the host's service manager and task, in
// a few fixed sequences. The orders of events are the supervision's simulation's to try, in
// thousands of runs a minute on a virtual clock: runs of this model take seconds each, and what a
// real machine's timing lets through in one run of hundreds is no check to depend on.
//
// Runs: TOLVANE_RESTART_MODEL_RUNS per hosting (fewer in the sanitizer builds), unless RC_PARAMS
// names max_success; the seed is a fixed one unless RC_PARAMS names it; RC_PARAMS="seed=N" replays
// a run (its seed is printed), and RC_PARAMS="max_success=20 seed=N" with a fresh N tries others.
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iostream>

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include "shell/testing/restart_test_support.h"

#ifndef TOLVANE_RESTART_MODEL_RUNS
#ifdef TOLVANE_SLOW_BUILD
#define TOLVANE_RESTART_MODEL_RUNS 2
#else
#define TOLVANE_RESTART_MODEL_RUNS 3
#endif
#endif

namespace tolvane::shell {
namespace {

using testing::Hosting;
using testing::RestartMachine;
using testing::StandinFixture;

// Where a quit cuts the restart: never, right before its stop, while the host waits for a held
// stop, right after the host's restart returned, or in its wait for the new instance.
enum class QuitAt { Never, BeforeStop, DuringStop, AfterStop, Waiting };

const char* quit_name(QuitAt q) {
  switch (q) {
    case QuitAt::Never: return "never";
    case QuitAt::BeforeStop: return "before its stop";
    case QuitAt::DuringStop: return "during its stop";
    case QuitAt::AfterStop: return "after its stop";
    case QuitAt::Waiting: return "in its wait";
  }
  return "?";
}

// What the commands may be chosen from: only what the test scripts and the user did.
struct Model {
  Hosting hosting = Hosting::Service;
  bool shell_running = true;
  bool holding = false;  // stops are held (a held one ends at LetStopsGo)
  bool starts_fail = false;
  bool user_stopped = false;
};

// The machine, and what the user's last action says the service should be.
struct Sut {
  RestartMachine& m;
  bool want_running = true;
  // The user's stop from outside is held: a crash now ends the service as any crash does (the
  // service manager reports a failure exit), which no shell can tell from a crash of a running one.
  bool outside_stop_held = false;
};

using Cmd = rc::state::Command<Model, Sut>;

bool eventually(const std::function<bool()>& done) { return StandinFixture::eventually(done); }

// The machine of the run under way: what its shells said is shown with a broken invariant.
RestartMachine* current_machine = nullptr;

// An invariant of the restart, named in the failure.
void hold(bool ok, const char* invariant) {
  if (ok) return;
  // Also on the error stream as it breaks: RapidCheck reports a shrunk case by running it once more,
  // and a failure that depends on timing may not break again then.
  std::cerr << "restart model: broken: " << invariant << std::endl;
  if (current_machine != nullptr) {
    auto& m = *current_machine;
    const auto shown = [](std::optional<std::uint32_t> pid) { return pid ? std::to_string(*pid) : std::string("none"); };
    const std::string said = m.diag.str();
    std::cerr << "what the shells said (its last 4000 characters):\n"
              << said.substr(said.size() > 4000 ? said.size() - 4000 : 0) << "\nanswering: "
              << shown(m.answering_pid()) << "; the host runs: " << shown(platform::resident_pid())
              << "; the program's processes:";
    for (const auto pid : m.f.program_pids()) std::cerr << " " << pid;
    std::cerr << "; owed: " << m.owed() << std::endl;
  }
  RC_FAIL(std::string("broken: ") + invariant);
}

struct Restart : Cmd {
  QuitAt quit = *rc::gen::element(QuitAt::Never, QuitAt::Never, QuitAt::BeforeStop, QuitAt::DuringStop,
                                  QuitAt::AfterStop, QuitAt::Waiting);
  // The service answers no status when the restart begins (it seems stuck); it answers again once
  // the restart's stop went out.
  bool silent = *rc::gen::weightedElement<bool>({{1, true}, {3, false}});
  // A held stop is released while the restart still runs, once the host gave up on it.
  bool release = *rc::gen::arbitrary<bool>();
  void checkPreconditions(const Model& s) const override {
    RC_PRE(s.shell_running && !s.user_stopped);
    RC_PRE(quit != QuitAt::DuringStop || s.holding);
    RC_PRE(!release || s.holding);
  }
  void apply(Model& s) const override {
    s.shell_running = quit == QuitAt::Never;
    if (release) s.holding = false;
  }
  void run(const Model& s, Sut& sut) const override {
    auto& m = sut.m;
    const auto old = m.answering_pid();
    const bool owed_before = m.owed();
    std::atomic<bool> stop_sent{false};
    std::atomic<bool> quit_before_stop{false};
    m.at_step = [&](std::string_view step) {
      if (step == "stop sent") stop_sent = true;
      if (m.quitting) return;
      if ((quit == QuitAt::BeforeStop && step == "mark written") || (quit == QuitAt::AfterStop && step == "stop sent") ||
          (quit == QuitAt::Waiting && step == "waiting")) {
        quit_before_stop = step == "mark written";
        m.quitting = true;
      }
    };
    std::atomic<bool> done{false};
    std::thread quitter;
    // A stop held already (the user's, from outside) is none the restart sent: the quit then comes
    // once the restart has ended, as a QuitShell after it.
    const bool quit_after = quit == QuitAt::DuringStop && m.stop_held();
    if (quit == QuitAt::DuringStop && !quit_after) {
      quitter = std::thread([&] {
        (void)StandinFixture::eventually([&] { return done.load() || m.stop_held(); });
        m.quitting = true;
      });
    }
    // Released only once the host gave up on the held stop (its restart returned): what follows
    // is the restart's own start, within its wait or the quit's bound, which then never runs out.
    std::atomic<bool> released{false};
    std::thread releaser;
    const auto waits = std::pair{m.timings.restart_wait, m.f.ctx->timings.quit_bound};
    if (release) {
      // Far above what the start takes once the stop is released, and short enough that a broken
      // start fails its step in seconds, so that a failure shrinks in minutes.
      m.timings.restart_wait = std::chrono::minutes(4);
      m.f.ctx->timings.quit_bound = std::chrono::minutes(8);
      releaser = std::thread([&] {
        (void)StandinFixture::eventually([&] { return done.load() || stop_sent.load(); });
        if (done) return;
        released = true;
        m.let_the_stop_go();
      });
    }
    // A restart that sent no stop (a quit before it) is checked with the stop held before it (the
    // user's, from outside) still held: released only once its checks are done.
    struct ReleaseAfter {
      RestartMachine& m;
      bool due;
      ~ReleaseAfter() {
        if (due) m.let_the_stop_go();
      }
    };
    ReleaseAfter release_after{m, false};
    if (silent) m.silence_status(true);
    std::thread speaker;
    if (silent) {
      speaker = std::thread([&] {
        (void)StandinFixture::eventually([&] { return done.load() || stop_sent.load(); });
        m.silence_status(false);
      });
    }
    const auto r = restart_daemon_process_blocking(m.lc());
    done = true;
    for (auto* t : {&quitter, &releaser, &speaker}) {
      if (t->joinable()) t->join();
    }
    release_after.due = release && !released;
    m.timings.restart_wait = waits.first;
    m.f.ctx->timings.quit_bound = waits.second;
    m.at_step = nullptr;
    if (quit != QuitAt::Never) m.quit_shell();
    const bool succeeded = r && !(*r)["still_starting"].get<bool>();

    if (succeeded) {
      const auto now = m.answering_pid();
      hold(now.has_value() && now != old, "success means a new instance answers");
    }
    if (quit_before_stop) {
      hold(m.answering_pid() == old, "a quit before the stop stops nothing");
      hold(m.owed() == owed_before, "a quit before the stop leaves an earlier restart's mark, and no mark of its own");
      return;
    }
    // The restart began: from here on the user's wish is a running service.
    sut.want_running = true;
    // A service manager that refuses starts makes none (a task's refused run is made by starting the
    // program itself): the restart then owes its start, which the check below holds.
    const bool can_start = !s.starts_fail || s.hosting == Hosting::Task;
    if (released && can_start && (quit == QuitAt::Never || quit == QuitAt::AfterStop || quit == QuitAt::Waiting)) {
      // The old instance went while the restart still ran: the start it owes is made, by the
      // restart (the host gave up on the stop) or by its quit (after the stop).
      hold(eventually([&] {
             const auto now = m.answering_pid();
             return now && now != old;
           }),
           "a stop released during the restart is followed by its start");
      if (quit == QuitAt::Never) hold(succeeded, "a stop released during the restart is followed by its start");
    }
    // What it did not finish it owes: its start went out (a new instance comes) or its mark stays.
    if (!succeeded) {
      hold(m.owed() || eventually([&] {
             const auto now = m.answering_pid();
             return now && now != old;
           }),
           "an unfinished restart leaves its mark or its start");
    }
  }
  void show(std::ostream& os) const override {
    os << "Restart, quit " << quit_name(quit) << (silent ? ", the service silent as it begins" : "")
       << (release ? ", the held stop released once the host gave up" : "");
  }
};

struct UserStop : Cmd {
  void checkPreconditions(const Model& s) const override { RC_PRE(s.shell_running && !s.holding); }
  void apply(Model& s) const override { s.user_stopped = true; }
  void run(const Model&, Sut& sut) const override {
    const auto r = stop_daemon_blocking(sut.m.lc());
    if (r) sut.want_running = false;
  }
  void show(std::ostream& os) const override { os << "UserStop"; }
};

struct UserStart : Cmd {
  void checkPreconditions(const Model& s) const override { RC_PRE(s.shell_running && !s.holding); }
  void apply(Model& s) const override { s.user_stopped = false; }
  void run(const Model&, Sut& sut) const override {
    auto& m = sut.m;
    const auto r = start_daemon_blocking(m.lc());
    // A start the service manager refused still cleared the user's stop (as the product does): what
    // ended by a failure is healed by the next shell, and a restart's start still owed is made by
    // it, but a service that stopped cleanly stays stopped, as after a stop from outside, since no
    // shell can tell the two apart. The user was told the start failed.
    if (!is_user_stopped(*m.f.ctx, load_service_marks(*m.f.ctx))) {
      sut.want_running = r.has_value() || m.answering_pid().has_value() || m.owed() || !host_stopped_cleanly(*m.f.ctx);
    }
    if (!r) return;
    // The page heals what the registration alone did not start.
    (void)self_heal_daemon_blocking(m.lc());
  }
  void show(std::ostream& os) const override { os << "UserStart"; }
};

struct SelfHeal : Cmd {
  void checkPreconditions(const Model& s) const override { RC_PRE(s.shell_running); }
  void run(const Model&, Sut& sut) const override { (void)self_heal_daemon_blocking(sut.m.lc()); }
  void show(std::ostream& os) const override { os << "SelfHeal"; }
};

struct HoldStops : Cmd {
  void checkPreconditions(const Model& s) const override { RC_PRE(!s.holding); }
  void apply(Model& s) const override { s.holding = true; }
  void run(const Model&, Sut& sut) const override { sut.m.hold_stops(); }
  void show(std::ostream& os) const override { os << "HoldStops (a service slow to stop)"; }
};

struct LetStopsGo : Cmd {
  void checkPreconditions(const Model& s) const override { RC_PRE(s.holding); }
  void apply(Model& s) const override { s.holding = false; }
  void run(const Model&, Sut& sut) const override {
    sut.m.let_the_stop_go();
    sut.outside_stop_held = false;
  }
  void show(std::ostream& os) const override { os << "LetStopsGo"; }
};

struct FailStarts : Cmd {
  bool fail = *rc::gen::arbitrary<bool>();
  void checkPreconditions(const Model& s) const override { RC_PRE(s.starts_fail != fail); }
  void apply(Model& s) const override { s.starts_fail = fail; }
  void run(const Model&, Sut& sut) const override { sut.m.fail_starts(fail); }
  void show(std::ostream& os) const override { os << (fail ? "StartsFail" : "StartsWork"); }
};

// While a shell runs, which sees what the user does outside it: a start and a stop made while no
// shell runs leave nothing any shell could see.
struct StartOutside : Cmd {
  void checkPreconditions(const Model& s) const override { RC_PRE(s.shell_running); }
  void run(const Model&, Sut& sut) const override {
    auto& m = sut.m;
    if (!m.start_outside()) return;
    sut.want_running = true;
    const auto now = m.answering_pid();
    if (!now) return;
    // The shell's monitor sees the instance; a mark it settles goes.
    hold(eventually([&] {
           const auto owed = read_restart_owed(load_service_marks(*m.f.ctx));
           return !owed || owed_step(*owed, true, now) != OwedStep::Settled;
         }),
         "a start from outside settles the mark once its instance answers");
  }
  void show(std::ostream& os) const override { os << "StartOutside"; }
};

// Also while stops are held: the service is then slow to stop (stop-pending, still answering), and
// a shell started meanwhile finds it so.
struct StopOutside : Cmd {
  void checkPreconditions(const Model& s) const override { RC_PRE(s.hosting == Hosting::Service); }
  void run(const Model&, Sut& sut) const override {
    // A stop of a service that runs: one that stops already, or is stopped, takes no stop a
    // shell could tell from what the machine did anyway.
    if (sut.m.service_state() != "4") return;
    sut.m.stop_outside();
    sut.want_running = false;
    sut.outside_stop_held = sut.m.stop_held();
  }
  void show(std::ostream& os) const override { os << "StopOutside"; }
};

struct Crash : Cmd {
  void run(const Model& s, Sut& sut) const override {
    if (sut.outside_stop_held || !sut.m.answering_pid()) return;
    sut.m.crash();
    // The user's stop in the shell stands until the user starts it in the shell: what crashes
    // after a start from outside is not started again behind the user's back.
    if (s.user_stopped) sut.want_running = false;
  }
  void show(std::ostream& os) const override { os << "Crash"; }
};

struct QuitShell : Cmd {
  void checkPreconditions(const Model& s) const override { RC_PRE(s.shell_running); }
  void apply(Model& s) const override { s.shell_running = false; }
  void run(const Model&, Sut& sut) const override { sut.m.quit_shell(); }
  void show(std::ostream& os) const override { os << "QuitShell"; }
};

struct StartShell : Cmd {
  void checkPreconditions(const Model& s) const override { RC_PRE(!s.shell_running); }
  void apply(Model& s) const override { s.shell_running = true; }
  void run(const Model&, Sut& sut) const override {
    auto& m = sut.m;
    const auto owed = read_restart_owed(load_service_marks(*m.f.ctx));
    m.start_shell();
    if (!owed || !owed->stopped_pid || m.owed()) return;
    hold(eventually([&] {
           const auto now = m.answering_pid();
           return now && now != owed->stopped_pid;
         }) || !sut.want_running,
         "the start-up settles the mark only on a new instance's answer");
  }
  void show(std::ostream& os) const override { os << "StartShell"; }
};

// One run: the service installed and running, a shell, the commands, then every shell settled.
void one_run(Hosting hosting) {
  RestartMachine m(hosting);
  current_machine = &m;
  struct Forget {
    ~Forget() { current_machine = nullptr; }
  } forget;
  // Shortened: a restart waiting for an instance nothing starts, a start-up waiting for a service
  // that is stopped, each step of the model would sit through them.
  m.timings.restart_wait = std::chrono::seconds(4);
  m.timings.startup_wait = std::chrono::seconds(2);
  m.timings.start_takes = std::chrono::milliseconds(500);
  m.timings.startup_poll = std::chrono::milliseconds(500);
  m.bring_up();
  m.start_shell();
  Sut sut{m};
  Model model;
  model.hosting = hosting;
  rc::state::check(model, sut,
                   rc::state::gen::execOneOfWithArgs<Restart, Restart, UserStop, UserStart, SelfHeal, HoldStops,
                                                     LetStopsGo, FailStarts, StartOutside, StopOutside, Crash,
                                                     QuitShell, StartShell>());

  // Every shell settled: no stop held, starts work again, a shell has started and done what it
  // does at its start, and the page has healed what it reads as lost.
  m.quit_shell();
  m.let_the_stop_go();
  m.fail_starts(false);
  hold(eventually([&] { return m.quiet(); }), "the machine settles once no stop is held");
  m.start_shell();
  if (m.state() == ServiceState::Unreachable) (void)self_heal_daemon_blocking(m.lc());
  m.quit_shell();
  if (sut.want_running) {
    hold(eventually([&] { return m.answering_pid().has_value(); }),
         "the service runs exactly when the user's last action says (it should run)");
  } else {
    hold(!m.answering_pid().has_value() && m.f.program_pids().empty(),
         "the service runs exactly when the user's last action says (the user stopped it)");
  }
  hold(!m.owed(), "no mark is left once every shell settled");
}

// RC_PARAMS decides what it names; the rest is this test's own: its runs and its length.
constexpr std::uint64_t kTestCommandSeed = 42;

rc::detail::TestParams model_params() {
  auto params = rc::detail::configuration().testParams;
  const char* env = std::getenv("RC_PARAMS");
  const std::string given = env != nullptr ? env : "";
  if (given.find("max_success") == std::string::npos) params.maxSuccess = TOLVANE_RESTART_MODEL_RUNS;
  if (given.find("max_size") == std::string::npos) params.maxSize = 30;
  // The test command runs a fixed sequence: a fresh one each run would let a rare failure (whose
  // shrinking waits out the checks' patience at every step) decide a run that changed nothing of
  // the restart. A long run names a seed of its own (RC_PARAMS="max_success=200 seed=$RANDOM").
  if (given.find("seed") == std::string::npos) params.seed = kTestCommandSeed;
  return params;
}

TEST(RestartModel, ARestartSaysWhatHappenedAndAQuitTouchesNoService) {
  for (const auto hosting : {Hosting::Service, Hosting::Task}) {
    SCOPED_TRACE(testing::hosting_name(hosting));
    const auto params = model_params();
    std::cout << "restart model, " << testing::hosting_name(hosting) << ": " << params.maxSuccess
              << " runs, seed " << params.seed << " (RC_PARAMS=\"seed=" << params.seed << "\" replays them)" << std::endl;
    rc::detail::TestMetadata metadata;
    metadata.id = std::string("RestartModel/") + testing::hosting_name(hosting);
    metadata.description = metadata.id;
    const auto result = rc::detail::checkTestable([hosting] { one_run(hosting); }, metadata, params);
    std::ostringstream message;
    rc::detail::printResultMessage(result, message);
    if (!result.template is<rc::detail::SuccessResult>()) {
      ADD_FAILURE() << message.str() << "\nreplay: RC_PARAMS=\"seed=" << params.seed << "\" (" << testing::hosting_name(hosting)
                    << ")";
    }
  }
}

}  // namespace
}  // namespace tolvane::shell
