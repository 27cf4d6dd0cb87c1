/*
 * Runs the autostart functions against an in-memory system and checks both what they return and
 * which outside calls they make, in order. FakeSystem hands out a fake service, a fake scheduler
 * session, a legacy Run value and an environment, and these write to one shared log. Most tests
 * are tables: a setup function scripts the fakes, the function under test runs once, and its
 * result is flattened to text for comparison. Waiting costs no real time, because sleeps are only
 * counted or put on a fake clock. The remaining tests pin the task XML, its escaping and the path
 * comparison, which need no fake.
 */
#include "platform/service/autostart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "platform/service/fake_resident_service_test_support.h"
#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

using testing::FakeResidentService;
using Log = std::vector<std::string>;

// The scheduler's state outlives each session, as the real one does.
struct FakeScheduler {
  // Starts as an empty scheduler. A test that sets this directly leaves xml empty, which lets it
  // tell a task that was already there from one written by register_definition.
  bool task = false;
  std::string xml;
  TaskResult<TaskCommand> command = TaskCommand{std::string("C:\\Tolvane\\tvx-daemon.exe")};
  // Instance pids answered in order; the last one repeats.
  std::deque<std::optional<std::uint32_t>> instances{std::nullopt};
  // Each one, when set, is returned by the call it is named after. Except for open_failure, that
  // call has already been logged by the session at that point, so a failed step still shows in the
  // expected call list.
  std::optional<ComFailure> open_failure, register_failure, run_failure, stop_failure, delete_failure;
  bool throw_in_session = false;
  TaskResult<std::int32_t> last_result = kTaskHasNotRun;
};

// One session's view of the FakeScheduler. It holds only references to the scheduler and the log,
// so it must not outlive the FakeSystem that owns both. The plain queries (has_task, instance_pid,
// last_run_result, first_exec_path) write nothing to the log; expected call lists therefore show
// only the steps that act on the task.
class FakeSession : public TaskSession {
 public:
  FakeSession(FakeScheduler& s, Log& log) : s_(s), log_(log) {}
  bool has_task() const override { return s_.task; }
  TaskResult<void> register_definition(const std::string& xml) override {
    log_.push_back("task.register");
    // A refused registration returns before the state changes, so an earlier task and its XML stay
    // as they were.
    if (s_.register_failure) return std::unexpected(*s_.register_failure);
    s_.task = true;
    s_.xml = xml;
    return {};
  }
  TaskResult<void> run() override {
    log_.push_back("task.run");
    if (s_.run_failure) return std::unexpected(*s_.run_failure);
    return {};
  }
  TaskResult<void> enable() override {
    log_.push_back("task.enable");
    return {};
  }
  // Does not touch the scripted instances. Whether the program really goes away is decided by what
  // the test put in the instances queue, which is how an instance that ignores the stop is
  // modelled.
  TaskResult<void> stop() override {
    log_.push_back("task.stop");
    if (s_.stop_failure) return std::unexpected(*s_.stop_failure);
    return {};
  }
  // Consumes the queue but keeps its last entry. With {1234, none, 5678} three polls answer 1234,
  // nothing, 5678, and further polls repeat 5678. The queue must hold at least one entry, since
  // front() on an empty deque is undefined.
  TaskResult<std::optional<std::uint32_t>> instance_pid() override {
    // FakeSystem::with_task_session does not catch this, so the exception reaches the autostart
    // function, which has to turn it into a result.
    if (s_.throw_in_session) throw std::runtime_error("COM blew up");
    auto pid = s_.instances.front();
    if (s_.instances.size() > 1) s_.instances.pop_front();
    return pid;
  }
  TaskResult<std::int32_t> last_run_result() override { return s_.last_result; }
  TaskResult<TaskCommand> first_exec_path() override { return s_.command; }
  TaskResult<void> delete_task() override {
    log_.push_back("task.delete");
    if (s_.delete_failure) return std::unexpected(*s_.delete_failure);
    s_.task = false;
    return {};
  }
  // Returns at once and only counts, so a poll loop runs to its full number of rounds without
  // delaying the test. FakeSystem adds the count to session_sleeps when the work returns.
  void sleep(std::chrono::milliseconds) override { ++sleeps; }
  int sleeps = 0;

 private:
  FakeScheduler& s_;
  Log& log_;
};

