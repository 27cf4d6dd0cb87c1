/*
 * Builds the two tables of callbacks through which the shell reaches its platform and its service
 * core. Each table is made on first use and handed out by mutable reference, so a callback
 * replaced by one caller is what later callers get. In this build the service callbacks do no
 * service work: they do nothing, emit an event or reject.
 */
#include "shell/app_seams.h"

#include "platform/data_dirs.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace tolvane::shell {

namespace {

std::optional<std::string> exe_path() {
  char buffer[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned count. An error or
  // an empty result gives no path.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

StartupPlatform make_platform() {
  StartupPlatform p;
  p.current_exe = exe_path;
  p.exe_in_install_location = [](const std::string& exe) {
#ifdef TOLVANE_TEST_HOOKS
    // Test builds: a process test names the install location instead of the uninstall key.
    if (const char* where = std::getenv("TOLVANE_TEST_INSTALL_LOCATION"); where && *where) {
      // The paths are compared as written, without touching the disk: "/opt/a/" does not equal
      // "/opt/a".
      return std::filesystem::path(exe).parent_path() == std::filesystem::path(where);
    }
#endif
    (void)exe;
    return true;
  };
  p.migrate_legacy_data_dir = []() -> std::optional<std::string> { return std::nullopt; };
  p.preferred_ui_language = [] { return platform::preferred_ui_language(); };
  p.shell_data_dir = [] { return platform::shell_data_dir().string(); };
  p.register_shell_login_item = [](const std::string&) -> std::expected<void, std::string> { return {}; };
  return p;
}

ShellCore make_core() {
  ShellCore c;
  c.register_service_state = [](const framework::App&, const std::string&) {};
  c.start_service_monitor = [](const framework::App&) {};
  c.startup_reconcile = [](const framework::App&) {};
  c.tray_stop_worker = [](const framework::App& app) {
    (void)app.emit("service-stopped", "service control is not wired into this build");
  };
  c.invoke_handler = [](const framework::App&, framework::Invocation inv) {
    // The rejection answers the invocation at once, so the caller is not left waiting.
    inv.resolver.reject("command " + inv.command + " is not wired into this build");
  };
  return c;
}

}  // namespace

StartupPlatform& startup_platform() {
  static StartupPlatform platform = make_platform();
  return platform;
}

ShellCore& shell_core() {
  static ShellCore core = make_core();
  return core;
}

}  // namespace tolvane::shell
