/*
 * Manages how the resident program starts with the user's session: through the installed service
 * if there is one, otherwise through a scheduled task. Public functions first ask whether the
 * service is installed, then either drive it directly or run a task helper inside run_task_work
 * with a TaskSession. An older run value is read as a last resort and removed once the task is
 * registered or autostart is taken away. Target comparison works on path components, not on raw
 * text.
 */
#include "platform/service/autostart.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/files/path_text.h"
#include "platform/text.h"

namespace tolvane::platform {

namespace {

// The task has two triggers: logon, and a repetition every minute whose start date lies in the
// past. IgnoreNew makes the minute trigger harmless while an instance runs, so it acts only as a
// restart after an exit. PT0S lifts the run-time limit, which would otherwise end a long-running
// instance. {user} appears twice and {exe} once; autostart_task_xml fills them in.
constexpr std::string_view kTaskTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo>\n"
    "    <Description>Tolvane background service: starts at logon and is restarted within a minute if it exits. "
    "Stopping the service in Tolvane removes this task.</Description>\n"
    "  </RegistrationInfo>\n"
    "  <Triggers>\n"
    "    <LogonTrigger>\n"
    "      <Enabled>true</Enabled>\n"
    "      <UserId>{user}</UserId>\n"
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
    "      <UserId>{user}</UserId>\n"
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
    "      <Command>{exe}</Command>\n"
    "    </Exec>\n"
    "  </Actions>\n"
    "</Task>";


// How many polls, poll_interval apart, fill task_wait (50 by default).
int task_polls(const Timings& t) {
  // An interval of zero counts as 1 ms, which avoids dividing by zero. The quotient is cut down: a
  // wait of 1000 ms at 300 ms gives 3 polls.
  return static_cast<int>(t.task_wait / std::max(t.poll_interval, std::chrono::milliseconds(1)));
}

// Uses the abort code, so a wait cut short by a quit can be told from the deadline, which run_task
// reports with kEFail.
ComFailure stopped_polling() { return ComFailure{kEAbort, "壳正在退出，不再等待"}; }

// A quit ends the wait for the instances to go as its deadline does: the caller goes on.
TaskResult<void> stop_instances(TaskSession& s, const Timings& t, StopFlag stop) {
  // A task that was not running is already in the wanted state, so that one failure is ignored.
  if (auto stopped = s.stop(); !stopped && stopped.error().hresult != kTaskNotRunning) {
    return std::unexpected(stopped.error());
  }
  for (int i = 0; i < task_polls(t); ++i) {
    auto pid = task_instance_pid(s);
    if (!pid) return std::unexpected(pid.error());
    // The pid is looked at before the stop flag and before the first sleep, so a task without an
    // instance costs no delay.
    if (!*pid || stop_requested(stop)) return {};
    s.sleep(t.poll_interval);
  }
  // The stop counts as done even if an instance is still reported: the caller goes on.
  return {};
}

// A path broken up for comparison. root tells "C:\a" from "C:a", which share a prefix and parts
// but name different places.
struct PathParts {
  std::string prefix;  // "C:" upper-cased, a "\\server\share" or "\\?\..." prefix as written
  bool root = false;
  std::vector<std::string> parts;
};

bool is_sep(char c) { return c == '\\' || c == '/'; }

// Splits without touching the disk. "c:/a//b/" gives prefix "C:", root set and parts "a" and "b":
// repeated and trailing separators vanish. ".." is kept as an ordinary part, and the letter case
// of parts is kept too.
PathParts split_path(std::string_view p) {
  PathParts out;
  if (p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') {
    out.prefix = ascii_upper(p.substr(0, 2));
    p.remove_prefix(2);
  } else if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    // A UNC or device prefix: its two components belong to the prefix.
    size_t i = 2;
    // For "\\server\share\x" the first round stops after "server" and steps over the separator,
    // the second stops after "share". The prefix is "\\server\share", and "\x" is left for the
    // root check and the parts.
    for (int k = 0; k < 2 && i <= p.size(); ++k) {
      while (i < p.size() && !is_sep(p[i])) ++i;
      if (k == 0 && i < p.size()) ++i;
    }
    out.prefix = std::string(p.substr(0, i));
    // Both separators must read alike in the prefix, or "//server/share" would not equal
    // "\\server\share".
    for (auto& c : out.prefix) {
      if (c == '/') c = '\\';
    }
    p.remove_prefix(i);
  }
  // Checked after the prefix is cut off, so it sees the separator that follows "C:" or the share
  // name.
  if (!p.empty() && is_sep(p[0])) out.root = true;
  size_t i = 0;
  bool first = true;
  while (i < p.size()) {
    while (i < p.size() && is_sep(p[i])) ++i;
    const size_t start = i;
    while (i < p.size() && !is_sep(p[i])) ++i;
    // Trailing separators leave nothing to take; without this an empty part would be added.
    if (i == start) break;
    const auto part = p.substr(start, i - start);
    // "." survives only as the first component of a relative path.
    if (part == "." && !(first && !out.root && out.prefix.empty())) continue;
    first = false;
    out.parts.emplace_back(part);
  }
  return out;
}

}  // namespace

