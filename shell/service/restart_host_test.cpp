// The restart against the host's service manager and scheduled task, one row per order of events
// that once went wrong: what it reports is what happened, a quit never stops the service, and the
// restart-owed mark is settled by the start it records and by nothing else.
// Here the restart's own orders (its wait, a quit, the owed start across shells) and the entries;
// what others do meanwhile is restart_meanwhile_host_test.cpp's.
#include <future>

#include <gtest/gtest.h>

#include "shell/testing/restart_orders.h"

namespace tolvane::shell {
namespace {

using testing::Hosting;
using testing::RestartCase;
using testing::RestartMachine;
using testing::RestartRun;
using testing::StandinFixture;
using testing::succeeded;

// The restart's own orders, then what happens meanwhile: one table, its rows numbered in that order.
const std::vector<RestartCase>& restart_cases() {
  // The table is built once, on the first call, and later calls return the same vector, so an
  // index taken by restart_rows() still names the same case when the test looks it up.
  static const std::vector<RestartCase> cases = [] {
    std::vector<RestartCase> all{
        {"a service slower to stop than the host's wait: started once it is gone, and only the new "
         "instance answering is success; between the old instance's end and the new one's answer the window "
         "reads starting, never stopped or unreachable (which the page would heal)",
         {Hosting::Service, Hosting::Task},
         [](RestartMachine& m) {
           // The pid is taken before the restart begins. Later checks tell the new instance from
           // the old one by this number alone, since both answer in the same way.
           const auto old = m.answering_pid();
           // The count of messages so far is handed back to window_told() at the end, so that what
           // the window was told during bring-up is not judged by this row's rule.
           const auto told = m.window_told().size();
           std::atomic<int> polls{0};
           hold_stops_and_count_polls(m, polls);
           RestartRun run(m);
           // The restart has had the old instance's answer to its first poll.
           ASSERT_TRUE(StandinFixture::eventually([&] { return run.done() || polls.load() >= 2; }));
           // The stop is released only after the polls above. Released earlier, the old instance
           // could be gone before the restart ever heard it answer, and the row would not test
           // that mix-up.
           m.let_the_stop_go();
           const auto r = run.get();
           ASSERT_TRUE(succeeded(r)) << (r ? r->dump() : r.error()) << "\n" << m.diag.str();
           // An empty answer also differs from the old pid, so this check alone would pass with
           // nothing running. The next one catches that case.
           EXPECT_NE(m.answering_pid(), old) << "the old instance's answer was taken for the new one's";
           EXPECT_TRUE(m.answering_pid().has_value()) << "the service was left stopped";
           EXPECT_FALSE(m.owed());
           for (const auto& said : m.window_told(told)) {
             EXPECT_TRUE(said["state"] == "starting" || said["state"] == "running") << said.dump() << "\n" << m.diag.str();
           }
         }},
        {"a task that will not run while its old instance is slow to stop: the program the restart "
         "starts itself meets the old instance, and is started again once it is gone",
         {Hosting::Task},
         [](RestartMachine& m) {
           const auto old = m.answering_pid();
           std::atomic<int> polls{0};
           hold_stops_and_count_polls(m, polls);
           // Starts must be refused before the restart begins, or its first attempt through the
           // task could succeed and the program's own start would never be tried.
           m.fail_starts(true);
           RestartRun run(m);
           ASSERT_TRUE(StandinFixture::eventually([&] { return run.done() || polls.load() >= 2; }));
           m.let_the_stop_go();
           const bool started = StandinFixture::eventually([&] { return run.done() || m.answering_pid().has_value(); });
           m.quitting = true;  // ends a restart that waits for nothing
           (void)run.get();
           // All three parts are needed: the wait ended in time, some instance answers, and it is
           // not the old one. Without has_value(), an empty pid would count as different from the
           // old pid and pass.
           EXPECT_TRUE(started && m.answering_pid().has_value() && m.answering_pid() != old)
               << "the service was left stopped\n" << m.diag.str();
           EXPECT_FALSE(m.owed());
         }},
        {"a quit before the stop: nothing is stopped and nothing owed",
         {Hosting::Service, Hosting::Task},
         [](RestartMachine& m) {
           const auto old = m.answering_pid();
           // The quit comes as the restart asks the host which instance it runs, right before its stop.
           const auto pid = m.host().resident_pid;
           // The wrapper calls the copy of the original function taken above. Calling
           // m.host().resident_pid from inside would call the wrapper itself without end, as it
           // has just replaced that member.
           m.host().resident_pid = [&m, pid] {
             // The flag goes up before the pid is returned, so the restart already has a quit
             // pending when it gets its answer and must notice it before it sends a stop.
             m.quitting = true;
             return pid();
           };
           const auto r = RestartRun(m).get();
           EXPECT_FALSE(r);
           // Comparing pids, rather than asking whether anything answers, also catches a service
           // that was stopped and started again.
           EXPECT_EQ(m.answering_pid(), old) << "the quit stopped the service";
           EXPECT_FALSE(m.owed());
         }},
        {"a quit after the stop: the start is made within the quit's bound once the old instance goes",
         {Hosting::Service, Hosting::Task},
         [](RestartMachine& m) {
           const auto old = m.answering_pid();
           // A bound the restart never waits out here: the old instance goes right after the quit.
           m.f.ctx->timings.quit_bound = std::chrono::minutes(20);
           std::atomic<bool> host_returned{false};
           // The flag latches: once "stop sent" has been seen, later steps leave it true, so the
           // wait below cannot miss it however quickly the restart moves on.
           m.at_step = [&](std::string_view step) { host_returned = host_returned || step == "stop sent"; };
           m.hold_stops();
           RestartRun run(m);
           ASSERT_TRUE(StandinFixture::eventually([&] { return m.stop_held(); }));
           // The quit is raised only once the stop is held. Any earlier and the restart could give
           // up before stopping anything, which is the case of the row above.
           m.quitting = true;
           // Once the restart has seen the host give up on the stop (or has ended).
           ASSERT_TRUE(StandinFixture::eventually([&] { return run.done() || host_returned.load(); }));
           // The old instance is still held when the restart learns that the host's stop call has
           // returned, so the start that follows has to come from the restart's own wait under the
           // quit's bound.
           m.let_the_stop_go();
           (void)run.get();
           EXPECT_TRUE(m.answering_pid().has_value() && m.answering_pid() != old)
               << "the quit left the service stopped\n" << m.diag.str();
           EXPECT_FALSE(m.owed());
         }},
        {"the next shell starts while the stopped instance still answers: it waits for it to go, then starts",
         {Hosting::Service, Hosting::Task},
         [](RestartMachine& m) {
           // This leaves what a new shell would find: a start still owed, and an old instance that
           // is stopping but answers.
           ASSERT_NO_FATAL_FAILURE(quit_while_a_restart_stops(m));
           m.timings.startup_wait = std::chrono::minutes(20);
           // The future is filled through a reference because the helper uses fatal assertions,
           // which gtest allows only in functions returning void.
           std::future<void> reconcile;
           ASSERT_NO_FATAL_FAILURE(start_up_beside_the_stopped_instance(m, reconcile));
           m.let_the_stop_go();
           // This blocks until the reconcile has finished, so the release has to come first: with
           // the stop still held, the reconcile could sit out its start-up wait of 20 minutes.
           reconcile.get();
           EXPECT_TRUE(StandinFixture::eventually([&] { return m.answering_pid().has_value(); }))
               << "the mark was spent on the old instance\n" << m.diag.str();
           EXPECT_FALSE(m.owed());
         }},
        {"a start from outside settles the mark: a later stop from outside stands at the next start",
         {Hosting::Service},
         [](RestartMachine& m) {
           // The restart waits its whole wait for an instance that no start brings.
           m.timings.restart_wait = std::chrono::seconds(1);
           m.fail_starts(true);
           const auto r = RestartRun(m).get();
           // The message is evaluated only if the check fails, that is when r holds a value, so
           // r->dump() is never reached on an error.
           EXPECT_FALSE(r) << r->dump();
           ASSERT_TRUE(m.owed());
           m.fail_starts(false);
           ASSERT_TRUE(m.start_outside());
           // The mark must be gone before the stop below. A mark still owed at that point would
           // let the next shell start the service again, and the row could not tell a stop that
           // stands from one that was undone.
           EXPECT_TRUE(StandinFixture::eventually([&] { return !m.owed(); })) << "the shell saw the start and kept the mark";
           m.stop_outside();
           ASSERT_NO_FATAL_FAILURE(m.start_shell());
           EXPECT_FALSE(m.answering_pid().has_value()) << "the next shell undid the stop\n" << m.diag.str();
           // A program that was started but does not answer yet would pass the check above, so the
           // processes themselves are looked for too.
           EXPECT_TRUE(m.f.program_pids().empty());
         }},
        {"the owed start fails at the next shell: the mark stays owed",
         {Hosting::Service},
         [](RestartMachine& m) {
           ASSERT_NO_FATAL_FAILURE(a_restart_whose_starts_fail(m));
           m.quit_shell();
           ASSERT_NO_FATAL_FAILURE(m.start_shell());
           // Starts still fail for this shell, so its attempt cannot have settled anything. Only
           // the next shell, after fail_starts(false), may clear the mark.
           EXPECT_TRUE(m.owed()) << "the mark went before its start was tried\n" << m.diag.str();
           m.fail_starts(false);
           ASSERT_NO_FATAL_FAILURE(m.start_shell());
           EXPECT_TRUE(m.answering_pid().has_value());
           EXPECT_FALSE(m.owed());
         }},
        {"a stop from outside that the service is slow to finish, the shell started meanwhile: the "
         "start-up reconcile takes the stopping instance for the service manager's and leaves the stop",
         {Hosting::Service},
         [](RestartMachine& m) {
           m.hold_stops();
           // The shell is gone before the stop arrives, so no running monitor sees it. The next
           // shell has to judge the stop from what it finds.
           m.quit_shell();
           m.stop_outside();
           ASSERT_TRUE(m.stop_held());
           // This is the state that makes the row hard: the instance is being stopped and still
           // answers, so it could pass for a healthy service. If it had gone already, the start-up
           // would meet an ordinary stopped service.
           ASSERT_TRUE(m.answering_pid().has_value());
           ASSERT_NO_FATAL_FAILURE(m.start_shell());
           m.let_the_stop_go();
           EXPECT_FALSE(m.answering_pid().has_value()) << "the start-up undid the user's stop\n" << m.diag.str();
           EXPECT_TRUE(m.f.program_pids().empty());
           // State "1" is stopped, while "3" would be a stop still pending. Together with the two
           // checks above, this shows that the stop ran to its end and no start followed it.
           EXPECT_EQ(m.service_state(), "1");
         }},
        {"a restart of a service that does not answer, slower to stop than the host's wait, answering "
         "again on its way out: its answers are not the new instance's, and the start is made once it is gone",
         {Hosting::Service, Hosting::Task},
         [](RestartMachine& m) {
           const auto old = m.answering_pid();
           std::atomic<int> polls{0};
           m.silence_status(true);
           hold_stops_and_count_polls(m, polls);
           RestartRun run(m);
           ASSERT_TRUE(StandinFixture::eventually([&] { return run.done() || m.stop_held(); }));
           m.silence_status(false);
           // The restart has had the old instance's answers to two polls since it answers again.
           const int seen = polls.load();
           // Polls made during the silence may already be counted, so the target is relative: with
           // seen at 3, the row goes on once the count reaches 5.
           ASSERT_TRUE(StandinFixture::eventually([&] { return run.done() || polls.load() >= seen + 2; }));
           // A restart that ended here took the old instance for the new one. FAIL() returns from
           // the row, so the run.get() further down is not a second call on the same run.
           if (run.done()) {
             const auto r = run.get();
             FAIL() << "the restart ended while the old instance still ran: " << (r ? r->dump() : r.error()) << "\n"
                    << m.diag.str();
           }
           // The old instance is still held and answering at this point. A mark already cleared
           // could only have been settled by its answers, as no new instance can have come up.
           EXPECT_TRUE(m.owed()) << "the old instance's answer settled the mark";
           m.let_the_stop_go();
           const auto r = run.get();
           ASSERT_TRUE(succeeded(r)) << (r ? r->dump() : r.error()) << "\n" << m.diag.str();
           EXPECT_TRUE(m.answering_pid().has_value() && m.answering_pid() != old) << "the service was left stopped";
           EXPECT_FALSE(m.owed());
         }},
        {"a second restart cancelled by a quit before its stop: the start the first one owes stays owed "
         "(the task's refused run is followed by the program's own start, so only the service owes one)",
         {Hosting::Service},
         [](RestartMachine& m) {
           m.timings.restart_wait = std::chrono::seconds(1);
           m.fail_starts(true);
           // The first restart does stop the service, but its start is refused until its
           // one-second wait runs out. The mark it leaves is the one that the second restart must
           // not remove.
           EXPECT_FALSE(RestartRun(m).get());
           ASSERT_TRUE(m.owed());
           m.at_step = [&m](std::string_view step) {
             // The quit falls between the second restart's own mark and its stop. Taking back that
             // mark on the way out must still leave the first one's start owed.
             if (step == "mark written") m.quitting = true;
           };
           EXPECT_FALSE(RestartRun(m).get());
           // The hook is dropped before another shell runs, since a later "mark written" step
           // would raise the quit flag again.
           m.at_step = nullptr;
           m.quit_shell();
           EXPECT_TRUE(m.owed()) << "the cancelled restart took the first one's mark with it";
           m.fail_starts(false);
           ASSERT_NO_FATAL_FAILURE(m.start_shell());
           EXPECT_TRUE(StandinFixture::eventually([&] { return m.answering_pid().has_value(); }))
               << "the service was left stopped although the user never stopped it\n" << m.diag.str();
           EXPECT_FALSE(m.owed());
         }},
        {"the owed start while the stopped instance no longer answers but has not yet gone: the stop is "
         "waited out, then the start is made",
         {Hosting::Service, Hosting::Task},
         [](RestartMachine& m) {
           ASSERT_NO_FATAL_FAILURE(quit_while_a_restart_stops(m));
           std::atomic<int> starts_while_stopping{0};
           // The init capture copies the present start function before the assignment replaces it,
           // so the wrapper counts the call and then passes it on unchanged.
           m.host().start_resident = [&m, &starts_while_stopping, start = m.host().start_resident](
                                         bool restart, platform::StopFlag stop) {
             // The bool adds 1 for a start made while the stop is held and 0 for one made later,
             // so the start that is right after the release leaves the count at zero.
             starts_while_stopping += m.stop_held();
             return start(restart, stop);
           };
           m.silence_status(true);
           m.timings.startup_wait = std::chrono::minutes(20);
           ASSERT_NO_FATAL_FAILURE(m.start_shell(false));
           // The silent probes made so far are the baseline for the wait below: with 4 here, it is
           // satisfied at 10.
           const auto held = m.silenced_statuses();
           // The reconcile gets its own thread because it is expected to wait until this row
           // releases the stop. std::launch::async is required: a deferred task would not run
           // until get(), and wait_for() would never report it ready.
           auto reconcile = std::async(std::launch::async, [&m, lc = m.lc()] { startup_reconcile(lc, [] {}); });
           // The reconcile met the silent old instance and probed it again and again: a start it were to
           // make of the silence goes out right after its first probes.
           ASSERT_TRUE(StandinFixture::eventually([&] {
             // The wait also ends on a wrong start or on a reconcile that has returned, so a
             // failure shows at once and not after the time-out. The count is checked afterwards
             // in either case.
             return starts_while_stopping.load() > 0 || m.silenced_statuses() >= held + 6 ||
                    reconcile.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
           }));
           EXPECT_EQ(starts_while_stopping.load(), 0) << "a start went out while the old instance was stopping\n"
                                                      << m.diag.str();
           m.silence_status(false);
           m.let_the_stop_go();
           reconcile.get();
           EXPECT_TRUE(StandinFixture::eventually([&] { return m.answering_pid().has_value(); }))
               << "the start was tried while the old instance was stopping and given up\n" << m.diag.str();
           EXPECT_FALSE(m.owed());
         }},
        {"the old instance outlives the restart's wait, so no start went out: an error, not still "
         "starting, and the start stays owed",
         {Hosting::Service, Hosting::Task},
         [](RestartMachine& m) {
           m.timings.restart_wait = std::chrono::seconds(1);
           m.hold_stops();
           const auto r = RestartRun(m).get();
           // This has to be fatal, since the next line reads r.error(), which is valid only when r
           // holds no value.
           ASSERT_FALSE(r) << "reported " << r->dump() << " though no start went out\n" << m.diag.str();
           EXPECT_EQ(nlohmann::json::parse(r.error())["key"], "ui.err_restart");
           EXPECT_TRUE(m.owed());
           // The first shell ends before the old instance is released, so the start seen below can
           // only be the next shell's, made from the mark it finds.
           m.quit_shell();
           m.let_the_stop_go();
           ASSERT_NO_FATAL_FAILURE(m.start_shell());
           EXPECT_TRUE(StandinFixture::eventually([&] { return m.answering_pid().has_value(); })) << m.diag.str();
           EXPECT_FALSE(m.owed());
         }},
        {"a silent service that the shell started itself (the task would not run it): the restart "
         "stops that instance and does not take its answer for a new one's",
         {Hosting::Task},
         [](RestartMachine& m) {
           std::optional<std::uint32_t> old;
           ASSERT_NO_FATAL_FAILURE(run_an_instance_the_task_does_not(m, old));
           // Silent until the restart's stop went out, as a service that seems stuck.
           std::atomic<bool> stop_sent{false};
           m.at_step = [&](std::string_view step) {
             // exchange() returns the earlier value, so only the first "stop sent" ends the
             // silence and a repeated step does nothing.
             if (step == "stop sent" && !stop_sent.exchange(true)) m.silence_status(false);
           };
           m.silence_status(true);
           const auto r = RestartRun(m).get();
           const auto now = m.answering_pid();
           // Either outcome is accepted as long as it is reported truthfully: success needs a new
           // instance that answers, and failure needs a mark so that the start is still made
           // later.
           if (succeeded(r)) {
             EXPECT_TRUE(now.has_value() && now != old) << "the old instance's answer was taken for the new one's\n"
                                                        << m.diag.str();
           } else {
             EXPECT_TRUE(m.owed()) << "an unfinished restart left no mark\n" << m.diag.str();
           }
           // An empty pid passes here on purpose, because a restart that failed may have left
           // nothing running. Only the old instance still answering is wrong.
           EXPECT_NE(now, old) << "the restart left the old instance running\n" << m.diag.str();
         }},
        {"the mark cannot be written: nothing is stopped",
         {Hosting::Service, Hosting::Task},
         [](RestartMachine& m) {
           const auto old = m.answering_pid();
           // A file where the shell's folder was: no mark can be written there. (The folder is moved,
           // not the host's path to it swapped: the running shell's threads read that path.)
           const auto dir = m.f.shell_dir();
           // The folder has to be moved first, as a file cannot be created at a path that a
           // directory still holds.
           std::filesystem::rename(dir, m.f.root.path() / "shell-moved-aside");
           testing::write_file(dir, "");
           const auto r = RestartRun(m).get();
           ASSERT_FALSE(r);
           EXPECT_EQ(nlohmann::json::parse(r.error())["key"], "ui.err_restart");
           EXPECT_EQ(m.answering_pid(), old) << "stopped without a mark";
           EXPECT_FALSE(m.owed());
         }},
    };
    // These rows are appended after the ones above, so adding a case there leaves this file's row
    // numbers as they are, while a new row here shifts all of theirs.
    const auto& meanwhile = testing::restart_cases_meanwhile();
    all.insert(all.end(), meanwhile.begin(), meanwhile.end());
    return all;
  }();
  return cases;
}

// One CTest entry per row and hosting: the rows wait on services slow to stop, and side by side
// they neither add up to one entry's time-out nor hold the end of the run.
struct RestartRow {
  // A zero-based position in restart_cases(). The row carries the index and not the case, which
  // keeps the parameter small and cheap to copy.
  std::size_t index;
  Hosting hosting;
};

// Makes one row for each pair of case and hosting, in table order. The first case lists Service
// and Task and the second only Task, so the result begins {0, Service}, {0, Task}, {1, Task}.
std::vector<RestartRow> restart_rows() {
  std::vector<RestartRow> rows;
  for (std::size_t i = 0; i < restart_cases().size(); ++i) {
    for (const auto hosting : restart_cases()[i].hostings) rows.push_back({i, hosting});
  }
  return rows;
}

// gtest finds this by argument-dependent lookup, so it must stay in RestartRow's namespace.
// Without it, a failure would show the parameter as raw bytes and not as the case's name.
void PrintTo(const RestartRow& row, std::ostream* os) {
  *os << restart_cases()[row.index].name << " (" << testing::hosting_name(row.hosting) << ")";
}

// The fixture holds no state. The machine is built in the test body, because its constructor needs
// the row's hosting.
class RestartOrders : public ::testing::TestWithParam<RestartRow> {};

// Each entry builds its own machine, brings the service up, starts a shell beside it and then
// hands over to the row, so a row begins with both running. A fatal failure inside a helper
// returns only from that helper, and the ASSERT_NO_FATAL_FAILURE around each step is what keeps
// the row from running on a half-built machine.
TEST_P(RestartOrders, ReportsWhatHappenedAndOwesOnlyItsOwnStart) {
  const auto& c = restart_cases()[GetParam().index];
  SCOPED_TRACE(std::string(c.name) + " (" + testing::hosting_name(GetParam().hosting) + ")");
  RestartMachine m(GetParam().hosting);
  ASSERT_NO_FATAL_FAILURE(m.bring_up());
  ASSERT_NO_FATAL_FAILURE(m.start_shell());
  c.run(m);
}

// gtest accepts only letters, digits and underscores in these names and requires them to be
// unique, so the case's sentence cannot serve. Index and hosting together identify an entry as
// long as a case lists each hosting once.
INSTANTIATE_TEST_SUITE_P(Restart, RestartOrders, ::testing::ValuesIn(restart_rows()),
                         [](const ::testing::TestParamInfo<RestartRow>& info) {
                           // Numbers start at 1 here: index 2 hosted by the task becomes
                           // "row3_task", the third case in the table.
                           return "row" + std::to_string(info.param.index + 1) +
                                  (info.param.hosting == Hosting::Service ? "_service" : "_task");
                         });

}  // namespace
}  // namespace tolvane::shell
