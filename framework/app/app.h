// The application framework: an application with managed state, windows by label, a tray icon
// with a menu, events and ordered channels to the page, the command bridge with its permission
// check, the page and media schemes, native dialogs, an opener and single-instance start.
//
// `App` is a cheap copyable handle; every copy reaches the same application. Its operations may be
// called from any thread: those that touch the window system are carried to the main thread by the
// backend. The shared logic lives here; a `Backend` (GTK, headless, later WebView2) implements only
// the hooks that touch the window system.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "framework/core/context.h"
#include "framework/core/native_ui.h"
#include "framework/instance/single_instance.h"
#include "framework/web/http.h"
#include "framework/web/media_scheme.h"

namespace tolvane::framework {

class App;
class Backend;

// A window by label. Every operation fails with an error text when the window no longer exists.
class Window {
 public:
  Window(App app, std::string label);
  [[nodiscard]] const std::string& label() const { return label_; }

  Result<> show() const;
  Result<> hide() const;
  Result<> set_focus() const;
  Result<> unminimize() const;
  Result<> set_title(const std::string& title) const;
  // A short overlay text on the window's taskbar button; nothing removes it.
  Result<> set_badge_label(const std::optional<std::string>& label) const;
  Result<> request_user_attention() const;
  Result<> set_min_size(int width, int height) const;
  Result<> start_dragging() const;
  [[nodiscard]] bool is_visible() const;
  [[nodiscard]] std::string title() const;

 private:
  std::shared_ptr<App> app_;
  std::string label_;
};

// ---- the command bridge -------------------------------------------------------------------------

// Answers one invocation exactly once; later answers are dropped. Usable from any thread.
class Resolver {
 public:
  Resolver() = default;
  explicit Resolver(std::function<void(HttpResponse)> respond);
  void resolve(const nlohmann::json& value) const;
  // The same with the value as JSON text, sent byte for byte (its members keep their order).
  void resolve_json_text(std::string json_text) const;
  void reject(const std::string& error) const;
  [[nodiscard]] bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string window;
  std::string command;
  nlohmann::json args;  // an object
  Resolver resolver;
};

using InvokeHandler = std::function<void(const App&, Invocation)>;
using SetupHook = std::function<Result<>(const App&)>;
using WindowEventHandler = std::function<void(const App&, const Window&, WindowEvent&)>;
using SecondInstanceHandler =
    std::function<void(const App&, const std::vector<std::string>& args, const std::string& cwd)>;
// The updater's check as the page's operation sees it: null or a record with `version`.
using UpdateCheck = std::function<Result<nlohmann::json>(const App&, std::uint64_t timeout_ms)>;

// An ordered message channel to the page, made from a channel argument of an invocation.
class Channel {
 public:
  Channel(App app, std::string window, long long id);
  Result<> send(const nlohmann::json& message) const;
  // The same with the message as JSON text, delivered byte for byte so that its members keep their
  // order; text that is not one JSON value is refused and nothing is sent.
  Result<> send_json(std::string_view message_json) const;
  // Ends the channel after every earlier message.
  void close() const;
  [[nodiscard]] long long id() const { return id_; }

 private:
  std::shared_ptr<App> app_;
  std::string window_;
  long long id_;
  std::shared_ptr<std::atomic<long long>> next_;
};

// ---- the application ----------------------------------------------------------------------------

struct SingleInstanceSettings {
  std::string socket_dir;  // empty: $XDG_RUNTIME_DIR, else /tmp
};

// Everything the application is configured with before it runs.
struct AppBuilder {
  std::optional<SingleInstanceSettings> single_instance;
  SecondInstanceHandler on_second_instance;
  bool dialogs = false;
  bool opener = false;
  bool updater = false;
  UpdateCheck update_check;
  // Starts the framework's own blocking workers (a dialog, the update check, a media file's
  // answer), each holding the application; unset: a thread nobody waits for. The shell hands its thread registry, so that
  // they end before the process does.
  std::function<void(std::function<void()>)> spawn_worker;
  InvokeHandler invoke_handler;
  SetupHook setup;
  std::vector<WindowEventHandler> window_event_handlers;
  // Called on the main thread as soon as the event loop has returned, before the single-instance
  // claim goes: what must hold before a launch can become the first instance in this one's place.
  std::function<void(const App&)> on_loop_ended;
  std::vector<std::string> args;  // the process's arguments, for the single-instance hand-over
};

enum class StartOutcome { Ran, HandedOver };
// The step of a start past the single-instance claim whose failure stopped it: the window system
// (its set-up, the window class), the setup hook (the tray and its menu among it), the window.
enum class StartStep : std::uint8_t { WindowSystem, Setup, Window };

class App {
 public:
  App(std::shared_ptr<Backend> backend, AppBuilder builder);
  App(const App&) = default;
  App& operator=(const App&) = default;

  // Starts the application: hands over to a running instance (returns 0 at once), creates the
  // windows, calls the setup hook (its error ends the start), then runs the event loop until
  // `exit`; after it, hides the windows, lets the single-instance claim go and removes the tray
  // icon. Returns the exit code, or the error that stopped the start.
  Result<int> run(AppContext context);
  [[nodiscard]] StartOutcome start_outcome() const;
  // Why the start neither handed over nor became the first instance, when that stopped it.
  [[nodiscard]] std::optional<SingleInstance::ClaimFailure> claim_failure() const;
  // Which step failed, when a step past the claim stopped the start.
  [[nodiscard]] std::optional<StartStep> failed_step() const;

