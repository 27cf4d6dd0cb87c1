// What start-up and setup call in the platform layer and the shell core, gathered where they are
// wired (app/app_wiring.cpp wires each member to the real function; tests set members directly).
// The rooms below get what they need passed in.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/app/app.h"
#include "shell/link/service_host.h"

namespace tolvane::shell {

struct StartupPlatform {
  // The path of the running executable, when it can be determined.
  std::function<std::optional<std::string>()> current_exe;
  // `exe_in_install_location`: whether the executable is the installed copy.
  std::function<bool(const std::string& exe)> exe_in_install_location;
  // `migrate_legacy_data_dir`: the report's one-line text, when there is a report.
  std::function<std::optional<std::string>()> migrate_legacy_data_dir;
  // `preferred_ui_language`: the user's first preferred UI language ("zh-CN").
  std::function<std::optional<std::string>()> preferred_ui_language;
  // `shell_data_dir`.
  std::function<std::string()> shell_data_dir;
  // `register_shell_login_item`: the failure's display text on error.
  std::function<std::expected<void, std::string>(const std::string& exe)> register_shell_login_item;
};

struct ShellCore {
  // `opening_service_state`, then a `ServiceStateManager` with (initial, log_path) registered as
  // managed state.
  std::function<void(const framework::App&, const std::string& log_path)> register_service_state;
  // `start_service_monitor`: starts the monitor thread unless one runs for this manager.
  std::function<void(const framework::App&)> start_service_monitor;
  // `startup_reconcile_thread`'s body.
  std::function<void(const framework::App&)> startup_reconcile;
  // `tray_stop_worker`: the tray's stop item, on a thread of its own.
  std::function<void(const framework::App&)> tray_stop_worker;
  // `app_invoke_handler`: the command dispatcher.
  framework::InvokeHandler invoke_handler;
  // The updater's check for the page's update offer.
  framework::UpdateCheck update_check;
};

// The process-wide seams that run() and setup use.
StartupPlatform& startup_platform();
ShellCore& shell_core();

// The shell core's view of the application: its sink, the machine and the registered manager.
[[nodiscard]] std::shared_ptr<const ServiceContext> app_service_context(const framework::App& app);
// The shell's language: `ui_language_for` the user's first preferred UI language.
[[nodiscard]] std::string ui_language();

}  // namespace tolvane::shell
