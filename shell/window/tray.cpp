/*
 * Builds the tray icon with its menu and turns clicks into actions. build_tray_items makes the
 * labelled items first, tray_icon_spec puts them into the menu in the same order and connects both
 * handlers, and relabel_tray can change the texts in place. Menu events are matched by row id, so
 * an id changed in the table must change in handle_tray_menu_event too.
 */
#include "shell/window/tray.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "shell/process/shell_threads.h"
#include "shell/window/language.h"
#include "shell/window/main_window.h"

namespace tolvane::shell {

framework::Result<TrayItems> build_tray_items(const framework::App& app, std::string_view language) {
  TrayItems items;
  for (const auto& row : kTrayRows) {
    auto item = app.make_menu_item(std::string(row.id), lookup_text(language, row.key), true);
    if (!item) return std::unexpected(item.error());
    // The catalog key is kept, not the text, so that relabel_tray can look it up again in another
    // language.
    items.items.emplace_back(std::string(row.key), *item);
  }
  return items;
}

framework::Result<> relabel_tray(const TrayItems& items, std::string_view language) {
  framework::Result<> first;
  for (const auto& [key, item] : items.items) {
    auto r = item.set_text(lookup_text(language, key));
    // first starts as success and takes a result only while it still is one, so later failures do
    // not replace it.
    if (!r && first) first = r;
  }
  return first;
}

framework::TrayIconSpec tray_icon_spec(const TrayItems& items, TrayStop stop) {
  framework::TrayIconSpec layout;
  layout.id = "main";
  auto image = framework::decode_png(tray_icon_png());
  // The dereference below relies on stop_process not returning.
  if (!image) stop_process("tray icon bytes");
  layout.icon = std::move(*image);
  layout.icon_png = std::string(tray_icon_png());
  layout.tooltip = "Tolvane";
  for (const auto& [key, item] : items.items) layout.menu.push_back(item);
  layout.menu_on_left_click = false;
  layout.on_icon_event = handle_tray_icon_event;
  layout.on_menu_event = [stop = std::move(stop)](const framework::App& app, const framework::TrayMenuEvent& event) {
    handle_tray_menu_event(app, event, stop);
  };
  return layout;
}

void handle_tray_icon_event(const framework::App& app, const framework::TrayIconEvent& event) {
  // Only the release of the left button counts, so a press and its release bring the window
  // forward once.
  if (event.kind == framework::TrayIconEvent::Kind::Click && event.button == framework::MouseButton::Left &&
      event.state == framework::ButtonState::Up) {
    show_main_window(app);
  }
}

void handle_tray_menu_event(const framework::App& app, const framework::TrayMenuEvent& event, const TrayStop& stop) {
  if (event.id == "show") {
    show_main_window(app);
  } else if (event.id == "export_logs") {
    show_main_window(app);
    // A notice the page acts on once: a flood of the service's events must not push it out.
    (void)app.emit_newest("export-logs-requested", nullptr);
  } else if (event.id == "stop") {
    // app and stop are captured by copy, because the job may still run after this call's
    // references have ended.
    spawn_shell_job([app, stop] { stop(app); });
  } else if (event.id == "quit") {
    // The quit begins here, not when the loop has ended: a relaunch asked for from now on starts
    // no new shell.
    (void)begin_shell_end();
    app.exit(0);
  }
}

}  // namespace tolvane::shell
