// What the parts of App share: its state behind the handle, menu items' state and the way to the
// main thread. Only the framework's own sources include this.
#pragma once

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include "framework/app.h"
#include "framework/backend.h"
#include "framework/single_instance.h"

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
  MediaScope media;

  std::mutex mutex;  // guards everything below
  std::map<std::type_index, std::shared_ptr<void>> state;
  std::map<std::string, std::string> windows;  // label -> title
  std::map<std::string, std::map<long long, std::string>> listeners;  // window -> id -> event
  long long next_listener = 1;
  std::map<std::string, std::shared_ptr<MenuItem::State>> menu_items;
  std::function<void(const App&, const TrayIconEvent&)> on_tray_icon;
  std::function<void(const App&, const TrayMenuEvent&)> on_tray_menu;

  std::mutex push_mutex;
  std::deque<std::pair<std::string, std::string>> pushes;
  std::size_t push_bytes = 0;
};

template <class F>
auto App::on_main(F&& f) const {
  using R = std::invoke_result_t<F>;
  if (shared_->backend->on_main_thread()) return f();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto future = task->get_future();
  shared_->backend->dispatch([task] { (*task)(); });
  return future.get();
}

}  // namespace tolvane::framework