std::string ComFailure::to_string() const {
  char hex[16];
  // The cast prints a negative HRESULT as its eight hex digits. With "0x" and the terminator that
  // takes 11 of the 16 characters.
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hresult));
  if (message.empty()) return hex;
  return message + " (" + hex + ")";
}

std::string StartOutcome::debug_string() const {
  switch (tag) {
    case Tag::Started:
      return "Started { pid: " + std::to_string(pid) + " }";
    case Tag::AlreadyRunning:
      return "AlreadyRunning { pid: " + std::to_string(pid) + " }";
    case Tag::NotRegistered:
      return "NotRegistered";
    case Tag::Unsupported:
      return "Unsupported";
  }
  return {};
}

// Escapes in one pass, so the ampersand of an inserted entity is not escaped again: "R&D" becomes
// "R&amp;D". Pass raw text, since text that is already escaped would be escaped twice.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Fills the template in a single left-to-right pass. Inserted values go to out and are not scanned
// again, so a user name that contains "{exe}" stays as it is.
std::string autostart_task_xml(std::string_view user, std::string_view exe) {
  const std::string u = xml_escape(user);
  const std::string e = xml_escape(exe);
  std::string out;
  std::string_view rest = kTaskTemplate;
  while (!rest.empty()) {
    const auto brace = rest.find('{');
    if (brace == std::string_view::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, brace);
    rest.remove_prefix(brace);
    if (rest.starts_with("{user}")) {
      out += u;
      // 6 is the length of "{user}"; the 5 below is that of "{exe}".
      rest.remove_prefix(6);
    } else if (rest.starts_with("{exe}")) {
      out += e;
      rest.remove_prefix(5);
    } else {
      // A brace that starts no known placeholder is copied, and the one-character step keeps the
      // loop moving.
      out += '{';
      rest.remove_prefix(1);
    }
  }
  return out;
}

// Registers the definition, then runs the task at once instead of leaving the first start to a
// trigger.
TaskResult<void> register_task(TaskSession& s, const std::string& xml) {
  if (auto r = s.register_definition(xml); !r) return r;
  // A failed run fails the work although the task stays registered; the next reconcile finds it.
  return s.run();
}

TaskResult<bool> task_exists(TaskSession& s) { return s.has_task(); }

// An empty optional means there is no task; a failure means the task exists but its command could
// not be fetched. read_autostart_target depends on that difference.
TaskResult<std::optional<TaskCommand>> read_task_command(TaskSession& s) {
  if (!s.has_task()) return std::optional<TaskCommand>{};
  auto command = s.first_exec_path();
  if (!command) return std::unexpected(command.error());
  return std::optional<TaskCommand>(std::move(*command));
}

