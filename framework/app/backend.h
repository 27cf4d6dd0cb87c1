// The hooks a window system implements for the framework. The framework calls every hook on the
// main thread (through `dispatch` when it starts elsewhere), except `dispatch` itself.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "framework/core/context.h"
#include "framework/core/native_ui.h"

namespace tolvane::framework {

class App;

class Backend {
 public:
  virtual ~Backend() = default;

  // The scheme names of the page, bridge and media origins ("tv", "ipc", "asset" here; a
  // WebView2 backend serves http://app.localhost and friends instead).
  [[nodiscard]] virtual std::string page_origin() const { return "tv://localhost"; }
  [[nodiscard]] virtual std::string ipc_origin() const { return "ipc://localhost"; }
  [[nodiscard]] virtual std::string media_origin() const { return "asset://localhost"; }

  // Prepares the window system and registers the schemes, which call app.handle_scheme.
  virtual Result<> start(const App& app) = 0;
  // Runs the event loop until quit; answers the exit code.
  virtual int run_loop() = 0;
  virtual void quit(int code) = 0;
  // Runs `task` on the main thread, after every task dispatched before it.
  virtual void dispatch(std::function<void()> task) = 0;
  [[nodiscard]] virtual bool on_main_thread() const = 0;
  // The language, "en" or "zh", of the messages the backend shows on its own (a web view that
  // cannot be shown); the shell keeps it the tray's. Called on the main thread.
  virtual void set_message_language(const std::string& language) { (void)language; }

  virtual Result<> create_window(const WindowSettings& settings, const std::string& url) = 0;
  virtual void destroy_window(const std::string& label) = 0;
  virtual Result<> show_window(const std::string& label) = 0;
  virtual Result<> hide_window(const std::string& label) = 0;
  virtual Result<> focus_window(const std::string& label) = 0;
  virtual Result<> unminimize_window(const std::string& label) = 0;
  virtual Result<> set_window_title(const std::string& label, const std::string& title) = 0;
  virtual Result<> set_window_badge(const std::string& label, const std::optional<std::string>& badge) = 0;
  virtual Result<> request_attention(const std::string& label) = 0;
  virtual Result<> set_min_size(const std::string& label, int width, int height) = 0;
  virtual Result<> start_dragging(const std::string& label) = 0;
  [[nodiscard]] virtual bool window_visible(const std::string& label) const = 0;
  virtual void eval_script(const std::string& label, const std::string& script) = 0;

  virtual Result<> create_tray(const TrayIconSpec& layout) = 0;
  virtual Result<> set_menu_item_text(const std::string& id, const std::string& text) = 0;
  // Takes the icon out of the tray at once (what the process does next may take a while).
  virtual void remove_tray() = 0;

  virtual Result<std::string> message_dialog(const MessageDialogSpec& layout) = 0;
  virtual Result<std::optional<std::string>> pick_folder(const FolderDialogSpec& layout) = 0;
  virtual Result<std::optional<std::string>> save_file(const SaveDialogSpec& layout) = 0;
  virtual Result<> open_url(const std::string& url) = 0;
  virtual Result<> reveal_item(const std::string& path) = 0;
};

}  // namespace tolvane::framework
