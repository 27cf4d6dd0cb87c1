#include "shell/link/ipc.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/detached_thread.h"
#include "platform/thread_name.h"

#include "shell/link/service_host.h"
#include "shell/link/service_input.h"
#include "shell/link/ui_error.h"
#include "shell/link/utf8.h"

namespace tolvane::shell {

namespace {

std::atomic<int> g_live_request_threads{0};

constexpr auto kStopSlice = std::chrono::milliseconds(20);

// The one message a request thread sends its caller; the caller may have left already.
struct Channel {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::expected<std::string, std::string>> value;
  bool closed = false;
};

void ipc_worker(std::shared_ptr<Channel> channel, DaemonEndpoint endpoint, std::string line, std::string method,
                Timings::ms nominal, Deadline io_deadline) {
  // Named from inside, so the name is in place before the connection is tried; the host allows
  // 15 bytes.
  platform::set_current_thread_name(("ipc-" + method).substr(0, 15).c_str());
  struct Close {
    Channel& c;
    ~Close() {
      {
        std::lock_guard l(c.m);
        c.closed = true;
      }
      c.cv.notify_all();
      g_live_request_threads.fetch_sub(1);
    }
  } close{*channel};
  try {
    auto result = ipc_exchange(endpoint, line, method, nominal, io_deadline);
    std::lock_guard l(channel->m);
    channel->value = std::move(result);
  } catch (...) {
    // Ends without a result: the caller reports "ui.err_ipc_thread_exit".
  }
}

}  // namespace

std::expected<std::string, StreamError> IpcStream::read_line(Deadline deadline) {
  for (;;) {
    // Only what arrived since the last look is scanned, so a long line costs linear time.
    const auto nl = pending_.find('\n', scanned_);
    if (nl != std::string::npos && nl <= kServiceLineMax) {
      std::string line = pending_.substr(0, nl + 1);
      pending_.erase(0, nl + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = pending_.size();
    if (nl != std::string::npos || pending_.size() > kServiceLineMax) {
      pending_.clear();
      scanned_ = 0;
      return std::unexpected(
          StreamError{StreamError::Kind::TooLong, fmt::format("line longer than {} bytes", kServiceLineMax)});
    }
    if (deadline != Deadline::max() && std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(StreamError{StreamError::Kind::TimedOut, "deadline passed"});
    }
    std::array<char, 8192> chunk;
    auto n = read_some_impl(chunk, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      scanned_ = 0;
      return std::exchange(pending_, {});
    }
    pending_.append(chunk.data(), *n);
  }
}

std::string endpoint_text(const DaemonEndpoint& endpoint) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PathTokenEndpoint>) {
          return e.path;
        } else {
          return e.name;
        }
      },
      endpoint);
}

std::string request_line(const DaemonEndpoint& endpoint, std::string_view method, const nlohmann::json& params) {
  std::string line;
  if (const auto* t = std::get_if<PathTokenEndpoint>(&endpoint)) line = t->token + "\n";
  nlohmann::json request = nlohmann::json::object();
  request["id"] = std::string(method);
  request["method"] = std::string(method);
  request["params"] = params;
  line += compact_json(request);
  line += '\n';
  return line;
}

std::expected<nlohmann::json, std::string> interpret_answer(std::string_view line) {
  return interpret_answer(line, std::cerr);
}

std::expected<nlohmann::json, std::string> interpret_answer(std::string_view line, std::ostream& warn) {
  auto parsed = parse_service_json(trim(line));
  if (!parsed) return std::unexpected(ui_error("ui.err_not_json", {{"err", parsed.error()}}));
  nlohmann::json answer = std::move(*parsed);
  if (answer.is_object()) {
    const auto ok = answer.find("ok");
    if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
      const auto result = answer.find("result");
      return result == answer.end() ? nlohmann::json(nullptr) : std::move(*result);
    }
    const auto error = answer.find("error");
    return std::unexpected(map_daemon_error(error == answer.end() ? nlohmann::json(nullptr) : *error, warn));
  }
  return std::unexpected(map_daemon_error(nlohmann::json(nullptr), warn));
}

std::string ipc_timeout_text(std::string_view method, Timings::ms nominal) {
  return fmt::format("ipc timeout: {} > {}s", method, Timings::whole_seconds(nominal));
}

