#include "shell/service/service_marks.h"

#include <chrono>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "platform/files/file_io.h"
#include "platform/files/path_text.h"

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
  auto tmp = path;
  tmp += ".tmp";
  if (const auto code = platform::write_file_flushed(tmp, bytes)) {
    (void)platform::delete_file(tmp);
    return std::unexpected(os_text(*code));
  }
  if (const auto code = platform::replace_file(tmp, path)) return std::unexpected(os_text(*code));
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
                                                   std::int64_t now_unix_seconds) {
  if (!paused) return remove_if_present(marks.shell_data_dir / platform::path_from_utf8(kUpdatePausedMark));
  return write_whole(marks.shell_data_dir, kUpdatePausedMark,
                     fmt::format("paused for update at unix {}\n", now_unix_seconds < 0 ? 0 : now_unix_seconds));
}

bool is_restart_owed(const ServiceMarks& marks) {
  return mark_present(marks.shell_data_dir / platform::path_from_utf8(kRestartOwedMark));
}

std::expected<void, std::string> set_restart_owed(const ServiceMarks& marks, bool owed) {
  if (!owed) return remove_if_present(marks.shell_data_dir / platform::path_from_utf8(kRestartOwedMark));
  return write_whole(marks.shell_data_dir, kRestartOwedMark, "a restart stopped the background service\n");
}

ConfiguredProbe probe_configured(const ServiceContext& ctx) {
  auto endpoint = find_live_daemon(ctx);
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
  if (ctx.host.hosting_is_user_autostart && ctx.host.hosting_is_user_autostart()) return false;
  return probe_task_registered(ctx);
}

ServiceState initial_service_state(const ServiceContext& ctx) {
  const ServiceMarks marks = load_service_marks(ctx);
  const bool registered = probe_task_registered(ctx);
  const ConfiguredProbe p = marks.probe_configured();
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
  if (p == ConfiguredProbe::NotAnswering && ctx.host.resident_pid && !ctx.host.resident_pid()) {
    return ServiceState::Unreachable;
  }
  return ServiceState::Starting;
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
  bool resume = false;
  if (!live && registered && is_update_paused(marks)) resume = resident_wanted(ctx, marks);
  if (is_update_paused(marks)) {
    if (auto cleared = set_update_paused(marks, false, 0); !cleared) {
      err << "#1300: 清「为更新暂停」标记失败：" << cleared.error() << "\n";
    }
  }
  return resume;
}

bool consume_restart_owed_mark(const ServiceContext& ctx, const ServiceMarks& marks, bool registered, bool live,
                               std::ostream& err) {
  if (!is_restart_owed(marks)) return false;
  const bool start = !live && registered && resident_wanted(ctx, marks);
  if (auto cleared = set_restart_owed(marks, false); !cleared) {
    err << "F5: 清「重启未完成」标记失败：" << cleared.error() << "\n";
  }
  return start;
}

}  // namespace tolvane::shell