// A task that has disappeared counts as having no instance, so the polling loops end or go on
// normally instead of failing.
TaskResult<std::optional<std::uint32_t>> task_instance_pid(TaskSession& s) {
  if (!s.has_task()) return std::optional<std::uint32_t>{};
  return s.instance_pid();
}

// True when no instance is running and the last run's result is kTaskTerminated. A live instance
// settles the answer first, because the last result is of interest only once the run is over.
TaskResult<bool> task_ended_by_end(TaskSession& s) {
  if (!s.has_task()) return false;
  auto pid = s.instance_pid();
  if (!pid) return std::unexpected(pid.error());
  if (*pid) return false;
  auto result = s.last_run_result();
  if (!result) return std::unexpected(result.error());
  return *result == kTaskTerminated;
}

// Starts the task and waits until an instance shows up. Without restart, a running instance is
// reported and left alone; with it, the instances are stopped first.
TaskResult<StartOutcome> run_task(TaskSession& s, bool restart, const Timings& t, StopFlag stop) {
  if (!s.has_task()) return StartOutcome::not_registered();
  if (restart) {
    // stop_instances also returns success on a quit or at its deadline, so a restart whose old
    // instance was told to stop still gets as far as enabling and running the task.
    if (auto r = stop_instances(s, t, stop); !r) return std::unexpected(r.error());
  } else {
    auto pid = task_instance_pid(s);
    if (!pid) return std::unexpected(pid.error());
    if (*pid) return StartOutcome::already_running(**pid);
  }
  // The Task Scheduler refuses to run a disabled task, so enabling comes first.
  if (auto r = s.enable(); !r) return std::unexpected(r.error());
  if (auto r = s.run(); !r) return std::unexpected(r.error());
  for (int i = 0; i < task_polls(t); ++i) {
    auto pid = task_instance_pid(s);
    if (!pid) return std::unexpected(pid.error());
    // Tested before the stop flag: an instance that is already there is reported even during a
    // quit.
    if (*pid) return StartOutcome::started(**pid);
    if (stop_requested(stop)) return std::unexpected(stopped_polling());
    s.sleep(t.poll_interval);
  }
  // The run request is not taken back, so an instance may still appear after this failure.
  return std::unexpected(ComFailure{kEFail, "计划任务已运行，但 5 秒内没有出现在跑的实例"});
}

// Succeeds when there is no task. The stop comes before the deletion because task_instance_pid
// reports no instance once the task is gone, which would end the wait too early.
TaskResult<void> delete_task(TaskSession& s, const Timings& t, StopFlag stop) {
  if (!s.has_task()) return {};
  if (auto r = stop_instances(s, t, stop); !r) return r;
  return s.delete_task();
}

Result<void> register_autostart(AutostartSystem& sys, const std::filesystem::path& program, StopFlag stop) {
  auto installed = sys.service().installed();
  if (!installed) return std::unexpected(installed.error());
  // With the service installed no task is registered; the service is started and the run value is
  // left alone.
  if (*installed) return sys.service().start_and_wait(stop);

  const auto domain = sys.env("USERDOMAIN");
  const auto name = sys.env("USERNAME");
  if (!domain || !name || domain->empty() || name->empty()) {
    return fail("register scheduled task", "读不到当前用户（USERDOMAIN / USERNAME 为空）");
  }
  const std::string xml = autostart_task_xml(*domain + "\\" + *name, path_display(program));
  auto registered = run_task_work<void>(sys, "register scheduled task",
                                        [&](TaskSession& s) { return register_task(s, xml); });
  if (!registered) return registered;
  // Removed last: if registering or running the task fails, the older entry is still there.
  return sys.remove_legacy_run_value();
}