  void exit(int code) const;

  // Managed state: one value per type for the application's life; registering a type again keeps
  // the first value and answers false.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
  }

  [[nodiscard]] std::optional<Window> window(std::string_view label) const;
  [[nodiscard]] std::vector<std::string> window_labels() const;
  [[nodiscard]] const AppContext& context() const;
  [[nodiscard]] const std::string& version() const;
  // The process's arguments as the builder recorded them at start (program name first).
  [[nodiscard]] const std::vector<std::string>& args() const;
  // Stops listening as the single instance, so that a process started next becomes the first.
  void release_single_instance() const;
  // Where the single-instance claim listens (its socket or pipe); empty when it holds none.
  [[nodiscard]] std::string single_instance_path() const;

  // Tray and menus.
  Result<MenuItem> make_menu_item(const std::string& id, const std::string& text, bool enabled) const;
  Result<> build_tray(TrayIconSpec layout) const;
  // The language of the messages the backend shows on its own; the shell's tray language.
  void set_message_language(const std::string& language) const;

  // Sends an event to every page's listeners of that event, in emission order.
  Result<> emit(std::string_view event, const nlohmann::json& payload) const;
  // The same with the payload as JSON text, delivered byte for byte so that its members keep
  // their order; text that is not one JSON value is refused and nothing is sent.
  Result<> emit_json(std::string_view event, std::string_view payload_json) const;
  // An event whose newest payload is all a page needs (a state, or a notice that the page acts on
  // once however often it came): never dropped by a full queue, so each such event holds a slot of
  // its own per listener; one still waiting for the page is replaced by the newer, which takes its
  // place at the end.
  Result<> emit_newest(std::string_view event, const nlohmann::json& payload) const;
  Result<> emit_newest_json(std::string_view event, std::string_view payload_json) const;

  // Dialogs (the dialogs plug-in): block the calling thread until the user answers.
  [[nodiscard]] Result<std::string> message_dialog(const MessageDialogSpec& layout) const;
  [[nodiscard]] Result<std::optional<std::string>> pick_folder(const FolderDialogSpec& layout) const;
  [[nodiscard]] Result<std::optional<std::string>> save_file(const SaveDialogSpec& layout) const;
  // Opener plug-in.
  Result<> open_url(const std::string& url) const;
  Result<> reveal_item(const std::string& path) const;

  // The media scope: grants one canonical file path.
  Result<> allow_media_file(const std::string& canonical_path) const;
  [[nodiscard]] const MediaScope& media_scope() const;

  // ---- entry points for backends -----------------------------------------------------------
  // A request of one of the framework's schemes; `respond` may be called later, from any thread.
  void handle_scheme(const SchemeRequest& request, std::function<void(HttpResponse)> respond) const;
  // A window event; answers whether the window must stay (close prevented).
  bool handle_window_event(const std::string& label, WindowEventKind kind) const;
  void handle_tray_icon_event(const TrayIconEvent& event) const;
  void handle_tray_menu_event(const std::string& id) const;
  void handle_second_instance(const std::vector<std::string>& args, const std::string& cwd) const;
  // The window's page was (re)loaded: its listeners are gone.
  void handle_page_loaded(const std::string& label) const;

  // The page origin of this backend ("tv://localhost" on Linux) and the other two origins.
  [[nodiscard]] std::string page_origin() const;
  [[nodiscard]] std::string ipc_origin() const;
  [[nodiscard]] std::string media_origin() const;

  // Queues one message for a page's __tvIpc.deliver, keeping one FIFO order across threads.
  void push_to_page(const std::string& window, std::string message) const;

  [[nodiscard]] Backend& backend() const;

  // A reference that does not keep the application alive (for backends, which the app owns).
  [[nodiscard]] std::weak_ptr<void> downgrade() const { return shared_; }
  [[nodiscard]] static std::optional<App> upgrade(const std::weak_ptr<void>& weak);

 private:
  friend class Window;
  friend class MenuItem;
  struct Shared;
  explicit App(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  [[nodiscard]] std::shared_ptr<void> state_any(std::type_index type) const;
  void handle_invoke(const SchemeRequest& request, std::function<void(HttpResponse)> respond) const;
  void serve_media_off_main(const SchemeRequest& request, const std::function<void(HttpResponse)>& respond) const;
  void run_framework_operation(const Invocation& invocation, const CommandGrant& grant) const;
  void drain_pushes() const;
  struct ListenerMessage {
    std::string window;
    long long listener;
    std::string message;
  };
  [[nodiscard]] std::vector<ListenerMessage> listener_messages(std::string_view event,
                                                               std::string_view payload_json) const;
  void enqueue(const std::string& window, std::string message, std::string newest_key) const;
  template <class F>
  auto on_main(F&& f) const;

  std::shared_ptr<Shared> shared_;
};

// A native message box for before the framework runs (no owner window, warning icon, one OK
// button). Blocks until dismissed.
void show_startup_message_box(const std::string& title, const std::string& text);

}  // namespace tolvane::framework
