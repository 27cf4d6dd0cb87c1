#include "framework/app.h"

#include "framework/app_shared.h"
#include "framework/web/bridge.h"

namespace tolvane::framework {

namespace {

// Events waiting for the main thread are bounded, so that a flood costs bounded memory; what does
// not fit is dropped, while command answers always go through.
constexpr std::size_t kMaxQueuedMessages = 8192;
constexpr std::size_t kMaxQueuedBytes = 64u << 20;

}  // namespace

Result<> App::emit(std::string_view event, const nlohmann::json& payload) const {
  return emit_json(event, payload.dump());
}

Result<> App::emit_json(std::string_view event, std::string_view payload_json) const {
  // The text is spliced into a script run in the page: only a single JSON value may go in.
  if (!nlohmann::json::accept(payload_json)) return std::unexpected("event payload is not JSON: " + std::string(event));
  {
    std::lock_guard lock(shared_->push_mutex);
    if (shared_->pushes.size() >= kMaxQueuedMessages ||
        shared_->push_bytes + payload_json.size() > kMaxQueuedBytes) {
      return std::unexpected("page queue full; event dropped: " + std::string(event));
    }
  }
  std::vector<std::pair<std::string, std::string>> messages;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [window, ids] : shared_->listeners) {
      for (const auto& [id, name] : ids) {
        if (name == event) messages.emplace_back(window, event_message_json(event, id, payload_json));
      }
    }
  }
  for (auto& [window, message] : messages) push_to_page(window, std::move(message));
  return {};
}

void App::push_to_page(const std::string& window, std::string message) const {
  bool schedule = false;
  {
    std::lock_guard lock(shared_->push_mutex);
    schedule = shared_->pushes.empty();
    shared_->push_bytes += message.size();
    shared_->pushes.emplace_back(window, std::move(message));
  }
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
  std::deque<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(shared_->push_mutex);
    batch.swap(shared_->pushes);
    shared_->push_bytes = 0;
  }
  for (const auto& [window, message] : batch) {
    if (this->window(window)) shared_->backend->eval_script(window, deliver_script(message));
  }
}

void App::handle_page_loaded(const std::string& label) const {
  std::lock_guard lock(shared_->mutex);
  shared_->listeners.erase(label);
}

}  // namespace tolvane::framework
