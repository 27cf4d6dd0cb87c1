#include "framework/gtk/gtk_backend.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tolvane::framework {

Result<> GtkBackend::create_tray(const TrayIconSpec& layout) {
  if (indicator_) return std::unexpected("tray exists");
  // AppIndicator takes icons by name from a folder, so the image goes to a private one.
  const char* runtime = g_get_user_runtime_dir();
  std::string dir = std::string(runtime ? runtime : "/tmp") + "/tolvane-tray-XXXXXX";
  if (!::mkdtemp(dir.data())) return std::unexpected("cannot create the tray icon folder");
  icon_dir_ = dir;
  {
    std::ofstream out(icon_dir_ + "/tolvane-tray.png", std::ios::binary);
    out.write(layout.icon_png.data(), static_cast<std::streamsize>(layout.icon_png.size()));
    if (!out) return std::unexpected("cannot write the tray icon");
  }
  // The folder is on the icon theme's search path before the indicator is made. Without a tray
  // host the library falls back to an icon of its own, and looks for its icon folder in that path
  // first: the release Debian ships reads past the path list's end when the folder is not in it.
  if (GtkIconTheme* theme = gtk_icon_theme_get_default()) gtk_icon_theme_append_search_path(theme, icon_dir_.c_str());
  indicator_ = app_indicator_new_with_path(layout.id.c_str(), "tolvane-tray",
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
  if (!indicator_) return std::unexpected("cannot create the tray icon");
  app_indicator_set_title(indicator_, layout.tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : layout.menu) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text().c_str());
    gtk_widget_set_sensitive(widget, item.enabled());
    g_object_set_data_full(G_OBJECT(widget), "tolvane-item-id", g_strdup(item.id().c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                       auto* backend = static_cast<GtkBackend*>(self);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tolvane-item-id"));
                       if (auto app = App::upgrade(backend->app_); app && id) app->handle_tray_menu_event(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    menu_items_[item.id()] = widget;
  }
  gtk_widget_show_all(menu);
#ifdef TOLVANE_TEST_HOOKS
  // Test builds: no tray host runs under Xvfb, so a test clicks a menu item through a file.
  if (!options_.tray_clicks.empty()) {
    g_timeout_add(50, +[](gpointer self) -> gboolean {
      auto* backend = static_cast<GtkBackend*>(self);
      std::ifstream in(backend->options_.tray_clicks);
      if (!in) return G_SOURCE_CONTINUE;
      std::string id((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      std::error_code ec;
      std::filesystem::remove(backend->options_.tray_clicks, ec);
      while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
      if (auto it = backend->menu_items_.find(id); it != backend->menu_items_.end()) {
        gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
      }
      return G_SOURCE_CONTINUE;
    }, this);
  }
#endif
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

void GtkBackend::remove_tray() {
  if (!indicator_) return;
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator_);
  indicator_ = nullptr;
  menu_items_.clear();
  // Without a running loop, nothing else sends the change to the display.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

Result<> GtkBackend::set_menu_item_text(const std::string& id, const std::string& text) {
  auto it = menu_items_.find(id);
  if (it == menu_items_.end()) return std::unexpected("no menu item " + id);
  gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  return {};
}

}  // namespace tolvane::framework
