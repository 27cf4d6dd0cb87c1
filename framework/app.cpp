/*
 * Runs a desktop application on top of a Backend, with App and the handles made from it working on
 * one shared state block. App::run claims the single instance, starts the backend, calls the setup
 * function, creates the windows and then stays in the event loop. Page requests enter at
 * handle_scheme and are sorted by origin; a command passes the permission lookup and is answered
 * once through a Resolver, at once or from another thread. Messages for a page go the other way,
 * through a queue that is emptied on the main thread. Calls that need the main thread go through
 * on_main, which waits for their result, so no lock that main-thread work needs may be held around
 * it.
 */
#include "framework/app.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <type_traits>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "framework/backend.h"
#include "framework/web/bridge.h"
#include "framework/web/page_scheme.h"
#include "framework/single_instance.h"

namespace tolvane::framework {

// Shared by the copies of a MenuItem. make_menu_item fills it in before the item is handed out;
// afterwards set_text changes `text`, and `mutex` guards that.
struct MenuItem::State {
  std::string id;
  std::string text;
  bool enabled = true;
  std::weak_ptr<void> app;  // App::Shared, kept weak so the menu never keeps the app alive
  std::mutex mutex;
};

// Shared by the copies of a Resolver, so an answer through one copy counts for all of them.
// Whoever turns `answered` from false to true is the one that may call `respond`.
struct Resolver::State {
  std::function<void(HttpResponse)> respond;
  std::atomic<bool> answered{false};
};

// The state behind the App handles. `builder` and `context` are set in the constructor and at the
// start of run and are read without a lock, so they must not change once other threads may call
// in. Tasks queued on the backend hold this block weakly and do nothing when it has gone.
struct App::Shared {
  std::shared_ptr<Backend> backend;
  AppBuilder builder;
  AppContext context;
  std::unique_ptr<SingleInstance> single_instance;
  StartOutcome outcome = StartOutcome::Ran;
  MediaScope media;

  std::mutex mutex;  // guards everything below
  std::map<std::type_index, std::shared_ptr<void>> state;
  // The list of windows that exist as far as App is concerned: App::window looks here, so an entry
  // decides whether operations, page requests and pushed messages for a label are accepted.
  std::map<std::string, std::string> windows;  // label -> title
  std::map<std::string, std::map<long long, std::string>> listeners;  // window -> id -> event
  // Starts at 1 because event:listen takes id 0 to mean that the page gave no number.
  long long next_listener = 1;
  std::map<std::string, std::shared_ptr<MenuItem::State>> menu_items;
  std::function<void(const App&, const TrayIconEvent&)> on_tray_icon;
  std::function<void(const App&, const TrayMenuEvent&)> on_tray_menu;

  struct Push {
    std::string window;
    std::string message;
    // For an event of which only the newest counts: the event and its listener; else empty.
    std::string newest_key;
  };
  // Set when the event loop has returned.
  std::atomic<bool> loop_ended{false};

  // Guards the queue and its byte count, apart from `mutex`. emit_json lets go of this lock before
  // it looks up listeners under the other one, so the two need no fixed order there.
  std::mutex push_mutex;
  std::deque<Push> pushes;
  // The sum of the message sizes in `pushes`. It has to follow each insertion and removal, as
  // emit_json decides by it whether another event fits.
  std::size_t push_bytes = 0;
};

// Events waiting for the main thread are bounded, so that a flood costs bounded memory; what does
// not fit is dropped, while command answers always go through.
constexpr std::size_t kMaxQueuedMessages = 8192;
// 64u << 20 is 67,108,864 bytes, or 64 MiB.
constexpr std::size_t kMaxQueuedBytes = 64u << 20;

// Runs `f` on the main thread and returns its result. A caller already there runs it directly,
// since waiting for a dispatched task would block the very thread that has to run it. Other
// callers wait here, which is why `f` may capture their locals by reference. What `f` throws
// reaches the caller, through the future when the task was dispatched.
template <class F>
auto App::on_main(F&& f) const {
  using R = std::invoke_result_t<F>;
  if (shared_->backend->on_main_thread()) return f();
  // Once the event loop has ended nothing runs what is dispatched: a thread that asks then (a
  // dialog of a command that quitting interrupted) gets a failure instead of waiting for good.
  const auto ended = [] {
    // A bool has no place for an error text, so after the end of the loop is_visible reports
    // false. Other result types must be constructible from an unexpected string.
    if constexpr (std::is_same_v<R, bool>) {
      return false;
    } else {
      return R(std::unexpected(std::string("the application has ended")));
    }
  };
  if (shared_->loop_ended.load()) return ended();
  // A packaged_task cannot be copied. Behind a shared pointer the dispatched lambda can be, and
  // the task stays alive in the backend's queue after a caller that gave up has returned.
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto future = task->get_future();
  // Whoever takes the claim first either runs the task or gives up on it; a task given up on never
  // runs later against this frame.
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  shared_->backend->dispatch([task, claimed] {
    if (!claimed->exchange(true)) (*task)();
  });
  // A finished task wakes the wait at once; the 20 ms steps are there to notice `loop_ended`,
  // which wakes nobody. If the exchange returns true, the main thread has already begun the task,
  // which may use this frame, so the wait goes on until it is done.
  while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (shared_->loop_ended.load() && !claimed->exchange(true)) return ended();
  }
  return future.get();
}

