// The tray: its four menu items with their catalog keys, relabelling, and the click handlers.
#pragma once

#include <array>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app/app.h"

namespace tolvane::shell {

struct TrayRow {
  std::string_view id;
  std::string_view key;
};

inline constexpr std::array<TrayRow, 4> kTrayRows = {{
    {"show", "ui.tray_open"},
    {"export_logs", "ui.tray_export_logs"},
    {"stop", "ui.stop_service"},
    {"quit", "ui.tray_quit"},
}};

// Managed state: (catalog key, menu item) per tray item, in menu order.
struct TrayItems {
  std::vector<std::pair<std::string, framework::MenuItem>> items;
};

// The four items labelled in `language`; the first failure ends the build.
[[nodiscard]] framework::Result<TrayItems> build_tray_items(const framework::App& app, std::string_view language);
// Relabels every item in `language`; answers the first failure, after trying them all.
framework::Result<> relabel_tray(const TrayItems& items, std::string_view language);

// The tray's stop item: the stop, run on one of the shell's threads.
using TrayStop = std::function<void(const framework::App&)>;

// The tray icon: id `main`, the embedded image, tooltip "Tolvane", the menu on right click only.
[[nodiscard]] framework::TrayIconSpec tray_icon_spec(const TrayItems& items, TrayStop stop);

void handle_tray_icon_event(const framework::App& app, const framework::TrayIconEvent& event);
void handle_tray_menu_event(const framework::App& app, const framework::TrayMenuEvent& event, const TrayStop& stop);

// The embedded 32 x 32 tray image (PNG).
std::string_view tray_icon_png();

}  // namespace tolvane::shell
