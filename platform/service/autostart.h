// Autostart registration of the background service and its resident start, in one vocabulary
// for both hostings: the Windows service "Tolvane" when it is installed, else the per-user
// scheduled task "\Tolvane" (plus the legacy Run value "Tolvane", still read as a registration
// and deleted by every successful registration or removal). Every Task Scheduler operation runs
// on a fresh "tvx-task" thread that the caller joins. Absence is never an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include "platform/platform_error.h"
#include "platform/service/resident_service.h"
#include "platform/thread_name.h"
#include "platform/timings.h"

namespace tolvane::platform {

// The registered autostart command.
struct AutostartMissing {
  friend bool operator==(const AutostartMissing&, const AutostartMissing&) = default;
};
struct AutostartUnreadable {
  friend bool operator==(const AutostartUnreadable&, const AutostartUnreadable&) = default;
};
struct AutostartCommand {
  std::string path;
  friend bool operator==(const AutostartCommand&, const AutostartCommand&) = default;
};
using AutostartTarget = std::variant<AutostartMissing, AutostartUnreadable, AutostartCommand>;

enum class TargetMatch : std::uint8_t { Missing = 0, Same = 1, Different = 2, Unreadable = 3 };

struct StartOutcome {
  enum class Tag : std::uint32_t { Started = 0, AlreadyRunning = 1, NotRegistered = 2, Unsupported = 3 };
  Tag tag = Tag::NotRegistered;
  std::uint32_t pid = 0;  // meaningful for Started and AlreadyRunning only

  static StartOutcome started(std::uint32_t pid) { return {Tag::Started, pid}; }
  static StartOutcome already_running(std::uint32_t pid) { return {Tag::AlreadyRunning, pid}; }
  static StartOutcome not_registered() { return {Tag::NotRegistered, 0}; }
  // "Started { pid: 4242 }", "NotRegistered".
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const StartOutcome&, const StartOutcome&) = default;
};


// A failure of Task Scheduler work: the HRESULT and its message (empty when there is none).
struct ComFailure {
  std::int32_t hresult = 0;
  std::string message;
  // "<message> (0xXXXXXXXX)", or the HRESULT alone.
  [[nodiscard]] std::string to_string() const;
};
template <class T>
using TaskResult = std::expected<T, ComFailure>;

inline constexpr std::int32_t kTaskNotFound = static_cast<std::int32_t>(0x80070002u);
inline constexpr std::int32_t kTaskNotRunning = static_cast<std::int32_t>(0x8004130Bu);
inline constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005u);
// E_ABORT: a poll that the caller's stop flag ended.
inline constexpr std::int32_t kEAbort = static_cast<std::int32_t>(0x80004004u);
// The task's last run result (IRegisteredTask::get_LastTaskResult): an instance runs; the task
// never ran; its last run was ended by an End (the scheduler's, or a restart's own). Any other
// value is the program's exit code, or the failure of its launch.
inline constexpr std::int32_t kTaskRunning = 0x00041301;
inline constexpr std::int32_t kTaskHasNotRun = 0x00041303;
inline constexpr std::int32_t kTaskTerminated = 0x00041306;

// The first action of the registered task: its program path, or unreadable.
struct TaskCommandUnreadable {};
using TaskCommand = std::variant<TaskCommandUnreadable, std::string>;

