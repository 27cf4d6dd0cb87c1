#include "shell/window/main_window.h"

namespace tolvane::shell {

void show_main_window(const framework::App& app) {
  auto window = app.window("main");
  if (!window) return;
  // Each step is tried even when the one before failed.
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void handle_second_instance(const framework::App& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

void handle_window_event(const framework::App& app, const framework::Window& window, framework::WindowEvent& event) {
  if (event.kind() != framework::WindowEventKind::CloseRequested) return;
  (void)window.hide();
  event.prevent_close();
  // A notice the page acts on once: a flood of the service's events must not push it out.
  (void)app.emit_newest("hidden-to-tray", nullptr);
}

}  // namespace tolvane::shell
