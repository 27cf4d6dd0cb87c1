// The shell's client of the background service: one request line on a fresh connection, one answer
// line, on a detached "ipc-<method>" thread while the caller waits with its deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/ipc/pipe.h"
#include "platform/service/service_pipe.h"
#include "shell/link/timings.h"

namespace tolvane::shell {

struct ServiceContext;

using platform::DaemonEndpoint;
using platform::LocalNameEndpoint;
using platform::PathTokenEndpoint;
using platform::PipeEndpoint;

// Where the platform layer says the service listens.
[[nodiscard]] std::optional<DaemonEndpoint> default_daemon_endpoint();

// The endpoint's name or path as text (the `path` parameter of the link's errors).
[[nodiscard]] std::string endpoint_text(const DaemonEndpoint& endpoint);

using Deadline = std::chrono::steady_clock::time_point;

struct StreamError {
  enum class Kind { TimedOut, Other, TooLong };
  Kind kind = Kind::Other;
  std::string message;
};

// A connected byte stream to the service. Every operation ends by its deadline (Deadline::max()
// waits without limit), so a thread whose caller gave up never blocks for good.
class IpcStream {
 public:
  virtual ~IpcStream() = default;
  [[nodiscard]] virtual std::expected<void, StreamError> write_all(std::string_view bytes, Deadline deadline) = 0;
  // One line up to and including its line feed, or up to the end of the stream (empty at once at
  // the end), read through an 8 KiB buffer. A line longer than `kServiceLineMax` fails with
  // TooLong, and the read stops at the deadline even while data keeps arriving. Bytes are not
  // checked here.
  [[nodiscard]] std::expected<std::string, StreamError> read_line(Deadline deadline);
  // The process at the server's end, when the system tells it.
  [[nodiscard]] virtual std::optional<std::uint32_t> server_pid() const { return std::nullopt; }

 protected:
  // What the connection holds now, up to `buffer.size()` bytes; 0 at the end of the stream.
  [[nodiscard]] virtual std::expected<std::size_t, StreamError> read_some_impl(std::span<char> buffer,
                                                                              Deadline deadline) = 0;

 private:
  std::string pending_;
  // How much of `pending_` is known to hold no line feed.
  std::size_t scanned_ = 0;
};

// Opens `endpoint` and checks that the server is the background service; a UiError text on failure.
// The connect itself (a busy pipe included) gives up at `deadline`, or once `stop` is set. A pipe
// that stayed busy until the deadline fails with `busy_text` when given: a request reports that as
// its own time-out, the same answer as when its caller's deadline is seen first.
[[nodiscard]] std::expected<std::unique_ptr<IpcStream>, std::string> connect_endpoint(
    const DaemonEndpoint& endpoint, Deadline deadline, platform::StopFlag stop = nullptr,
    const std::string& busy_text = {});

// Backend: the local-name and path-and-token shapes (no peer check for the token shape).
[[nodiscard]] std::expected<std::unique_ptr<IpcStream>, std::string> connect_local_socket(const DaemonEndpoint& endpoint,
                                                                                         Deadline deadline);
// The peer check of a connected pipe: empty when the server is the background service, else the
// check's refusal text.
[[nodiscard]] std::string check_daemon_peer(const platform::PipeConnection& connection);
#ifdef TOLVANE_TEST_HOOKS
// Test builds only: what the tests make of a refusal (an empty answer admits the server). Set once,
// before the first request. Wine's pipes carry no owner, so under Wine the check refuses every
// server for that one reason, and the link's tests admit exactly that refusal there.
void set_peer_refusal_filter_for_tests(std::function<std::string(std::string refusal)> filter);
#endif

// The request line: the token line for the token shape, then {"id":m,"method":m,"params":p} and "\n".
[[nodiscard]] std::string request_line(const DaemonEndpoint& endpoint, std::string_view method,
                                       const nlohmann::json& params);
// An answer line as the caller's result: `result` (null when missing) when `ok` is exactly true,
// else the mapped error; "ui.err_not_json" when it does not parse.
[[nodiscard]] std::expected<nlohmann::json, std::string> interpret_answer(std::string_view line, std::ostream& warn);
[[nodiscard]] std::expected<nlohmann::json, std::string> interpret_answer(std::string_view line);

// The plain text of a missed deadline: "ipc timeout: <method> > <seconds>s".
[[nodiscard]] std::string ipc_timeout_text(std::string_view method, Timings::ms nominal);

// One complete exchange. `nominal` is the time-out at full scale (10 s for most requests, 1 s for
// the quick probes' second request); the wait uses ctx.timings.real() of it.
[[nodiscard]] std::expected<nlohmann::json, std::string> ipc_request(const ServiceContext& ctx,
                                                                     const DaemonEndpoint& endpoint,
                                                                     std::string_view method, nlohmann::json params,
                                                                     Timings::ms nominal);
// The request thread's body: connect, write the line, read one line. Gives up at `io_deadline`.
[[nodiscard]] std::expected<std::string, std::string> ipc_exchange(const DaemonEndpoint& endpoint,
                                                                   const std::string& line, const std::string& method,
                                                                   Timings::ms nominal, Deadline io_deadline);

// The endpoint that answered "status" (10 s), or the last failure as a UiError text.
[[nodiscard]] std::expected<DaemonEndpoint, std::string> find_live_daemon(const ServiceContext& ctx);
// The same, handing back the "status" answer it got (`status`), for a caller that needs the pid.
[[nodiscard]] std::expected<DaemonEndpoint, std::string> find_live_daemon(const ServiceContext& ctx,
                                                                          std::optional<nlohmann::json>& status);

// The process that holds the service's endpoint now, whether or not it answers: a service that
// seems stuck is still the instance that a restart stops and must not take for a new one. Nullopt
// when nothing holds it, or the connect did not succeed within the request time-out.
[[nodiscard]] std::optional<std::uint32_t> serving_pid(const ServiceContext& ctx);

// Request threads alive now, abandoned ones included.
[[nodiscard]] int live_request_threads();

}  // namespace tolvane::shell