namespace {

// Builds an answer outside a Resolver, for requests turned down before an Invocation exists. The
// allow-origin header is needed on failures too, or the browser would keep the error text from the
// page.
HttpResponse json_response(int status, const nlohmann::json& body, const std::string& allow_origin) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = body.dump();
  r.headers.emplace_back("Access-Control-Allow-Origin", allow_origin);
  return r;
}

// Runs a blocking body on a thread of its own and answers from there, so the main thread (which
// delivers scheme requests) is never held by a dialog or a network check.
void answer_off_main(Resolver resolver, std::function<Result<nlohmann::json>()> body) {
  // The thread is detached and outlives the caller, so resolver and body are held by value.
  // Exceptions have to be caught inside it, because one that leaves a thread's function ends the
  // process.
  std::thread([resolver, body = std::move(body)] {
    try {
      auto r = body();
      if (r) {
        resolver.resolve(*r);
      } else {
        resolver.reject(r.error());
      }
    } catch (const std::exception& e) {
      resolver.reject(e.what());
    } catch (...) {
      resolver.reject("unknown error");
    }
  }).detach();
}

}  // namespace

// ---- Resolver -----------------------------------------------------------------------------------

Resolver::Resolver(std::function<void(HttpResponse)> respond) : state_(std::make_shared<State>()) {
  state_->respond = std::move(respond);
}

// The exchange returns the earlier value, so the first of several answers goes out and later ones
// are dropped without an error, also when they race on different threads.
void Resolver::resolve(const nlohmann::json& value) const {
  if (!state_ || state_->answered.exchange(true)) return;
  HttpResponse r;
  r.status = 200;
  r.content_type = "application/json";
  // Replacing ill-formed UTF-8 keeps the one answer: a throw here would come after `answered` was
  // set and leave the page waiting for good.
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  state_->respond(std::move(r));
}

// Sends the text as it stands, without parsing it; the caller has to pass valid JSON.
void Resolver::resolve_json_text(std::string json_text) const {
  if (!state_ || state_->answered.exchange(true)) return;
  HttpResponse r;
  r.status = 200;
  r.content_type = "application/json";
  r.body = std::move(json_text);
  state_->respond(std::move(r));
}

