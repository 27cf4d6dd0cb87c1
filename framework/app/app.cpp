/*
 * Turns one bridge invocation into at most one HTTP response, and numbers the messages a channel
 * queues for its page. Copies of a Resolver share one state, so whichever copy answers first, on
 * whatever thread, wins. Copies of a Channel likewise share one counter, so they draw from a
 * single sequence starting at 0.
 */
#include "framework/app/app.h"

#include <atomic>

#include "framework/web/bridge.h"

namespace tolvane::framework {

struct Resolver::State {
  std::function<void(HttpResponse)> respond;
  std::atomic<bool> answered{false};
};

// ---- Resolver -----------------------------------------------------------------------------------

Resolver::Resolver(std::function<void(HttpResponse)> respond) : state_(std::make_shared<State>()) {
  state_->respond = std::move(respond);
}

// The atomic exchange claims the answer before the response is built, so of two racing callers
// just one sees false and goes on. A default-constructed Resolver has no state and ignores the
// call.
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

void Resolver::resolve_json_text(std::string json_text) const {
  if (!state_ || state_->answered.exchange(true)) return;
  HttpResponse r;
  r.status = 200;
  r.content_type = "application/json";
  r.body = std::move(json_text);
  state_->respond(std::move(r));
}

void Resolver::reject(const std::string& error) const {
  if (!state_ || state_->answered.exchange(true)) return;
  HttpResponse r;
  r.status = 400;
  r.content_type = "application/json";
  // Wrapping the text in a json value quotes and escapes it, so the body stays valid JSON: not
  // found becomes "not found".
  r.body = nlohmann::json(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  state_->respond(std::move(r));
}

bool Resolver::answered() const { return state_ && state_->answered.load(); }

// ---- Channel ------------------------------------------------------------------------------------

Channel::Channel(App app, std::string window, long long id)
    : app_(std::make_shared<App>(std::move(app))),
      window_(std::move(window)),
      id_(id),
      next_(std::make_shared<std::atomic<long long>>(0)) {}

Result<> Channel::send(const nlohmann::json& message) const {
  app_->push_to_page(window_, channel_message(id_, next_->fetch_add(1), message));
  return {};
}

Result<> Channel::send_json(std::string_view message_json) const {
  // Checked before fetch_add, so refused text uses up no number and leaves no gap in the sequence.
  if (!nlohmann::json::accept(message_json)) return std::unexpected("channel message is not JSON");
  app_->push_to_page(window_, channel_message_json(id_, next_->fetch_add(1), message_json));
  return {};
}

// The end takes a number like any message: after two sends (0 and 1) it carries 2.
void Channel::close() const { app_->push_to_page(window_, channel_end_message(id_, next_->fetch_add(1))); }

}  // namespace tolvane::framework