// One connected Task Scheduler session on the "tvx-task" thread, with the root folder open and
// the task "Tolvane" looked up once (0x80070002 means no task).
class TaskSession {
 public:
  virtual ~TaskSession() = default;
  [[nodiscard]] virtual bool has_task() const = 0;
  // RegisterTask with TASK_CREATE_OR_UPDATE and the interactive token; the task exists afterwards.
  [[nodiscard]] virtual TaskResult<void> register_definition(const std::string& xml) = 0;
  [[nodiscard]] virtual TaskResult<void> run() = 0;
  [[nodiscard]] virtual TaskResult<void> enable() = 0;
  // IRegisteredTask::Stop(0); a task with nothing running fails with kTaskNotRunning.
  [[nodiscard]] virtual TaskResult<void> stop() = 0;
  [[nodiscard]] virtual TaskResult<std::optional<std::uint32_t>> instance_pid() = 0;
  // IRegisteredTask::get_LastTaskResult (kTaskRunning, kTaskTerminated, an exit code...).
  [[nodiscard]] virtual TaskResult<std::int32_t> last_run_result() = 0;
  // Fails only when the definition or its actions cannot be read.
  [[nodiscard]] virtual TaskResult<TaskCommand> first_exec_path() = 0;
  [[nodiscard]] virtual TaskResult<void> delete_task() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

// The Task Scheduler work, written once over a session.
[[nodiscard]] TaskResult<void> register_task(TaskSession& s, const std::string& xml);
[[nodiscard]] TaskResult<bool> task_exists(TaskSession& s);
// None: no task.
[[nodiscard]] TaskResult<std::optional<TaskCommand>> read_task_command(TaskSession& s);
[[nodiscard]] TaskResult<std::optional<std::uint32_t>> task_instance_pid(TaskSession& s);
// The task runs no instance and its last run was ended by an End: a stop made in the scheduler
// (or a restart's own, between its End and its run), not a crash, which leaves the exit code.
[[nodiscard]] TaskResult<bool> task_ended_by_end(TaskSession& s);
// Both poll a task instance every poll_interval for up to task_wait, and no longer once `stop` is
// set: the run's wait for its instance then fails with kEAbort; a stop's wait for the instances to
// go ends as at its deadline, and the deletion goes on.
[[nodiscard]] TaskResult<StartOutcome> run_task(TaskSession& s, bool restart, const Timings& t = default_timings(),
                                                StopFlag stop = nullptr);
[[nodiscard]] TaskResult<void> delete_task(TaskSession& s, const Timings& t = default_timings(),
                                           StopFlag stop = nullptr);

// Everything the autostart decisions stand on.
class AutostartSystem {
 public:
  virtual ~AutostartSystem() = default;
  virtual ResidentService& service() = 0;
  // Opens a session and runs `work` in it, on the calling thread; run_task_work below puts it on
  // its own "tvx-task" thread.
  [[nodiscard]] virtual TaskResult<void> with_task_session(const std::function<TaskResult<void>(TaskSession&)>& work) = 0;
  [[nodiscard]] virtual Result<std::optional<std::string>> read_legacy_run_value() = 0;
  [[nodiscard]] virtual Result<void> remove_legacy_run_value() = 0;
  // An environment variable as Unicode text; none when unset or not Unicode.
  [[nodiscard]] virtual std::optional<std::string> env(const char* name) = 0;
  [[nodiscard]] virtual Clock& clock() = 0;
  [[nodiscard]] virtual const Timings& timings() const = 0;
};

// Backend: one session of the real Task Scheduler (the host root's stand-in off Windows), opened
// on the calling thread with COM initialised for it, `work` run in it, everything released.
[[nodiscard]] TaskResult<void> with_system_task_session(const std::function<TaskResult<void>(TaskSession&)>& work);
// Backend: the legacy Run value "Tolvane" of the current user. Missing key or value: none; a
// value that exists but is not text reads as an empty text.
[[nodiscard]] Result<std::optional<std::string>> read_legacy_run_value();
// Backend: deletes it; a missing key or value is success.
[[nodiscard]] Result<void> remove_legacy_run_value();

// The real system: the Windows service, Task Scheduler 2.0 and the registry (the host root's
// stand-ins off Windows).
[[nodiscard]] AutostartSystem& default_autostart_system();

// Runs `work` in a session on a fresh joined "tvx-task" thread and maps the outcome to `action`:
// a thread that cannot start is Io, one that ends abnormally "任务计划线程异常退出", a COM failure
// its text.
template <class T>
[[nodiscard]] Result<T> run_task_work(AutostartSystem& sys, std::string_view action,
                                      const std::function<TaskResult<T>(TaskSession&)>& work) {
  TaskResult<T> result = std::unexpected(ComFailure{kEFail, {}});
  bool abnormal = false;
  try {
    std::thread worker([&] {
      set_current_thread_name("tvx-task");
      try {
        auto session = sys.with_task_session([&](TaskSession& s) -> TaskResult<void> {
          result = work(s);
          return {};
        });
        if (!session) result = std::unexpected(session.error());
      } catch (...) {
        abnormal = true;
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    return std::unexpected(PlatformError::io(action, OsError{e.code().value(), e.code().message()}));
  }
  if (abnormal) return fail(action, "任务计划线程异常退出");
  if (!result) return fail(action, result.error().to_string());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

[[nodiscard]] std::string xml_escape(std::string_view text);
// The fixed task definition with {user} and {exe} escaped and filled in.
[[nodiscard]] std::string autostart_task_xml(std::string_view user, std::string_view exe);

// Every wait of these (the service manager's, the task's) ends early once `stop` is set.
[[nodiscard]] Result<void> register_autostart(AutostartSystem& sys, const std::filesystem::path& program,
                                              StopFlag stop = nullptr);
[[nodiscard]] Result<void> reregister_autostart(AutostartSystem& sys, const std::filesystem::path& program,
                                                StopFlag stop = nullptr);
[[nodiscard]] Result<bool> query_autostart_registered(AutostartSystem& sys);
[[nodiscard]] Result<AutostartTarget> read_autostart_target(AutostartSystem& sys);
[[nodiscard]] Result<StartOutcome> start_resident(AutostartSystem& sys, bool restart, StopFlag stop = nullptr);
// The instance the service manager (whatever its state: starting and stopping too) or the task runs.
[[nodiscard]] std::optional<std::uint32_t> resident_pid(AutostartSystem& sys);
// The service manager is stopping the service (the task has no such state). Never fails.
[[nodiscard]] bool resident_stopping(AutostartSystem& sys);
// The host reports a clean stop: the Windows service is stopped with exit code 0
// (`service_stopped_cleanly`), or, with no service installed, the task's last run was ended by an
// End and nothing runs (`task_ended_by_end`). A crash or an exit of the program's own is no clean
// stop in task mode. Never fails (a failed look reads as no clean stop).
[[nodiscard]] bool resident_stopped_cleanly(AutostartSystem& sys);
[[nodiscard]] Result<void> remove_autostart(AutostartSystem& sys, StopFlag stop = nullptr);

[[nodiscard]] Result<void> register_autostart(const std::filesystem::path& program, StopFlag stop = nullptr);
[[nodiscard]] Result<void> reregister_autostart(const std::filesystem::path& program, StopFlag stop = nullptr);
[[nodiscard]] Result<bool> query_autostart_registered();
[[nodiscard]] Result<AutostartTarget> read_autostart_target();
[[nodiscard]] Result<StartOutcome> start_resident(bool restart, StopFlag stop = nullptr);
[[nodiscard]] std::optional<std::uint32_t> resident_pid();
[[nodiscard]] bool resident_stopping();
[[nodiscard]] bool resident_stopped_cleanly();
[[nodiscard]] Result<void> remove_autostart(StopFlag stop = nullptr);

// Never fails. Paths compare component by component: both separators, repeated and trailing
// separators and inner "." ignored, the drive letter without case, everything else exactly.
[[nodiscard]] TargetMatch compare_autostart_target(const AutostartTarget& target, const std::filesystem::path& expected);
[[nodiscard]] bool same_path_components(std::string_view a, std::string_view b);

}  // namespace tolvane::platform
