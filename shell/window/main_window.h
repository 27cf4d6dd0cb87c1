// The main window as the user meets it: brought forward by the tray and a second launch, hidden to
// the tray when closed.
#pragma once

#include <string>
#include <vector>

#include "framework/app/app.h"

namespace tolvane::shell {

void show_main_window(const framework::App& app);
void handle_second_instance(const framework::App& app, const std::vector<std::string>& args, const std::string& cwd);
void handle_window_event(const framework::App& app, const framework::Window& window, framework::WindowEvent& event);

}  // namespace tolvane::shell
