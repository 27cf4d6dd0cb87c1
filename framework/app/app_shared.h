// What the parts of App share: its state behind the handle, menu items' state and the way to the
// main thread. Only the framework's own sources include this.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "framework/app/app.h"
#include "framework/app/backend.h"
#include "framework/instance/single_instance.h"

namespace tolvane::framework {

struct MenuItem::State {
  std::string id;
  std::string text;
  bool enabled = true;
  std::weak_ptr<void> app;  // App::Shared, kept weak so the menu never keeps the app alive
  std::mutex mutex;
};

struct App::Shared {
  std::shared_ptr<Backend> backend;
  AppBuilder builder;
  AppContext context;
  std::unique_ptr<SingleInstance> single_instance;
  StartOutcome outcome = StartOutcome::Ran;
  std::optional<SingleInstance::ClaimFailure> claim_failure;
  std::optional<StartStep> failed_step;
  MediaScope media;

  std::mutex mutex;  // guards everything below
  std::map<std::type_index, std::shared_ptr<void>> state;
  std::map<std::string, std::string> windows;  // label -> title
  std::map<std::string, std::map<long long, std::string>> listeners;  // window -> id -> event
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
  // Set as the single-instance claim goes: its end waits for the launches being read, and a
  // launch waiting for the main thread would otherwise hold it (the main thread may be the one
  // letting go).
  std::atomic<bool> claim_released{false};

  // From the claim until the event loop is about to run (or the start failed), and the launches
  // acknowledged meanwhile.
  std::mutex start_mutex;
  bool starting = true;
  std::vector<std::pair<std::vector<std::string>, std::string>> launches_during_start;

  std::mutex push_mutex;
  std::deque<Push> pushes;
  std::size_t push_bytes = 0;
};

template <class F>
auto App::on_main(F&& f) const {
  using R = std::invoke_result_t<F>;
  if (shared_->backend->on_main_thread()) return f();
  // Once the event loop has ended nothing runs what is dispatched: a thread that asks then (a
  // dialog of a command that quitting interrupted) gets a failure instead of waiting for good.
  const auto ended = [] {
    if constexpr (std::is_same_v<R, bool>) {
      return false;
    } else {
      return R(std::unexpected(std::string("the application has ended")));
    }
  };
  if (shared_->loop_ended.load()) return ended();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto future = task->get_future();
  // Whoever takes the claim first either runs the task or gives up on it; a task given up on never
  // runs later against this frame.
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  shared_->backend->dispatch([task, claimed] {
    if (!claimed->exchange(true)) (*task)();
  });
  while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (shared_->loop_ended.load() && !claimed->exchange(true)) return ended();
  }
  return future.get();
}

}  // namespace tolvane::framework
