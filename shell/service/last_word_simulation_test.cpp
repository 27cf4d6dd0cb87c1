// The last word kept, scripted through the simulation (shell/testing/supervision_simulation.h): stops
// made outside the shell, the user's and the manager's decisions in the orders where one was lost,
// and rules the random orders seldom reach alone.
#include <gtest/gtest.h>

#include "shell/testing/supervision_simulation.h"

namespace tolvane::shell::simulation {
namespace {

// A stop made in the service manager after a decision of the shell's to start the service is the
// last word: while a restart's start is owed, while its new instance has still to answer, and
// while the next shell's start-up owes the start.
// (In task mode the manager's stop is the scheduler's End, whose "terminated" is what the shell reads.)
TEST(SupervisionSimulation, StopsMadeOutsideStand) {
  for (const Hosting hosting : {Hosting::Service, Hosting::Task}) {
    for (const std::int64_t stop_ms : {1, 2'000}) {
      run_case(fmt::format("the manager's stop (done in {} ms) after a restart wrote its mark", stop_ms), hosting,
               [&](Sim& m) {
                 m.shapes = {{.stop_ms = stop_ms}, {}};
                 over_a_running_service(m);
                 m.on_mark_written = [&m] { m.manager_stop(); };
                 m.restart();
                 m.pass(10'000);
                 if (m.any_alive()) m.fail("the restart undid the manager's stop");
                 if (m.mark_cache_) m.fail("a start is owed after the manager's stop");
               });
    }
  }
  run_case("the scheduler's End of the running service, then the monitor's looks and the page's heal",
           Hosting::Task, [](Sim& m) {
             m.shapes = {{.stop_ms = 50}, {}};
             over_a_running_service(m);
             m.manager_stop();
             m.pass(10'000);
             if (m.any_alive()) m.fail("the heal undid the scheduler's End");
             if (m.current->ctx.manager->state() != ServiceState::Stopped) m.fail("the window does not read stopped");
           });
  run_case("the manager's stop of a restart's new instance before it answers", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 50}, {.stop_ms = 50, .listen_after = 100, .hang_ms = 6'000}};
    over_a_running_service(m);
    m.at(m.now + 1'000, [&m] { m.manager_stop(); });
    m.restart();
    m.pass(10'000);
    m.startup();
    m.pass(10'000);
    if (m.any_alive()) m.fail("the manager's stop was undone");
  });
  run_case("the manager's stop of the start-up's owed start before it answers", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 50, .listen_after = 100, .hang_ms = 8'000}};
    over_a_running_service(m);
    m.quit();
    // What a restart cut short by a quit left: the old instance stopped, its start owed.
    ASSERT_TRUE(write_restart_owed(m.marks_at(), RestartOwed{100}).has_value());
    m.mark_cache_ = RestartOwed{100};
    m.die(100, 0);
    m.at(m.now + 1'500, [&m] { m.manager_stop(); });
    m.startup();
    m.pass(25'000);
    m.startup();
    m.pass(10'000);
    if (m.any_alive()) m.fail("the next shell undid the manager's stop");
  });
}

// The last word of the user's, or of the service manager, is kept in the orders where it was lost.
TEST(SupervisionSimulation, LastWordsKept) {
  // The user's start waits out a stop the manager makes; the user's Stop in the tray during that
  // wait is the later decision: no start goes out after it.
  run_case("the user's stop during the user's start's wait for the manager's stop", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 3'000}, {}};
    over_a_running_service(m);
    m.manager_stop();
    m.ask_at(m.now + 1'000, [&m] { m.user_stop(); });
    m.user_start();
    m.pass(10'000);
    if (m.any_alive()) m.fail("the user's start went out after the user's stop");
  });
  // A heal's answering instance settles the start an earlier restart left owed, also when the
  // shell quits before the monitor sees it: a stop made later in the manager stands at the next
  // sign-in.
  run_case("a heal's answer, a quit, then the manager's stop", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 50, .listen_after = 100}, {}};
    over_a_running_service(m);
    ASSERT_TRUE(write_restart_owed(m.marks_at(), RestartOwed{7}).has_value());
    m.mark_cache_ = RestartOwed{7};
    m.crash();
    while (m.current->ctx.manager->state() != ServiceState::Unreachable && m.now < 20'000) m.pass(50);
    m.heal();
    m.quit();
    m.pass(500);
    if (m.mark_cache_) m.fail("the heal's answering instance left the restart mark owed");
    m.manager_stop();
    m.pass(2'000);
    m.startup();
    m.pass(10'000);
    if (m.any_alive()) m.fail("the next shell undid the manager's stop");
  });
  // The start-up settles the owed start once a new instance answers, before the monitor's round:
  // a quit right after it and a stop in the manager then stand.
  run_case("the start-up's settle on a new answer, a quit, then the manager's stop", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 50, .listen_after = 100}, {}};
    m.start_instance(true, false);
    m.pass(1'000);
    m.quit();
    ASSERT_TRUE(write_restart_owed(m.marks_at(), RestartOwed{100}).has_value());
    m.mark_cache_ = RestartOwed{100};
    m.die(100, 0);
    m.new_shell();
    m.current->ctx.timings.startup_poll = milliseconds(100);
    m.run_body(Kind::Startup, [&](const Lifecycle& lc) { startup_reconcile(lc, [] {}); });
    m.quit();
    if (m.mark_cache_) m.fail("the start-up left the mark owed after the new instance answered");
    m.manager_stop();
    m.pass(2'000);
    m.startup();
    m.pass(10'000);
    if (m.any_alive()) m.fail("the next shell undid the manager's stop");
  });
  // A quitting shell's restart still ends its bodies while a new shell starts, where the user
  // stops the service: the old shell knows it only by the user's stop mark, and starts nothing.
  run_case("the user's stop in a new shell while the quitting one's restart owes its start", Hosting::Service,
           [](Sim& m) {
             m.shapes = {{.stop_ms = 2'500}, {}, {}};
             over_a_running_service(m);
             m.ask_at(m.now + 300, [&m] {
               m.quit();
               m.new_shell();
               m.user_stop();
             });
             m.restart();
             m.pass(10'000);
             if (m.any_alive()) m.fail("the quitting shell's restart undid the user's stop");
           });
  // The manager's start after the user's stop in the shell is the last word: once its instance
  // answers, the window reads running and a crash is healed.
  run_case("the manager's start after the user's stop, then a crash", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 50, .listen_after = 100}, {}};
    over_a_running_service(m);
    m.user_stop();
    m.pass(1'000);
    m.manager_start();
    m.pass(5'000);
    if (is_user_stopped(m.current->ctx, load_service_marks(m.current->ctx))) {
      m.fail("the user's stop mark outlived the manager's start");
    }
    m.crash();
    m.pass(10'000);
    if (!m.answering()) m.fail("the crash after the manager's start was not healed");
  });
  // A restart offered for a service the user stopped (the pairing dialog on a transport error,
  // the update card), then Stop in the tray while it runs: the restart starts nothing after it.
  for (const std::int64_t stop_at : {5, 700}) {
    run_case(fmt::format("the tray's Stop {} ms into a restart of a stopped service", stop_at), Hosting::Service,
             [&](Sim& m) {
               m.shapes = {{.stop_ms = 50}, {.stop_ms = 50, .listen_after = 1'500}, {}};
               over_a_running_service(m);
               m.user_stop();
               m.pass(1'000);
               m.stop_stands = false;
               m.intent = Sim::Intent::Running;
               m.ask_at(m.now + stop_at, [&m] { m.user_stop(); });
               m.run_body(Kind::Restart, [&](const Lifecycle& lc) {
                 auto r = restart_daemon_process_blocking(lc);
                 m.say("the restart ends: " + (r ? r->dump() : r.error()));
                 if (r) m.fail("a restart the user's stop came during reported success");
               });
               m.pass(10'000);
               if (m.any_alive()) m.fail("the restart started the service again after the tray's Stop");
             });
  }
}

// The user's restart through the product's body; its report, for the case to judge.
std::expected<nlohmann::json, std::string> restart_reported(Sim& m) {
  std::expected<nlohmann::json, std::string> report = std::unexpected(std::string("no restart ran"));
  m.run_body(Kind::Restart, [&](const Lifecycle& lc) {
    report = restart_daemon_process_blocking(lc);
    m.say("the restart ends: " + (report ? report->dump() : report.error()));
  });
  return report;
}

// Rules that the random orders reach too seldom to catch when one of them alone is broken.
TEST(SupervisionSimulation, RulesAlone) {
  // An update's install that begins while the user's start waits out the manager's stop holds
  // that start when its wait is over.
  run_case("an install begun during the user's start's wait for the manager's stop", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 3'000}, {}};
    over_a_running_service(m);
    m.manager_stop();
    m.ask_at(m.now + 1'000, [&m] { m.update_begins(); });
    m.user_start();
    if (m.any_alive()) m.fail("the user's start went out while the installer runs");
    m.update_ends(false);
    m.pass(3'000);
  });
  // The host gave up on the old instance's stop; its restart's own start then outlasts the host's
  // wait for Running: it ran an instance all the same, which the restart waits for.
  run_case("a restart whose start the host reported failed, though it ran", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 4'000}, {.listen_after = 2'500}};
    over_a_running_service(m);
    const auto report = restart_reported(m);
    if (!report) m.fail("the restart reported a failure though its start ran the new instance");
    m.pass(3'000);
  });
  // The program the restart started itself meets another owner's process on the endpoint and
  // ends: the restart knows nothing runs of it, and says it failed, not "still starting"; no
  // start of it goes out while the stranger holds the endpoint (the machine's own check).
  run_case("a restart whose program meets a stranger on the endpoint", Hosting::Unregistered, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {}, {}, {}};
    m.start_instance(false, false);
    m.pass(1'000);
    m.startup();
    m.pass(1'000);
    m.at(m.now + 150, [&m] { m.stranger_comes(8'000); });
    const auto report = restart_reported(m);
    if (report && report->value("still_starting", false)) {
      m.fail("the restart reported its new instance still starting after it ended");
    }
    m.pass(10'000);
  });
  // The restart's start went out (the program, the task refusing), and its new instance holds the
  // endpoint but never answers: once the restart's wait is over, nothing of the shell's is starting
  // it, and the window reads what the machine is, not "restarting".
  run_case("a restart whose new instance never answers", Hosting::Task, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 50, .silent = true}, {}, {}, {}};
    over_a_running_service(m);
    m.refuse_starts = true;
    const auto report = restart_reported(m);
    m.refuse_starts = false;
    if (!report || !report->value("still_starting", false)) m.fail("the case did not leave its start unanswered");
    if (m.current->ctx.manager->state() == ServiceState::Starting) {
      m.fail("the window reads \"starting\" after the restart's wait for its new instance ended");
    }
    m.pass(5'000);
  });
  // The host gave up on the old instance's stop, which then ends cleanly: that stop is the
  // restart's own, whose start it still owes; the window reads "restarting", not "stopped".
  run_case("a clean end of the old instance after the host gave up on it", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 2'950, .keep_after = 2'500}, {}};
    over_a_running_service(m);
    m.restart();
    m.pass(3'000);
    if (!m.answering()) m.fail("nothing answers after the restart");
  });
  // The manager stops the restart's new instance before it answers, and an install begins before
  // that stop is done: the stop is the manager's, not the installer's, and the restart says so.
  run_case("the manager's stop of a restart's new instance, then an install", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 3'000, .close_early = true, .listen_after = 100, .hang_ms = 8'000}};
    over_a_running_service(m);
    m.at(m.now + 1'000, [&m] { m.manager_stop(); });
    m.ask_at(m.now + 2'800, [&m] { m.update_begins(); });
    const auto report = restart_reported(m);
    if (report && report->value("still_starting", false)) {
      m.fail("the restart reported its new instance still starting after the manager stopped it");
    }
    m.update_ends(false);
    m.pass(3'000);
  });
  // The host gave up on the old instance's stop; the manager starts the service before the
  // restart's own start, and stops it cleanly once a look of the restart's saw it and before it
  // answered: that stop stands.
  run_case("the manager's start and clean stop while a restart owes its start", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 4'000, .close_early = true}, {.stop_ms = 50, .listen_after = 100, .hang_ms = 8'000}, {}};
    over_a_running_service(m);
    m.at(m.now + 3'200, [&m] { m.manager_start(); });
    m.at(m.now + 5'600, [&m] { m.manager_stop(); });
    m.restart();
    m.pass(5'000);
    if (m.any_alive()) m.fail("the restart undid the manager's stop");
  });
  // A quit while a restart waits out the old instance's endpoint: the task's start the quitting
  // shell still makes goes on until the task shows its instance (the quit does not cut it short,
  // which would start the program beside it).
  run_case("a quit while a restart owes its start, the task slow to show it", Hosting::Task, [](Sim& m) {
    m.shapes = {{.stop_ms = 500, .keep_after = 1'500}, {}, {.listen_after = 1'500}, {}};
    over_a_running_service(m);
    m.task_shows_after = 1'000;
    m.ask_at(m.now + 1'600, [&m] { m.quit(); });
    m.restart();
    m.pass(5'000);
    const auto a = m.answering();
    if (!a || !m.inst.at(*a).by_host) m.fail("the task's instance does not run after the quitting shell's restart");
  });
  // The user's stop made between the start-up's reading of the program on disk and its restart to
  // it: the restart finds the stop marked, and it stands.
  run_case("the user's stop just before the start-up's restart to the program on disk", Hosting::Task, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {}};
    over_a_running_service(m);
    m.user_stop();
    m.run_body(Kind::Startup, [&](const Lifecycle& lc) {
      const auto r = restart_service_program(lc, nullptr, true);
      m.say("the start-up's restart ends: " + (r ? r->dump() : r.error()));
    });
    m.pass(3'000);
    if (m.any_alive()) m.fail("the start-up's restart undid the user's stop");
  });
  // The tray's Stop while the page's heal still probes a silent service, after it read the stop
  // mark: the heal starts nothing.
  run_case("the user's stop during the heal's probe", Hosting::Task, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 50, .silent = true}, {}};
    over_a_running_service(m);
    m.crash();
    m.start_instance(true, false);
    m.pass(300);
    m.at(m.now + 2'500, [&m] { m.user_stop(); });
    m.run_body(Kind::Heal, [&](const Lifecycle& lc) {
      auto r = self_heal_daemon_blocking(lc);
      m.say("the heal ends: " + (r ? (*r ? std::string("started") : std::string("no start")) : r.error()));
    });
    m.pass(3'000);
    if (m.any_alive()) m.fail("the heal undid the user's stop");
  });
  // The user's restart of a service the user stopped (offered where a transport error shows) is
  // the user's start: the service it brings up is healed after a crash.
  run_case("the user's restart of the service the user stopped, then a crash", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {}, {}};
    over_a_running_service(m);
    m.user_stop();
    m.pass(1'000);
    m.stop_stands = false;
    m.intent = Sim::Intent::Running;
    if (!restart_reported(m)) m.fail("the restart of the stopped service failed");
    m.pass(5'000);
    m.crash();
    m.pass(10'000);
    if (!m.answering()) m.fail("the crash after the user's restart was not healed");
  });
}

}  // namespace
}  // namespace tolvane::shell::simulation
