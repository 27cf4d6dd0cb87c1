// The Windows backend: Win32 windows hosting WebView2, the tray through Shell_NotifyIcon with a
// popup menu, the system's dialogs. The page, bridge and media origins are
// http://{app,ipc,asset}.localhost, answered through WebResourceRequested. The installed WebView2
// runtime is found and loaded at run time (webview2_runtime.h); without it, or without a writable
// profile folder, the user is told what is missing and the program ends instead of showing a blank
// window.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/app/app.h"
#include "framework/app/backend.h"

namespace tolvane::framework {

class Win32Backend : public Backend {
 public:
  Win32Backend();
  ~Win32Backend() override;

  [[nodiscard]] std::string page_origin() const override { return "http://app.localhost"; }
  [[nodiscard]] std::string ipc_origin() const override { return "http://ipc.localhost"; }
  [[nodiscard]] std::string media_origin() const override { return "http://asset.localhost"; }

  Result<> start(const App& app) override;
  int run_loop() override;
  void quit(int code) override;
  void dispatch(std::function<void()> task) override;
  bool on_main_thread() const override;
  Result<> create_window(const WindowSettings& settings, const std::string& url) override;
  void destroy_window(const std::string& label) override;
  Result<> show_window(const std::string& label) override;
  Result<> hide_window(const std::string& label) override;
  Result<> focus_window(const std::string& label) override;
  Result<> unminimize_window(const std::string& label) override;
  Result<> set_window_title(const std::string& label, const std::string& title) override;
  Result<> set_window_badge(const std::string& label, const std::optional<std::string>& badge) override;
  Result<> request_attention(const std::string& label) override;
  Result<> set_min_size(const std::string& label, int width, int height) override;
  Result<> start_dragging(const std::string& label) override;
  bool window_visible(const std::string& label) const override;
  void eval_script(const std::string& label, const std::string& script) override;
  Result<> create_tray(const TrayIconSpec& layout) override;
  void remove_tray() override;
  Result<> set_menu_item_text(const std::string& id, const std::string& text) override;
  Result<std::string> message_dialog(const MessageDialogSpec& layout) override;
  Result<std::optional<std::string>> pick_folder(const FolderDialogSpec& layout) override;
  Result<std::optional<std::string>> save_file(const SaveDialogSpec& layout) override;
  Result<> open_url(const std::string& url) override;
  Result<> reveal_item(const std::string& path) override;

  // How a web view that cannot be made is told to the user (a message box); tests replace it.
  void set_failure_reporter(std::function<void(const std::string&)> report);
  // The language of those messages, "zh" or "en"; by default the tray's (the user's preferred UI
  // language by the tray's rule).
  void set_message_language(const std::string& language) override;

  struct State;  // the window system's objects; defined with the backend

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tolvane::framework
