/*
 * Exercises autostart at two levels against the host's file-backed scheduler, registry and service
 * manager with real child processes. The HostTask tests call the session functions directly; the
 * HostAutostart tests go through the public calls, once with the service installed and once with
 * the per-user task. State passes from one call to the next only through files under the test's
 * HostRoot and the live processes, because each call opens a new session. The fixtures note the
 * pids they see and end them in TearDown, so that no sleeping copy outlives its test.
 */
#include "platform/service/autostart.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/host/host_process.h"
#include "platform/service/child_process_test_support.h"
#include "platform/service/process_sweep.h"
#include "platform/service/service_host.h"
#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

using testing::HostRoot;
using testing::ScopedEnv;

// Runs the work on the calling thread, without the "tvx-task" thread of the public calls. A new
// session looks the task up again, so a definition written by hand between two calls is seen by
// the second.
TaskResult<void> in_session(const std::function<TaskResult<void>(TaskSession&)>& work) {
  return with_system_task_session(work);
}

// The host's scheduled task against real processes: copies of this test program, which sleep
// because the environment they inherit says so.
class HostTask : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, while root_ and the environment still exist. The list may name
  // a pid twice or one that has already ended.
  void TearDown() override {
    for (auto pid : pids_) testing::end_process(pid);
  }
  // None means that no instance runs; a session failure is reported here as a test failure. The
  // pid comes out through the capture because session work returns no value.
  std::optional<std::uint32_t> instance() {
    std::optional<std::uint32_t> pid;
    EXPECT_TRUE(in_session([&](TaskSession& s) -> TaskResult<void> {
      auto p = task_instance_pid(s);
      if (!p) return std::unexpected(p.error());
      pid = *p;
      return {};
    }));
    if (pid) pids_.push_back(*pid);
    return pid;
  }
  // A failed run also returns the default outcome, NotRegistered with pid 0; the expectation on
  // `r` is what tells it from a real NotRegistered.
  StartOutcome run(bool restart) {
    StartOutcome out;
    auto r = in_session([&](TaskSession& s) -> TaskResult<void> {
      auto o = run_task(s, restart);
      if (!o) return std::unexpected(o.error());
      out = *o;
      return {};
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    if (out.pid != 0) pids_.push_back(out.pid);
    return out;
  }

  HostRoot root_;
  ScopedEnv sleeper_{testing::kSleeperEnv, "1"};
  std::vector<std::uint32_t> pids_;
};

TEST_F(HostTask, RegisteredDefinitionIsStoredAsWrittenAndRunsTheProgram) {
  const auto program = testing::copy_test_program(root_.path() / "C/Program Files/Tolvane/tvx-daemon");
  const auto xml = autostart_task_xml("HOME\\ann", program.string());
  ASSERT_TRUE(in_session([&](TaskSession& s) { return register_task(s, xml); }));
  EXPECT_EQ(root_.read("tasks/Tolvane.xml"), xml);

  const auto first = instance();
  ASSERT_TRUE(first) << "registering runs the task at once";
  EXPECT_TRUE(testing::process_running(*first));

  EXPECT_EQ(run(false), StartOutcome::already_running(*first));
  // The old instance must be gone before the new run, since the host's run() does nothing while an
  // instance lives. A restart that did not wait would find the old pid again.
  const auto restarted = run(true);
  EXPECT_EQ(restarted.tag, StartOutcome::Tag::Started);
  EXPECT_NE(restarted.pid, *first);
  EXPECT_FALSE(testing::process_running(*first)) << "a restart stops the old instance";
  EXPECT_TRUE(testing::process_running(restarted.pid));

  ASSERT_TRUE(in_session([](TaskSession& s) { return delete_task(s); }));
  EXPECT_FALSE(testing::process_running(restarted.pid)) << "deleting stops the instance";
  EXPECT_FALSE(root_.read("tasks/Tolvane.xml"));
  EXPECT_EQ(run(false), StartOutcome::not_registered());
}

// The task's instance is a process whose main thread has ended while another still runs (and may
// hold what the process opened, its listening pipe among them): it still runs, and a stop reads it
// as gone only once the whole process is.
TEST_F(HostTask, AnInstanceRunsUntilItsLastThreadEnds) {
  const auto program = testing::copy_test_program(root_.path() / "C/Program Files/Tolvane/tvx-daemon");
  const auto pid = testing::start_sleeper_without_main_thread(program);
  ASSERT_NE(pid, 0u);
  pids_.push_back(pid);
  // Both files are laid down by hand, because run() would start the program in the ordinary way,
  // with its main thread alive.
  root_.write("tasks/Tolvane.xml", autostart_task_xml("HOME\\ann", program.string()));
  // Pid and start time, separated by a space, as run() writes them. The session accepts the pid
  // only if the start time matches too, so a reused pid is not taken for the instance. An
  // unreadable start time goes in as 0 and does not match, which makes the instance check below
  // fail.
  root_.write("tasks/Tolvane.instance",
              std::to_string(pid) + " " + std::to_string(host::process_start_time(static_cast<pid_t>(pid)).value_or(0)));
  EXPECT_TRUE(testing::process_running(pid)) << "its main thread has ended, not the process";
  EXPECT_EQ(instance(), pid);

  // The process is checked right after this call, with no wait in between, so the deletion itself
  // must have waited for the whole process to end.
  ASSERT_TRUE(in_session([](TaskSession& s) { return delete_task(s); }));
  EXPECT_FALSE(testing::process_running(pid)) << "the stop ended before the process did";
}

// The first path has an ampersand, which must survive escaping and unescaping. In the second
// definition the element right after the Actions tag is ShowMessage, so the command is unreadable
// and C:\x.exe from the later Exec is not taken.
TEST_F(HostTask, CommandIsReadBackFromTheDefinition) {
  struct Case {
    std::string_view name;
    std::string xml;
    std::string command;  // empty: unreadable
  } cases[] = {
      {"escaped program path", autostart_task_xml("HOME\\ann", "C:\\A & B\\O'Neil\\tvx-daemon.exe"),
       "C:\\A & B\\O'Neil\\tvx-daemon.exe"},
      {"first action shows a message",
       "<Task><Actions Context=\"Author\"><ShowMessage><Title>x</Title></ShowMessage><Exec><Command>C:\\x.exe"
       "</Command></Exec></Actions></Task>",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_.write("tasks/Tolvane.xml", c.xml);
    // Empty means no task at all, which is a different answer from a task whose command is
    // unreadable.
    std::optional<TaskCommand> command;
    ASSERT_TRUE(in_session([&](TaskSession& s) -> TaskResult<void> {
      auto r = read_task_command(s);
      if (!r) return std::unexpected(r.error());
      command = *r;
      return {};
    }));
    ASSERT_TRUE(command);
    if (c.command.empty()) {
      EXPECT_TRUE(std::holds_alternative<TaskCommandUnreadable>(*command));
    } else {
      EXPECT_EQ(std::get<std::string>(*command), c.command);
    }
  }
}

// What the scheduler records of the last run: running while an instance runs, "terminated" once
// an End ended it, the program's own end otherwise. Only the End reads as a stop made outside.
TEST_F(HostTask, LastRunResultTellsAnEndFromTheProgramsOwnEnd) {
  const auto program = testing::copy_test_program(root_.path() / "C/Program Files/Tolvane/tvx-daemon");
  // Reads the raw result and the verdict of task_ended_by_end in one session and checks that they
  // agree. The starting values, 0 and true, contradict each other, so a session that fails early
  // fails that check as well.
  auto result = [&] {
    std::int32_t r = 0;
    bool ended = true;
    EXPECT_TRUE(in_session([&](TaskSession& s) -> TaskResult<void> {
      auto got = s.last_run_result();
      if (!got) return std::unexpected(got.error());
      auto e = task_ended_by_end(s);
      if (!e) return std::unexpected(e.error());
      r = *got;
      ended = *e;
      return {};
    }));
    EXPECT_EQ(ended, r == kTaskTerminated);
    return r;
  };
  // Only stores the definition. register_task would also run it, and the "has not run" state could
  // not be observed.
  ASSERT_TRUE(in_session([&](TaskSession& s) {
    return s.register_definition(autostart_task_xml("HOME\\ann", program.string()));
  }));
  EXPECT_EQ(result(), kTaskHasNotRun);
  EXPECT_EQ(run(false).tag, StartOutcome::Tag::Started);
  EXPECT_EQ(result(), kTaskRunning);
  // Returns once the kill is sent, not once the process is gone. Until then the last result still
  // reads as running although the End is already recorded, hence the wait for the instance to
  // vanish.
  ASSERT_TRUE(in_session([](TaskSession& s) { return s.stop(); }));
  while (instance()) std::this_thread::yield();
  EXPECT_EQ(result(), kTaskTerminated) << "the End is a stop made outside";
  EXPECT_TRUE(resident_stopped_cleanly());

  const auto own_end = run(false);
  EXPECT_EQ(result(), kTaskRunning) << "a new run replaces the End's result";
  // Ends the process behind the scheduler's back, so the result file still holds kTaskRunning.
  // With no live instance, that record reads as exit code 1.
  testing::end_process(own_end.pid);
  while (instance()) std::this_thread::yield();
  EXPECT_EQ(result(), 1) << "an instance that ended by itself is no End";
  EXPECT_FALSE(resident_stopped_cleanly());
}

TEST_F(HostTask, ProgramThatCannotStartLeavesNoInstance) {
  // Registration succeeds although the program cannot start: the host's run() records the launch
  // failure as the last result and returns success.
  ASSERT_TRUE(in_session([](TaskSession& s) {
    return register_task(s, autostart_task_xml("HOME\\ann", "/nonexistent/tvx-daemon"));
  }));
  Timings quick;
  // No instance will ever appear, so the poll would otherwise last the full default task_wait.
  quick.task_wait = quick.poll_interval * 2;
  auto r = in_session([&](TaskSession& s) -> TaskResult<void> {
    auto o = run_task(s, false, quick);
    if (!o) return std::unexpected(o.error());
    return {};
  });
  ASSERT_FALSE(r);
  // The code in parentheses is kEFail, appended by ComFailure::to_string.
  EXPECT_EQ(r.error().to_string(), "计划任务已运行，但 5 秒内没有出现在跑的实例 (0x80004005)");
}

TEST_F(HostTask, SchedulerFaultIsACOMFailure) {
  root_.write("tasks/access-denied", "");
  // The session fails to open, so the deletion inside is never called; the code comes from the
  // opening.
  auto r = in_session([](TaskSession& s) { return delete_task(s); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().hresult, static_cast<std::int32_t>(0x80070005u));
}

// The public calls over the host's service manager, scheduled task, registry and processes.
class HostAutostart : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = testing::copy_test_program(root_.path() / "C/Program Files/Tolvane/tvx-daemon");
  }
  void TearDown() override {
    for (auto pid : pids_) testing::end_process(pid);
  }
  std::optional<std::uint32_t> pid() {
    auto p = resident_pid();
    if (p) pids_.push_back(*p);
    return p;
  }
  HostRoot root_;
  ScopedEnv sleeper_{testing::kSleeperEnv, "1"};
  // Together with USERNAME this gives the user HOME\ann that the registered definition is compared
  // with below.
  ScopedEnv domain_{"USERDOMAIN", "HOME"};
  ScopedEnv user_{"USERNAME", "ann"};
  std::filesystem::path program_;
  std::vector<std::uint32_t> pids_;
};

TEST_F(HostAutostart, ServiceModeStartsInspectsAndStopsTheService) {
  // The program path is quoted because it contains a space, and an argument follows it. The target
  // read back must still compare as the same path.
  ASSERT_TRUE(host::install_service("Tolvane", "\"" + program_.string() + "\" --service"));
  ASSERT_TRUE(register_autostart(program_));
  const auto running = pid();
  ASSERT_TRUE(running) << "registering in service mode starts the service";
  EXPECT_TRUE(testing::process_running(*running));
  EXPECT_EQ(query_autostart_registered(), Result<bool>(true));
  const auto target = read_autostart_target();
  ASSERT_TRUE(target);
  EXPECT_EQ(compare_autostart_target(*target, program_), TargetMatch::Same);
  EXPECT_EQ(start_resident(false), Result<StartOutcome>(StartOutcome::already_running(*running)));
  EXPECT_FALSE(root_.read("tasks/Tolvane.xml")) << "no task in service mode";

  EXPECT_EQ(stop_daemon(program_, *running), Result<bool>(false)) << "the running service was stopped";
  EXPECT_FALSE(pid());
  // With nothing left to stop the answer is true, where stopping a running instance gave false.
  EXPECT_EQ(stop_daemon(program_, std::nullopt), Result<bool>(true));
  ASSERT_TRUE(remove_autostart());
  EXPECT_EQ(query_autostart_registered(), Result<bool>(true)) << "the service stays installed";
}

TEST_F(HostAutostart, PerUserTaskIsRegisteredSweptRestartedAndRemoved) {
  const std::string legacy = "registry/HKCU/Software/Microsoft/Windows/CurrentVersion/Run/Tolvane";
  root_.write(legacy, "C:\\old\\tvx-daemon.exe");
  // The legacy value counts as a registration, so the target is not Missing, but its text is not
  // handed out as a command even though it is readable here.
  EXPECT_EQ(read_autostart_target(), Result<AutostartTarget>(AutostartUnreadable{}));

  ASSERT_TRUE(register_autostart(program_));
  EXPECT_FALSE(root_.read(legacy)) << "a successful registration deletes the legacy value";
  EXPECT_EQ(root_.read("tasks/Tolvane.xml"), autostart_task_xml("HOME\\ann", program_.string()));
  const auto first = pid();
  ASSERT_TRUE(first);
  const auto target = read_autostart_target();
  ASSERT_TRUE(target);
  EXPECT_EQ(compare_autostart_target(*target, program_), TargetMatch::Same);

  // Ends the process but leaves the task registered, which is why the next start answers Started
  // and not NotRegistered.
  EXPECT_EQ(stop_daemon(program_, *first), Result<bool>(false));
  EXPECT_FALSE(testing::process_running(*first)) << "the sweep ended the instance";
  EXPECT_FALSE(pid());

  const auto started = start_resident(false);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->tag, StartOutcome::Tag::Started);
  pids_.push_back(started->pid);
  EXPECT_TRUE(testing::process_running(started->pid));

  ASSERT_TRUE(remove_autostart());
  EXPECT_FALSE(testing::process_running(started->pid));
  EXPECT_EQ(query_autostart_registered(), Result<bool>(false));
  EXPECT_EQ(start_resident(false), Result<StartOutcome>(StartOutcome::not_registered()));
}

