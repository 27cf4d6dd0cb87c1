// The faults users met, scripted through the simulation (shell/testing/supervision_simulation.h).
#include <gtest/gtest.h>

#include "shell/testing/supervision_simulation.h"

namespace tolvane::shell::simulation {
namespace {

// The faults users met, each as the machine and the asks that showed it, through the product's
// bodies (their own checks run at every step as in the random runs).
TEST(SupervisionSimulation, FaultsUsersMet) {
  // The user's stop during a restart: before the restart's stop goes out, while the old instance
  // takes its time to stop, and just after the new instance went out. Nothing starts after it.
  for (const Hosting hosting : {Hosting::Service, Hosting::Task, Hosting::Unregistered}) {
    for (const std::int64_t stop_at : {5, 500, 2'030}) {
      run_case(fmt::format("the user's stop {} ms into a restart", stop_at), hosting, [&](Sim& m) {
        m.shapes = {{.stop_ms = 50}, {.stop_ms = 2'000}, {.listen_after = 300}};
        m.start_instance(hosting != Hosting::Unregistered, false);
        m.pass(1'000);
        m.startup();
        m.pass(3'000);
        m.ask_at(m.now + stop_at, [&m] { m.user_stop(); });
        m.restart();
        m.pass(10'000);
        if (m.any_alive()) m.fail("something runs after the user's stop");
        if (m.mark_cache_) m.fail("a start is owed after the user's stop");
      });
    }
  }
  // An update's install: a crash meanwhile is not healed, nor restarted; the failed install
  // resumes the service.
  for (const Hosting hosting : {Hosting::Service, Hosting::Task}) {
    run_case("a crash during an update's install", hosting, [](Sim& m) {
      over_a_running_service(m);
      m.update_begins();
      m.pass(500);
      m.heal();
      m.restart();
      m.pass(500);
      m.update_ends(false);
      m.pass(3'000);
      if (!m.answering()) m.fail("the failed install did not resume the service");
    });
  }
  // A clean stop made in the service manager before an update stands past it, for the failed
  // install's resume and the next shell's.
  for (const bool ok : {false, true}) {
    run_case(ok ? "a stop in the service manager, then an update that is done"
                : "a stop in the service manager, then an update that fails",
             Hosting::Service, [&](Sim& m) {
               over_a_running_service(m);
               m.manager_stop();
               m.pass(1'000);
               m.update_begins();
               m.update_ends(ok);
               m.pass(5'000);
               m.heal();
               if (m.any_alive()) m.fail("a resume undid the stop made in the service manager");
             });
  }
  // A silent instance its host runs: the heal's start is "already running", which starts
  // nothing, and the window does not read "starting" after it (the window's own check).
  for (const Hosting hosting : {Hosting::Service, Hosting::Task}) {
    run_case("the heal of a silent instance its host runs", hosting, [](Sim& m) {
      m.shapes = {{.silent = true}};
      m.start_instance(true, false);
      m.pass(1'000);
      m.startup();
      m.pass(30'000);
      if (m.inst.size() != 1) m.fail("the heal started another instance");
    });
  }
  // A silent instance the shell started itself beside the task: the task's instance meets it on
  // the endpoint and ends before the heal's start settles. Nothing is starting: the window reads
  // unreachable after the heal, not "starting" for the start's grace.
  run_case("the heal of a silent instance the task does not run", Hosting::Task, [](Sim& m) {
    m.shapes = {{.stop_ms = 50, .silent = true}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    m.start_instance(false, false);
    m.pass(1'000);
    m.startup();
    m.pass(1'000);
    m.heal();
    if (m.current->ctx.manager->state() == ServiceState::Starting) {
      m.fail("the window reads \"starting\" after the heal's program ended");
    }
  });
  // Another owner's process on the endpoint: the window says so, and no heal starts the service.
  for (const Hosting hosting : {Hosting::Service, Hosting::Task}) {
    run_case("a stranger holds the endpoint", hosting, [](Sim& m) {
      m.shapes = {{}, {}, {}};
      m.start_instance(true, false);
      m.pass(1'000);
      m.startup();
      m.crash();
      m.stranger_comes(30'000);
      m.pass(10'000);
      if (m.current->ctx.manager->state() != ServiceState::Unreachable) {
        m.fail("the window does not read unreachable while a stranger holds the endpoint");
      }
      m.pass(25'000);
    });
  }
  // The user's restart reads "restarting" while the service manager stops the old instance and
  // between its stop and its start, never "stopped" (the window's own check at every step).
  run_case("the window during the user's restart", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 2'500}, {.listen_after = 300}};
    m.start_instance(true, false);
    m.pass(1'000);
    m.startup();
    m.pass(3'000);
    m.restart();
    m.pass(3'000);
    if (!m.answering()) m.fail("nothing answers after the restart");
  });
  // A restart of an instance that hangs (it holds the endpoint and answers nothing for a while),
  // one the shell started itself beside the task: it is the old instance for the restart, known
  // by the endpoint it holds, and its answer once the hang ends is not the new one's.
  run_case("a restart of a hanging instance the shell started", Hosting::Task, [](Sim& m) {
    m.shapes = {{.stop_ms = 400, .answer_while_stopping = true, .listen_after = 100, .hang_ms = 4'000},
                {.listen_after = 200},
                {.listen_after = 200},
                {.listen_after = 200}};
    m.start_instance(false, false);
    m.pass(300);
    m.new_shell();
    m.restart();
    m.pass(10'000);
  });
  // A restart whose old instance (the program the shell started) outlives the restart's wait:
  // no start went out, so it does not report "still starting".
  run_case("a restart whose old instance outlives its wait", Hosting::Unregistered, [](Sim& m) {
    m.shapes = {{.stop_ms = 60'000, .listen_after = 100}, {}};
    m.start_instance(false, false);
    m.pass(300);
    m.new_shell();
    m.restart();
    m.pass(45'000);
  });
  // A quit just after a restart's stop went out, its old instance slow to go: the quitting shell
  // still makes the start once it is gone, within half the quit's bound.
  for (const Hosting hosting : {Hosting::Service, Hosting::Task}) {
    run_case("a quit after a restart's stop", hosting, [](Sim& m) {
      m.shapes = {{.stop_ms = 2'000, .listen_after = 100}, {.listen_after = 200}, {.listen_after = 200}};
      m.start_instance(true, false);
      m.pass(300);
      m.new_shell();
      m.ask_at(m.now + 100, [&m] { m.quit(); });
      m.restart();
      m.pass(10'000);
    });
  }
  // A shell that starts with a restart's start owed while the old instance still answers on its
  // way out: the mark stays until another instance answers.
  run_case("a start-up owing a start while the old instance still answers", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 6'000, .answer_while_stopping = true, .listen_after = 100}, {.listen_after = 200}};
    m.start_instance(true, false);
    m.pass(300);
    ASSERT_TRUE(write_restart_owed(m.marks_at(), RestartOwed{100}).has_value());
    m.mark_cache_ = RestartOwed{100};
    m.begin_stop(100);
    m.startup();
    m.pass(3'000);
    if (!m.answering() || *m.answering() == 100) m.fail("no new instance answers after the owed start");
  });
  // The user's start settles a restart's owed start, also when its instance never answers: a
  // stop made later in the service manager is then not undone by the next shell's start-up.
  run_case("the user's start settles an owed start", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50, .listen_after = 100},
                {.stop_ms = 50, .listen_after = 100, .silent = true},
                {.stop_ms = 50, .listen_after = 100}};
    m.start_instance(true, false);
    m.pass(300);
    m.new_shell();
    // What a restart cut short by a quit left.
    ASSERT_TRUE(write_restart_owed(m.marks_at(), RestartOwed{100}).has_value());
    m.mark_cache_ = RestartOwed{100};
    m.die(100, 0);
    m.user_start();
    m.die(*m.host_pid, 3);
    // The manager starts it and the user stops it there, before the shell has seen it answer.
    m.start_instance(true, false);
    m.pass(150);
    m.stop_stands = true;
    m.intent = Sim::Intent::Stopped;
    m.begin_stop(*m.host_pid);
    m.pass(500);
    m.startup();
    m.pass(3'000);
  });
  // A quit just after the restart wrote its mark, before its stop: nothing was stopped, so the
  // mark it found is given back (none, or an earlier restart's).
  for (const bool earlier : {false, true}) {
    run_case(earlier ? "a quit before the stop of a restart that found an earlier mark"
                     : "a quit before the stop of a restart",
             Hosting::Service, [&](Sim& m) {
               m.shapes = {{.stop_ms = 400, .listen_after = 100}, {}};
               m.start_instance(true, false);
               m.pass(300);
               m.new_shell();
               if (earlier) {
                 ASSERT_TRUE(write_restart_owed(m.marks_at(), RestartOwed{7}).has_value());
                 m.mark_cache_ = RestartOwed{7};
               }
               m.on_mark_written = [&m] { m.quit(); };
               m.restart();
               m.pass(1'000);
             });
  }
  // A restart's owed start that is held back (here: another owner's process holds the endpoint
  // when the start-up would make it) stays owed, and is made once the endpoint is free.
  for (const Hosting hosting : {Hosting::Service, Hosting::Task}) {
    run_case("a held-back owed start stays owed", hosting, [](Sim& m) {
      m.shapes = {{.stop_ms = 50}, {}};
      over_a_running_service(m);
      m.quit();
      // The mark a quit shell's restart left, its instance gone since.
      ASSERT_TRUE(write_restart_owed(m.marks_at(), RestartOwed{100}).has_value());
      m.mark_cache_ = RestartOwed{100};
      m.die(100, 0);
      m.pass(2'000);
      m.stranger_comes(4'000);
      m.startup();
      m.pass(3'000);
      if (!m.answering()) m.fail("the owed start was not made once the endpoint was free");
    });
  }
}

// A shell opened while an update's installer runs: no start goes out until the installer has
// ended (the machine's own check, at every start), and then the shell resumes the service.
TEST(SupervisionSimulation, AShellOpenedDuringAnInstall) {
  for (const Hosting hosting : {Hosting::Service, Hosting::Task}) {
    run_case("a shell opened during an update's install", hosting, [](Sim& m) {
      over_a_running_service(m);
      m.update_begins();
      // The installer's start ends the shell that paused.
      m.quit();
      m.pass(300);
      // The user's start and the page's heal come while the installer runs; the install ends
      // 40 s after the new shell opened.
      m.ask_at(m.now + 3'000, [&m] { m.user_start(); });
      m.ask_at(m.now + 40'000, [&m] {
        if (m.any_alive()) m.fail("the service runs while the installer runs");
        m.update_ends(false);
      });
      m.startup();
      m.pass(5'000);
      if (!m.any_alive()) m.fail("the shell opened during the install did not resume the service after it");
    });
    // An install that outlasts the start-up's wait for it: the start-up goes on with every start
    // held, and the user's restart during the install starts nothing either.
    run_case("a restart in a shell whose start-up stopped waiting for the install", hosting, [](Sim& m) {
      over_a_running_service(m);
      m.update_begins();
      m.quit();
      m.pass(300);
      m.shell_timings.install_wait = milliseconds(5'000);
      m.ask_at(m.now + 60'000, [&m] { m.update_ends(false); });
      m.startup();
      m.restart();
      m.pass(30'000);
      if (m.any_alive()) m.fail("the service runs while the installer runs");
      // (Past its wait the start-up leaves the pause to the next shell: the user's start resumes.)
      m.pass(10'000);
      m.user_start();
      m.pass(3'000);
      if (!m.any_alive()) m.fail("the user's start after the install did not start the service");
    });
  }
}

}  // namespace
}  // namespace tolvane::shell::simulation