// The whole outside world of one test case. Tests change its public fields before the call and
// read log, scheduler and the sleep counters afterwards.
class FakeSystem : public AutostartSystem {
 public:
  // Must stay declared before svc: members are initialised in declaration order and svc is built
  // from this log.
  Log log;
  FakeResidentService svc{log};
  FakeScheduler scheduler;
  // Has three states that tests tell apart: an error (the key cannot be read), an empty optional
  // (no value) and a string, which may itself be empty.
  Result<std::optional<std::string>> legacy = std::optional<std::string>{};
  Result<void> remove_legacy_result{};
  // Gives the user id HOME-PC\ann that the registration test expects inside the task XML.
  std::map<std::string, std::string> environment{{"USERDOMAIN", "HOME-PC"}, {"USERNAME", "ann"}};
  int session_sleeps = 0;

  ResidentService& service() override { return svc; }
  TaskResult<void> with_task_session(const std::function<TaskResult<void>(TaskSession&)>& work) override {
    // Logged before the open failure is looked at, so an unreachable scheduler still leaves
    // "task.session" in the log.
    log.push_back("task.session");
    if (scheduler.open_failure) return std::unexpected(*scheduler.open_failure);
    FakeSession session(scheduler, log);
    auto r = work(session);
    // Collected here because the session, with its own counter, is gone once this function
    // returns. An exception from the work skips this line.
    session_sleeps += session.sleeps;
    return r;
  }
  Result<std::optional<std::string>> read_legacy_run_value() override {
    log.push_back("run.read");
    return legacy;
  }
  Result<void> remove_legacy_run_value() override {
    log.push_back("run.remove");
    // The test is for success, as the Result carries no value. Only a successful removal clears
    // the stored value, so a refused one leaves it readable.
    if (remove_legacy_result) legacy = std::optional<std::string>{};
    return remove_legacy_result;
  }
  // Keeps an unset variable (nullopt) apart from one set to an empty string. Registration has to
  // refuse both, and the test table has a case for each.
  std::optional<std::string> env(const char* name) override {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  }
  Clock& clock() override { return fake_clock; }
  const Timings& timings() const override { return default_timings(); }
  // Number of waits made on the injected clock, taken from the fake time that has passed. Service
  // waits show up here, while waits inside a task session are counted in session_sleeps.
  int sleeps() { return static_cast<int>(fake_clock.elapsed() / default_timings().poll_interval); }
  testing::FakeClock fake_clock;
};

const PlatformError kAccessDenied = PlatformError::io_code("OpenSCManagerW", 5);
// The value is above the int32_t maximum, and brace initialisation rejects such a narrowing, hence
// the cast. When a failure carries text, the code is appended in brackets, as in "Access is
// denied. (0x80070005)"; with empty text the code stands alone.
const ComFailure kDenied{static_cast<std::int32_t>(0x80070005u), "Access is denied."};

// Folds success and failure into one string, so a table needs a single expected column and a
// mismatch prints the actual error.
std::string text(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }

TEST(AutostartTaskXml, MatchesTheFixedDefinitionByteForByte) {
  // The parts depend on each other: the time trigger fires each minute to bring an exited program
  // back, and IgnoreNew keeps that trigger from starting a second copy while one is running. The
  // user id appears twice, in the logon trigger and in the principal, and must be escaped in both.
  // There is no newline after the closing tag.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo>\n"
      "    <Description>Tolvane background service: starts at logon and is restarted within a minute if it "
      "exits. Stopping the service in Tolvane removes this task.</Description>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <LogonTrigger>\n"
      "      <Enabled>true</Enabled>\n"
      "      <UserId>HOME&amp;CO\\ann</UserId>\n"
      "    </LogonTrigger>\n"
      "    <TimeTrigger>\n"
      "      <Enabled>true</Enabled>\n"
      "      <StartBoundary>2000-01-01T00:00:00</StartBoundary>\n"
      "      <Repetition>\n"
      "        <Interval>PT1M</Interval>\n"
      "        <StopAtDurationEnd>false</StopAtDurationEnd>\n"
      "      </Repetition>\n"
      "    </TimeTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>HOME&amp;CO\\ann</UserId>\n"
      "      <LogonType>InteractiveToken</LogonType>\n"
      "      <RunLevel>LeastPrivilege</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <Priority>5</Priority>\n"
      "    <Enabled>true</Enabled>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>C:\\Apps &amp; Tools\\O&apos;Neil\\tvx-daemon.exe</Command>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>";
  // Both arguments go in raw and come out escaped: "HOME&CO" becomes "HOME&amp;CO" and "O'Neil"
  // becomes "O&apos;Neil".
  EXPECT_EQ(autostart_task_xml("HOME&CO\\ann", "C:\\Apps & Tools\\O'Neil\\tvx-daemon.exe"), expected);
}