// The page tells a failure by status 400, and the body is the error as a JSON string: the text `no
// disk` is sent with its quotation marks. After an answer has been given this does nothing, so
// error handlers may call it without checking.
void Resolver::reject(const std::string& error) const {
  if (!state_ || state_->answered.exchange(true)) return;
  HttpResponse r;
  r.status = 400;
  r.content_type = "application/json";
  r.body = nlohmann::json(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  state_->respond(std::move(r));
}

// Turns true when an answer is claimed, which is shortly before `respond` is called with it.
bool Resolver::answered() const { return state_ && state_->answered.load(); }

// ---- Window -------------------------------------------------------------------------------------

Window::Window(App app, std::string label) : app_(std::make_shared<App>(std::move(app))), label_(std::move(label)) {}

// The label is looked up inside on_main, in the same main-thread step as the backend call, so a
// window closed while the call was waiting its turn gives an error instead of reaching the backend
// with a stale label.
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

// The new title is recorded after the backend has accepted it, so title() keeps returning the
// former one when the change fails. The lock is taken after the lookup, which locks the same
// non-recursive mutex itself.
Result<> Window::set_title(const std::string& title) const {
  return app_->on_main([&]() -> Result<> {
    if (!app_->window(label_)) return std::unexpected("window not found: " + label_);
    auto r = app_->backend().set_window_title(label_, title);
    if (r) {
      std::lock_guard lock(app_->shared_->mutex);
      app_->shared_->windows[label_] = title;
    }
    return r;
  });
}

// An unknown label gives false without asking the backend.
bool Window::is_visible() const {
  return app_->on_main([&] { return app_->window(label_) && app_->backend().window_visible(label_); });
}

// Answers from the recorded titles, so it needs no trip to the main thread. A label with no entry
// gives an empty string.
std::string Window::title() const {
  std::lock_guard lock(app_->shared_->mutex);
  auto it = app_->shared_->windows.find(label_);
  return it == app_->shared_->windows.end() ? std::string() : it->second;
}

// ---- MenuItem -----------------------------------------------------------------------------------

const std::string& MenuItem::id() const {
  // The function returns a reference, so an item without state needs an empty string that outlives
  // the call.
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
  // The strong pointer keeps the shared state and its backend alive until the call below has
  // finished, even if the last other App handle goes away meanwhile.
  auto shared = std::static_pointer_cast<App::Shared>(state_->app.lock());
  if (!shared) return std::unexpected("application has ended");
  App app(shared);
  {
    // The lock covers the assignment alone. Held across on_main, it would block a main thread that
    // is calling text() on this item, while this thread waits for that one.
    std::lock_guard lock(state_->mutex);
    state_->text = text;
  }
  const std::string id = state_->id;
  return app.on_main([&] { return shared->backend->set_menu_item_text(id, text); });
}

// ---- Channel ------------------------------------------------------------------------------------

Channel::Channel(App app, std::string window, long long id)
    : app_(std::make_shared<App>(std::move(app))),
      window_(std::move(window)),
      id_(id),
      next_(std::make_shared<std::atomic<long long>>(0)) {}

// Copies of a channel share the counter, so their messages are numbered 0, 1, 2 in one series.
// Taking a number and queueing are two steps: with two threads sending, message 1 may enter the
// queue before message 0. The limits of emit_json do not apply here.
Result<> Channel::send(const nlohmann::json& message) const {
  app_->push_to_page(window_, channel_message(id_, next_->fetch_add(1), message));
  return {};
}

Result<> Channel::send_json(std::string_view message_json) const {
  // Checked before a number is taken, so a refused message leaves no gap in the series.
  if (!nlohmann::json::accept(message_json)) return std::unexpected("channel message is not JSON");
  app_->push_to_page(window_, channel_message_json(id_, next_->fetch_add(1), message_json));
  return {};
}

// The end takes a number from the same series: after messages 0, 1 and 2 it carries 3.
void Channel::close() const { app_->push_to_page(window_, channel_end_message(id_, next_->fetch_add(1))); }

// ---- App ----------------------------------------------------------------------------------------

App::App(std::shared_ptr<Backend> backend, AppBuilder builder) : shared_(std::make_shared<Shared>()) {
  shared_->backend = std::move(backend);
  shared_->builder = std::move(builder);
}

// Turns the weak handle kept by other objects back into an App, or nullopt once the state has
// gone. The void pointer has lost its type, so the handle must have been made from a Shared.
std::optional<App> App::upgrade(const std::weak_ptr<void>& weak) {
  auto shared = std::static_pointer_cast<Shared>(weak.lock());
  if (!shared) return std::nullopt;
  return App(std::move(shared));
}

Backend& App::backend() const { return *shared_->backend; }
const AppContext& App::context() const { return shared_->context; }
const std::string& App::version() const { return shared_->context.version; }
StartOutcome App::start_outcome() const { return shared_->outcome; }
const std::vector<std::string>& App::args() const { return shared_->builder.args; }
void App::release_single_instance() const {
  std::unique_ptr<SingleInstance> instance;
  {
    std::lock_guard lock(shared_->mutex);
    // Leaves a null pointer behind, so a second call does nothing.
    instance = std::move(shared_->single_instance);
  }
  // Destroyed outside the lock: it waits for its listening thread to end.
}
std::string App::page_origin() const { return shared_->backend->page_origin(); }
std::string App::ipc_origin() const { return shared_->backend->ipc_origin(); }
std::string App::media_origin() const { return shared_->backend->media_origin(); }
const MediaScope& App::media_scope() const { return shared_->media; }

// The first value of a type stays: emplace does not replace it, and false tells the caller that
// the new value was not taken.
bool App::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.emplace(type, std::move(value)).second;
}

// Returns a shared pointer, so the value stays alive for the caller after the lock is released. A
// type that was not registered gives null.
std::shared_ptr<void> App::state_any(std::type_index type) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->state.find(type);
  return it == shared_->state.end() ? nullptr : it->second;
}

