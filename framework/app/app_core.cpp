#include "framework/app/app.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "framework/app/app_shared.h"

namespace tolvane::framework {

// ---- App ----------------------------------------------------------------------------------------

App::App(std::shared_ptr<Backend> backend, AppBuilder builder) : shared_(std::make_shared<Shared>()) {
  shared_->backend = std::move(backend);
  shared_->builder = std::move(builder);
}

std::optional<App> App::upgrade(const std::weak_ptr<void>& weak) {
  auto shared = std::static_pointer_cast<Shared>(weak.lock());
  if (!shared) return std::nullopt;
  return App(std::move(shared));
}

Backend& App::backend() const { return *shared_->backend; }
const AppContext& App::context() const { return shared_->context; }
const std::string& App::version() const { return shared_->context.version; }
StartOutcome App::start_outcome() const { return shared_->outcome; }
std::optional<SingleInstance::ClaimFailure> App::claim_failure() const { return shared_->claim_failure; }
std::optional<StartStep> App::failed_step() const { return shared_->failed_step; }
const std::vector<std::string>& App::args() const { return shared_->builder.args; }
void App::release_single_instance() const {
  std::unique_ptr<SingleInstance> instance;
  shared_->claim_released = true;
  {
    std::lock_guard lock(shared_->mutex);
    instance = std::move(shared_->single_instance);
  }
  // Destroyed outside the lock: it waits for its listening thread to end.
}
std::string App::single_instance_path() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->single_instance ? shared_->single_instance->socket_path() : std::string();
}
std::string App::page_origin() const { return shared_->backend->page_origin(); }
std::string App::ipc_origin() const { return shared_->backend->ipc_origin(); }
std::string App::media_origin() const { return shared_->backend->media_origin(); }
const MediaScope& App::media_scope() const { return shared_->media; }

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->state.find(type);
  return it == shared_->state.end() ? nullptr : it->second;
}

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

Result<int> App::run(AppContext context) {
  shared_->context = std::move(context);
  for (const auto& file : shared_->context.media_scope) {
    if (auto e = shared_->media.grant(file); !e.empty()) return std::unexpected(e);
  }
  if (shared_->builder.single_instance) {
    const std::string& id = shared_->context.identifier;
    char cwd[4096] = {};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    std::weak_ptr<Shared> weak = shared_;
    auto claim = SingleInstance::claim(
        shared_->builder.single_instance->socket_dir, id, shared_->builder.args, cwd,
        [weak](std::vector<std::string> args, std::string from, std::chrono::steady_clock::time_point take_by) {
          // While the start is under way (the window system, the tray, the window: seconds on a busy
          // machine, before the main thread runs its loop) a launch asks for what the start is
          // doing anyway: it is acknowledged at once and acted on as the loop begins. Should the
          // start fail, this instance says why itself.
          auto shared = weak.lock();
          if (!shared) throw std::runtime_error("the application has ended");
          {
            std::lock_guard lock(shared->start_mutex);
            if (shared->starting) {
              shared->launches_during_start.emplace_back(std::move(args), std::move(from));
              return;
            }
          }
          // Later, acknowledged only once the main thread took the launch by the moment its sender
          // still waits for the answer: a loop that has ended, or one that does not come to it by
          // then (hung, or busy for longer), acts on nothing, and the launch then becomes the first
          // instance or tells the user why instead of counting as handed over; it is never acted
          // on after its sender gave up.
          auto claimed = std::make_shared<std::atomic<bool>>(false);
          auto taken = std::make_shared<std::promise<void>>();
          auto took = taken->get_future();
          shared->backend->dispatch([weak, claimed, taken, args = std::move(args), from = std::move(from)] {
            if (claimed->exchange(true)) return;
            taken->set_value();
            if (auto s = weak.lock()) App(s).handle_second_instance(args, from);
          });
          while (took.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            const bool nothing_will_act = shared->loop_ended.load() || shared->claim_released.load();
            if ((nothing_will_act || std::chrono::steady_clock::now() >= take_by) && !claimed->exchange(true)) {
              throw std::runtime_error("the launch was not taken");
            }
          }
        });
    if (!claim) {
      shared_->claim_failure = claim.error();
      return std::unexpected(claim.error().text);
    }
    if (!*claim) {
      shared_->outcome = StartOutcome::HandedOver;
      return 0;
    }
    shared_->single_instance = std::move(*claim);
  }
  const auto failed = [&](StartStep step, std::string error) -> Result<int> {
    shared_->failed_step = step;
    // No loop will run: a launch from now on is not acknowledged.
    shared_->loop_ended = true;
    {
      std::lock_guard lock(shared_->start_mutex);
      shared_->starting = false;
      shared_->launches_during_start.clear();
    }
    return std::unexpected(std::move(error));
  };
  if (auto r = shared_->backend->start(*this); !r) return failed(StartStep::WindowSystem, r.error());
  if (shared_->builder.setup) {
    if (auto r = shared_->builder.setup(*this); !r) return failed(StartStep::Setup, r.error());
  }
  for (const auto& w : shared_->context.windows) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->windows[w.label] = w.title;
    }
    const std::string url = page_origin() + "/" + (w.url.starts_with("/") ? w.url.substr(1) : w.url);
    if (auto r = shared_->backend->create_window(w, url); !r) return failed(StartStep::Window, r.error());
  }
  // The launches acknowledged during the start run first in the loop; later ones wait for the main
  // thread as their senders allow.
  std::vector<std::pair<std::vector<std::string>, std::string>> launches;
  {
    std::lock_guard lock(shared_->start_mutex);
    shared_->starting = false;
    launches.swap(shared_->launches_during_start);
  }
  for (auto& [args, from] : launches) {
    shared_->backend->dispatch([weak = std::weak_ptr<Shared>(shared_), args = std::move(args), from = std::move(from)] {
      if (auto s = weak.lock()) App(s).handle_second_instance(args, from);
    });
  }
  const int code = shared_->backend->run_loop();
  shared_->loop_ended = true;
  if (shared_->builder.on_loop_ended) shared_->builder.on_loop_ended(*this);
  // What the process does after its loop (ending its threads) may take a while: nothing of the
  // application stays on screen meanwhile, as if it still ran.
  for (const auto& label : window_labels()) (void)shared_->backend->hide_window(label);
  // The claim goes before the tray icon, whose removal waits for the taskbar however long it
  // takes: a launch meanwhile becomes the first instance instead of waiting on this one's end.
  release_single_instance();
  shared_->backend->remove_tray();
  return code;
}

void App::exit(int code) const {
  auto backend = shared_->backend;
  if (backend->on_main_thread()) {
    backend->quit(code);
  } else {
    backend->dispatch([backend, code] { backend->quit(code); });
  }
}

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

Result<> App::open_url(const std::string& url) const {
  if (!shared_->builder.opener) return std::unexpected("opener plugin not initialized");
  return on_main([&] { return shared_->backend->open_url(url); });
}

Result<> App::reveal_item(const std::string& path) const {
  if (!shared_->builder.opener) return std::unexpected("opener plugin not initialized");
  return on_main([&] { return shared_->backend->reveal_item(path); });
}

Result<> App::allow_media_file(const std::string& canonical_path) const {
  if (auto e = shared_->media.grant(canonical_path); !e.empty()) return std::unexpected(e);
  return {};
}

void App::handle_second_instance(const std::vector<std::string>& args, const std::string& cwd) const {
  try {
    if (shared_->builder.on_second_instance) shared_->builder.on_second_instance(*this, args, cwd);
  } catch (...) {
  }
}

}  // namespace tolvane::framework
