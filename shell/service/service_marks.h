// The marks that remember why the service is stopped or paused, the quick probes built on the
// service link, and the decisions made from them. Stateless and synchronous; callers pick the thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "shell/link/service_host.h"
#include "shell/service/service_state.h"

namespace tolvane::shell {

inline constexpr std::string_view kUserStoppedMark = "desktop-user-stopped";
inline constexpr std::string_view kUpdatePausedMark = "desktop-update-paused";
// A restart sent its stop and no instance other than the one it stopped has answered since: the
// restart owes a start. Holds the pid of the instance the restart stopped.
inline constexpr std::string_view kRestartOwedMark = "desktop-restart-owed";

// The shell's own restart ended the task's instance (the End before its run) and the run did not
// follow: the task's last run result says "terminated" for a stop that is no one's outside. Holds
// the pid of the instance that End ended.
inline constexpr std::string_view kOwnTaskEndMark = "desktop-own-task-end";
enum class ConfiguredProbe : std::uint8_t { Configured = 0, Unconfigured = 1, NotAnswering = 2 };

struct ServiceMarks {
  std::filesystem::path service_data_dir;
  std::filesystem::path shell_data_dir;
  // Present only when the Windows service is installed; then it replaces the user-stop mark file.
  std::optional<std::filesystem::path> wanted_state_path;
  std::function<ConfiguredProbe()> probe_configured;
  std::function<bool()> probe_task_registered;
};

[[nodiscard]] ServiceMarks load_service_marks(const ServiceContext& ctx);
// The service manager hosts the service (not the scheduled task, nor nothing registered).
[[nodiscard]] bool hosted_by_service_manager(const ServiceContext& ctx);

// What the marks say now, read in one go, with where they are (for the writes that follow): the
// facts a driver decides on.
struct MarkFacts {
  ServiceMarks marks;
  bool user_stopped = false;   // is_user_stopped
  bool installing = false;     // install_running
  std::optional<RestartOwed> restart_owed;  // read_restart_owed
};
[[nodiscard]] MarkFacts read_mark_facts(const ServiceContext& ctx);

[[nodiscard]] bool is_user_stopped(const ServiceContext& ctx, const ServiceMarks& marks);
// A UiError text on failure ("ui.err_stop_mark_write" / "ui.err_stop_mark_clear" with `err`).
[[nodiscard]] std::expected<void, std::string> set_user_stopped(const ServiceContext& ctx, const ServiceMarks& marks,
                                                                bool stopped);
// The service manager's start came after the user's stop (an instance that stop did not see
// answers): the user's stop mark goes, and an update's pause that kept the service stopped for it
// resumes the service after its install, as it would have had it read that start. Only where the
// service manager hosts the service: nothing else starts it outside the shell.
[[nodiscard]] std::expected<void, std::string> user_stop_overtaken(const ServiceContext& ctx, const ServiceMarks& marks);
// The update-paused mark: an update paused the service for its install (which runs while the
// installer the mark names runs: `install_running`). It resumes the service after the install
// only when the pause found it wanted (`resume`): a stop the user made, in the shell or in the
// service manager, stands past the update.
[[nodiscard]] bool is_update_paused(const ServiceMarks& marks);
// The OS error's text on failure (callers only print it).
[[nodiscard]] std::expected<void, std::string> set_update_paused(const ServiceMarks& marks, bool paused,
                                                                 std::int64_t now_unix_seconds, bool resume = true);
inline constexpr std::string_view kUpdateKeepsStopped = "resume: no\n";
// The mark there says to resume the service once the install ends (a missing mark says nothing
// against it).
[[nodiscard]] bool update_pause_resumes(const ServiceMarks& marks);
// The pause's mark resumes the service after the install (`resume`), or no longer does (a stop
// made during the install stands past it after all); the rest of it, its installer too, is kept.
// Nothing without a mark; the OS error's text on failure.
[[nodiscard]] std::expected<void, std::string> set_update_pause_resume(const ServiceMarks& marks, bool resume);

// The installer an update's install runs: its process, and when that began
// (`ServiceHost::running_process_stamp`), which tells it from a later process given the same pid.
struct ProcessRun {
  std::uint32_t pid = 0;
  std::uint64_t stamp = 0;
  friend bool operator==(const ProcessRun&, const ProcessRun&) = default;
};
using InstallerRun = ProcessRun;
// The installer a pause mark's text names; none when it names none.
[[nodiscard]] std::optional<InstallerRun> installer_in_pause_text(std::string_view text);
[[nodiscard]] std::optional<InstallerRun> update_installer(const ServiceMarks& marks);
// Adds the installer to the pause mark once it started; nothing when no pause is marked. The OS
// error's text on failure.
[[nodiscard]] std::expected<void, std::string> set_update_installer(const ServiceMarks& marks, const InstallerRun& run);
// An update's install runs now: the pause mark names an installer whose process still runs (the
// same one: it began when the mark says). A mark that names none (its installer not started yet,
// or one an earlier version of the shell wrote) tells of no install under way: the shell that
// paused holds its starts through its own record until the install has started and it ends.
[[nodiscard]] bool install_running(const ServiceContext& ctx, const ServiceMarks& marks);

// The restart-owed mark (`RestartOwed`, supervisor.h): written before a restart's stop goes out,
// settled once the start it owes went out or another instance answers, and by the user's start and
// stop.
[[nodiscard]] std::optional<RestartOwed> read_restart_owed(const ServiceMarks& marks);
[[nodiscard]] inline bool is_restart_owed(const ServiceMarks& marks) { return read_restart_owed(marks).has_value(); }
// The OS error's text on failure.
// The mark names the shell whose restart wrote it (`restarter`), when known: while that shell still
// runs (a quitting one whose restart goes on), the restart is under way, not over.
[[nodiscard]] std::expected<void, std::string> write_restart_owed(const ServiceMarks& marks, const RestartOwed& owed,
                                                                  const std::optional<ProcessRun>& restarter = {});
// The shell a restart mark's text names; none when it names none.
[[nodiscard]] std::optional<ProcessRun> restarter_in_restart_text(std::string_view text);
// This shell's process as a mark names it; none where the host cannot tell when a process began.
[[nodiscard]] std::optional<ProcessRun> this_shell_run(const ServiceContext& ctx);
// The restart mark stands and names another shell that still runs (the same process: it began
// when the mark says): that shell's restart still owes its start, or still waits for its answer.
[[nodiscard]] bool restart_owed_by_another_live_shell(const ServiceContext& ctx, const ServiceMarks& marks);
[[nodiscard]] std::expected<void, std::string> clear_restart_owed(const ServiceMarks& marks);
// clear_restart_owed; a failure is only printed (the next instance to answer settles it again).
void settle_restart_owed(const ServiceMarks& marks, std::ostream& err);
// A restart that stopped nothing puts back the mark it found (`earlier`), or settles its own; a
// failure is only printed.
void give_back_restart_owed(const ServiceMarks& marks, const std::optional<RestartOwed>& earlier, std::ostream& err);

// Removes the mark when an instance other than the one it records answers now (a status request).
void settle_restart_mark_if_answered(const ServiceContext& ctx, std::ostream& err);
// Removes the mark when `answering`, an instance that answered a look just made, is not the one it
// records: that answer is enough, also should the instance be stopping by the next probe.
void settle_restart_mark_on_answer(const ServiceContext& ctx, std::optional<std::uint32_t> answering,
                                   std::ostream& err);

// The host reports a clean stop made outside (`ServiceHost::service_stopped_cleanly`): the service
// manager's stop with exit code 0, or the scheduler's End, but not an End of the shell's own
// restart whose run did not follow, nor one older than the program's start the shell made itself
// (`kOwnTaskEndMark`). That mark goes once the task runs another instance (not on a look that
// finds none running before the End's result is written). (An instance the task ran and someone
// ended between two looks of the shell's, with the mark still there, reads as the restart's End.)
[[nodiscard]] bool host_stopped_cleanly(const ServiceContext& ctx);
// The shell's restart ended the task's instance `ended` and its run did not follow; a failure is
// only printed.
void note_own_task_end(const ServiceContext& ctx, std::uint32_t ended, std::ostream& err);
// The task runs `pid` (the host named it, or a look saw it), or ran one (none named: the
// registration's run, whose instance may have come and gone inside it): an own End's mark that
// names another instance goes, the task having run since.
void task_runs(const ServiceContext& ctx, std::optional<std::uint32_t> pid);
// The instance the own End's mark names now (none without the mark): a mark that changed during a
// host's start was written after the run that start makes, which does not take it away.
[[nodiscard]] std::optional<std::uint32_t> own_task_end_named(const ServiceContext& ctx);
// `task_runs` for the run a host's start named (`pid`), whose call began with the mark naming
// `mark_at_call`: a mark written during the call (a nested restart's End, the program it started
// beside the task) is newer than that run, and stays.
void task_ran_for_call(const ServiceContext& ctx, std::optional<std::uint32_t> pid,
                       std::optional<std::uint32_t> mark_at_call);
// The shell started the program itself (`spawned`, beside the task): a "terminated" the task's last
// result already says is older than that start, and no longer reads as a stop that stands.
void program_runs_beside_task(const ServiceContext& ctx, std::uint32_t spawned, std::ostream& err);
// find_live_daemon, then "status" with the quick 1 s time-out; the instance that answered, if any,
// in `answering`.
[[nodiscard]] ConfiguredProbe probe_configured(const ServiceContext& ctx,
                                               std::optional<std::uint32_t>* answering = nullptr);
[[nodiscard]] bool probe_task_registered(const ServiceContext& ctx);
// find_live_daemon, then "status" with 10 s; both must succeed.
[[nodiscard]] bool daemon_alive(const ServiceContext& ctx);
[[nodiscard]] bool is_resident_registered(const ServiceContext& ctx);

[[nodiscard]] ServiceState initial_service_state(const ServiceContext& ctx);
// The first state of a shell that opens: an instance that answers its first probe, other than the
// one a restart's mark names, settles that mark too.
[[nodiscard]] ServiceState opening_service_state(const ServiceContext& ctx);
[[nodiscard]] bool resident_wanted(const ServiceContext& ctx, const ServiceMarks& marks);
// Removes the update-paused mark; true when the resident service should be resumed. While the
// install still runs (`install_running`) the mark stays and nothing is resumed.
[[nodiscard]] bool consume_update_pause_mark(const ServiceContext& ctx, const ServiceMarks& marks, bool registered,
                                             bool live, std::ostream& err);
// The "pid" member of a status answer, when it is an integer from 0 to 4294967295.
[[nodiscard]] std::optional<std::uint32_t> status_pid(const nlohmann::json& status);
// The "version" member of a status answer (an object), when it is a string.
[[nodiscard]] std::optional<std::string> status_version(const nlohmann::json& status);

}  // namespace tolvane::shell
