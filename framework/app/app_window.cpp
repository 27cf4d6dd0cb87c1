/*
 * Implements window operations addressed by label, and the handling of window events. A Window
 * holds an App and a label rather than a native handle, so operations look the label up again when
 * they run. The shared windows map, guarded by the application's mutex, stores titles by label,
 * and closing or destroying a window removes its entry along with its listeners.
 */
#include "framework/app/app.h"

#include "framework/app/app_shared.h"

namespace tolvane::framework {

// ---- Window -------------------------------------------------------------------------------------

Window::Window(App app, std::string label) : app_(std::make_shared<App>(std::move(app))), label_(std::move(label)) {}

// Expands to the whole method body, including the return. The lookup sits in the same callback as
// the backend call, so it is made when the operation runs, not when it is requested.
#define TV_WINDOW_OP(call)                                                      \
  return app_->on_main([&]() -> Result<> {                                      \
    if (!app_->window(label_)) return std::unexpected("window not found: " + label_); \
    return app_->backend().call;                                                \
  })

Result<> Window::show() const { TV_WINDOW_OP(show_window(label_)); }
Result<> Window::hide() const { TV_WINDOW_OP(hide_window(label_)); }
Result<> Window::set_focus() const { TV_WINDOW_OP(focus_window(label_)); }
Result<> Window::unminimize() const { TV_WINDOW_OP(unminimize_window(label_)); }
Result<> Window::set_badge_label(const std::optional<std::string>& label) const {
  TV_WINDOW_OP(set_window_badge(label_, label));
}
Result<> Window::request_user_attention() const { TV_WINDOW_OP(request_attention(label_)); }
Result<> Window::set_min_size(int width, int height) const { TV_WINDOW_OP(set_min_size(label_, width, height)); }
Result<> Window::start_dragging() const { TV_WINDOW_OP(start_dragging(label_)); }
#undef TV_WINDOW_OP

Result<> Window::set_title(const std::string& title) const {
  return app_->on_main([&]() -> Result<> {
    if (!app_->window(label_)) return std::unexpected("window not found: " + label_);
    auto r = app_->backend().set_window_title(label_, title);
    // The stored title changes only after the backend accepts it, so a failed call leaves title()
    // returning the previous one.
    if (r) {
      std::lock_guard lock(app_->shared_->mutex);
      app_->shared_->windows[label_] = title;
    }
    return r;
  });
}

bool Window::is_visible() const {
  return app_->on_main([&] { return app_->window(label_) && app_->backend().window_visible(label_); });
}

std::string Window::title() const {
  std::lock_guard lock(app_->shared_->mutex);
  auto it = app_->shared_->windows.find(label_);
  // An unknown label gives an empty string, just like a window whose title is empty.
  return it == app_->shared_->windows.end() ? std::string() : it->second;
}

bool App::handle_window_event(const std::string& label, WindowEventKind kind) const {
  auto w = window(label);
  if (!w) return false;
  // One event object passes through all handlers, so a single handler can prevent the close for
  // everyone. A handler that throws does not stop the later ones.
  WindowEvent event(kind);
  for (const auto& handler : shared_->builder.window_event_handlers) {
    try {
      handler(*this, *w, event);
    } catch (...) {
    }
  }
  if (kind == WindowEventKind::CloseRequested && !event.close_prevented()) {
    {
      // The lock covers only the map changes and is released before destroy_window, so the backend
      // is not called with the mutex held.
      std::lock_guard lock(shared_->mutex);
      shared_->windows.erase(label);
      shared_->listeners.erase(label);
    }
    shared_->backend->destroy_window(label);
  }
  if (kind == WindowEventKind::Destroyed) {
    std::lock_guard lock(shared_->mutex);
    shared_->windows.erase(label);
    shared_->listeners.erase(label);
  }
  return event.close_prevented();
}

}  // namespace tolvane::framework
