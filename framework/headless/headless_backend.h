// A backend without a window system, for tests: it records what the framework asks of the
// windows, the tray and the dialogs, answers dialogs from a script, and lets the test play the
// user (close a window, click the tray, invoke a command from a page).
#pragma once

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app/app.h"
#include "framework/app/backend.h"

namespace tolvane::framework {

class HeadlessBackend : public Backend {
 public:
  struct WindowState {
    WindowSettings settings;
    std::string url;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool attention = false;
    std::optional<std::string> badge;
    std::string title;
  };

  // ---- what the test plays ----
  // Runs inside run_loop; the loop returns after it with the exit code that `quit` set (-1 when
  // nothing quit).
  void set_driver(std::function<void()> driver);
  // Sends a scheme request as a page of `window` at `page_url` would; the future holds the answer
  // once the command gives it (at once for inline ones).
  std::shared_future<HttpResponse> request(const std::string& window, const std::string& page_url,
                                           const std::string& method, const std::string& url,
                                           const std::string& body = {},
                                           std::map<std::string, std::string> headers = {});
  // POST <ipc>/<command> from the window `main` on the page origin, waiting for the answer.
  HttpResponse invoke(const std::string& command, const std::string& body = "{}");
  bool close_window(const std::string& label);
  void tray_icon_event(const TrayIconEvent& event);
  void tray_menu_event(const std::string& id);
  // The next answer of a message dialog (a button label) or of a file dialog (a path or nothing).
  void script_dialog_answer(std::optional<std::string> answer);

  // ---- what the test reads ----
  // The running application, once started.
  [[nodiscard]] std::optional<App> app() const { return App::upgrade(app_); }
  [[nodiscard]] std::optional<WindowState> window_state(const std::string& label) const;
  // Every message handed to __tvIpc.deliver, in order, per window.
  [[nodiscard]] std::vector<std::string> delivered(const std::string& window) const;
  [[nodiscard]] std::optional<TrayIconSpec> tray() const;
  [[nodiscard]] std::map<std::string, std::string> menu_labels() const;
  [[nodiscard]] std::vector<std::string> calls() const;  // window/dialog/opener calls, in order
  [[nodiscard]] std::optional<int> quit_code() const;
  void set_fail_tray(bool fail) { fail_tray_ = fail; }
  // While held, dispatched tasks wait (a busy main thread); releasing runs them in order.
  void hold_dispatch(bool hold);

  // ---- Backend ----
  Result<> start(const App& app) override;
  int run_loop() override;
  void quit(int code) override;
  void dispatch(std::function<void()> task) override;
  void set_message_language(const std::string& language) override;
  bool on_main_thread() const override { return true; }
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

  // Minimise, for tests of un-minimising.
  void minimize(const std::string& label);

 private:
  Result<> with_window(const std::string& label, const std::string& call,
                       const std::function<void(WindowState&)>& change);
  std::optional<std::string> next_dialog_answer();

  mutable std::recursive_mutex mutex_;
  bool hold_dispatch_ = false;
  std::vector<std::function<void()>> held_tasks_;
  std::weak_ptr<void> app_;
  std::function<void()> driver_;
  std::map<std::string, WindowState> windows_;
  std::map<std::string, std::vector<std::string>> delivered_;
  std::optional<TrayIconSpec> tray_;
  std::map<std::string, std::string> menu_labels_;
  std::vector<std::string> calls_;
  std::deque<std::optional<std::string>> dialog_answers_;
  std::optional<int> quit_code_;
  bool fail_tray_ = false;
};

}  // namespace tolvane::framework
