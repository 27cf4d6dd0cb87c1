// The restart against the host's service manager and scheduled task, one row per order of events
// that once went wrong: what it reports is what happened, a quit never stops the service, and the
// restart-owed mark is settled by the start it records and by nothing else.
#include <future>

#include <gtest/gtest.h>

#include "shell/service/restart_test_support.h"

namespace tolvane::shell {
namespace {

using testing::Hosting;
using testing::RestartMachine;
using testing::StandinFixture;
using Report = std::expected<nlohmann::json, std::string>;

// Runs the restart on a thread of its own, as a command worker does.
class RestartRun {
 public:
  explicit RestartRun(RestartMachine& m)
      : result_(std::async(std::launch::async, [&m, lc = m.lc()] { return restart_daemon_process_blocking(lc); })) {}
  [[nodiscard]] bool done() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  Report get() { return result_.get(); }

 private:
  std::future<Report> result_;
};

bool succeeded(const Report& r) { return r && !(*r)["still_starting"].get<bool>(); }

struct RestartCase {
  std::string_view name;
  std::vector<Hosting> hostings;
  std::function<void(RestartMachine&)> run;
};

TEST(Restart, ReportsWhatHappenedAndOwesOnlyItsOwnStart) {
  const RestartCase cases[] = {
      {"a service slower to stop than the host's wait: started once it is gone, and only the new "
       "instance answering is success",
       {Hosting::Service, Hosting::Task},
       [](RestartMachine& m) {
         const auto old = m.answering_pid();
         std::atomic<int> polls{0};
         m.at_step = [&](std::string_view step) { polls += step == "waiting"; };
         m.timings.restart_wait = std::chrono::minutes(20);
         m.hold_stops();
         RestartRun run(m);
         // The restart has had the old instance's answer to its first poll.
         ASSERT_TRUE(StandinFixture::eventually([&] { return run.done() || polls.load() >= 2; }));
         m.let_the_stop_go();
         const auto r = run.get();
         ASSERT_TRUE(succeeded(r)) << (r ? r->dump() : r.error()) << "\n" << m.diag.str();
         EXPECT_NE(m.answering_pid(), old) << "the old instance's answer was taken for the new one's";
         EXPECT_TRUE(m.answering_pid().has_value()) << "the service was left stopped";
         EXPECT_FALSE(m.owed());
       }},
      {"a task that will not run while its old instance is slow to stop: the program the restart "
       "starts itself meets the old instance, and is started again once it is gone",
       {Hosting::Task},
       [](RestartMachine& m) {
         const auto old = m.answering_pid();
         std::atomic<int> polls{0};
         m.at_step = [&](std::string_view step) { polls += step == "waiting"; };
         m.timings.restart_wait = std::chrono::minutes(20);
         m.hold_stops();
         m.fail_starts(true);
         RestartRun run(m);
         ASSERT_TRUE(StandinFixture::eventually([&] { return run.done() || polls.load() >= 2; }));
         m.let_the_stop_go();
         const bool started = StandinFixture::eventually([&] { return run.done() || m.answering_pid().has_value(); });
         m.quitting = true;  // ends a restart that waits for nothing
         (void)run.get();
         EXPECT_TRUE(started && m.answering_pid().has_value() && m.answering_pid() != old)
             << "the service was left stopped\n" << m.diag.str();
         EXPECT_FALSE(m.owed());
       }},
      {"a quit before the stop: nothing is stopped and nothing owed",
       {Hosting::Service, Hosting::Task},
       [](RestartMachine& m) {
         const auto old = m.answering_pid();
         // The quit comes as the restart asks the host which instance it runs, right before its stop.
         const auto pid = m.control.resident_pid;
         m.control.resident_pid = [&m, pid] {
           m.quitting = true;
           return pid();
         };
         const auto r = RestartRun(m).get();
         EXPECT_FALSE(r);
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
         m.at_step = [&](std::string_view step) { host_returned = host_returned || step == "stop sent"; };
         m.hold_stops();
         RestartRun run(m);
         ASSERT_TRUE(StandinFixture::eventually([&] { return m.stop_held(); }));
         m.quitting = true;
         // Once the restart has seen the host give up on the stop (or has ended).
         ASSERT_TRUE(StandinFixture::eventually([&] { return run.done() || host_returned.load(); }));
         m.let_the_stop_go();
         (void)run.get();
         EXPECT_TRUE(m.answering_pid().has_value() && m.answering_pid() != old)
             << "the quit left the service stopped\n" << m.diag.str();
         EXPECT_FALSE(m.owed());
       }},
      {"the next shell starts while the stopped instance still answers: it waits for it to go, then starts",
       {Hosting::Service, Hosting::Task},
       [](RestartMachine& m) {
         m.hold_stops();
         RestartRun run(m);
         ASSERT_TRUE(StandinFixture::eventually([&] { return m.stop_held(); }));
         m.quit_shell();
         (void)run.get();
         ASSERT_TRUE(m.owed()) << "the restart's start was not made and not owed";
         m.timings.startup_wait = std::chrono::minutes(20);
         ASSERT_NO_FATAL_FAILURE(m.start_shell(false));
         m.f.clear_journal();
         auto reconcile = std::async(std::launch::async, [&m, lc = m.lc()] { startup_reconcile(lc, [] {}); });
         // The reconcile has had its first answer, from the old instance.
         ASSERT_TRUE(StandinFixture::eventually([&] {
           std::size_t n = 0;
           for (const auto& l : m.f.journal()) n += l.find(R"("method":"status")") != std::string::npos;
           return n >= 2;
         }));
         m.let_the_stop_go();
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
         EXPECT_FALSE(r) << r->dump();
         ASSERT_TRUE(m.owed());
         m.fail_starts(false);
         ASSERT_TRUE(m.start_outside());
         EXPECT_TRUE(StandinFixture::eventually([&] { return !m.owed(); })) << "the shell saw the start and kept the mark";
         m.stop_outside();
         ASSERT_NO_FATAL_FAILURE(m.start_shell());
         EXPECT_FALSE(m.answering_pid().has_value()) << "the next shell undid the stop\n" << m.diag.str();
         EXPECT_TRUE(m.f.program_pids().empty());
       }},
      {"the owed start fails at the next shell: the mark stays owed",
       {Hosting::Service},
       [](RestartMachine& m) {
         m.timings.restart_wait = std::chrono::seconds(1);
         m.fail_starts(true);
         (void)RestartRun(m).get();
         ASSERT_TRUE(m.owed());
         m.quit_shell();
         ASSERT_NO_FATAL_FAILURE(m.start_shell());
         EXPECT_TRUE(m.owed()) << "the mark went before its start was tried\n" << m.diag.str();
         m.fail_starts(false);
         ASSERT_NO_FATAL_FAILURE(m.start_shell());
         EXPECT_TRUE(m.answering_pid().has_value());
         EXPECT_FALSE(m.owed());
       }},
      {"the mark cannot be written: nothing is stopped",
       {Hosting::Service, Hosting::Task},
       [](RestartMachine& m) {
         const auto old = m.answering_pid();
         // A folder in the way of the mark's temporary file.
         testing::write_file(m.f.shell_dir() / (std::string(kRestartOwedMark) + ".tmp") / "in-the-way", "");
         const auto r = RestartRun(m).get();
         ASSERT_FALSE(r);
         EXPECT_EQ(nlohmann::json::parse(r.error())["key"], "ui.err_restart");
         EXPECT_EQ(m.answering_pid(), old) << "stopped without a mark";
         EXPECT_FALSE(m.owed());
       }},
  };
  for (const auto& c : cases) {
    for (const auto hosting : c.hostings) {
      SCOPED_TRACE(std::string(c.name) + " (" + testing::hosting_name(hosting) + ")");
      RestartMachine m(hosting);
      ASSERT_NO_FATAL_FAILURE(m.bring_up());
      ASSERT_NO_FATAL_FAILURE(m.start_shell());
      c.run(m);
    }
  }
}

}  // namespace
}  // namespace tolvane::shell
