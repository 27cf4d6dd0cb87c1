#include "shell/app/setup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "framework/update/updater.h"
#include "platform/files/path_text.h"

#include "shell/app/app.h"
#include "shell/app/app_seams.h"
#include "shell/commands/library_commands.h"
#include "shell/service/lifecycle.h"
#include "shell/update/app_state.h"
#include "shell/window/language.h"
#include "shell/window/tray.h"

namespace tolvane::shell {

void register_login_item() {
  auto& platform = startup_platform();
  const auto exe = platform.current_exe();
  if (!exe) return;
  if (auto r = platform.register_shell_login_item(*exe); !r) {
    std::fprintf(stderr, "#616: 壳登录项未登记（%s）——非正式安装位置时属预期\n", r.error().c_str());
  }
}

framework::Result<> setup_app(const framework::App& app) {
  // What an earlier install left in the temporary folder goes at the next start, not only before
  // the next install. A second launch hands over before any setup and leaves it to the running one.
  framework::Updater::sweep_earlier_installers();
  app.manage(std::make_shared<LibraryPick>());
  app.manage(std::make_shared<PendingUpdate>());
#ifdef TOLVANE_TEST_HOOKS
  // Test builds: the end-to-end tests point the updater at their own HTTPS server, key and CA.
  if (const char* endpoint = std::getenv("TOLVANE_TEST_UPDATE_ENDPOINT"); endpoint && *endpoint) {
    auto overrides = std::make_shared<framework::UpdaterTestOverrides>();
    framework::UpdaterSettings settings = app.context().updater;
    settings.endpoints = {endpoint};
    if (const char* key = std::getenv("TOLVANE_TEST_UPDATE_PUBKEY"); key && *key) settings.pubkey = key;
    overrides->settings = settings;
    if (const char* ca = std::getenv("TOLVANE_TEST_UPDATE_CA"); ca && *ca) overrides->ca_file = ca;
    app.manage(overrides);
  }
#endif

  auto& core = shell_core();
  const auto log_path = platform::path_from_utf8(startup_platform().shell_data_dir()) / u8"logs" / u8"desktop.log";
  core.register_service_state(app, platform::path_display(log_path));
  core.start_service_monitor(app);
  spawn_shell_job(register_login_item);
  spawn_shell_job([app, &core] { core.startup_reconcile(app); });

  const std::string language = ui_language();
  // The backend's own messages (a web view that cannot be shown) speak the tray's language.
  app.set_message_language(language);
  auto items = build_tray_items(app, language);
  if (!items) return std::unexpected(items.error());
  auto tray_items = std::make_shared<TrayItems>(std::move(*items));
  app.manage(tray_items);
  if (auto r = app.build_tray(tray_icon_spec(*tray_items, [](const framework::App& a) { shell_core().tray_stop_worker(a); })); !r) return r;
  return {};
}

}  // namespace tolvane::shell