// Locks `mutex` itself, so it must not be called with that lock held. The answer holds for the
// moment of the lookup; the window may close before the handle is used, which is why Window's
// operations look it up again.
std::optional<Window> App::window(std::string_view label) const {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->windows.contains(std::string(label))) return std::nullopt;
  }
  return Window(*this, std::string(label));
}

std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::string> out;
  for (const auto& [label, title] : shared_->windows) out.push_back(label);
  return out;
}

// Returns the exit code of the event loop, or an error from one of the steps before it. The setup
// function runs between the backend's start and the first configured window, so state it registers
// is in place before those pages can send a command.
Result<int> App::run(AppContext context) {
  shared_->context = std::move(context);
  for (const auto& file : shared_->context.media_scope) {
    if (auto e = shared_->media.grant(file); !e.empty()) return std::unexpected(e);
  }
  if (shared_->builder.single_instance) {
    const std::string& id = shared_->context.identifier;
    char cwd[4096] = {};
    // The buffer's content is not defined after a failed getcwd, so an empty string is handed over
    // instead.
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    // The claim is stored in Shared, so a strong pointer in its callback would form a ring that
    // keeps both alive.
    std::weak_ptr<Shared> weak = shared_;
    auto claim = SingleInstance::claim(
        shared_->builder.single_instance->socket_dir, id, shared_->builder.args, cwd,
        [weak](std::vector<std::string> args, std::string from) {
          auto shared = weak.lock();
          if (!shared) return;
          // The callback only passes the request on to the main thread. The weak pointer is tried
          // again there, since the application may have ended while the task was queued.
          shared->backend->dispatch([weak, args = std::move(args), from = std::move(from)] {
            if (auto s = weak.lock()) {
              App(s).handle_second_instance(args, from);
            }
          });
        });
    if (!claim) return std::unexpected(claim.error());
    // Two levels of result: an error means that the claim failed, while a null instance means that
    // the arguments went to an instance already running. This process then returns 0 without
    // having started the backend.
    if (!*claim) {
      shared_->outcome = StartOutcome::HandedOver;
      return 0;
    }
    shared_->single_instance = std::move(*claim);
  }
  if (auto r = shared_->backend->start(*this); !r) return std::unexpected(r.error());
  if (shared_->builder.setup) {
    if (auto r = shared_->builder.setup(*this); !r) return std::unexpected(r.error());
  }
  for (const auto& w : shared_->context.windows) {
    {
      std::lock_guard lock(shared_->mutex);
      // Recorded before the window is created, because its first page request may come at once and
      // handle_scheme answers 403 for a label that is not in the map.
      shared_->windows[w.label] = w.title;
    }
    // One leading slash is dropped, so `/index.html` and `index.html` both give the page origin
    // followed by `/index.html`.
    const std::string url = page_origin() + "/" + (w.url.starts_with("/") ? w.url.substr(1) : w.url);
    if (auto r = shared_->backend->create_window(w, url); !r) return std::unexpected(r.error());
  }
  const int code = shared_->backend->run_loop();
  // Releases the threads waiting in on_main: they see the flag at their next 20 ms step and return
  // a failure.
  shared_->loop_ended = true;
  return code;
}

// From another thread this returns before the quit has happened. The task holds the backend
// itself, so it does not depend on the App still being there.
void App::exit(int code) const {
  auto backend = shared_->backend;
  if (backend->on_main_thread()) {
    backend->quit(code);
  } else {
    backend->dispatch([backend, code] { backend->quit(code); });
  }
}

Result<MenuItem> App::make_menu_item(const std::string& id, const std::string& text, bool enabled) const {
  std::lock_guard lock(shared_->mutex);
  // The backend is told which item to change by its id, so two items must not share one.
  if (shared_->menu_items.contains(id)) return std::unexpected("duplicate menu item id: " + id);
  MenuItem item;
  item.state_ = std::make_shared<MenuItem::State>();
  item.state_->id = id;
  item.state_->text = text;
  item.state_->enabled = enabled;
  item.state_->app = shared_;
  // The map holds the state strongly, so an id stays taken even after the last MenuItem copy for
  // it has gone.
  shared_->menu_items[id] = item.state_;
  return item;
}

Result<> App::build_tray(TrayIconSpec layout) const {
  if (layout.icon.width <= 0 || layout.icon.height <= 0) return std::unexpected("tray icon has no image");
  {
    std::lock_guard lock(shared_->mutex);
    // The handlers are stored before the tray is created, so an event that arrives right away
    // finds them. The lock is released before on_main, because the main thread takes it to handle
    // tray events.
    shared_->on_tray_icon = layout.on_icon_event;
    shared_->on_tray_menu = layout.on_menu_event;
  }
  return on_main([&] { return shared_->backend->create_tray(layout); });
}

