// The notification-area icon and its menu.
#include "framework/win32/win32_backend.h"

#include "framework/win32/win32_state.h"

namespace tolvane::framework {

Result<> Win32Backend::create_tray(const TrayIconSpec& layout) {
  if (state_->tray_state.built) return std::unexpected("tray exists");
  state_->tray_icon = icon_from_rgba(layout.icon);
  if (state_->tray_icon == nullptr) return std::unexpected(failed("CreateIconIndirect"));
  state_->tray_menu = ::CreatePopupMenu();
  if (state_->tray_menu == nullptr) return std::unexpected(failed("CreatePopupMenu"));
  for (const MenuItem& item : layout.menu) {
    const UINT id = kFirstMenuCommand + static_cast<UINT>(state_->menu_ids.size());
    const UINT flags = MF_STRING | (item.enabled() ? MF_ENABLED : MF_GRAYED);
    if (!::AppendMenuW(state_->tray_menu, flags, id, to_wide(item.text()).c_str())) {
      return std::unexpected(failed("AppendMenuW"));
    }
    state_->menu_ids.push_back(item.id());
  }
  state_->menu_on_left_click = layout.menu_on_left_click;
  auto& data = state_->tray;
  data.cbSize = sizeof data;
  data.hWnd = state_->messages;
  data.uID = 1;
  data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = state_->tray_icon;
  const std::wstring tip = to_wide(layout.tooltip).substr(0, std::size(data.szTip) - 1);
  std::copy(tip.begin(), tip.end(), data.szTip);
  state_->tray_state.built = true;
  // A log-on start can come before the notification area, or find it too busy to answer: the icon
  // then shows once the taskbar announces itself or a retry is taken (message_proc), and the start
  // goes on.
  state_->tray_notify(win32_rules::TrayMoment::Start);
  return {};
}

void Win32Backend::State::tray_notify(win32_rules::TrayMoment moment) {
  tray_state = win32_rules::tray_step(tray_state, moment, [this](win32_rules::TrayCall call) {
    return ::Shell_NotifyIconW(call == win32_rules::TrayCall::Add ? NIM_ADD : NIM_MODIFY, &tray) != FALSE;
  });
  if (const auto delay = win32_rules::tray_retry_delay(tray_state)) {
    ::SetTimer(messages, kTrayRetryTimer, static_cast<UINT>(delay->count()), nullptr);
  } else {
    ::KillTimer(messages, kTrayRetryTimer);
  }
}

void Win32Backend::State::tray_end() {
  if (messages != nullptr) ::KillTimer(messages, kTrayRetryTimer);
  tray_state = win32_rules::tray_end(tray_state, [this](win32_rules::TrayCall) {
    return ::Shell_NotifyIconW(NIM_DELETE, &tray) != FALSE;
  });
}

// Called when the loop ends, before the process ends its threads: a forced end after that never
// runs the destructor, so whatever icon of ours may be in the taskbar goes now.
void Win32Backend::remove_tray() { state_->tray_end(); }

Result<> Win32Backend::set_menu_item_text(const std::string& id, const std::string& text) {
  for (std::size_t i = 0; i < state_->menu_ids.size(); ++i) {
    if (state_->menu_ids[i] != id) continue;
    if (!::ModifyMenuW(state_->tray_menu, kFirstMenuCommand + static_cast<UINT>(i), MF_BYCOMMAND | MF_STRING,
                       kFirstMenuCommand + i, to_wide(text).c_str())) {
      return std::unexpected(failed("ModifyMenuW"));
    }
    return {};
  }
  return std::unexpected("no menu item " + id);
}

}  // namespace tolvane::framework
