// The Linux backend: GTK 3 windows with WebKitGTK web views, the tray through Ayatana
// AppIndicator, GTK's native dialogs. The page, bridge and media origins are the custom schemes
// "tv:", "ipc:" and "asset:". Linux has no taskbar badge: setting one is an error here.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "framework/app/app.h"
#include "framework/app/backend.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _AppIndicator AppIndicator;

namespace tolvane::framework {

class GtkBackend : public Backend {
 public:
  struct Options {
    // Test builds only: let a WebDriver session drive the main web view.
    bool allow_automation = false;
    // Test builds only: a script every page runs first, before the page's own (the benchmark
    // observes the pushes with it).
    std::string prelude_script;
    // Test builds only: a JSON file {"message": "ok"|"cancel", "folder": path|null} that answers
    // the native dialogs in place of a user (read at each dialog), and a file whose content, a
    // tray menu item's id, clicks that item (polled, then removed).
    std::string dialog_answers;
    std::string tray_clicks;
    // Test builds only: a file to which each address the opener would open (a web page, a folder
    // to reveal) is appended, one a line, in place of opening it.
    std::string opened_urls;
    // The folder where the web view keeps what pages store (local storage, caches), asked for when
    // the backend starts. Unset: nothing is kept beyond the run, and nothing lands in the engine's
    // default place, which every program on the machine would share.
    std::function<std::string()> web_data_dir;
  };
  GtkBackend();
  explicit GtkBackend(Options options);
  ~GtkBackend() override;

  // Called on the main thread each time a window's page finished loading (tests).
  void set_on_page_loaded(std::function<void(const std::string& label)> callback);
  // Runs a script in the window's page and hands its result as JSON text, or an error text
  // prefixed with "error: " (tests).
  void evaluate(const std::string& label, const std::string& script,
                std::function<void(std::string)> done);
  // Writes the visible part of the window's page as a PNG file; `done` gets whether it worked.
  void snapshot(const std::string& label, const std::string& png_path, std::function<void(bool)> done);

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

  // The GObject data key under which a window and its web view carry the window's label.
  static constexpr const char* kLabelKey = "tolvane-window-label";

  struct WindowParts {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
  };

 private:
  GtkWidget* parent_window() const;

  Options options_;
  std::weak_ptr<void> app_;
  std::thread::id main_thread_;
  int exit_code_ = 0;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, WindowParts> windows_;
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, GtkWidget*> menu_items_;
  std::string icon_dir_;
  std::function<void(const std::string&)> on_page_loaded_;
  // Scripts for eval_script, per window, run together at the next idle moment: one call into the
  // web process per burst of pushes instead of one per push.
  std::map<std::string, std::string> pending_scripts_;
  unsigned flush_source_ = 0;
  void flush_scripts();
};

}  // namespace tolvane::framework
