// The restart's orders against the host, one row per order of events that once went wrong, in two
// tables (restart_host_test.cpp: the restart, a quit and the owed start across shells;
// restart_meanwhile_host_test.cpp: what the service manager, a crash, the user, an update or another
// copy does meanwhile): a row, the restart on a thread of its own, and the steps rows of both share.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "shell/testing/restart_test_support.h"

namespace tolvane::shell::testing {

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

inline bool succeeded(const Report& r) { return r && !(*r)["still_starting"].get<bool>(); }

// A restart that a quit cut short while the service was slow to stop: its start is owed, the old
// instance still runs, held.
inline void quit_while_a_restart_stops(RestartMachine& m) {
  m.hold_stops();
  RestartRun run(m);
  ASSERT_TRUE(StandinFixture::eventually([&] { return m.stop_held(); }));
  m.quit_shell();
  (void)run.get();
  ASSERT_TRUE(m.owed()) << "the restart's start was not made and not owed";
}

// The next shell opens and runs its start-up reconcile on a thread of its own (`reconcile`); once
// the reconcile has had its first answer, from the stopped instance still there (or has ended).
inline void start_up_beside_the_stopped_instance(RestartMachine& m, std::future<void>& reconcile) {
  ASSERT_NO_FATAL_FAILURE(m.start_shell(false));
  m.f.clear_journal();
  reconcile = std::async(std::launch::async, [&m, lc = m.lc()] { startup_reconcile(lc, [] {}); });
  ASSERT_TRUE(StandinFixture::eventually([&] {
    std::size_t n = 0;
    for (const auto& l : m.f.journal()) n += l.find(R"("method":"status")") != std::string::npos;
    return n >= 2 || reconcile.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
}

// A service slow to stop, and a restart that waits for as long as the test needs: `polls` counts
// its looks for the new instance.
inline void hold_stops_and_count_polls(RestartMachine& m, std::atomic<int>& polls) {
  m.at_step = [&polls](std::string_view step) { polls += step == "waiting"; };
  m.timings.restart_wait = std::chrono::minutes(20);
  m.hold_stops();
}

// A restart whose starts the host refuses (and goes on refusing): its start is left owed.
inline void a_restart_whose_starts_fail(RestartMachine& m) {
  m.timings.restart_wait = std::chrono::seconds(1);
  m.fail_starts(true);
  (void)RestartRun(m).get();
  ASSERT_TRUE(m.owed());
}

// The task would not run the service, so the heal started the program itself: the instance that
// answers (`old`) is not the task's.
inline void run_an_instance_the_task_does_not(RestartMachine& m, std::optional<std::uint32_t>& old) {
  m.fail_starts(true);
  m.crash();
  ASSERT_TRUE(self_heal_daemon_blocking(m.lc()).value_or(false)) << m.diag.str();
  ASSERT_TRUE(StandinFixture::eventually([&] { return m.answering_pid().has_value(); })) << m.diag.str();
  old = m.answering_pid();
  ASSERT_FALSE(platform::resident_pid()) << "the task runs the instance: no instance of the shell's own";
}

struct RestartCase {
  std::string_view name;
  std::vector<Hosting> hostings;
  std::function<void(RestartMachine&)> run;
};

// The rows from the first of what happens meanwhile on (restart_meanwhile_host_test.cpp), after the
// restart's own: one table, numbered in that order.
const std::vector<RestartCase>& restart_cases_meanwhile();

}  // namespace tolvane::shell::testing
