/*
 * Implements menu item handles and the application's tray support. Handles made from one item
 * share a single state block, which refers back to the application only weakly, so work that needs
 * the application must first lock that reference. Backend calls go through on_main, while tray
 * events are passed to handlers that build_tray stored earlier.
 */
#include "framework/app/app.h"

#include "framework/app/app_shared.h"

namespace tolvane::framework {

// ---- MenuItem -----------------------------------------------------------------------------------

const std::string& MenuItem::id() const {
  // Static storage lets an empty handle return a reference that outlives the call.
  static const std::string kNone;
  return state_ ? state_->id : kNone;
}

std::string MenuItem::text() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

bool MenuItem::enabled() const { return state_ && state_->enabled; }

Result<> MenuItem::set_text(const std::string& text) const {
  if (!state_) return std::unexpected("menu item does not exist");
  // A successful lock also keeps the shared state alive until the backend call below is done.
  auto shared = std::static_pointer_cast<App::Shared>(state_->app.lock());
  if (!shared) return std::unexpected("application has ended");
  App app(shared);
  {
    std::lock_guard lock(state_->mutex);
    state_->text = text;
  }
  const std::string id = state_->id;
  return app.on_main([&] { return shared->backend->set_menu_item_text(id, text); });
}

Result<MenuItem> App::make_menu_item(const std::string& id, const std::string& text, bool enabled) const {
  std::lock_guard lock(shared_->mutex);
  // Check and insert happen under one lock, so two callers cannot both claim an id. A second
  // "quit" gets an error and the first item stays registered.
  if (shared_->menu_items.contains(id)) return std::unexpected("duplicate menu item id: " + id);
  MenuItem item;
  item.state_ = std::make_shared<MenuItem::State>();
  item.state_->id = id;
  item.state_->text = text;
  item.state_->enabled = enabled;
  item.state_->app = shared_;
  shared_->menu_items[id] = item.state_;
  return item;
}

void App::set_message_language(const std::string& language) const {
  (void)on_main([&]() -> Result<> {
    shared_->backend->set_message_language(language);
    return {};
  });
}

Result<> App::build_tray(TrayIconSpec layout) const {
  if (layout.icon.width <= 0 || layout.icon.height <= 0) return std::unexpected("tray icon has no image");
  {
    std::lock_guard lock(shared_->mutex);
    // Handlers are stored before the tray is created, so an event arriving during creation already
    // finds them.
    shared_->on_tray_icon = layout.on_icon_event;
    shared_->on_tray_menu = layout.on_menu_event;
  }
  return on_main([&] { return shared_->backend->create_tray(layout); });
}

void App::handle_tray_icon_event(const TrayIconEvent& event) const {
  std::function<void(const App&, const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(shared_->mutex);
    // Copied so the handler runs without the mutex and may itself call methods that lock it, such
    // as make_menu_item.
    handler = shared_->on_tray_icon;
  }
  try {
    if (handler) handler(*this, event);
  } catch (...) {
  }
}

void App::handle_tray_menu_event(const std::string& id) const {
  std::function<void(const App&, const TrayMenuEvent&)> handler;
  {
    std::lock_guard lock(shared_->mutex);
    handler = shared_->on_tray_menu;
  }
  try {
    if (handler) handler(*this, TrayMenuEvent{id});
  } catch (...) {
  }
}

}  // namespace tolvane::framework
