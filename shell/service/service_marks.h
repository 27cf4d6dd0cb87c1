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

#include "shell/link/service_host.h"
#include "shell/service/service_state.h"

namespace tolvane::shell {

inline constexpr std::string_view kUserStoppedMark = "desktop-user-stopped";
inline constexpr std::string_view kUpdatePausedMark = "desktop-update-paused";
// A restart sent its stop and has not seen the new instance start: the next start of the shell starts it.
inline constexpr std::string_view kRestartOwedMark = "desktop-restart-owed";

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

[[nodiscard]] bool is_user_stopped(const ServiceContext& ctx, const ServiceMarks& marks);
// A UiError text on failure ("ui.err_stop_mark_write" / "ui.err_stop_mark_clear" with `err`).
[[nodiscard]] std::expected<void, std::string> set_user_stopped(const ServiceContext& ctx, const ServiceMarks& marks,
                                                                bool stopped);
[[nodiscard]] bool is_update_paused(const ServiceMarks& marks);
// The OS error's text on failure (callers only print it).
[[nodiscard]] std::expected<void, std::string> set_update_paused(const ServiceMarks& marks, bool paused,
                                                                 std::int64_t now_unix_seconds);

[[nodiscard]] bool is_restart_owed(const ServiceMarks& marks);
// The OS error's text on failure (callers only print it).
[[nodiscard]] std::expected<void, std::string> set_restart_owed(const ServiceMarks& marks, bool owed);

// find_live_daemon, then "status" with the quick 1 s time-out.
[[nodiscard]] ConfiguredProbe probe_configured(const ServiceContext& ctx);
[[nodiscard]] bool probe_task_registered(const ServiceContext& ctx);
// find_live_daemon, then "status" with 10 s; both must succeed.
[[nodiscard]] bool daemon_alive(const ServiceContext& ctx);
[[nodiscard]] bool is_resident_registered(const ServiceContext& ctx);

[[nodiscard]] ServiceState initial_service_state(const ServiceContext& ctx);
[[nodiscard]] bool resident_wanted(const ServiceContext& ctx, const ServiceMarks& marks);
// Removes the update-paused mark; true when the resident service should be resumed.
[[nodiscard]] bool consume_update_pause_mark(const ServiceContext& ctx, const ServiceMarks& marks, bool registered,
                                             bool live, std::ostream& err);
// Removes the restart-owed mark; true when the service that restart stopped should be started.
[[nodiscard]] bool consume_restart_owed_mark(const ServiceContext& ctx, const ServiceMarks& marks, bool registered,
                                             bool live, std::ostream& err);

}  // namespace tolvane::shell
