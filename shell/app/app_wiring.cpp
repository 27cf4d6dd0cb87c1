#include "shell/app/app_seams.h"

#include <iostream>
#include <memory>

#include "platform/files/data_dirs.h"
#include "platform/files/legacy_migration.h"
#include "platform/files/path_text.h"
#include "platform/desktop/shell_integration.h"
#include "shell/service/autostart_reconcile.h"
#include "shell/commands/command_table.h"
#include "shell/service/convergence.h"
#include "shell/service/lifecycle.h"
#include "shell/service/monitor.h"
#include "shell/link/service_host.h"
#include "shell/service/service_marks.h"
#include "shell/service/service_state.h"
#include "shell/update/update_commands.h"
#include "shell/window/language.h"
#include "shell/process/shell_threads.h"

namespace tolvane::shell {

namespace {

// The shell core's events go to every page as they were written: the payload is JSON text whose
// member order is part of the record.
class AppEventSink : public EventSink {
 public:
  explicit AppEventSink(framework::App app) : app_(std::move(app)) {}
  void emit(std::string_view event, std::string payload_json) override {
    // The service's own events are a stream, each one news, and a flood of them may fill the
    // page's queue. Every other event of the shell core is a state ("service-state", the
    // convergence phase, which the page reads only at mount) or the outcome of a tray stop: the
    // page needs its newest, which a flood must not push out.
    if (event == "daemon-event") {
      (void)app_.emit_json(event, payload_json);
    } else {
      (void)app_.emit_newest_json(event, payload_json);
    }
  }

 private:
  framework::App app_;
};

struct AppServiceContext {
  explicit AppServiceContext(const framework::App& app) : sink(app) {
    ctx.timings = Timings::standard();
    ctx.host = default_service_host();
    ctx.sink = &sink;
    ctx.manager = app.state<ServiceStateManager>();
    // One supervision for the shell's life, whichever thread's context asks first.
    (void)app.manage(std::make_shared<SharedSupervision>());
    ctx.supervision = app.state<SharedSupervision>();
    ctx.stop = &shell_stopping();
  }
  AppEventSink sink;
  ServiceContext ctx;
};

// The shell core's view of the application: its sink, the machine and the registered manager
// (none before setup registered it).
std::shared_ptr<const ServiceContext> service_context(const framework::App& app) {
  auto owner = std::make_shared<AppServiceContext>(app);
  return std::shared_ptr<const ServiceContext>(owner, &owner->ctx);
}

StartupPlatform make_platform() {
  StartupPlatform p;
  p.current_exe = []() -> std::optional<std::string> {
    auto exe = current_exe();
    if (!exe) return std::nullopt;
    return platform::path_display(*exe);
  };
  p.exe_in_install_location = [](const std::string& exe) {
    return platform::exe_in_install_location(platform::path_from_utf8(exe));
  };
  p.migrate_legacy_data_dir = []() -> std::optional<std::string> {
    return platform::migration_report_text(platform::migrate_legacy_data_dir());
  };
  p.preferred_ui_language = [] { return platform::preferred_ui_language(); };
  p.shell_data_dir = [] { return platform::path_display(platform::shell_data_dir()); };
  p.register_shell_login_item = [](const std::string& exe) -> std::expected<void, std::string> {
    if (auto r = platform::register_shell_login_item(platform::path_from_utf8(exe)); !r) {
      return std::unexpected(r.error().to_string());
    }
    return {};
  };
  return p;
}

ShellCore make_core() {
  ShellCore c;
  c.register_service_state = [](const framework::App& app, const std::string& log_path) {
    const auto ctx = service_context(app);
    app.manage(ServiceStateManager::create(opening_service_state(*ctx), platform::path_from_utf8(log_path), ctx->timings));
  };
  c.start_service_monitor = [](const framework::App& app) { start_service_monitor(service_context(app)); };
  c.startup_reconcile = [](const framework::App& app) {
    with_lifecycle(*service_context(app), app, [](const Lifecycle& lc) {
      startup_reconcile(lc, [&lc] { reconcile_autostart(lc.ctx, default_autostart_ops(lc.ctx.stop), lc.diag); });
    });
  };
  c.tray_stop_worker = [](const framework::App& app) {
    const auto ctx = service_context(app);
    tray_stop_worker(*ctx, [&] {
      std::expected<void, std::string> outcome;
      with_lifecycle(*ctx, app, [&](const Lifecycle& lc) { outcome = stop_daemon_blocking(lc); });
      return outcome;
    });
  };
  c.invoke_handler = make_invoke_handler(default_command_env(service_context));
  c.update_check = updater_check_operation();
  return c;
}

}  // namespace

std::shared_ptr<const ServiceContext> app_service_context(const framework::App& app) { return service_context(app); }

StartupPlatform& startup_platform() {
  static StartupPlatform platform = make_platform();
  return platform;
}

ShellCore& shell_core() {
  static ShellCore core = make_core();
  return core;
}

std::string ui_language() {
  auto& p = startup_platform();
  return ui_language_for(p.preferred_ui_language ? p.preferred_ui_language() : std::nullopt);
}

}  // namespace tolvane::shell