std::expected<std::string, std::string> ipc_exchange(const DaemonEndpoint& endpoint, const std::string& line,
                                                     const std::string& method, Timings::ms nominal,
                                                     Deadline io_deadline) {
  auto stream = connect_endpoint(endpoint, io_deadline, nullptr, ipc_timeout_text(method, nominal));
  if (!stream) return std::unexpected(stream.error());
  if (auto w = (*stream)->write_all(line, io_deadline); !w) {
    return std::unexpected(ui_error("ui.err_send", {{"err", w.error().message}}));
  }
  auto answer = (*stream)->read_line(io_deadline);
  if (!answer) {
    if (answer.error().kind == StreamError::Kind::TimedOut) return std::unexpected(ipc_timeout_text(method, nominal));
    if (answer.error().kind == StreamError::Kind::TooLong) {
      return std::unexpected(ui_error("ui.err_not_json", {{"err", answer.error().message}}));
    }
    return std::unexpected(ui_error("ui.err_read_response", {{"err", answer.error().message}}));
  }
  if (!is_valid_utf8(*answer)) {
    return std::unexpected(ui_error("ui.err_read_response", {{"err", "stream did not contain valid UTF-8"}}));
  }
  return std::move(*answer);
}

std::expected<nlohmann::json, std::string> ipc_request(const ServiceContext& ctx, const DaemonEndpoint& endpoint,
                                                       std::string_view method, nlohmann::json params,
                                                       Timings::ms nominal) {
  if (ctx.host.request) return ctx.host.request(ctx, endpoint, method, std::move(params), nominal);
  auto channel = std::make_shared<Channel>();
  std::string line = request_line(endpoint, method, params);
  const auto wait = ctx.timings.real(nominal);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The thread's own I/O gives up a little after its caller, so an abandoned thread ends by itself
  // and a hung service cannot pile up threads.
  const auto io_deadline = deadline + ctx.timings.real(ctx.timings.request_io_grace);
  g_live_request_threads.fetch_add(1);
  try {
    platform::start_detached_thread([channel, endpoint, line = std::move(line), method = std::string(method), nominal,
                                     io_deadline]() mutable {
      ipc_worker(std::move(channel), std::move(endpoint), std::move(line), std::move(method), nominal, io_deadline);
    });
  } catch (const std::system_error& e) {
    g_live_request_threads.fetch_sub(1);
    return std::unexpected(ui_error("ui.err_ipc_thread_spawn", {{"err", e.code().message()}}));
  }
  std::unique_lock lock(channel->m);
  // In slices, so that a quitting shell does not wait out the deadline.
  while (!channel->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kStopSlice),
                                 [&] { return channel->value.has_value() || channel->closed; })) {
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(ipc_timeout_text(method, nominal));
    if (stopping(ctx)) return std::unexpected(quit_cancelled(fmt::format("ipc {}", method)));
  }
  if (!channel->value) return std::unexpected(ui_error("ui.err_ipc_thread_exit", {{"method", method}}));
  auto outcome = std::move(*channel->value);
  lock.unlock();
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return interpret_answer(*outcome);
}

std::expected<DaemonEndpoint, std::string> find_live_daemon(const ServiceContext& ctx) {
  std::optional<nlohmann::json> status;
  return find_live_daemon(ctx, status);
}

std::expected<DaemonEndpoint, std::string> find_live_daemon(const ServiceContext& ctx,
                                                            std::optional<nlohmann::json>& status) {
  std::string pending = ui_error("ui.err_no_daemon");
  std::optional<DaemonEndpoint> candidate = ctx.host.daemon_endpoint ? ctx.host.daemon_endpoint() : std::nullopt;
  if (candidate) {
    auto answer = ipc_request(ctx, *candidate, "status", nlohmann::json::object(), ctx.timings.request_timeout);
    if (answer) {
      status = std::move(*answer);
      return *candidate;
    }
    pending = ui_error("ui.err_daemon_unresponsive", {{"path", endpoint_text(*candidate)}, {"err", answer.error()}});
  }
  return std::unexpected(pending);
}

std::optional<std::uint32_t> serving_pid(const ServiceContext& ctx) {
  const auto endpoint = ctx.host.daemon_endpoint ? ctx.host.daemon_endpoint() : std::nullopt;
  if (!endpoint) return std::nullopt;
  if (ctx.host.endpoint_holder) return ctx.host.endpoint_holder(ctx, *endpoint);
  const auto deadline = std::chrono::steady_clock::now() + ctx.timings.real(ctx.timings.request_timeout);
  auto stream = connect_endpoint(*endpoint, deadline, ctx.stop);
  if (!stream) return std::nullopt;
  return (*stream)->server_pid();
}

int live_request_threads() { return g_live_request_threads.load(); }

}  // namespace tolvane::shell
