// The page's command permissions: two definitions per application command ("allow-" and "deny-"
// + the name in kebab case), the framework's definitions of the seven operations the page uses,
// and the capability of the window `main`.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "framework/core/context.h"

namespace tolvane::config {

// The 54 application commands, sorted.
inline constexpr std::array<std::string_view, 54> kCommands = {
    "allow_media_scope",       "clear_update_failure",     "daemon_asset_original",
    "daemon_asset_path",       "daemon_audit_list",        "daemon_device_folder",
    "daemon_device_rename",    "daemon_device_revoke",     "daemon_device_watermarks",
    "daemon_devices_list",     "daemon_library_recheck",   "daemon_low_space_ack",
    "daemon_pairing_confirm",  "daemon_pairing_pending",   "daemon_pairing_start",
    "daemon_pairing_stop",     "daemon_startup_error",     "daemon_status",
    "daemon_thumb_get",        "daemon_timeline_page",     "disable_auto_sleep",
    "export_logs_bundle",      "is_test_build",            "kernel_convergence_phase",
    "notify_system",           "open_power_settings",      "pair_qr_svg",
    "pause_daemon_for_update", "pending_shell_version",    "pick_library_dir",
    "platform_ux",             "power_hint",               "relaunch_shell",
    "relocate_library",        "resident_hosting",         "restart_daemon_process",
    "resume_after_failed_update", "reveal_asset",          "reveal_device_folder",
    "reveal_library",          "self_heal_daemon",         "service_state",
    "set_library_alert",       "set_library_dir",          "set_tray_locale",
    "start_daemon",            "stop_daemon",              "update_download",
    "update_failure_key",      "update_failure_state",     "update_install",
    "use_default_library_dir", "wizard_state",             "write_config",
};

// The project's releases page; the opener admits only addresses below it. The page's update
// banner opens the latest release, `kLatestReleasePage`, which must stay inside it.
inline constexpr std::string_view kReleasesPage = "https://github.com/quenby/tolvane-desktop/releases";
inline constexpr std::string_view kLatestReleasePage = "https://github.com/quenby/tolvane-desktop/releases/latest";
static_assert(kLatestReleasePage.starts_with(kReleasesPage) && kLatestReleasePage[kReleasesPage.size()] == '/');

// "allow-" or "deny-" followed by the command with every "_" replaced by "-".
[[nodiscard]] std::string permission_identifier(std::string_view prefix, std::string_view command);

// The registry, the capability of `main` and the scope table.
[[nodiscard]] framework::PermissionSet build_permissions();

}  // namespace tolvane::config
