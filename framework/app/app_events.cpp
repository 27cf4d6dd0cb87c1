#include "framework/app/app.h"

#include "framework/app/app_shared.h"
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
  for (auto& m : listener_messages(event, payload_json)) push_to_page(m.window, std::move(m.message));
  return {};
}

Result<> App::emit_newest(std::string_view event, const nlohmann::json& payload) const {
  return emit_newest_json(event, payload.dump());
}

Result<> App::emit_newest_json(std::string_view event, std::string_view payload_json) const {
  if (!nlohmann::json::accept(payload_json)) return std::unexpected("event payload is not JSON: " + std::string(event));
  // Each listener holds at most one of these in the queue, so they need no room of the bound.
  for (auto& m : listener_messages(event, payload_json)) {
    enqueue(m.window, std::move(m.message), std::string(event) + '\n' + std::to_string(m.listener));
  }
  return {};
}

std::vector<App::ListenerMessage> App::listener_messages(std::string_view event,
                                                        std::string_view payload_json) const {
  std::vector<ListenerMessage> messages;
  std::lock_guard lock(shared_->mutex);
  for (const auto& [window, ids] : shared_->listeners) {
    for (const auto& [id, name] : ids) {
      if (name == event) messages.push_back({window, id, event_message_json(event, id, payload_json)});
    }
  }
  return messages;
}

void App::push_to_page(const std::string& window, std::string message) const { enqueue(window, std::move(message), {}); }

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
    schedule = shared_->pushes.empty();
    shared_->push_bytes += message.size();
    shared_->pushes.push_back(Shared::Push{window, std::move(message), std::move(newest_key)});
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
  std::deque<Shared::Push> batch;
  {
    std::lock_guard lock(shared_->push_mutex);
    batch.swap(shared_->pushes);
    shared_->push_bytes = 0;
  }
  for (const auto& push : batch) {
    if (this->window(push.window)) shared_->backend->eval_script(push.window, deliver_script(push.message));
  }
}

void App::handle_page_loaded(const std::string& label) const {
  std::lock_guard lock(shared_->mutex);
  shared_->listeners.erase(label);
}

}  // namespace tolvane::framework
