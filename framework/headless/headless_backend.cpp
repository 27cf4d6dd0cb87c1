/*
 * Stands in for a window system by keeping windows, tray, menu labels and dialog answers in
 * memory. Calls from the framework change that state under one mutex and mostly append a line to
 * calls_, which a test reads back as copies. Calls that play the user go the other way, through
 * the weak reference to the application that start stores; before start, or once the application
 * is gone, they do nothing or report failure. The driver, dispatched tasks and calls into the
 * application run without the mutex held.
 */
#include "framework/headless/headless_backend.h"

#include <filesystem>

#include "framework/web/bridge.h"
#include "platform/files/path_text.h"

namespace tolvane::framework {

namespace {
// Must match the text that wraps a delivered message exactly, since eval_script strips it by
// length.
constexpr std::string_view kDeliverPrefix = "window.__tvIpc && window.__tvIpc.deliver(";
}

void HeadlessBackend::set_driver(std::function<void()> driver) { driver_ = std::move(driver); }

std::shared_future<HttpResponse> HeadlessBackend::request(const std::string& window,
                                                          const std::string& page_url,
                                                          const std::string& method,
                                                          const std::string& url, const std::string& body,
                                                          std::map<std::string, std::string> headers) {
  // The callback shares ownership of the promise, so the answer may come after this method has
  // returned. It must come only once: a second set_value throws std::future_error.
  auto promise = std::make_shared<std::promise<HttpResponse>>();
  std::shared_future<HttpResponse> future = promise->get_future().share();
  auto app = App::upgrade(app_);
  // The future is made ready with a 503 here, so a caller that waits on it does not hang when
  // there is no application.
  if (!app) {
    HttpResponse r;
    r.status = 503;
    promise->set_value(r);
    return future;
  }
  SchemeRequest request{method, url, std::move(headers), body, window, page_url};
  app->handle_scheme(request, [promise](HttpResponse r) { promise->set_value(std::move(r)); });
  return future;
}

HttpResponse HeadlessBackend::invoke(const std::string& command, const std::string& body) {
  // Blocks until the answer is there. If a command's answer depends on a task kept back by
  // hold_dispatch, another thread has to release it.
  return request("main", page_origin() + "/index.html", "POST", ipc_origin() + "/" + command, body).get();
}

bool HeadlessBackend::close_window(const std::string& label) {
  auto app = App::upgrade(app_);
  // Only reports the request to the application; the entry in windows_ stays until destroy_window
  // is called. Without an application the result is false.
  return app && app->handle_window_event(label, WindowEventKind::CloseRequested);
}

void HeadlessBackend::tray_icon_event(const TrayIconEvent& event) {
  if (auto app = App::upgrade(app_)) app->handle_tray_icon_event(event);
}

void HeadlessBackend::tray_menu_event(const std::string& id) {
  if (auto app = App::upgrade(app_)) app->handle_tray_menu_event(id);
}

void HeadlessBackend::script_dialog_answer(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  // All dialog kinds take from this one queue, first in, first out, so answers must be queued in
  // the order the dialogs will open.
  dialog_answers_.push_back(std::move(answer));
}

std::optional<HeadlessBackend::WindowState> HeadlessBackend::window_state(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessBackend::delivered(const std::string& window) const {
  std::lock_guard lock(mutex_);
  auto it = delivered_.find(window);
  return it == delivered_.end() ? std::vector<std::string>{} : it->second;
}

std::optional<TrayIconSpec> HeadlessBackend::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::map<std::string, std::string> HeadlessBackend::menu_labels() const {
  std::lock_guard lock(mutex_);
  return menu_labels_;
}

std::vector<std::string> HeadlessBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<int> HeadlessBackend::quit_code() const {
  std::lock_guard lock(mutex_);
  return quit_code_;
}

Result<> HeadlessBackend::start(const App& app) {
  app_ = app.downgrade();
  return {};
}

int HeadlessBackend::run_loop() {
  // Runs before the lock is taken; holding it would block other threads that call into this
  // backend while the driver works.
  if (driver_) driver_();
  std::lock_guard lock(mutex_);
  return quit_code_.value_or(-1);
}

void HeadlessBackend::set_message_language(const std::string& language) {
  std::lock_guard lock(mutex_);
  calls_.push_back("message language " + language);
}

void HeadlessBackend::quit(int code) {
  std::lock_guard lock(mutex_);
  // The first code wins: quit(0) followed by quit(3) leaves 0, though calls_ lists both.
  if (!quit_code_) quit_code_ = code;
  calls_.push_back("quit " + std::to_string(code));
}

void HeadlessBackend::dispatch(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (hold_dispatch_) {
      held_tasks_.push_back(std::move(task));
      return;
    }
  }
  // Runs on the calling thread before dispatch returns, and outside the lock so that other threads
  // can use the backend meanwhile.
  task();
}

void HeadlessBackend::hold_dispatch(bool hold) {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    hold_dispatch_ = hold;
    // Swapping the tasks out under the lock lets them run after it is released, and a task that
    // dispatches or holds again cannot disturb the list being walked.
    if (!hold) tasks.swap(held_tasks_);
  }
  for (auto& t : tasks) t();
}