// Unlike register_autostart, this does nothing when the service is installed, not even start it.
// Otherwise it registers the task again with the given program.
Result<void> reregister_autostart(AutostartSystem& sys, const std::filesystem::path& program, StopFlag stop) {
  auto installed = sys.service().installed();
  if (!installed) return std::unexpected(installed.error());
  if (*installed) return {};
  return register_autostart(sys, program, stop);
}

// Asks the service, the task and the run value in that order and stops at the first that exists. A
// failed query is returned as an error, not as "not registered".
Result<bool> query_autostart_registered(AutostartSystem& sys) {
  auto installed = sys.service().installed();
  if (!installed) return std::unexpected(installed.error());
  if (*installed) return true;
  auto exists = run_task_work<bool>(sys, "query scheduled task", [](TaskSession& s) { return task_exists(s); });
  if (!exists) return exists;
  if (*exists) return true;
  auto legacy = sys.read_legacy_run_value();
  if (!legacy) return std::unexpected(legacy.error());
  return legacy->has_value();
}

Result<AutostartTarget> read_autostart_target(AutostartSystem& sys) {
  auto installed = sys.service().installed();
  if (!installed) return std::unexpected(installed.error());
  if (*installed) {
    auto config = sys.service().config();
    if (!config) return std::unexpected(config.error());
    // An installed service without a readable path is Unreadable, not Missing: something is
    // registered, but its target cannot be compared.
    if (*config && (*config)->binary_path) return AutostartCommand{*(*config)->binary_path};
    return AutostartUnreadable{};
  }
  auto command = run_task_work<std::optional<TaskCommand>>(sys, "read scheduled task",
                                                           [](TaskSession& s) { return read_task_command(s); });
  if (!command) return std::unexpected(command.error());
  if (!*command) {
    auto legacy = sys.read_legacy_run_value();
    if (!legacy) return std::unexpected(legacy.error());
    // The run value's text is not examined; that it exists is enough to rule out Missing.
    if (*legacy) return AutostartUnreadable{};
    return AutostartMissing{};
  }
  if (const auto* text = std::get_if<std::string>(&**command)) {
    // A command of nothing but spaces trims to empty and falls through to Unreadable, as does a
    // command that is not held as text.
    auto trimmed = std::string(trim_unicode_space(*text));
    if (!trimmed.empty()) return AutostartCommand{std::move(trimmed)};
  }
  return AutostartUnreadable{};
}

// Starts the resident program by whichever route is installed. For the service the order is check,
// stop, start, then poll until it is Running; the task route leaves all of this to run_task.
Result<StartOutcome> start_resident(AutostartSystem& sys, bool restart, StopFlag stop) {
  auto& service = sys.service();
  auto installed = service.installed();
  if (!installed) return std::unexpected(installed.error());
  if (!*installed) {
    return run_task_work<StartOutcome>(sys, "run scheduled task", [&](TaskSession& s) {
      return run_task(s, restart, sys.timings(), stop);
    });
  }
  if (!restart) {
    auto status = service.status();
    if (!status) return std::unexpected(status.error());
    // One the service manager is stopping is not running: its stop is waited out below, then it
    // is started.
    if (*status && (*status)->up()) return StartOutcome::already_running(*(*status)->pid);
  }
  // Also reached without restart when the service is not up, so that a stop in progress is over
  // before the start below.
  if (auto r = service.stop_and_wait(stop); !r) {
    // A quit ended the wait after the stop was sent: a service already gone is started now, without
    // a wait; one still stopping is left to the caller's record of the restart it owes.
    if (stop_requested(stop)) (void)service.start();
    // The stop's error is returned even if the late start above succeeded.
    return std::unexpected(r.error());
  }
  if (auto r = service.start(); !r) return std::unexpected(r.error());
  // The deadline counts from the start request, so time spent waiting for the stop does not
  // shorten it.
  const auto deadline = sys.clock().now() + sys.timings().service_wait;
  for (;;) {
    auto status = service.status();
    if (!status) return std::unexpected(status.error());
    // Both are needed: a pid may exist before the service is Running, and the outcome needs the
    // pid.
    if (*status && (*status)->pid && (*status)->state == ServiceRunState::Running) {
      return StartOutcome::started(*(*status)->pid);
    }
    // Checked after the status, so the service is looked at once even if service_wait is zero.
    if (sys.clock().now() >= deadline) return fail("restart_service", "服务 10 秒内没有进入 Running");
    const auto poll = sys.timings().poll_interval;
    if (!sleep_unless_stopped(sys.clock(), poll, stop, poll)) return std::unexpected(stopped_waiting("restart_service"));
  }
}