// dump() throws when a string in the payload is not valid UTF-8, unlike the replacing form used by
// Resolver, so the text has to be well formed.
Result<> App::emit(std::string_view event, const nlohmann::json& payload) const {
  return emit_json(event, payload.dump());
}

Result<> App::emit_json(std::string_view event, std::string_view payload_json) const {
  // The text is spliced into a script run in the page: only a single JSON value may go in.
  if (!nlohmann::json::accept(payload_json)) return std::unexpected("event payload is not JSON: " + std::string(event));
  {
    std::lock_guard lock(shared_->push_mutex);
    // The limits are tested once per event, with the payload counted once, before the number of
    // listeners is known. They are therefore soft: with 8191 messages waiting, an event with three
    // listeners is accepted and leaves 8194.
    if (shared_->pushes.size() >= kMaxQueuedMessages ||
        shared_->push_bytes + payload_json.size() > kMaxQueuedBytes) {
      return std::unexpected("page queue full; event dropped: " + std::string(event));
    }
  }
  // An event that nobody listens to queues nothing and still succeeds.
  for (auto& m : listener_messages(event, payload_json)) push_to_page(m.window, std::move(m.message));
  return {};
}

Result<> App::emit_newest_json(std::string_view event, std::string_view payload_json) const {
  if (!nlohmann::json::accept(payload_json)) return std::unexpected("event payload is not JSON: " + std::string(event));
  // Each listener holds at most one of these in the queue, so they need no room of the bound.
  for (auto& m : listener_messages(event, payload_json)) {
    // The key joins event and listener id, such as `progress`, a line break and `3`; enqueue
    // compares the window as well. Listeners therefore do not displace one another's messages.
    enqueue(m.window, std::move(m.message), std::string(event) + '\n' + std::to_string(m.listener));
  }
  return {};
}

std::vector<App::ListenerMessage> App::listener_messages(std::string_view event,
                                                        std::string_view payload_json) const {
  std::vector<ListenerMessage> messages;
  // The messages are built and copied out under the lock, so that the callers queue them without
  // holding it. A listener gets a message of its own, because its id is part of the text.
  std::lock_guard lock(shared_->mutex);
  for (const auto& [window, ids] : shared_->listeners) {
    for (const auto& [id, name] : ids) {
      if (name == event) messages.push_back({window, id, event_message_json(event, id, payload_json)});
    }
  }
  return messages;
}

void App::push_to_page(const std::string& window, std::string message) const { enqueue(window, std::move(message), {}); }

// Adds a message and makes sure that a drain is on its way. With a `newest_key`, an older waiting
// message of the same window and key is removed first, and the new one goes to the end of the
// queue, not into the old place.
void App::enqueue(const std::string& window, std::string message, std::string newest_key) const {
  bool schedule = false;
  {
    std::lock_guard lock(shared_->push_mutex);
    if (!newest_key.empty()) {
      std::erase_if(shared_->pushes, [&](const Shared::Push& p) {
        if (p.window != window || p.newest_key != newest_key) return false;
        shared_->push_bytes -= p.message.size();
        return true;
      });
    }
    // A queue that already holds messages has a drain pending, so a burst costs one dispatch. If
    // the removal above emptied the queue, a second drain is dispatched; the one that finds
    // nothing left does nothing.
    schedule = shared_->pushes.empty();
    shared_->push_bytes += message.size();
    shared_->pushes.push_back(Shared::Push{window, std::move(message), std::move(newest_key)});
  }
  // Dispatched after the lock is released, since drain_pushes takes the same lock and would block
  // if the task ran at once.
  if (schedule) {
    std::weak_ptr<Shared> weak = shared_;
    shared_->backend->dispatch([weak] {
      if (auto s = weak.lock()) {
        App(s).drain_pushes();
      }
    });
  }
}

void App::drain_pushes() const {
  std::deque<Shared::Push> batch;
  {
    std::lock_guard lock(shared_->push_mutex);
    // Swapping keeps the lock away from the scripts run below. Messages that arrive meanwhile find
    // an empty queue and schedule a drain of their own.
    batch.swap(shared_->pushes);
    shared_->push_bytes = 0;
  }
  for (const auto& push : batch) {
    // Messages for a window closed since they were queued are dropped here.
    if (this->window(push.window)) shared_->backend->eval_script(push.window, deliver_script(push.message));
  }
}