// Task Scheduler work runs on a thread of its own named "tvx-task", joined before the call returns.
TEST(HostTaskThread, WorkRunsOnItsOwnNamedThread) {
  HostRoot root;
  // Notes which thread opens the session, then forwards to the real one. With no service, no task
  // and no legacy value, the query has to open a session and answers false.
  struct Probe : AutostartSystem {
    ResidentService& service() override { return default_autostart_system().service(); }
    TaskResult<void> with_task_session(const std::function<TaskResult<void>(TaskSession&)>& work) override {
      // On Linux a thread name takes up to 16 bytes with its terminator, and pthread_getname_np
      // fails on a smaller buffer.
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      thread_name = name;
      thread_id = std::this_thread::get_id();
      return with_system_task_session(work);
    }
    Result<std::optional<std::string>> read_legacy_run_value() override { return std::optional<std::string>{}; }
    Result<void> remove_legacy_run_value() override { return {}; }
    std::optional<std::string> env(const char*) override { return std::nullopt; }
    Clock& clock() override { return real_clock(); }
    const Timings& timings() const override { return default_timings(); }
    // Written on the worker and read by the test without a lock; the join inside run_task_work
    // orders the two.
    std::string thread_name;
    std::thread::id thread_id;
  } probe;
  EXPECT_EQ(query_autostart_registered(probe), Result<bool>(false));
  EXPECT_EQ(probe.thread_name, "tvx-task");
  EXPECT_NE(probe.thread_id, std::this_thread::get_id());
}

TEST(HostLegacyRunValue, ReadAndRemove) {
  HostRoot root;
  const std::string value = "registry/HKCU/Software/Microsoft/Windows/CurrentVersion/Run/Tolvane";
  struct Case {
    std::string_view name;
    std::optional<std::string> content;
    // None and an empty text are different answers. The byte 0xff cannot occur in UTF-8, so the
    // third value exists but reads as "".
    std::optional<std::string> read;
  } cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"text", "C:\\old\\tvx-daemon.exe", "C:\\old\\tvx-daemon.exe"},
      {"data of another type reads empty", std::string("\xff\xfe\x01", 3), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.remove(value);
    if (c.content) root.write(value, *c.content);
    auto r = read_legacy_run_value();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.read);
    // Must succeed in the missing case too, where there is nothing to delete.
    EXPECT_TRUE(remove_legacy_run_value());
    EXPECT_FALSE(root.read(value));
  }
  // Comes after the loop because this fault makes both reading and removing fail.
  root.write("faults/run-key-denied", "");
  EXPECT_EQ(read_legacy_run_value().error().to_string(), PlatformError::io_code("open HKCU Run key", 5).to_string());
}

}  // namespace
}  // namespace tolvane::platform
