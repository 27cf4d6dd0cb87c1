// The restart against the host while others act: the service manager's stops, a crash on the way
// out, the user's stop, an update's install, a copy of the user's on the pipe, a new shell. The rows
// after the restart's own (restart_host_test.cpp runs them all, one entry a row and hosting).
#include <future>

#include <gtest/gtest.h>

#include "shell/testing/restart_orders.h"

namespace tolvane::shell::testing {
namespace {

// The user stops the service in the service manager; the service closes its pipe as its stop
// begins and takes its time to finish (stop pending), with the shell open or opened meanwhile. The
// page heals the service it finds unreachable, and the stop ends the moment a start is asked for:
// that start would find it stopped and start it again. The stop made in the service manager stands.
void stopped_in_the_manager_while_silent(RestartMachine& m, bool shell_opened_during_the_stop) {
  if (shell_opened_during_the_stop) m.quit_shell();
  m.script_stop({{"close", true}, {"hold", true}});
  m.stop_outside();
  ASSERT_TRUE(StandinFixture::eventually([&] { return m.stop_begun() && m.stop_held(); }));
  if (shell_opened_during_the_stop) {
    ASSERT_NO_FATAL_FAILURE(m.start_shell());
  } else {
    // The monitor lost the link.
    ASSERT_TRUE(StandinFixture::eventually([&] { return m.state() != ServiceState::Running; }));
  }
  m.host().start_resident = [&m, start = m.host().start_resident](bool restart, platform::StopFlag stop) {
    if (m.stop_held()) m.end_the_scripted_stop();
    return start(restart, stop);
  };
  (void)self_heal_daemon_blocking(m.lc());
  if (m.stop_held()) m.end_the_scripted_stop();
  EXPECT_FALSE(m.answering_pid().has_value()) << "the stop made in the service manager was undone\n" << m.diag.str();
  EXPECT_TRUE(m.f.program_pids().empty());
  EXPECT_EQ(m.service_state(), "1");
  EXPECT_TRUE(StandinFixture::eventually([&] { return m.state() == ServiceState::Stopped; }))
      << "the window reads " << service_state_name(m.state()) << "\n" << m.diag.str();
}

// The restart's stop is held, the service manager gives up waiting for it, and the old instance
// then crashes on its way out (exit code 1067); with or without a quit after the stop.
void old_instance_crashes_on_its_way_out(RestartMachine& m, bool quit) {
  const auto old = m.answering_pid();
  if (quit) m.f.ctx->timings.quit_bound = std::chrono::minutes(4);
  std::atomic<bool> host_returned{false};
  m.at_step = [&](std::string_view step) { host_returned = host_returned || step == "stop sent"; };
  m.script_stop({{"hold", true}, {"exit", 1}});
  RestartRun run(m);
  ASSERT_TRUE(StandinFixture::eventually([&] { return run.done() || host_returned.load(); }));
  if (quit) m.quitting = true;
  m.end_the_scripted_stop();
  ASSERT_FALSE(platform::service_stopped_cleanly()) << "the old instance's end reads as a clean stop";
  const auto r = run.get();
  EXPECT_TRUE(StandinFixture::eventually([&] { return m.answering_pid().has_value() && m.answering_pid() != old; }))
      << "the restart left the service stopped: " << (r ? r->dump() : r.error()) << "\n" << m.diag.str();
  EXPECT_FALSE(m.owed());
}

// The user ends the task's running instance in the scheduler: nothing tells the shell but the task's
// last run result, which says "terminated". The monitor reads it as the stop made outside that it
// is, and the heal the page asks for leaves it; a crash (the program's own end) would be healed.
void ended_in_the_scheduler(RestartMachine& m) {
  const auto old = m.answering_pid();
  ASSERT_TRUE(old);
  m.stop_outside();
  ASSERT_TRUE(StandinFixture::eventually([&] { return !m.answering_pid() && !platform::resident_pid(); }));
  // (The loss may come before the scheduler's word that the instance is gone: the monitor's next
  // look reads the End.)
  EXPECT_TRUE(StandinFixture::eventually([&] { return m.state() == ServiceState::Stopped; }))
      << service_state_name(m.state()) << "\n" << m.diag.str();
  EXPECT_EQ(m.f.ctx->manager->snapshot()["reason"], "stopped outside");
  EXPECT_EQ(self_heal_daemon_blocking(m.lc()), false) << m.diag.str();
  EXPECT_FALSE(m.answering_pid().has_value()) << "the heal undid the End\n" << m.diag.str();
  EXPECT_FALSE(platform::resident_pid());
  EXPECT_EQ(m.state(), ServiceState::Stopped) << service_state_name(m.state());
}

// The task ran an instance other than the one it recorded before (`before`), and it has ended.
bool task_instance_came_and_went(const RestartMachine& m, const std::string& before) {
  const auto text = testing::read_file(m.task_file("Tolvane.instance"));
  const auto pid = std::atol(text.c_str());
  return text != before && pid > 0 && !platform::host::process_alive(static_cast<pid_t>(pid));
}

}  // namespace

const std::vector<RestartCase>& restart_cases_meanwhile() {
  static const std::vector<RestartCase> cases{
      {"a stop made in the service manager, the service closing its pipe as its stop begins and slow to "
       "finish it, the shell open: the heal the page asks for does not start it again, and the window "
       "reads it stopped",
       {Hosting::Service},
       [](RestartMachine& m) { stopped_in_the_manager_while_silent(m, false); }},
      {"the same stop, the shell opened while it is under way: neither its start-up nor the heal starts "
       "the service again",
       {Hosting::Service},
       [](RestartMachine& m) { stopped_in_the_manager_while_silent(m, true); }},
      {"an instance the task does not run, slower to step down than the restart waits for it: the task's "
       "new instance meets it on the pipe and ends at once, which is no start; once it is gone, an "
       "instance runs or the start stays owed",
       {Hosting::Task},
       [](RestartMachine& m) {
         std::optional<std::uint32_t> old;
         ASSERT_NO_FATAL_FAILURE(run_an_instance_the_task_does_not(m, old));
         m.fail_starts(false);
         // It says yes to the step-down, and goes only once the test lets it.
         m.f.faults({{"daemon.step_down", {{"do", "hold_answer"}}}});
         const auto recorded = testing::read_file(m.task_file("Tolvane.instance"));
         RestartRun run(m);
         // The task ran a new instance, which found the pipe held and ended.
         ASSERT_TRUE(StandinFixture::eventually([&] { return run.done() || task_instance_came_and_went(m, recorded); }))
             << m.diag.str();
         testing::write_file(m.f.control_dir() / "release", "");
         const auto r = run.get();
         EXPECT_FALSE(r && (*r)["still_starting"].get<bool>())
             << "still starting, though the only start made ended at once: " << r->dump() << "\n" << m.diag.str();
         ASSERT_TRUE(StandinFixture::eventually([&] { return m.answering_pid() != old; }));
         EXPECT_TRUE(StandinFixture::eventually([&] { return m.answering_pid().has_value(); }) || m.owed())
             << "nothing runs and no start is owed\n" << m.diag.str();
       }},
      {"a restart whose old instance crashes on its way out once the service manager gave up on its stop: "
       "gone is gone, and the restart starts the service",
       {Hosting::Service},
       [](RestartMachine& m) { old_instance_crashes_on_its_way_out(m, false); }},
      {"the same crash, with a quit after the stop: the start is made all the same",
       {Hosting::Service},
       [](RestartMachine& m) { old_instance_crashes_on_its_way_out(m, true); }},
      {"the next shell starts with the start owed and a stop that never ends: its start-up keeps one "
       "bound, says in the diagnostics that the owed start's wait ran out, and the start stays owed",
       {Hosting::Service},
       [](RestartMachine& m) {
         m.script_stop({{"close", true}, {"hold", true}});
         RestartRun run(m);
         ASSERT_TRUE(StandinFixture::eventually([&] { return m.stop_begun() && m.stop_held(); }));
         m.quit_shell();
         (void)run.get();
         ASSERT_TRUE(m.owed()) << "the restart's start was not made and not owed";
         m.timings.startup_wait = std::chrono::seconds(60);
         const auto bound = m.f.ctx->timings.real(m.timings.startup_wait);
         ASSERT_NO_FATAL_FAILURE(m.start_shell(false));
         const auto seen = m.diag.str().size();
         const auto began = std::chrono::steady_clock::now();
         startup_reconcile(m.lc(), [] {});
         const auto took = std::chrono::steady_clock::now() - began;
         // A deadline under test, with half a bound of room: the waits of the start-up share one
         // bound, not one each.
         EXPECT_LT(took, 3 * bound / 2) << "the start-up took "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                    << " ms with a bound of "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(bound).count() << " ms\n"
                                    << m.diag.str();
         const std::string said = m.diag.str().substr(seen);
         EXPECT_NE(said.find("F5:"), std::string::npos) << "the owed start's wait ran out in silence:\n" << said;
         EXPECT_TRUE(m.owed()) << "the start was never made, and is not owed any more";
         EXPECT_TRUE(m.stop_held()) << "the stop that never ends ended";
       }},
      {"the user's stop while the restart's stop is held: the restart ends without its start and says it "
       "was superseded, nothing runs after both, and nothing is owed",
       {Hosting::Service, Hosting::Task},
       [](RestartMachine& m) {
         std::atomic<int> polls{0};
         hold_stops_and_count_polls(m, polls);
         RestartRun run(m);
         ASSERT_TRUE(StandinFixture::eventually([&] { return run.done() || m.stop_held(); }));
         auto stop = std::async(std::launch::async, [lc = m.lc()] { return stop_daemon_blocking(lc); });
         // The user's stop is marked before it stops anything.
         ASSERT_TRUE(StandinFixture::eventually([&] { return is_user_stopped(*m.f.ctx, load_service_marks(*m.f.ctx)); }));
         m.let_the_stop_go();
         (void)stop.get();
         const auto r = run.get();
         ASSERT_FALSE(r) << "the restart reported " << r->dump() << "\n" << m.diag.str();
         EXPECT_NE(r.error().find("superseded"), std::string::npos) << r.error();
         EXPECT_TRUE(StandinFixture::eventually([&] { return m.f.program_pids().empty(); }))
             << "a start undid the user's stop\n" << m.diag.str();
         EXPECT_FALSE(m.answering_pid().has_value());
         EXPECT_FALSE(m.owed());
       }},
      {"the shell's own restart while the service manager stops the old instance: the window reads "
       "starting, never the stopped headline",
       {Hosting::Service},
       [](RestartMachine& m) {
         m.script_stop({{"close", true}, {"hold", true}});
         RestartRun run(m);
         ASSERT_TRUE(StandinFixture::eventually([&] { return m.stop_begun() && m.stop_held(); }));
         // The monitor has lost the link and read the loss.
         ASSERT_TRUE(StandinFixture::eventually([&] { return m.state() != ServiceState::Running; }));
         EXPECT_EQ(m.state(), ServiceState::Starting) << service_state_name(m.state());
         m.end_the_scripted_stop();
         (void)run.get();
       }},
      {"an update's install while the service crashes: the heal starts nothing until the install fails, "
       "and then the resume does",
       {Hosting::Service, Hosting::Task},
       [](RestartMachine& m) {
         pause_daemon_for_update_blocking(m.lc());
         m.crash();
         EXPECT_FALSE(self_heal_daemon_blocking(m.lc()).value_or(true)) << m.diag.str();
         EXPECT_FALSE(m.answering_pid().has_value()) << "the heal started the service during the install";
         EXPECT_TRUE(resume_after_failed_update_blocking(m.lc()).value_or(false)) << m.diag.str();
         EXPECT_TRUE(StandinFixture::eventually([&] { return m.answering_pid().has_value(); })) << m.diag.str();
       }},
      {"a service stopped cleanly in the service manager before an update: neither the failed install's "
       "resume nor the next shell's starts it",
       {Hosting::Service},
       [](RestartMachine& m) {
         m.stop_outside();
         pause_daemon_for_update_blocking(m.lc());
         EXPECT_FALSE(resume_after_failed_update_blocking(m.lc()).value_or(true)) << m.diag.str();
         pause_daemon_for_update_blocking(m.lc());
         ASSERT_NO_FATAL_FAILURE(m.start_shell());
         EXPECT_FALSE(m.answering_pid().has_value()) << "a resume undid the stop made in the service manager\n"
                                                      << m.diag.str();
         EXPECT_EQ(m.service_state(), "1");
       }},
      {"the heal of a silent instance its host runs: the host's \"already running\" starts nothing, the heal "
       "says so, and the window does not read starting for a start that never went out",
       {Hosting::Service, Hosting::Task},
       [](RestartMachine& m) {
         const auto old = m.answering_pid();
         m.silence_status(true);
         ASSERT_TRUE(StandinFixture::eventually([&] { return !m.answering_pid().has_value(); }));
         const auto r = self_heal_daemon_blocking(m.lc());
         ASSERT_TRUE(r) << r.error();
         EXPECT_FALSE(*r) << "the heal said it started the service\n" << m.diag.str();
         EXPECT_NE(m.state(), ServiceState::Starting) << "the window reads starting with no start out";
         m.silence_status(false);
         EXPECT_EQ(m.answering_pid(), old) << "another instance was started";
       }},
      {"the next shell starts with the start owed, and the service manager begins a start of its own right "
       "after the start-up looked and then fails it: the start-up leaves the mark owed, and the shell after it "
       "makes the owed start at once instead of taking the service for stopped by the user",
       {Hosting::Service},
       [](RestartMachine& m) {
         ASSERT_NO_FATAL_FAILURE(a_restart_whose_starts_fail(m));
         m.fail_starts(false);
         m.timings.startup_wait = std::chrono::seconds(10);
         ASSERT_NO_FATAL_FAILURE(m.start_shell(false));
         m.manager_starts_after_the_next_look();
         startup_reconcile(m.lc(), [] {});
         ASSERT_EQ(m.service_state(), "2") << "the service manager's start did not come";
         EXPECT_TRUE(m.owed()) << "the start-up settled the start the service manager held back\n" << m.diag.str();
         m.fail_the_managers_start();
         m.quit_shell();
         // A bound the next start-up never reaches: only the owed start can start the service.
         m.timings.startup_wait = std::chrono::minutes(20);
         ASSERT_NO_FATAL_FAILURE(m.start_shell(false));
         auto reconcile = std::async(std::launch::async, [&m, lc = m.lc()] { startup_reconcile(lc, [] {}); });
         const bool up = StandinFixture::eventually([&] { return m.answering_pid().has_value(); });
         if (!up) m.quitting = true;
         reconcile.get();
         EXPECT_TRUE(up) << "the next shell took the service for stopped by the user\n" << m.diag.str();
         EXPECT_FALSE(m.owed());
       }},
      {"the next shell starts with the start owed, and the stopped instance goes only once a start could no "
       "longer end within the start-up's bound: no start goes out, and the mark is left for the shell after it, "
       "which makes the start",
       {Hosting::Service, Hosting::Task},
       [](RestartMachine& m) {
         ASSERT_NO_FATAL_FAILURE(quit_while_a_restart_stops(m));
         // A start takes longer than the whole bound: from its first look on, no start can end in time.
         m.timings.startup_wait = std::chrono::seconds(20);
         m.timings.start_takes = 2 * m.timings.startup_wait;
         std::future<void> reconcile;
         ASSERT_NO_FATAL_FAILURE(start_up_beside_the_stopped_instance(m, reconcile));
         m.let_the_stop_go();
         reconcile.get();
         EXPECT_FALSE(m.answering_pid().has_value()) << "a start went out that could not end within the bound\n"
                                                      << m.diag.str();
         EXPECT_TRUE(m.f.program_pids().empty());
         EXPECT_TRUE(m.owed()) << "the mark went without its start";
         m.timings.startup_wait = Timings{}.startup_wait;
         m.timings.start_takes = Timings{}.start_takes;
         ASSERT_NO_FATAL_FAILURE(m.start_shell());
         EXPECT_TRUE(StandinFixture::eventually([&] { return m.answering_pid().has_value(); })) << m.diag.str();
         EXPECT_FALSE(m.owed());
       }},
      {"a per-user copy holds the service's pipe, so that every start of the service ends at once (exit code "
       "1067) and its manager starts it again: the window reads unreachable with who holds the pipe, never "
       "starting, and neither the start-up, the heal nor a failed install's resume starts the service",
       {Hosting::Service},
       [](RestartMachine& m) {
         m.quit_shell();
         m.crash();
         ASSERT_NO_FATAL_FAILURE(m.run_a_per_user_copy());
         // The service manager's restarts after the failure.
         for (std::size_t run = 1; run <= 2; ++run) {
           ASSERT_TRUE(m.start_outside());
           ASSERT_TRUE(StandinFixture::eventually([&] { return m.runs_refused_the_pipe() == run && m.quiet(); }));
         }
         ASSERT_FALSE(platform::service_stopped_cleanly());
         // The next is under way as the shell opens.
         m.manager_starts_and_holds();
         const auto told = m.window_told().size();
         m.timings.startup_wait = std::chrono::seconds(10);
         ASSERT_NO_FATAL_FAILURE(m.start_shell());
         m.fail_the_managers_start();
         (void)self_heal_daemon_blocking(m.lc());
         pause_daemon_for_update_blocking(m.lc());
         (void)resume_after_failed_update_blocking(m.lc());
         EXPECT_EQ(m.runs_refused_the_pipe(), 2u) << "the shell started the service\n" << m.diag.str();
         for (const auto& said : m.window_told(told)) {
           EXPECT_NE(said["state"], "starting") << said.dump() << "\n" << m.diag.str();
         }
         EXPECT_EQ(m.state(), ServiceState::Unreachable) << service_state_name(m.state());
       }},
      {"a new shell opened while the last one's quitting restart still ends: the restart mark names that "
       "shell, and while it runs the new shell's window reads starting through the old instance's stop and "
       "the gap after it, never stopped or unreachable (the task's run leaves no such gap: its start goes out "
       "as its old instance ends, which settles the mark)",
       {Hosting::Service},
       [](RestartMachine& m) {
         // The quitting shell: a process of its own (a stand-in), a context of its own (its quit
         // flag, its window, its supervision); the test's process is the new shell's.
         auto quitting_shell = ChildProcess::spawn(Command{"/bin/sleep", {"600"}}, ChildOutput::Null);
         ASSERT_TRUE(quitting_shell.has_value()) << quitting_shell.error().to_string();
         const auto quitting_pid = static_cast<std::uint32_t>(quitting_shell->pid());
         std::atomic<bool> old_quit{false};
         ServiceContext old = *m.f.ctx;
         old.stop = &old_quit;
         old.sink = nullptr;
         old.host.shell_pid = [quitting_pid] { return quitting_pid; };
         old.timings.quit_bound = std::chrono::minutes(20);
         std::atomic<int> polls{0};
         hold_stops_and_count_polls(m, polls);
         old.timings.restart_wait = m.timings.restart_wait;
         std::ostringstream old_diag;
         auto run = std::async(std::launch::async, [&] { return restart_daemon_process_blocking(Lifecycle{old, old_diag}); });
         ASSERT_TRUE(StandinFixture::eventually([&] { return m.stop_held(); }));
         old_quit = true;
         m.quit_shell();
         const auto told = m.window_told().size();
         ASSERT_NO_FATAL_FAILURE(m.start_shell(false));
         m.let_the_stop_go();
         const auto r = run.get();
         quitting_shell->kill();
         (void)quitting_shell->wait();
         EXPECT_TRUE(r.has_value()) << r.error() << "\n" << old_diag.str();
         EXPECT_TRUE(StandinFixture::eventually([&] { return m.state() == ServiceState::Running; }))
             << service_state_name(m.state()) << "\n" << m.diag.str();
         for (const auto& said : m.window_told(told)) {
           EXPECT_TRUE(said["state"] == "starting" || said["state"] == "running") << said.dump() << "\n" << m.diag.str();
         }
       }},
      {"the user ends the task's running instance in the scheduler: the window settles on stopped outside, "
       "and the heal the page asks for does not start it again",
       {Hosting::Task},
       [](RestartMachine& m) { ended_in_the_scheduler(m); }},
  };
  return cases;
}

}  // namespace tolvane::shell::testing