// Blocks the calling thread until the dialog has been answered, so a page command calls it from a
// thread of its own. The plugin flag is tested first, before the main thread is involved.
Result<std::string> App::message_dialog(const MessageDialogSpec& layout) const {
  if (!shared_->builder.dialogs) return std::unexpected("dialog plugin not initialized");
  return on_main([&] { return shared_->backend->message_dialog(layout); });
}

Result<std::optional<std::string>> App::pick_folder(const FolderDialogSpec& layout) const {
  if (!shared_->builder.dialogs) return std::unexpected("dialog plugin not initialized");
  return on_main([&] { return shared_->backend->pick_folder(layout); });
}

Result<std::optional<std::string>> App::save_file(const SaveDialogSpec& layout) const {
  if (!shared_->builder.dialogs) return std::unexpected("dialog plugin not initialized");
  return on_main([&] { return shared_->backend->save_file(layout); });
}

// Tests the opener flag and nothing about the address. The scope rules for an address sent by a
// page are applied in run_framework_operation before it calls this.
Result<> App::open_url(const std::string& url) const {
  if (!shared_->builder.opener) return std::unexpected("opener plugin not initialized");
  return on_main([&] { return shared_->backend->open_url(url); });
}

Result<> App::reveal_item(const std::string& path) const {
  if (!shared_->builder.opener) return std::unexpected("opener plugin not initialized");
  return on_main([&] { return shared_->backend->reveal_item(path); });
}

Result<> App::allow_media_file(const std::string& canonical_path) const {
  // grant returns the error text, and an empty string means that it succeeded.
  if (auto e = shared_->media.grant(canonical_path); !e.empty()) return std::unexpected(e);
  return {};
}

// Routes a request by the origin of its address: commands, granted media files or the
// application's own page. An origin that is none of the three gets 404.
void App::handle_scheme(const SchemeRequest& request, std::function<void(HttpResponse)> respond) const {
  const std::string origin = url_origin(request.url);
  try {
    if (origin == ipc_origin()) {
      handle_invoke(request, std::move(respond));
    } else if (origin == media_origin()) {
      // The page reads granted media across origins (its fetches as much as its media elements).
      HttpResponse r = serve_media_request(shared_->media, request);
      r.headers.emplace_back("Access-Control-Allow-Origin", page_origin());
      respond(std::move(r));
    } else if (origin == page_origin()) {
      // Only the application's own windows load the page.
      if (!window(request.window_label)) {
        HttpResponse r;
        r.status = 403;
        respond(std::move(r));
        return;
      }
      respond(serve_page_request(shared_->context, request));
    } else {
      HttpResponse r;
      r.status = 404;
      respond(std::move(r));
    }
  } catch (...) {
    HttpResponse r;
    r.status = 500;
    respond(std::move(r));
  }
}

// Turns a request into a command call: preflight, method, permission and arguments are dealt with
// in that order, so the body is not parsed for a page that lacks the permission. What passes goes
// to the framework's operations or the application's handler.
void App::handle_invoke(const SchemeRequest& request, std::function<void(HttpResponse)> respond) const {
  const std::string allow_origin = page_origin();
  // Browsers send this preflight before a cross-origin POST with a JSON content type. It runs no
  // command, so it is answered without a permission lookup.
  if (request.method == "OPTIONS") {
    HttpResponse r;
    r.status = 204;
    r.headers = {{"Access-Control-Allow-Origin", allow_origin},
                 {"Access-Control-Allow-Methods", "POST"},
                 {"Access-Control-Allow-Headers", "Content-Type"}};
    respond(std::move(r));
    return;
  }
  // Decoding comes before the slash is removed: `/app%3Aversion` becomes `/app:version` and then
  // `app:version`.
  std::string command = percent_decode(split_url(request.url).path);
  if (command.starts_with("/")) command.erase(0, 1);
  const std::string page = url_origin(request.page_url);
  // Holds copies, because a Resolver may call it from another thread long after this method and
  // its request have gone.
  auto with_cors = [respond, allow_origin](HttpResponse r) {
    r.headers.emplace_back("Access-Control-Allow-Origin", allow_origin);
    respond(std::move(r));
  };
  if (request.method != "POST") {
    respond(json_response(400, not_allowed_text(command), allow_origin));
    return;
  }
  // The permission depends on the command, the window and the origin of the page that asks, so the
  // same command may be open to one window and closed to another. The grant points into the
  // context, which run does not change after its start.
  const CommandGrant* grant =
      find_grant(shared_->context.permissions, command, request.window_label, page, allow_origin);
  if (!grant) {
    respond(json_response(400, not_allowed_text(command), allow_origin));
    return;
  }
  // The arguments start as an empty object, so an empty body and `{}` mean the same to a handler.
  Invocation invocation{request.window_label, command, nlohmann::json::object(), Resolver(with_cors)};
  if (!request.body.empty()) {
    // With exceptions turned off, malformed text comes back as a discarded value. Valid JSON that
    // is not an object, such as `[1]` or `5`, is refused as well, since arguments are looked up by
    // name.
    auto parsed = nlohmann::json::parse(request.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      invocation.resolver.reject("invalid args for command " + command + ": expected a JSON object");
      return;
    }
    invocation.args = std::move(parsed);
  }
  try {
    // A colon marks the framework's own operations. A name with one never reaches the
    // application's handler, so application commands must do without it.
    if (command.find(':') != std::string::npos) {
      run_framework_operation(invocation, *grant);
    } else if (shared_->builder.invoke_handler) {
      shared_->builder.invoke_handler(*this, invocation);
    } else {
      invocation.resolver.reject("command " + command + " not found");
    }
  } catch (const std::exception& e) {
    // If the handler had already answered before it threw, the Resolver drops this rejection.
    invocation.resolver.reject(e.what());
  } catch (...) {
    invocation.resolver.reject("unknown error");
  }
}

