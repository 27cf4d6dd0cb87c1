#include "standin/server.h"

#include <cerrno>
#include <chrono>
#include <thread>


namespace tolvane::standin {

namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The scripted line: "line" as text, "hex" as raw bytes, "nest": n arrays nested n deep, or
// "fill": n bytes of one JSON string; a line feed follows unless "bare".
std::string scripted_bytes(const nlohmann::json& fault) {
  std::string bytes;
  if (fault.contains("nest")) {
    const auto n = fault.value("nest", std::size_t{0});
    bytes = std::string(n, '[') + std::string(n, ']');
  } else if (fault.contains("fill")) {
    bytes = '"' + std::string(fault.value("fill", std::size_t{2}) - 2, 'x') + '"';
  } else {
    bytes = fault.contains("hex") ? unhex(fault.value("hex", "")) : fault.value("line", "");
  }
  if (!fault.value("bare", false)) bytes += '\n';
  return bytes;
}

bool is_change(std::string_view method) {
  return method == "device.revoke" || method == "device.rename" || method == "pairing.confirm" ||
         method == "config.set_library" || method == "library.relocate" || method == "standin.device";
}

}  // namespace

void Subscribers::add(Connection* c) {
  std::lock_guard l(m_);
  connections_.insert(c);
}

void Subscribers::remove(Connection* c) {
  std::lock_guard l(m_);
  connections_.erase(c);
}

std::size_t Subscribers::broadcast(std::string_view line, int repeat) {
  std::lock_guard l(m_);
  for (auto* c : connections_) {
    for (int i = 0; i < repeat && c->write(line); ++i) {
    }
  }
  return connections_.size();
}

void serve_connection(StandinService& service, Connection& connection, Subscribers& subscribers,
                      const StepDown& step_down) {
  const auto line = connection.read_line();
  if (!line) return;
  const auto& control = service.config().control_dir;
  journal(control, *line);
  const auto request = nlohmann::json::parse(*line, nullptr, false);
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string()) {
    connection.write(answer_line(nullptr, error_answer("bad_request", 400)));
    return;
  }
  const std::string method = request["method"].get<std::string>();
  const nlohmann::json id = request.value("id", nlohmann::json(nullptr));
  const nlohmann::json params = request.value("params", nlohmann::json::object());

  if (const auto fault = fault_for(control, method)) {
    const std::string what = fault->value("do", "");
    if (what == "error" || what == "refuse") {
      const std::string reason = fault->value("reason", what == "refuse" ? "unsupported_method" : "internal");
      connection.write(answer_line(id, error_answer(reason, fault->value("code", 500),
                                                    fault->value("params", nlohmann::json::object()))));
      return;
    }
    if (what == "reply") {
      connection.write(scripted_bytes(*fault));
      return;
    }
    if (what == "invalid") {
      connection.write("this is not json\n");
      return;
    }
    if (what == "close") return;
    if (what == "silence") {
      note_silenced(control, method);
      connection.wait_closed();
      return;
    }
    if (what == "delay") std::this_thread::sleep_for(std::chrono::milliseconds(fault->value("ms", 0)));
    if (what == "hold") hold_until_released(control);
    if (what == "events") {
      connection.write(answer_line(id, Answer{true, nullptr}));
      for (const auto& l : fault->value("lines", nlohmann::json::array())) {
        const std::string bytes = l.is_string() ? l.get<std::string>() + "\n" : scripted_bytes(l);
        for (int i = l.is_object() ? l.value("repeat", 1) : 1; i > 0; --i) {
          if (!connection.write(bytes)) return;
        }
      }
      if (fault->value("then", "close") == "close") return;
      subscribers.add(&connection);
      connection.wait_closed();
      subscribers.remove(&connection);
      return;
    }
  }

  if (method == "events.subscribe") {
    connection.write(answer_line(id, Answer{true, nullptr}));
    subscribers.add(&connection);
    connection.wait_closed();
    subscribers.remove(&connection);
    return;
  }
  if (method == "standin.broadcast") {
    const auto line = params.is_object() ? params.find("line") : params.end();
    if (line == params.end() || !line->is_string()) {
      connection.write(answer_line(id, error_answer("bad_request", 400)));
      return;
    }
    const auto repeat = params.find("repeat");
    const int times = repeat != params.end() && repeat->is_number_integer() ? repeat->get<int>() : 1;
    const std::size_t reached = subscribers.broadcast(line->get<std::string>() + "\n", times);
    connection.write(answer_line(id, Answer{true, {{"subscribers", reached}}}));
    return;
  }
  const Answer answer = service.handle(method, params);
  if (const auto fault = fault_for(control, method); fault && fault->value("do", "") == "hold_answer") {
    hold_until_released(control);
  }
  const bool stepping_down = method == "daemon.step_down" && answer.ok;
  if (stepping_down) step_down.retire();
  connection.write(answer_line(id, answer));
  if (stepping_down) {
    step_down.end();
    return;
  }
  if (answer.ok && is_change(method)) {
    subscribers.broadcast(nlohmann::json({{"event", method == "config.set_library" || method == "library.relocate"
                                                        ? "timeline.invalidated"
                                                        : "device.changed"},
                                          {"at_ms", now_unix_ms()}})
                              .dump() +
                          "\n");
  }
}

}  // namespace tolvane::standin
