#include "framework/instance/single_instance.h"

#include <nlohmann/json.hpp>

namespace tolvane::framework {

namespace {
std::atomic<std::int64_t> hand_over_deadline_ms{5000};
}  // namespace

std::chrono::milliseconds SingleInstance::hand_over_deadline() {
  return std::chrono::milliseconds(hand_over_deadline_ms.load());
}

void SingleInstance::set_hand_over_deadline_for_tests(std::chrono::milliseconds deadline) {
  hand_over_deadline_ms = deadline.count();
}

std::expected<void, std::string> SingleInstance::check_listener(const Identity& listener, const Identity& self) {
  if (!listener.user) return std::unexpected("single-instance listener's user is unknown: " + listener.user.error());
  if (!listener.session) {
    return std::unexpected("single-instance listener's session is unknown: " + listener.session.error());
  }
  if (!self.user) return std::unexpected("this process's user is unknown: " + self.user.error());
  if (!self.session) return std::unexpected("this process's session is unknown: " + self.session.error());
  if (*listener.user != *self.user) {
    return std::unexpected("single-instance name is held by another account (" + *listener.user + ", not " +
                           *self.user + ")");
  }
  if (*listener.session != *self.session) {
    return std::unexpected("single-instance name is held in another session (" + std::to_string(*listener.session) +
                           ", not " + std::to_string(*self.session) + ")");
  }
  return {};
}

std::string SingleInstance::hand_over_message(const std::vector<std::string>& args, const std::string& cwd) {
  return nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

std::optional<SingleInstance::HandOver> SingleInstance::parse_hand_over(std::string_view data) {
  auto parsed = nlohmann::json::parse(data, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  HandOver out;
  try {
    out.args = parsed.value("args", std::vector<std::string>{});
    out.cwd = parsed.value("cwd", std::string{});
  } catch (...) {
    // A field of the wrong type: the launch still reaches the first instance, without it.
  }
  return out;
}

}  // namespace tolvane::framework