Result<> HeadlessBackend::create_window(const WindowSettings& settings, const std::string& url) {
  std::lock_guard lock(mutex_);
  WindowState w;
  w.settings = settings;
  w.url = url;
  w.visible = settings.visible;
  w.focused = settings.focused;
  w.title = settings.title;
  // A second window with the same label replaces the first one's state, including its badge and
  // its minimized flag.
  windows_[settings.label] = w;
  calls_.push_back("create " + settings.label);
  return {};
}

void HeadlessBackend::destroy_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  // Messages in delivered_ are kept, so a test can still read them after the window is gone.
  windows_.erase(label);
  calls_.push_back("destroy " + label);
}

Result<> HeadlessBackend::with_window(const std::string& label, const std::string& call,
                                      const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(mutex_);
  // Recorded before the lookup, so a call on an unknown label shows up in calls_ even though it
  // returns an error.
  calls_.push_back(call + " " + label);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("no window " + label);
  change(it->second);
  return {};
}

Result<> HeadlessBackend::show_window(const std::string& label) {
  return with_window(label, "show", [](WindowState& w) { w.visible = true; });
}
Result<> HeadlessBackend::hide_window(const std::string& label) {
  return with_window(label, "hide", [](WindowState& w) {
    w.visible = false;
    w.focused = false;
  });
}
Result<> HeadlessBackend::focus_window(const std::string& label) {
  // Focusing a hidden window succeeds but leaves it unfocused.
  return with_window(label, "focus", [](WindowState& w) { w.focused = w.visible; });
}
Result<> HeadlessBackend::unminimize_window(const std::string& label) {
  return with_window(label, "unminimize", [](WindowState& w) { w.minimized = false; });
}
Result<> HeadlessBackend::set_window_title(const std::string& label, const std::string& title) {
  return with_window(label, "title", [&](WindowState& w) { w.title = title; });
}
Result<> HeadlessBackend::set_window_badge(const std::string& label, const std::optional<std::string>& badge) {
  return with_window(label, "badge", [&](WindowState& w) { w.badge = badge; });
}
Result<> HeadlessBackend::request_attention(const std::string& label) {
  return with_window(label, "attention", [](WindowState& w) { w.attention = true; });
}
Result<> HeadlessBackend::set_min_size(const std::string& label, int width, int height) {
  return with_window(label, "min_size", [&](WindowState& w) {
    w.settings.min_width = width;
    w.settings.min_height = height;
  });
}
Result<> HeadlessBackend::start_dragging(const std::string& label) {
  // Nothing to change: what remains is the record "drag <label>" and the error for an unknown
  // window.
  return with_window(label, "drag", [](WindowState&) {});
}
void HeadlessBackend::minimize(const std::string& label) {
  (void)with_window(label, "minimize", [](WindowState& w) {
    w.minimized = true;
    w.focused = false;
  });
}