// Gives no pid both when nothing runs and when a query fails, so an empty result does not prove
// that the program is gone. If the service query itself fails, the task is asked instead.
std::optional<std::uint32_t> resident_pid(AutostartSystem& sys) {
  auto installed = sys.service().installed();
  if (installed && *installed) {
    // Whatever the state: an instance the service manager is starting or stopping is its own.
    auto status = sys.service().status();
    if (status && *status) return (*status)->pid;
    return std::nullopt;
  }
  auto pid = run_task_work<std::optional<std::uint32_t>>(sys, "query scheduled task",
                                                        [](TaskSession& s) { return task_instance_pid(s); });
  return pid ? *pid : std::nullopt;
}

// Only the service route can answer true. A failed query, or no service, gives false.
bool resident_stopping(AutostartSystem& sys) {
  auto installed = sys.service().installed();
  if (!installed || !*installed) return false;
  auto status = sys.service().status();
  return status && *status && (*status)->state == ServiceRunState::StopPending;
}

// Any failed query counts as not clean. The service route relies on service_stopped_cleanly, the
// task route on task_ended_by_end.
bool resident_stopped_cleanly(AutostartSystem& sys) {
  auto installed = sys.service().installed();
  if (!installed) return false;
  if (*installed) return service_stopped_cleanly();
  auto ended = run_task_work<bool>(sys, "query scheduled task", [](TaskSession& s) { return task_ended_by_end(s); });
  return ended && *ended;
}

Result<void> remove_autostart(AutostartSystem& sys, StopFlag stop) {
  auto installed = sys.service().installed();
  if (!installed) return std::unexpected(installed.error());
  if (*installed) {
    // An installed service is stopped here but stays installed; the task, in contrast, is deleted.
    if (auto r = sys.service().stop_and_wait(stop); !r) return r;
  } else {
    auto deleted = run_task_work<void>(sys, "delete scheduled task",
                                       [&](TaskSession& s) { return delete_task(s, sys.timings(), stop); });
    if (!deleted) return deleted;
  }
  // Reached only after the stop or the deletion succeeded, so a failure before it leaves the run
  // value in place.
  return sys.remove_legacy_run_value();
}

// "c:/app/./x.exe" equals "C:\app\x.exe", but "C:\App\x.exe" does not, because letter case is
// ignored only for the drive.
bool same_path_components(std::string_view a, std::string_view b) {
  const auto pa = split_path(a);
  const auto pb = split_path(b);
  return pa.prefix == pb.prefix && pa.root == pb.root && pa.parts == pb.parts;
}

// Missing and Unreadable are settled first, since std::get would throw for a target that holds no
// command. The expected path goes through path_display, the same form register_autostart writes
// into the task.
TargetMatch compare_autostart_target(const AutostartTarget& target, const std::filesystem::path& expected) {
  if (std::holds_alternative<AutostartMissing>(target)) return TargetMatch::Missing;
  if (std::holds_alternative<AutostartUnreadable>(target)) return TargetMatch::Unreadable;
  return same_path_components(std::get<AutostartCommand>(target).path, path_display(expected)) ? TargetMatch::Same
                                                                                               : TargetMatch::Different;
}

}  // namespace tolvane::platform
