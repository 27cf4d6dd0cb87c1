#include "shell/service/service_marks.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <ostream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/files/data_dirs.h"
#include "platform/files/file_io.h"
#include "platform/files/path_text.h"
#include "platform/own_process.h"
#include "platform/win/win32_errors.h"

#include "shell/link/ui_error.h"
#include "shell/process/shell_threads.h"

namespace tolvane::shell {

namespace {

// As every other system failure reads: the system's text with " (os error N)", N the system's own
// code (GetLastError on Windows), never the C runtime's errno.
std::string os_text(std::int32_t code) { return platform::os_error_from_code(code).to_string(); }

// Existence is all a mark says: a file or a folder; an unreadable path counts as absent.
bool mark_present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// Written whole beside its place, then moved there: a shell that ends in the middle of the write
// (a quit does not wait for the service manager's calls) leaves no half of a mark.
std::expected<void, std::string> write_whole(const std::filesystem::path& dir, std::string_view name,
                                             std::string_view content) {
  const WholeWrite writing;
  if (const auto code = platform::create_folders(dir)) return std::unexpected(os_text(*code));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  const auto path = dir / platform::path_from_utf8(name);
  // A name of this write's own: two writers of one mark at one moment (two restarts) never move
  // each other's file into place, nor find it gone.
  static std::atomic<std::uint64_t> writes{0};
  auto tmp = path;
  tmp += platform::path_from_utf8(fmt::format(".{}-{}.tmp", platform::current_process_id(), writes.fetch_add(1)));
  if (const auto code = platform::write_file_flushed(tmp, bytes)) {
    (void)platform::delete_file(tmp);
    return std::unexpected(os_text(*code));
  }
  // Windows refuses a replace for the moment another writer's replace of the same mark holds it:
  // the last of the two lands, as one after the other would.
  std::optional<std::int32_t> code;
  for (int attempt = 0; attempt < 50; ++attempt) {
    code = platform::replace_file(tmp, path);
    if (!code || !platform::is_file_locked_error(*code)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (code) {
    (void)platform::delete_file(tmp);
    return std::unexpected(os_text(*code));
  }
  return {};
}

std::expected<void, std::string> remove_if_present(const std::filesystem::path& p) {
  // A folder counts as a mark too, removed only when empty; each is removed by the call that gives
  // the system's own code (a folder with something in it: 145).
  std::error_code ec;
  const auto code = std::filesystem::is_directory(p, ec) ? platform::remove_empty_folder(p) : platform::delete_file(p);
  if (code && *code != platform::kErrorFileNotFound && *code != platform::kErrorPathNotFound) {
    return std::unexpected(os_text(*code));
  }
  return {};
}

}  // namespace

ServiceMarks load_service_marks(const ServiceContext& ctx) {
  ServiceMarks m;
  m.service_data_dir = ctx.host.service_data_dir();
  m.shell_data_dir = ctx.host.shell_data_dir();
  m.wanted_state_path = ctx.host.wanted_state_path();
  m.probe_configured = [&ctx] { return probe_configured(ctx); };
  m.probe_task_registered = [&ctx] { return probe_task_registered(ctx); };
  return m;
}

MarkFacts read_mark_facts(const ServiceContext& ctx) {
  MarkFacts facts{load_service_marks(ctx)};
  facts.user_stopped = is_user_stopped(ctx, facts.marks);
  facts.installing = install_running(ctx, facts.marks);
  facts.restart_owed = read_restart_owed(facts.marks);
  return facts;
}

bool is_user_stopped(const ServiceContext& ctx, const ServiceMarks& marks) {
  if (marks.wanted_state_path) return ctx.host.read_wanted_state(*marks.wanted_state_path) == WantedState::Stopped;
  return mark_present(marks.shell_data_dir / platform::path_from_utf8(kUserStoppedMark));
}

std::expected<void, std::string> set_user_stopped(const ServiceContext& ctx, const ServiceMarks& marks, bool stopped) {
  const std::string_view key = stopped ? "ui.err_stop_mark_write" : "ui.err_stop_mark_clear";
  if (marks.wanted_state_path) {
    const WholeWrite writing;
    auto written = ctx.host.write_wanted_state(*marks.wanted_state_path, !stopped);
    if (!written) return std::unexpected(ui_error(key, {{"err", written.error()}}));
    return {};
  }
  auto done = stopped ? write_whole(marks.shell_data_dir, kUserStoppedMark, "user stopped the background service\n")
                      : remove_if_present(marks.shell_data_dir / platform::path_from_utf8(kUserStoppedMark));
  if (!done) return std::unexpected(ui_error(key, {{"err", done.error()}}));
  return {};
}

bool is_update_paused(const ServiceMarks& marks) { return mark_present(marks.shell_data_dir / platform::path_from_utf8(kUpdatePausedMark)); }

std::expected<void, std::string> set_update_paused(const ServiceMarks& marks, bool paused,
                                                   std::int64_t now_unix_seconds, bool resume) {
  if (!paused) return remove_if_present(marks.shell_data_dir / platform::path_from_utf8(kUpdatePausedMark));
  return write_whole(marks.shell_data_dir, kUpdatePausedMark,
                     fmt::format("paused for update at unix {}\n{}", now_unix_seconds < 0 ? 0 : now_unix_seconds,
                                 resume ? "" : kUpdateKeepsStopped));
}

bool update_pause_resumes(const ServiceMarks& marks) {
  const auto bytes = platform::read_whole_file(marks.shell_data_dir / platform::path_from_utf8(kUpdatePausedMark));
  if (!bytes) return true;
  return std::string(bytes->begin(), bytes->end()).find(kUpdateKeepsStopped) == std::string::npos;
}

std::expected<void, std::string> set_update_pause_resume(const ServiceMarks& marks, bool resume) {
  if (!is_update_paused(marks) || update_pause_resumes(marks) == resume) return {};
  const auto bytes = platform::read_whole_file(marks.shell_data_dir / platform::path_from_utf8(kUpdatePausedMark));
  if (!bytes) return std::unexpected(std::error_code(bytes.error(), std::system_category()).message());
  std::string text(bytes->begin(), bytes->end());
  if (resume) {
    if (const auto at = text.find(kUpdateKeepsStopped); at != std::string::npos) text.erase(at, kUpdateKeepsStopped.size());
  } else {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += kUpdateKeepsStopped;
  }
  return write_whole(marks.shell_data_dir, kUpdatePausedMark, text);
}

bool hosted_by_service_manager(const ServiceContext& ctx) {
  return ctx.host.detect_resident_hosting &&
         ctx.host.detect_resident_hosting() == platform::ResidentHosting::WindowsService;
}

constexpr std::string_view kInstallerLine = "installer: ";
constexpr std::string_view kRestarterLine = "restarter: ";

std::expected<void, std::string> user_stop_overtaken(const ServiceContext& ctx, const ServiceMarks& marks) {
  // Only the service manager starts the service behind the shell's back: the user's stop removes
  // the task, and the program the shell starts is its own. An instance answering there after the
  // stop is one still on its way out, and the stop stands.
  if (!hosted_by_service_manager(ctx)) return {};
  if (auto cleared = set_user_stopped(ctx, marks, false); !cleared) return cleared;
  if (auto resumed = set_update_pause_resume(marks, true); !resumed) {
    return std::unexpected(ui_error("ui.err_stop_mark_clear", {{"err", resumed.error()}}));
  }
  return {};
}

namespace {

// The process a mark's line "<label><pid> <stamp>" names; none when no line has the label, or the
// first that has it does not read whole.
std::optional<ProcessRun> process_named(std::string_view text, std::string_view label) {
  for (std::size_t from = 0; from < text.size();) {
    auto eol = text.find('\n', from);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(from, eol - from);
    from = eol + 1;
    if (!line.starts_with(label)) continue;
    line.remove_prefix(label.size());
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    ProcessRun run;
    const auto pid = line.substr(0, space);
    const auto stamp = line.substr(space + 1);
    const auto [pid_end, pid_ec] = std::from_chars(pid.data(), pid.data() + pid.size(), run.pid);
    const auto [stamp_end, stamp_ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), run.stamp);
    if (pid_ec != std::errc() || pid_end != pid.data() + pid.size() || stamp_ec != std::errc() ||
        stamp_end != stamp.data() + stamp.size()) {
      return std::nullopt;
    }
    return run;
  }
  return std::nullopt;
}

}  // namespace

std::optional<InstallerRun> installer_in_pause_text(std::string_view text) { return process_named(text, kInstallerLine); }

std::optional<ProcessRun> restarter_in_restart_text(std::string_view text) { return process_named(text, kRestarterLine); }

std::optional<InstallerRun> update_installer(const ServiceMarks& marks) {
  const auto bytes = platform::read_whole_file(marks.shell_data_dir / platform::path_from_utf8(kUpdatePausedMark));
  if (!bytes) return std::nullopt;
  return installer_in_pause_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::expected<void, std::string> set_update_installer(const ServiceMarks& marks, const InstallerRun& run) {
  const auto bytes = platform::read_whole_file(marks.shell_data_dir / platform::path_from_utf8(kUpdatePausedMark));
  if (!bytes) return {};
  // The mark's other lines as they are; an installer it named before gives way to this one.
  const std::string old(bytes->begin(), bytes->end());
  std::string text;
  for (std::size_t from = 0; from < old.size();) {
    auto eol = old.find('\n', from);
    eol = eol == std::string::npos ? old.size() : eol + 1;
    if (!std::string_view(old).substr(from).starts_with(kInstallerLine)) text += old.substr(from, eol - from);
    from = eol;
  }
  text += fmt::format("{}{} {}\n", kInstallerLine, run.pid, run.stamp);
  return write_whole(marks.shell_data_dir, kUpdatePausedMark, text);
}

bool install_running(const ServiceContext& ctx, const ServiceMarks& marks) {
  if (!ctx.host.running_process_stamp) return false;
  const auto run = update_installer(marks);
  return run && ctx.host.running_process_stamp(run->pid) == run->stamp;
}

constexpr std::string_view kRestartOwedText = "a restart stopped the background service, pid ";

std::optional<RestartOwed> read_restart_owed(const ServiceMarks& marks) {
  const auto path = marks.shell_data_dir / platform::path_from_utf8(kRestartOwedMark);
  if (!mark_present(path)) return std::nullopt;
  // A mark without a pid it can read (a folder, another text) names no instance: whatever answers
  // is then taken for a new one.
  RestartOwed owed;
  const auto bytes = platform::read_whole_file(path);
  std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  if (const auto eol = text.find('\n'); eol != std::string::npos) text.resize(eol);
  if (text.starts_with(kRestartOwedText)) {
    const std::string_view digits = std::string_view(text).substr(kRestartOwedText.size());
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && end == digits.data() + digits.size() && v <= 0xFFFF'FFFFull) {
      owed.stopped_pid = static_cast<std::uint32_t>(v);
    }
  }
  return owed;
}

std::expected<void, std::string> write_restart_owed(const ServiceMarks& marks, const RestartOwed& owed,
                                                   const std::optional<ProcessRun>& restarter) {
  const std::string pid = owed.stopped_pid ? std::to_string(*owed.stopped_pid) : std::string("-");
  std::string text = std::string(kRestartOwedText) + pid + "\n";
  if (restarter) text += fmt::format("{}{} {}\n", kRestarterLine, restarter->pid, restarter->stamp);
  return write_whole(marks.shell_data_dir, kRestartOwedMark, text);
}

namespace {

std::uint32_t shell_pid(const ServiceContext& ctx) {
  return ctx.host.shell_pid ? ctx.host.shell_pid() : platform::current_process_id();
}

}  // namespace

std::optional<ProcessRun> this_shell_run(const ServiceContext& ctx) {
  if (!ctx.host.running_process_stamp) return std::nullopt;
  const std::uint32_t pid = shell_pid(ctx);
  const auto stamp = ctx.host.running_process_stamp(pid);
  if (!stamp) return std::nullopt;
  return ProcessRun{pid, *stamp};
}

bool restart_owed_by_another_live_shell(const ServiceContext& ctx, const ServiceMarks& marks) {
  if (!ctx.host.running_process_stamp) return false;
  const auto path = marks.shell_data_dir / platform::path_from_utf8(kRestartOwedMark);
  if (!mark_present(path)) return false;
  const auto bytes = platform::read_whole_file(path);
  if (!bytes) return false;
  const auto restarter =
      restarter_in_restart_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // This shell's own restarts are its supervision's to tell: a mark one of them left is no live one.
  return restarter && restarter->pid != shell_pid(ctx) &&
         ctx.host.running_process_stamp(restarter->pid) == restarter->stamp;
}

std::expected<void, std::string> clear_restart_owed(const ServiceMarks& marks) {
  return remove_if_present(marks.shell_data_dir / platform::path_from_utf8(kRestartOwedMark));
}

void settle_restart_owed(const ServiceMarks& marks, std::ostream& err) {
  if (auto cleared = clear_restart_owed(marks); !cleared) {
    err << "F5: 清「重启未完成」标记失败：" << cleared.error() << "\n";
  }
}

void give_back_restart_owed(const ServiceMarks& marks, const std::optional<RestartOwed>& earlier, std::ostream& err) {
  if (!earlier) {
    settle_restart_owed(marks, err);
    return;
  }
  if (auto written = write_restart_owed(marks, *earlier); !written) {
    err << "F5: 放回「重启未完成」标记失败：" << written.error() << "\n";
  }
}

namespace {

// None where the host keeps no marks.
std::optional<std::filesystem::path> own_task_end_path(const ServiceContext& ctx) {
  if (!ctx.host.shell_data_dir) return std::nullopt;
  return ctx.host.shell_data_dir() / platform::path_from_utf8(kOwnTaskEndMark);
}

// The instance the mark names; none when it names none.
std::optional<std::uint32_t> own_task_end(const std::filesystem::path& path) {
  const auto bytes = platform::read_whole_file(path);
  if (!bytes) return std::nullopt;
  std::uint32_t pid = 0;
  const auto* text = reinterpret_cast<const char*>(bytes->data());
  if (std::from_chars(text, text + bytes->size(), pid).ec != std::errc{}) return std::nullopt;
  return pid;
}

}  // namespace

bool host_stopped_cleanly(const ServiceContext& ctx) {
  const bool cleanly = ctx.host.service_stopped_cleanly && ctx.host.service_stopped_cleanly();
  const auto path = own_task_end_path(ctx);
  if (!path || !mark_present(*path)) return cleanly;
  // A clean stop in task mode runs nothing: the End the mark records is still the last word.
  if (cleanly) return false;
  // The instance that End ended may still be on its way out; another one is a later run. With
  // none, the End's result may still be on its way: the task writes it after its instance ends.
  const auto running = ctx.host.resident_pid ? ctx.host.resident_pid() : std::nullopt;
  if (running && running != own_task_end(*path)) (void)remove_if_present(*path);
  return false;
}

void task_runs(const ServiceContext& ctx, std::optional<std::uint32_t> pid) {
  const auto path = own_task_end_path(ctx);
  if (path && mark_present(*path) && (!pid || own_task_end(*path) != pid)) (void)remove_if_present(*path);
}

std::optional<std::uint32_t> own_task_end_named(const ServiceContext& ctx) {
  const auto path = own_task_end_path(ctx);
  if (!path || !mark_present(*path)) return std::nullopt;
  return own_task_end(*path);
}

void task_ran_for_call(const ServiceContext& ctx, std::optional<std::uint32_t> pid,
                       std::optional<std::uint32_t> mark_at_call) {
  if (own_task_end_named(ctx) == mark_at_call) task_runs(ctx, pid);
}

void program_runs_beside_task(const ServiceContext& ctx, std::uint32_t spawned, std::ostream& err) {
  if ((ctx.host.resident_pid && ctx.host.resident_pid()) || hosted_by_service_manager(ctx)) return;
  if (!ctx.host.service_stopped_cleanly || !ctx.host.service_stopped_cleanly()) return;
  // The task's next run names another instance and takes the mark away (task_runs).
  note_own_task_end(ctx, spawned, err);
}

void note_own_task_end(const ServiceContext& ctx, std::uint32_t ended, std::ostream& err) {
  if (!ctx.host.shell_data_dir) return;
  if (auto written = write_whole(ctx.host.shell_data_dir(), kOwnTaskEndMark, std::to_string(ended)); !written) {
    err << "F5: 记下重启自己结束的计划任务实例失败：" << written.error() << "\n";
  }
}

std::optional<std::string> status_version(const nlohmann::json& status) {
  const auto v = status.find("version");
  if (v == status.end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint32_t> status_pid(const nlohmann::json& status) {
  if (!status.is_object()) return std::nullopt;
  const auto pid = status.find("pid");
  if (pid == status.end() || !pid->is_number_integer()) return std::nullopt;
  if (pid->is_number_unsigned()) {
    const auto v = pid->get<std::uint64_t>();
    if (v > 0xFFFF'FFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  const auto v = pid->get<std::int64_t>();
  if (v < 0 || v > 0xFFFF'FFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

void settle_restart_mark_if_answered(const ServiceContext& ctx, std::ostream& err) {
  // (No probe for a mark that is not there.)
  if (!read_restart_owed(load_service_marks(ctx))) return;
  // The lookup's own answer is the one: the instance may be stopping by a second probe.
  std::optional<nlohmann::json> status;
  if (find_live_daemon(ctx, status) && status) settle_restart_mark_on_answer(ctx, status_pid(*status), err);
}

void settle_restart_mark_on_answer(const ServiceContext& ctx, std::optional<std::uint32_t> answering,
                                   std::ostream& err) {
  const ServiceMarks marks = load_service_marks(ctx);
  const auto owed = read_restart_owed(marks);
  if (!owed || owed_step(*owed, true, answering) != OwedStep::Settled) return;
  settle_restart_owed(marks, err);
}

ConfiguredProbe probe_configured(const ServiceContext& ctx, std::optional<std::uint32_t>* answering) {
  std::optional<nlohmann::json> found;
  auto endpoint = find_live_daemon(ctx, found);
  if (answering != nullptr && found) *answering = status_pid(*found);
  if (!endpoint) return ConfiguredProbe::NotAnswering;
  auto status = ipc_request(ctx, *endpoint, "status", nlohmann::json::object(), ctx.timings.quick_probe_timeout);
  if (!status) return ConfiguredProbe::NotAnswering;
  const auto it = status->is_object() ? status->find("unconfigured") : status->end();
  if (status->is_object() && it != status->end() && it->is_boolean() && it->get<bool>()) {
    return ConfiguredProbe::Unconfigured;
  }
  return ConfiguredProbe::Configured;
}

bool probe_task_registered(const ServiceContext& ctx) {
  if (!ctx.host.query_autostart_registered) return false;
  auto r = ctx.host.query_autostart_registered();
  return r && *r;
}

bool daemon_alive(const ServiceContext& ctx) {
  auto endpoint = find_live_daemon(ctx);
  if (!endpoint) return false;
  return ipc_request(ctx, *endpoint, "status", nlohmann::json::object(), ctx.timings.request_timeout).has_value();
}

bool is_resident_registered(const ServiceContext& ctx) {
  if (ctx.host.detect_resident_hosting && ctx.host.detect_resident_hosting() == platform::ResidentHosting::UserAutostart) return false;
  return probe_task_registered(ctx);
}

namespace {

ServiceState service_state_from(const ServiceContext& ctx, const ServiceMarks& marks, bool registered,
                                ConfiguredProbe p) {
  const bool task = marks.probe_task_registered();
  const bool stopped = is_user_stopped(ctx, marks);
  const bool unconfigured =
      p == ConfiguredProbe::Unconfigured || (p == ConfiguredProbe::NotAnswering && !task && !stopped);
  if (unconfigured) return ServiceState::NotConfigured;
  if (stopped) return ServiceState::Stopped;
  if (!registered) return ServiceState::NotConfigured;
  // A registration starts the service at sign-in, so a silent one is usually still starting. But
  // with nothing running it (the task never ran since it was registered, or the service ended)
  // no start is under way: unreachable at once, which the page heals, instead of a wait for an
  // answer that cannot come.
  // (A quitting shell's restart that still runs will start it.)
  if (p == ConfiguredProbe::NotAnswering && ctx.host.resident_pid && !ctx.host.resident_pid() &&
      !restart_owed_by_another_live_shell(ctx, marks)) {
    return ServiceState::Unreachable;
  }
  return ServiceState::Starting;
}

}  // namespace

ServiceState initial_service_state(const ServiceContext& ctx) {
  const ServiceMarks marks = load_service_marks(ctx);
  const bool registered = probe_task_registered(ctx);
  return service_state_from(ctx, marks, registered, marks.probe_configured());
}

ServiceState opening_service_state(const ServiceContext& ctx) {
  const ServiceMarks marks = load_service_marks(ctx);
  const bool registered = probe_task_registered(ctx);
  std::optional<std::uint32_t> answering;
  const ConfiguredProbe p = probe_configured(ctx, &answering);
  // Another instance than the one a quitting shell's restart stopped answered: the start that
  // restart owes is made (its shell may still be inside the host's call), and a stop made from
  // here on, before this shell's start-up reads the mark, stands.
  if (answering) settle_restart_mark_on_answer(ctx, *answering, std::cerr);
  return service_state_from(ctx, marks, registered, p);
}

bool resident_wanted(const ServiceContext& ctx, const ServiceMarks& marks) {
  switch (marks.probe_configured()) {
    case ConfiguredProbe::Configured: return !is_user_stopped(ctx, marks);
    case ConfiguredProbe::Unconfigured: return false;
    case ConfiguredProbe::NotAnswering: return marks.probe_task_registered() && !is_user_stopped(ctx, marks);
  }
  return false;
}

bool consume_update_pause_mark(const ServiceContext& ctx, const ServiceMarks& marks, bool registered, bool live,
                               std::ostream& err) {
  if (install_running(ctx, marks)) {
    err << "#1060: 更新的安装器还在跑，保留「为更新暂停」标记，不拉\n";
    return false;
  }
  bool resume = false;
  if (!live && registered && is_update_paused(marks)) resume = resident_wanted(ctx, marks) && update_pause_resumes(marks);
  if (is_update_paused(marks)) {
    if (auto cleared = set_update_paused(marks, false, 0); !cleared) {
      err << "#1300: 清「为更新暂停」标记失败：" << cleared.error() << "\n";
    }
  }
  return resume;
}

}  // namespace tolvane::shell