bool HeadlessBackend::window_visible(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

void HeadlessBackend::eval_script(const std::string& label, const std::string& script) {
  std::lock_guard lock(mutex_);
  std::string message = script;
  // Keeps only the argument of the deliver call: a script ending in deliver({"a":1}); is stored as
  // {"a":1}. The 2 taken off is the length of ");". A script of another shape is stored whole.
  if (message.starts_with(kDeliverPrefix) && message.ends_with(");")) {
    message = message.substr(kDeliverPrefix.size(), message.size() - kDeliverPrefix.size() - 2);
  }
  delivered_[label].push_back(std::move(message));
  calls_.push_back("deliver " + label);
}

void HeadlessBackend::remove_tray() {
  std::lock_guard lock(mutex_);
  // menu_labels_ is left as it was, so item texts stay readable after the tray is removed.
  tray_.reset();
  calls_.push_back("remove tray");
}

Result<> HeadlessBackend::create_tray(const TrayIconSpec& layout) {
  std::lock_guard lock(mutex_);
  // Refused before anything is touched: an earlier tray, the labels and calls_ stay as they were.
  if (fail_tray_) return std::unexpected("tray unavailable");
  tray_ = layout;
  // Merges into the existing labels: a repeated id takes the new text, and ids from an earlier
  // tray remain.
  for (const auto& item : layout.menu) menu_labels_[item.id()] = item.text();
  calls_.push_back("tray " + layout.id);
  return {};
}

Result<> HeadlessBackend::set_menu_item_text(const std::string& id, const std::string& text) {
  std::lock_guard lock(mutex_);
  // Only ids that create_tray has registered can be renamed. The new text goes to menu_labels_,
  // while the layout in tray_ keeps the original.
  if (!menu_labels_.contains(id)) return std::unexpected("no menu item " + id);
  menu_labels_[id] = text;
  return {};
}

std::optional<std::string> HeadlessBackend::next_dialog_answer() {
  std::lock_guard lock(mutex_);
  // An empty queue gives the same result as a queued empty answer: the dialog was closed without a
  // choice.
  if (dialog_answers_.empty()) return std::nullopt;
  auto answer = dialog_answers_.front();
  dialog_answers_.pop_front();
  return answer;
}

Result<std::string> HeadlessBackend::message_dialog(const MessageDialogSpec& layout) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("message " + layout.title);
  }
  // Closing the dialog without a button counts as the cancel button (or OK when it has one).
  const std::string fallback = layout.with_cancel
                                   ? (layout.cancel_label.empty() ? std::string(kDefaultCancelLabel) : layout.cancel_label)
                                   : (layout.ok_label.empty() ? std::string(kDefaultOkLabel) : layout.ok_label);
  return next_dialog_answer().value_or(fallback);
}

Result<std::optional<std::string>> HeadlessBackend::pick_folder(const FolderDialogSpec& layout) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("pick_folder " + layout.start_dir);
  }
  return next_dialog_answer();
}

Result<std::optional<std::string>> HeadlessBackend::save_file(const SaveDialogSpec& layout) {
  {
    std::lock_guard lock(mutex_);
    // The folder appears only when one was given: "save_file a.txt in /tmp" against "save_file
    // a.txt".
    calls_.push_back("save_file " + layout.default_name + (layout.start_dir.empty() ? "" : " in " + layout.start_dir));
  }
  return next_dialog_answer();
}

Result<> HeadlessBackend::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  calls_.push_back("open_url " + url);
  return {};
}

Result<> HeadlessBackend::reveal_item(const std::string& path) {
  std::lock_guard lock(mutex_);
  // As a file manager would: a missing item is refused.
  std::error_code ec;
  // With the error code, a failed lookup yields false instead of throwing and is refused like a
  // missing item. A refused path is not recorded in calls_.
  if (!std::filesystem::exists(platform::path_from_utf8(path), ec)) return std::unexpected("no such file or folder: " + path);
  calls_.push_back("reveal " + path);
  return {};
}

}  // namespace tolvane::framework