// Carries out one framework operation for a command that has been granted. Short ones are answered
// before it returns; the message dialog and the update check are handed to answer_off_main and
// answered later.
void App::run_framework_operation(const Invocation& inv, const CommandGrant& grant) const {
  const auto& args = inv.args;
  // A missing key and a value that is not a string both give nullopt, so optional texts of the
  // wrong type fall back to their defaults.
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto bad_args = [&](const char* name) {
    inv.resolver.reject("invalid args for command " + inv.command + ": missing required key " + name);
  };
  const std::string& op = inv.command;
  if (op == "app:version") {
    inv.resolver.resolve(version());
  } else if (op == "event:listen") {
    auto event = text("event");
    if (!event) return bad_args("event");
    long long id = 0;
    // A null id counts as none given.
    if (auto it = args.find("id"); it != args.end() && !it->is_null()) {
      if (!it->is_number_integer()) return bad_args("id");
      id = it->get<long long>();
    }
    std::lock_guard lock(shared_->mutex);
    // The page numbers its own listeners; without a number the framework gives one.
    if (id == 0) id = shared_->next_listener++;
    // Listening again with an id already in use in this window replaces its event.
    shared_->listeners[inv.window][id] = *event;
    inv.resolver.resolve(id);
  } else if (op == "event:unlisten") {
    auto it = args.find("id");
    if (it == args.end() || !it->is_number_integer()) return bad_args("id");
    std::lock_guard lock(shared_->mutex);
    // Removing an id that is not registered changes nothing and is still answered with null, so a
    // page may unlisten twice.
    shared_->listeners[inv.window].erase(it->get<long long>());
    inv.resolver.resolve(nullptr);
  } else if (op == "dialog:message") {
    auto message = text("message");
    if (!message) return bad_args("message");
    MessageDialogSpec layout;
    layout.message = *message;
    layout.title = text("title").value_or("");
    const std::string kind = text("kind").value_or("info");
    // A kind other than `warning` or `error` is shown as Info.
    layout.kind = kind == "warning" ? MessageKind::Warning : kind == "error" ? MessageKind::Error : MessageKind::Info;
    if (auto it = args.find("confirm"); it != args.end() && it->is_boolean()) layout.with_cancel = it->get<bool>();
    if (auto it = args.find("buttons"); it != args.end() && it->is_object()) {
      if (auto ok = it->find("ok"); ok != it->end() && ok->is_string()) layout.ok_label = ok->get<std::string>();
      if (auto cancel = it->find("cancel"); cancel != it->end() && cancel->is_string()) {
        layout.cancel_label = cancel->get<std::string>();
      }
    }
    // The copy keeps the shared state alive for the detached thread. That thread then waits in
    // on_main while the main thread shows the dialog.
    App app = *this;
    answer_off_main(inv.resolver, [app, layout]() -> Result<nlohmann::json> {
      auto r = app.message_dialog(layout);
      if (!r) return std::unexpected(r.error());
      return nlohmann::json(*r);
    });
  } else if (op == "opener:open_url") {
    auto url = text("url");
    if (!url) return bad_args("url");
    const auto& scopes = shared_->context.permissions.scopes;
    // A grant that names no scope, or one that is not defined, ends up at end() and is refused
    // below: opening an address needs an explicit rule.
    const auto scope = grant.scope ? scopes.find(*grant.scope) : scopes.end();
    // The address is judged, and opened, in its normalised form: "releases/../.." must not pass a
    // prefix rule and then lead elsewhere.
    // Control characters are refused outright: browsers strip tabs and line breaks, so the address
    // they open would not be the one judged here.
    const bool control = std::any_of(url->begin(), url->end(), [](char c) {
      // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20, so
      // text outside ASCII would be refused.
      const auto b = static_cast<unsigned char>(c);
      return b < 0x20 || b == 0x7f;
    });
    // An address with control characters becomes an empty string here, which the next test refuses
    // along with addresses that normalize_url cannot handle.
    const std::string normal = control ? std::string() : normalize_url(*url);
    if (scope == scopes.end() || normal.empty() || !scope_admits(scope->second, normal)) {
      inv.resolver.reject("Not allowed to open url " + *url);
      return;
    }
    auto r = open_url(normal);
    r ? inv.resolver.resolve(nullptr) : inv.resolver.reject(r.error());
  } else if (op == "updater:check") {
    if (!shared_->builder.updater || !shared_->builder.update_check) {
      inv.resolver.reject("updater plugin not initialized");
      return;
    }
    std::uint64_t timeout = 30000;
    // A negative, fractional or textual value is ignored, and the default of 30000 stays.
    if (auto it = args.find("timeout_ms"); it != args.end() && it->is_number_unsigned()) {
      timeout = it->get<std::uint64_t>();
    }
    App app = *this;
    auto check = shared_->builder.update_check;
    answer_off_main(inv.resolver, [app, check, timeout] { return check(app, timeout); });
  } else if (op == "window:start_dragging") {
    // The window is the one that sent the command, not one named in the arguments, so a page
    // cannot drag another window.
    auto r = shared_->backend->start_dragging(inv.window);
    r ? inv.resolver.resolve(nullptr) : inv.resolver.reject(r.error());
  } else {
    // Reached by a name with a colon that was granted but matches no operation; the page gets the
    // same text as for a missing permission.
    inv.resolver.reject(not_allowed_text(op));
  }
}