// The first case also guards the order of replacement. If the ampersand were replaced after the
// others, the quote would first become "&quot;" and then "&amp;quot;". Text that already looks
// like an entity gets no special treatment, so escaping twice changes the result.
TEST(AutostartTaskXml, EscapesTheFiveMarkupCharactersOnly) {
  struct Case {
    std::string_view name, in, out;
  } cases[] = {
      {"all five", "\"&'<>", "&quot;&amp;&apos;&lt;&gt;"},
      {"an entity is escaped again", "&amp;", "&amp;amp;"},
      {"non-ASCII copied", "照片 Ünïcode\\x", "照片 Ünïcode\\x"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, without which a failing row of the table could not
    // be told from the others.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xml_escape(c.in), c.out);
  }
}

// Fixes how registration chooses between service and task. An installed service is only started,
// and an error from the service query ends the call instead of falling back to a task. In task
// mode the user name is checked before a session is opened. The legacy Run value goes last, after
// the new task has been registered and run, so an earlier failure leaves the old autostart entry
// in place.
TEST(Autostart, RegisterAcrossHostings) {
  struct Case {
    std::string_view name;
    std::function<void(FakeSystem&)> setup;
    std::string result;
    Log calls;
    bool task_after;
  } cases[] = {
      {"service mode only starts the service and leaves the Run value",
       [](FakeSystem& s) { s.svc.installed_result = true; s.legacy = std::optional<std::string>("x"); },
       "ok", {"service.installed", "service.start_and_wait"}, false},
      {"service start failure is returned",
       [](FakeSystem& s) {
         s.svc.installed_result = true;
         s.svc.start_and_wait_result = fail("wait_service_state", "等待 Tolvane 进入 Running 超时");
       },
       "wait_service_state: 等待 Tolvane 进入 Running 超时", {"service.installed", "service.start_and_wait"}, false},
      {"service manager refused", [](FakeSystem& s) { s.svc.installed_result = std::unexpected(kAccessDenied); },
       kAccessDenied.to_string(), {"service.installed"}, false},
      {"empty user name creates no task", [](FakeSystem& s) { s.environment["USERNAME"] = ""; },
       "register scheduled task: 读不到当前用户（USERDOMAIN / USERNAME 为空）", {"service.installed"}, false},
      {"unset domain creates no task", [](FakeSystem& s) { s.environment.erase("USERDOMAIN"); },
       "register scheduled task: 读不到当前用户（USERDOMAIN / USERNAME 为空）", {"service.installed"}, false},
      {"task registered, run at once, legacy Run value deleted", [](FakeSystem&) {}, "ok",
       {"service.installed", "task.session", "task.register", "task.run", "run.remove"}, true},
      {"existing task replaced", [](FakeSystem& s) { s.scheduler.task = true; }, "ok",
       {"service.installed", "task.session", "task.register", "task.run", "run.remove"}, true},
      {"failed run fails although the task stays",
       [](FakeSystem& s) { s.scheduler.run_failure = kDenied; },
       "register scheduled task: Access is denied. (0x80070005)",
       {"service.installed", "task.session", "task.register", "task.run"}, true},
      {"Task Scheduler unreachable",
       [](FakeSystem& s) { s.scheduler.open_failure = ComFailure{static_cast<std::int32_t>(0x80040154u), ""}; },
       "register scheduled task: 0x80040154", {"service.installed", "task.session"}, false},
      {"legacy Run value removal failure is the result",
       [](FakeSystem& s) { s.remove_legacy_result = fail_os("delete Run value", 5); },
       PlatformError::io_code("delete Run value", 5).to_string(),
       {"service.installed", "task.session", "task.register", "task.run", "run.remove"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new system for each row, since the log, the scheduler and the fake clock all accumulate.
    FakeSystem sys;
    c.setup(sys);
    EXPECT_EQ(text(register_autostart(sys, "C:\\Tolvane\\tvx-daemon.exe")), c.result);
    // Compares the complete list, so an extra call or a changed order fails as well as a missing
    // one.
    EXPECT_EQ(sys.log, c.calls);
    EXPECT_EQ(sys.scheduler.task, c.task_after);
    if (c.task_after) {
      // For the "existing task replaced" row this is the real proof: its setup leaves xml empty,
      // so the definition can match only if the task was written again.
      EXPECT_EQ(sys.scheduler.xml, autostart_task_xml("HOME-PC\\ann", "C:\\Tolvane\\tvx-daemon.exe"));
    }
  }
}

// Re-registering with a service installed succeeds after the query alone; unlike
// register_autostart it does not start the service. Without a service it creates the task even
// when none existed.
TEST(Autostart, ReregisterChangesNothingInServiceMode) {
  FakeSystem service_mode;
  service_mode.svc.installed_result = true;
  EXPECT_TRUE(reregister_autostart(service_mode, "C:\\x.exe"));
  EXPECT_EQ(service_mode.log, Log{"service.installed"});

  FakeSystem per_user;
  EXPECT_TRUE(reregister_autostart(per_user, "C:\\x.exe"));
  EXPECT_TRUE(per_user.scheduler.task);
}

// One of the three forms is enough for "true", and the presence of a Run value counts, not its
// content. A failing lookup comes back as an error rather than "false", so a caller cannot mistake
// "could not tell" for "not registered".
TEST(Autostart, QueryRegisteredAcrossHostings) {
  struct Case {
    std::string_view name;
    std::function<void(FakeSystem&)> setup;
    std::string result;
  } cases[] = {
      {"service installed", [](FakeSystem& s) { s.svc.installed_result = true; }, "true"},
      {"task present", [](FakeSystem& s) { s.scheduler.task = true; }, "true"},
      {"only the legacy Run value", [](FakeSystem& s) { s.legacy = std::optional<std::string>("C:\\old.exe"); },
       "true"},
      {"legacy value of another type reads empty but counts",
       [](FakeSystem& s) { s.legacy = std::optional<std::string>(""); }, "true"},
      {"nothing at all", [](FakeSystem&) {}, "false"},
      {"Run key unreadable", [](FakeSystem& s) { s.legacy = fail_os("open HKCU Run key", 5); },
       PlatformError::io_code("open HKCU Run key", 5).to_string()},
      {"task query fails", [](FakeSystem& s) { s.scheduler.open_failure = kDenied; },
       "query scheduled task: Access is denied. (0x80070005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    c.setup(sys);
    const auto r = query_autostart_registered(sys);
    // The outer test is for success and the inner one reads the bool; testing r alone would report
    // a successful "false" as true.
    EXPECT_EQ(r ? (*r ? "true" : "false") : r.error().to_string(), c.result);
  }
}

// Reduces the variant to text. The std::get is reached only after the Missing and Unreadable
// alternatives are ruled out, as it throws when another alternative is held.
std::string target_text(const Result<AutostartTarget>& r) {
  if (!r) return r.error().to_string();
  if (std::holds_alternative<AutostartMissing>(*r)) return "Missing";
  if (std::holds_alternative<AutostartUnreadable>(*r)) return "Unreadable";
  return "Command " + std::get<AutostartCommand>(*r).path;
}

// Separates three outcomes that are easy to mix up: Missing means nothing is registered,
// Unreadable means something is registered but yields no program path, and an error means the
// lookup itself failed. A legacy Run value on its own gives Unreadable, and its path is not
// reported.
TEST(Autostart, ReadTargetAcrossHostings) {
  struct Case {
    std::string_view name;
    std::function<void(FakeSystem&)> setup;
    std::string result;
  } cases[] = {
      {"service binary path",
       [](FakeSystem& s) {
         s.svc.installed_result = true;
         s.svc.config_result = std::optional<ResidentServiceConfig>(ResidentServiceConfig{"C:\\Program Files\\Tolvane\\tvx-daemon.exe"});
       },
       "Command C:\\Program Files\\Tolvane\\tvx-daemon.exe"},
      {"service without binary path",
       [](FakeSystem& s) {
         s.svc.installed_result = true;
         // A configuration that exists but holds no path. The row after this one leaves
         // config_result at its default, for a service that vanishes between the installed query
         // and the configuration read.
         s.svc.config_result = std::optional<ResidentServiceConfig>(ResidentServiceConfig{});
       },
       "Unreadable"},
      {"service gone meanwhile", [](FakeSystem& s) { s.svc.installed_result = true; }, "Unreadable"},
      {"task command trimmed, quotes kept",
       [](FakeSystem& s) {
         s.scheduler.task = true;
         // Two leading spaces and a trailing tab are removed, but the quotes stay. That matters
         // later, because compare_autostart_target treats a quoted path as different from the same
         // path without quotes.
         s.scheduler.command = TaskCommand{std::string("  \"C:\\T\\tvx-daemon.exe\"\t")};
       },
       "Command \"C:\\T\\tvx-daemon.exe\""},
      {"task command of blanks",
       [](FakeSystem& s) {
         s.scheduler.task = true;
         // Trimming leaves nothing here, and an empty command must be reported as Unreadable, not
         // as a command with an empty path.
         s.scheduler.command = TaskCommand{std::string("   ")};
       },
       "Unreadable"},
      {"task whose first action is no program",
       [](FakeSystem& s) {
         s.scheduler.task = true;
         s.scheduler.command = TaskCommand{TaskCommandUnreadable{}};
       },
       "Unreadable"},
      {"task definition unreadable",
       [](FakeSystem& s) {
         s.scheduler.task = true;
         // Unlike the row above, where the definition was read and held no program, here reading
         // failed, so the error is passed on with its "read scheduled task" prefix.
         s.scheduler.command = std::unexpected(kDenied);
       },
       "read scheduled task: Access is denied. (0x80070005)"},
      {"no task, legacy Run value", [](FakeSystem& s) { s.legacy = std::optional<std::string>("C:\\a.exe"); },
       "Unreadable"},
      {"nothing registered", [](FakeSystem&) {}, "Missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    c.setup(sys);
    EXPECT_EQ(target_text(read_autostart_target(sys)), c.result);
  }
}

// The comparison works on path text, component by component. "C:/T//./d.exe/" and "C:\T\d.exe"
// both come down to C:, T, d.exe and match, while "C:\T\x\..\d.exe" keeps x and ".." as components
// and does not. Case is ignored for the drive letter only. "C:T\d.exe" lacks the root after the
// drive and so names a path relative to that drive's current folder.
TEST(Autostart, CompareTarget) {
  struct Case {
    std::string_view name;
    AutostartTarget target;
    std::string expected;
    TargetMatch match;
  } cases[] = {
      {"missing", AutostartMissing{}, "C:\\T\\d.exe", TargetMatch::Missing},
      {"unreadable", AutostartUnreadable{}, "C:\\T\\d.exe", TargetMatch::Unreadable},
      {"identical", AutostartCommand{"C:\\T\\d.exe"}, "C:\\T\\d.exe", TargetMatch::Same},
      {"drive letter case ignored", AutostartCommand{"c:\\T\\d.exe"}, "C:\\T\\d.exe", TargetMatch::Same},
      {"folder case matters", AutostartCommand{"C:\\t\\d.exe"}, "C:\\T\\d.exe", TargetMatch::Different},
      {"slashes, repeats, trailing and dot ignored", AutostartCommand{"C:/T//./d.exe/"}, "C:\\T\\d.exe",
       TargetMatch::Same},
      {"dot-dot is a component", AutostartCommand{"C:\\T\\x\\..\\d.exe"}, "C:\\T\\d.exe", TargetMatch::Different},
      {"quoted never equals unquoted", AutostartCommand{"\"C:\\T\\d.exe\""}, "C:\\T\\d.exe",
       TargetMatch::Different},
      {"another program", AutostartCommand{"C:\\T\\e.exe"}, "C:\\T\\d.exe", TargetMatch::Different},
      {"rooted differs from drive-relative", AutostartCommand{"C:T\\d.exe"}, "C:\\T\\d.exe",
       TargetMatch::Different},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare_autostart_target(c.target, c.expected), c.match);
  }
}

std::string outcome_text(const Result<StartOutcome>& r) { return r ? r->debug_string() : r.error().to_string(); }

// Covers starting with and without restart in both hostings. Instance polls are not logged, so in
// task mode their effect shows in the returned pid, not in the call list. Where the task is run,
// task.enable comes directly before task.run, since a disabled task cannot be run.
TEST(Autostart, StartResidentAcrossHostings) {
  struct Case {
    std::string_view name;
    bool restart;
    std::function<void(FakeSystem&)> setup;
    std::string result;
    Log calls;
  } cases[] = {
      {"service running, no restart", false,
       [](FakeSystem& s) {
         s.svc.installed_result = true;
         s.svc.statuses = {FakeResidentService::running(4242)};
       },
       "AlreadyRunning { pid: 4242 }", {"service.installed", "service.status"}},
      {"service restarted", true,
       [](FakeSystem& s) {
         s.svc.installed_result = true;
         // Both answers are used up after the start: the first poll still sees the service
         // stopped, the second sees pid 77, hence the two "service.status" entries.
         s.svc.statuses = {FakeResidentService::stopped(), FakeResidentService::running(77)};
       },
       "Started { pid: 77 }",
       {"service.installed", "service.stop_and_wait", "service.start", "service.status", "service.status"}},
      {"service stopped is confirmed stopped, then started", false,
       [](FakeSystem& s) {
         s.svc.installed_result = true;
         // Here the first answer serves the check for a running service, so only one poll is left
         // after the start. The stop is still requested and waited for, although the service
         // already reads as stopped.
         s.svc.statuses = {FakeResidentService::stopped(), FakeResidentService::running(9)};
       },
       "Started { pid: 9 }",
       {"service.installed", "service.status", "service.stop_and_wait", "service.start", "service.status"}},
      {"service the manager is stopping: not running; its stop is waited out, then it is started", false,
       [](FakeSystem& s) {
         s.svc.installed_result = true;
         // Reports pid 5 yet must not give AlreadyRunning, because that process is on its way out.
         s.svc.statuses = {FakeResidentService::stopping(5), FakeResidentService::running(6)};
       },
       "Started { pid: 6 }",
       {"service.installed", "service.status", "service.stop_and_wait", "service.start", "service.status"}},
      {"service start failure", true,
       [](FakeSystem& s) {
         s.svc.installed_result = true;
         // After a failed start the status is not polled, so the caller gets the start error
         // itself and not a timeout.
         s.svc.start_result = fail("start_service", "服务未安装：Tolvane");
       },
       "start_service: 服务未安装：Tolvane", {"service.installed", "service.stop_and_wait", "service.start"}},
      {"no task", false, [](FakeSystem&) {}, "NotRegistered", {"service.installed", "task.session"}},
      {"instance running, no restart: not run again", false,
       [](FakeSystem& s) {
         s.scheduler.task = true;
         s.scheduler.instances = {1234u};
       },
       "AlreadyRunning { pid: 1234 }", {"service.installed", "task.session"}},
      {"restart stops the instance first", true,
       [](FakeSystem& s) {
         s.scheduler.task = true;
         // The wait after the stop sees 1234 and then nothing. Only then is the task run, and the
         // next poll finds the new instance 5678.
         s.scheduler.instances = {1234u, std::nullopt, 5678u};
       },
       "Started { pid: 5678 }", {"service.installed", "task.session", "task.stop", "task.enable", "task.run"}},
      {"stopping a task that is not running is fine", true,
       [](FakeSystem& s) {
         s.scheduler.task = true;
         // This one stop error means the goal is already reached, so the work goes on. The next
         // row shows that another stop error ends it before enable and run.
         s.scheduler.stop_failure = ComFailure{kTaskNotRunning, ""};
         s.scheduler.instances = {std::nullopt, 31u};
       },
       "Started { pid: 31 }", {"service.installed", "task.session", "task.stop", "task.enable", "task.run"}},
      {"other stop failure ends the work", true,
       [](FakeSystem& s) {
         s.scheduler.task = true;
         s.scheduler.stop_failure = kDenied;
       },
       "run scheduled task: Access is denied. (0x80070005)", {"service.installed", "task.session", "task.stop"}},
      {"program exits at once", false, [](FakeSystem& s) { s.scheduler.task = true; },
       "run scheduled task: 计划任务已运行，但 5 秒内没有出现在跑的实例 (0x80004005)",
       {"service.installed", "task.session", "task.enable", "task.run"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    c.setup(sys);
    EXPECT_EQ(outcome_text(start_resident(sys, c.restart)), c.result);
    EXPECT_EQ(sys.log, c.calls);
  }
}

// Checks the deadlines by counting sleeps. The service has 10 seconds and makes 100 waits, a task
// instance has 5 seconds and makes 50, which puts one wait at 100 ms in both.
TEST(Autostart, StartResidentWaitsOutItsDeadlinesOnTheInjectedClock) {
  FakeSystem service;
  service.svc.installed_result = true;
  service.svc.statuses = {FakeResidentService::stopped()};
  // Asks for a restart with a status that stays stopped, so only the deadline can end the wait.
  EXPECT_EQ(outcome_text(start_resident(service, true)), "restart_service: 服务 10 秒内没有进入 Running");
  EXPECT_EQ(service.sleeps(), 100);

  FakeSystem task;
  task.scheduler.task = true;
  // The default queue holds a single empty entry that repeats, so no instance ever appears and the
  // wait runs out.
  ASSERT_FALSE(start_resident(task, false));
  EXPECT_EQ(task.session_sleeps, 50);

  FakeSystem stuck;  // an instance that will not stop: 50 polls, then the run goes ahead
  stuck.scheduler.task = true;
  stuck.scheduler.instances = {66u};
  EXPECT_EQ(outcome_text(start_resident(stuck, true)), "Started { pid: 66 }");
  // The 50 sleeps belong to the wait after the stop. The poll after the run finds 66 at its first
  // look and adds none.
  EXPECT_EQ(stuck.session_sleeps, 50);
}

// Once the caller's stop is set (the shell quits), no poll waits any more: the run's wait for its
// instance fails at once, a stop's wait for the instances to go ends as at its deadline and what
// follows it still happens.
TEST(Autostart, AStopEndsEveryPollAtOnce) {
  // Set before the first call, so a single sleep in one of the four scenarios below would show
  // that a poll waited before looking at the flag.
  const std::atomic<bool> stop{true};
  FakeSystem service;
  service.svc.installed_result = true;
  service.svc.statuses = {FakeResidentService::stopped()};
  EXPECT_EQ(outcome_text(start_resident(service, true, &stop)), "restart_service: 壳正在退出，不再等待");
  EXPECT_EQ(service.sleeps(), 0);

  FakeSystem task;
  task.scheduler.task = true;
  // The code and text differ from those of the expired deadline (0x80004005), so a cancelled wait
  // can be told from a program that did not stay up.
  EXPECT_EQ(outcome_text(start_resident(task, false, &stop)), "run scheduled task: 壳正在退出，不再等待 (0x80004004)");
  EXPECT_EQ(task.session_sleeps, 0);

  FakeSystem stuck;  // an instance that will not stop: the run goes ahead at once
  stuck.scheduler.task = true;
  stuck.scheduler.instances = {66u};
  // Still a success: the instance is looked at once after the run, and a hit at that first look
  // counts even though the stop is set.
  EXPECT_EQ(outcome_text(start_resident(stuck, true, &stop)), "Started { pid: 66 }");
  EXPECT_EQ(stuck.session_sleeps, 0);

  FakeSystem removal;  // the same instance: the task is deleted at once
  removal.scheduler.task = true;
  removal.scheduler.instances = {66u};
  EXPECT_EQ(text(remove_autostart(removal, &stop)), "ok");
  // Giving up the wait must not give up the removal; otherwise the task's minute trigger would
  // bring the program back.
  EXPECT_FALSE(removal.scheduler.task);
  EXPECT_EQ(removal.session_sleeps, 0);
}

// Removal is ordered so that a failure leaves the later steps undone: a refused stop or delete
// returns before the legacy Run value is touched. With nothing registered it still succeeds, so it
// can be repeated. In service mode no task session is opened.
TEST(Autostart, RemoveAcrossHostings) {
  struct Case {
    std::string_view name;
    std::function<void(FakeSystem&)> setup;
    std::string result;
    Log calls;
  } cases[] = {
      {"service stopped, legacy value removed", [](FakeSystem& s) { s.svc.installed_result = true; }, "ok",
       {"service.installed", "service.stop_and_wait", "run.remove"}},
      {"service stop failure", [](FakeSystem& s) {
         s.svc.installed_result = true;
         s.svc.stop_and_wait_result = fail("wait_service_state", "等待 Tolvane 状态超时");
       },
       "wait_service_state: 等待 Tolvane 状态超时", {"service.installed", "service.stop_and_wait"}},
      {"task stopped and deleted",
       [](FakeSystem& s) {
         s.scheduler.task = true;
         // The first poll sees 50 and the second sees nothing, after which the task is deleted.
         s.scheduler.instances = {50u, std::nullopt};
       },
       "ok", {"service.installed", "task.session", "task.stop", "task.delete", "run.remove"}},
      {"nothing registered", [](FakeSystem&) {}, "ok", {"service.installed", "task.session", "run.remove"}},
      {"delete refused",
       [](FakeSystem& s) {
         s.scheduler.task = true;
         s.scheduler.delete_failure = kDenied;
       },
       "delete scheduled task: Access is denied. (0x80070005)",
       {"service.installed", "task.session", "task.stop", "task.delete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    c.setup(sys);
    EXPECT_EQ(text(remove_autostart(sys)), c.result);
    EXPECT_EQ(sys.log, c.calls);
  }
}

// The pid query has no error channel, so failures and even an exception in the session end as "no
// pid". A refused service manager is handled differently from registration: there the error is
// returned, here the task is asked instead.
TEST(Autostart, ResidentPidSwallowsErrors) {
  struct Case {
    std::string_view name;
    std::function<void(FakeSystem&)> setup;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"service running", [](FakeSystem& s) {
         s.svc.installed_result = true;
         s.svc.statuses = {FakeResidentService::running(8)};
       }, 8u},
      {"service stopped", [](FakeSystem& s) { s.svc.installed_result = true; s.svc.statuses = {FakeResidentService::stopped()}; },
       std::nullopt},
      {"service the manager is stopping: still its instance",
       [](FakeSystem& s) {
         s.svc.installed_result = true;
         // A service being stopped still has a live process, so its pid is reported, although
         // start_resident does not count it as running.
         s.svc.statuses = {FakeResidentService::stopping(8)};
       },
       8u},
      {"service status fails",
       [](FakeSystem& s) {
         s.svc.installed_result = true;
         // The service is known to be installed and only its status fails, which gives no pid.
         s.svc.statuses = {std::unexpected(kAccessDenied)};
       },
       std::nullopt},
      {"manager refused: the task is asked",
       [](FakeSystem& s) {
         s.svc.installed_result = std::unexpected(kAccessDenied);
         s.scheduler.task = true;
         s.scheduler.instances = {21u};
       },
       21u},
      {"task instance", [](FakeSystem& s) { s.scheduler.task = true; s.scheduler.instances = {22u}; }, 22u},
      {"scheduler unreachable", [](FakeSystem& s) { s.scheduler.open_failure = kDenied; }, std::nullopt},
      {"work ends abnormally", [](FakeSystem& s) { s.scheduler.task = true; s.scheduler.throw_in_session = true; },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    c.setup(sys);
    EXPECT_EQ(resident_pid(sys), c.pid);
  }
}

// Only the pending stop counts. A service that is starting also has a pid and a pending state, and
// must not be taken for one that is stopping.
TEST(Autostart, ResidentStoppingOnlyWhileTheManagerStopsIt) {
  const struct {
    std::string_view name;
    std::optional<ResidentServiceStatus> status;
    bool installed;
    bool stopping;
  } cases[] = {
      {"stopping", FakeResidentService::stopping(8), true, true},
      {"running", FakeResidentService::running(8), true, false},
      {"stopped", FakeResidentService::stopped(), true, false},
      {"starting", ResidentServiceStatus{8, ServiceRunState::StartPending}, true, false},
      {"no service (task mode)", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.svc.installed_result = c.installed;
    // For the row without a service this is an empty optional, matching installed set to false.
    sys.svc.statuses = {c.status};
    EXPECT_EQ(resident_stopping(sys), c.stopping);
  }
}

// The same throw that resident_pid swallows must reach the caller here. The message carries no
// code in brackets, as an exception brings no COM result with it.
TEST(Autostart, TaskThreadThatEndsAbnormallyIsReported) {
  FakeSystem sys;
  sys.scheduler.task = true;
  sys.scheduler.throw_in_session = true;
  EXPECT_EQ(outcome_text(start_resident(sys, false)), "run scheduled task: 任务计划线程异常退出");
}

// The text form is relied on by the start tests, which compare outcomes through outcome_text, so a
// change of format would break their tables too.
TEST(Autostart, StartOutcomeDebugForm) {
  EXPECT_EQ(StartOutcome::started(4242).debug_string(), "Started { pid: 4242 }");
  EXPECT_EQ(StartOutcome::not_registered().debug_string(), "NotRegistered");
}

}  // namespace
}  // namespace tolvane::platform
