// The backend's windows: made, shown, hidden and scripted by label.
#include "framework/win32/win32_backend.h"

#include "framework/win32/win32_state.h"

namespace tolvane::framework {

Result<> Win32Backend::create_window(const WindowSettings& settings, const std::string& url) {
  if (state_->windows.contains(settings.label)) return std::unexpected("window exists: " + settings.label);
  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!settings.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME);
  if (!settings.maximizable) style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
  if (!settings.minimizable) style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
  if (!settings.decorations) style = WS_POPUP | WS_THICKFRAME;
  // Sizes are the page area's in logical pixels (as the other backend sets its content size). The
  // window is made hidden where the system places it, then sized for the scale of that monitor and
  // its own frame, and fitted into the monitor's work area, before it shows.
  ::SetLastError(ERROR_SUCCESS);
  HWND hwnd = ::CreateWindowExW(0, kWindowClass, to_wide(settings.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                                settings.width, settings.height, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) return std::unexpected(failed("CreateWindowExW"));
  // A laptop's screen may hold less than the page above its taskbar.
  const auto first = first_place(hwnd, settings.width, settings.height, settings.min_width, settings.min_height);
  ::SetWindowPos(hwnd, nullptr, first.left, first.top, first.width(), first.height(), SWP_NOZORDER | SWP_NOACTIVATE);
  State::WindowParts parts;
  parts.hwnd = hwnd;
  parts.pending_url = url;
  parts.min_width = settings.min_width;
  parts.min_height = settings.min_height;
  parts.zoom_hotkeys = settings.zoom_hotkeys;
  parts.file_drop = settings.file_drop;
  // The program's own icon at the sizes this scale asks for; the page's image, one size for all,
  // only where the executable carries none.
  if (!apply_app_icons(hwnd, icon_module(), parts.app_icons) && !settings.icon_png.empty()) {
    auto image = decode_png(settings.icon_png);
    if (!image) {
      ::DestroyWindow(hwnd);
      return std::unexpected("window icon bytes");
    }
    parts.icon = icon_from_rgba(*image);
    if (parts.icon != nullptr) {
      ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(parts.icon));
      ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(parts.icon));
    }
  }
  if (!settings.closable) {
    if (HMENU menu = ::GetSystemMenu(hwnd, FALSE)) ::EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  }
  state_->windows[settings.label] = std::move(parts);
  ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state_.get()));
  if (auto env = state_->ensure_environment(); !env) {
    destroy_window(settings.label);
    return std::unexpected(env.error());
  }
  if (state_->environment) {
    state_->attach_view(settings.label);
    // A web view that could not be made has closed its window. The runtime may have said so from
    // inside its handlers, before this call returned: the user is told now, outside them, since a
    // start that fails here never runs the loop.
    if (!state_->windows.contains(settings.label)) {
      if (runtime_handlers_running == 0) state_->tell_failure();
      return std::unexpected("no web view in window " + settings.label);
    }
  } else {
    state_->waiting_labels.push_back(settings.label);
  }
  if (settings.visible) ::ShowWindow(hwnd, settings.focused ? SW_SHOW : SW_SHOWNOACTIVATE);
  return {};
}

void Win32Backend::destroy_window(const std::string& label) {
  auto it = state_->windows.find(label);
  if (it == state_->windows.end()) return;
  State::WindowParts parts = std::move(it->second);
  state_->windows.erase(it);
  if (parts.controller) parts.controller->Close();
  ::DestroyWindow(parts.hwnd);
  if (parts.icon != nullptr) ::DestroyIcon(parts.icon);
  free_icons(parts.app_icons);
  if (auto app = App::upgrade(state_->app)) app->handle_window_event(label, WindowEventKind::Destroyed);
}

#define TV_WIN32_WINDOW(label)                                                   \
  auto* parts = state_->find(label);                                             \
  if (parts == nullptr) return std::unexpected("no window " + label);           \
  HWND hwnd = parts->hwnd

Result<> Win32Backend::show_window(const std::string& label) {
  TV_WIN32_WINDOW(label);
  ::ShowWindow(hwnd, SW_SHOW);
  return {};
}
Result<> Win32Backend::hide_window(const std::string& label) {
  TV_WIN32_WINDOW(label);
  ::ShowWindow(hwnd, SW_HIDE);
  return {};
}
Result<> Win32Backend::focus_window(const std::string& label) {
  TV_WIN32_WINDOW(label);
  if (!::SetForegroundWindow(hwnd)) ::FlashWindow(hwnd, TRUE);
  return {};
}
Result<> Win32Backend::unminimize_window(const std::string& label) {
  TV_WIN32_WINDOW(label);
  if (::IsIconic(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
  return {};
}
Result<> Win32Backend::set_window_title(const std::string& label, const std::string& title) {
  TV_WIN32_WINDOW(label);
  if (!::SetWindowTextW(hwnd, to_wide(title).c_str())) return std::unexpected(failed("SetWindowTextW"));
  return {};
}
Result<> Win32Backend::set_window_badge(const std::string& label, const std::optional<std::string>&) {
  TV_WIN32_WINDOW(label);
  (void)hwnd;
  return std::unexpected("window badges are not built for Windows yet");
}
Result<> Win32Backend::request_attention(const std::string& label) {
  TV_WIN32_WINDOW(label);
  FLASHWINFO flash{sizeof(FLASHWINFO), hwnd, FLASHW_TRAY | FLASHW_TIMERNOFG, 0, 0};
  ::FlashWindowEx(&flash);
  return {};
}
Result<> Win32Backend::set_min_size(const std::string& label, int width, int height) {
  TV_WIN32_WINDOW(label);
  parts->min_width = width;
  parts->min_height = height;
  ::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
  return {};
}
Result<> Win32Backend::start_dragging(const std::string& label) {
  TV_WIN32_WINDOW(label);
  ::ReleaseCapture();
  ::SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  return {};
}
#undef TV_WIN32_WINDOW

bool Win32Backend::window_visible(const std::string& label) const {
  auto it = state_->windows.find(label);
  return it != state_->windows.end() && ::IsWindowVisible(it->second.hwnd);
}

void Win32Backend::eval_script(const std::string& label, const std::string& script) {
  auto* parts = state_->find(label);
  if (parts == nullptr) return;
  if (!parts->view) {
    parts->pending_scripts.push_back(script);
    return;
  }
  // Each script on its own: one that throws does not stop those after it.
  parts->view->ExecuteScript(to_wide("try{" + script + "}catch(e){}").c_str(), nullptr);
}

}  // namespace tolvane::framework