// Passes a window event to the handlers and returns whether one of them prevented the close. An
// unknown label gives false before a handler runs, so a Destroyed event that follows a close
// handled below ends at the lookup.
bool App::handle_window_event(const std::string& label, WindowEventKind kind) const {
  auto w = window(label);
  if (!w) return false;
  WindowEvent event(kind);
  for (const auto& handler : shared_->builder.window_event_handlers) {
    try {
      // The handlers share one event object, so a single one is enough to prevent the close. An
      // exception from one is dropped so that the others still run and nothing is thrown into the
      // backend.
      handler(*this, *w, event);
    } catch (...) {
    }
  }
  if (kind == WindowEventKind::CloseRequested && !event.close_prevented()) {
    {
      std::lock_guard lock(shared_->mutex);
      // The label is removed first and the lock released before destroy_window, because the
      // backend may report the destruction from inside that call, and the lookup above takes the
      // same lock.
      shared_->windows.erase(label);
      shared_->listeners.erase(label);
    }
    shared_->backend->destroy_window(label);
  }
  // Covers a window that went away without a close request; otherwise its label would still count
  // as open.
  if (kind == WindowEventKind::Destroyed) {
    std::lock_guard lock(shared_->mutex);
    shared_->windows.erase(label);
    shared_->listeners.erase(label);
  }
  return event.close_prevented();
}

void App::handle_tray_icon_event(const TrayIconEvent& event) const {
  std::function<void(const App&, const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(shared_->mutex);
    // Copied under the lock and called without it, so the handler may itself call methods that
    // lock, such as build_tray or window.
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
    // Copied out for the same reason as the icon handler. The event carries the id alone; the
    // item's state is not looked up.
    handler = shared_->on_tray_menu;
  }
  try {
    if (handler) handler(*this, TrayMenuEvent{id});
  } catch (...) {
  }
}

// Reached through the task that run's claim callback dispatches, so it runs on the main thread
// with the arguments and working directory of the other process. An exception from the handler is
// dropped, since nobody waits for a result.
void App::handle_second_instance(const std::vector<std::string>& args, const std::string& cwd) const {
  try {
    if (shared_->builder.on_second_instance) shared_->builder.on_second_instance(*this, args, cwd);
  } catch (...) {
  }
}

void App::handle_page_loaded(const std::string& label) const {
  // A newly loaded page has lost the script objects of the one before it. Without this, events
  // would still be sent to listener ids that nothing in the page answers to.
  std::lock_guard lock(shared_->mutex);
  shared_->listeners.erase(label);
}

}  // namespace tolvane::framework
