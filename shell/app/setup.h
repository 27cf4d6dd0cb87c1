// The framework's setup step: the earlier installs' folders swept, managed state, the service state
// manager, the background threads, the tray menu and the tray icon.
#pragma once

#include "framework/app/app.h"

namespace tolvane::shell {

// An error makes the framework abandon the start (a menu item, the menu or the tray failed).
framework::Result<> setup_app(const framework::App& app);

// The login-item thread's body: registers the shell at logon, or writes the "#616" line.
void register_login_item();

}  // namespace tolvane::shell
