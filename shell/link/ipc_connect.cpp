// Opening the service's endpoint: the named pipe through the platform layer, with every read and
// write bounded by the caller's deadline.
#include "shell/link/ipc.h"

#include "platform/ipc/pipe.h"
#include "shell/link/ui_error.h"
#include "platform/win/win32_errors.h"

namespace tolvane::shell {

namespace {

using platform::kErrorAccessDenied;
using platform::kErrorPipeBusy;
using platform::kErrorSemTimeout;

std::string os_text(const platform::PlatformError& e) {
  return e.source() != nullptr ? e.source()->to_string() : e.to_string();
}

StreamError stream_error(const platform::PlatformError& e) {
  const bool timed_out = e.source() != nullptr && e.source()->code == kErrorSemTimeout;
  return StreamError{timed_out ? StreamError::Kind::TimedOut : StreamError::Kind::Other, os_text(e)};
}

std::optional<Deadline> bounded(Deadline d) {
  if (d == Deadline::max()) return std::nullopt;
  return d;
}

class PipeStream final : public IpcStream {
 public:
  explicit PipeStream(platform::PipeConnection connection) : connection_(std::move(connection)) {}

  std::expected<void, StreamError> write_all(std::string_view bytes, Deadline deadline) override {
    if (auto w = connection_.write_all(bytes, bounded(deadline)); !w) return std::unexpected(stream_error(w.error()));
    return {};
  }

 protected:
  std::expected<std::size_t, StreamError> read_some_impl(std::span<char> buffer, Deadline deadline) override {
    auto n = connection_.read_some(buffer, bounded(deadline));
    if (!n) return std::unexpected(stream_error(n.error()));
    return *n;
  }

 public:
  std::optional<std::uint32_t> server_pid() const override {
    auto pid = connection_.peer_process_id();
    if (!pid) return std::nullopt;
    return *pid;
  }

 private:
  platform::PipeConnection connection_;
};

}  // namespace

std::expected<std::unique_ptr<IpcStream>, std::string> connect_endpoint(const DaemonEndpoint& endpoint,
                                                                         Deadline deadline, platform::StopFlag stop,
                                                                         const std::string& busy_text) {
  const auto* pipe = std::get_if<PipeEndpoint>(&endpoint);
  if (pipe == nullptr) return connect_local_socket(endpoint, deadline);
  auto connection = platform::connect_daemon_pipe(pipe->name, deadline, platform::real_clock(),
                                                  platform::default_timings(), stop);
  if (!connection) {
    const auto* src = connection.error().source();
    if (src != nullptr && src->code == kErrorAccessDenied) return std::unexpected(ui_error("ui.err_daemon_other_account"));
    if (src != nullptr && src->code == kErrorPipeBusy && !busy_text.empty()) return std::unexpected(busy_text);
    return std::unexpected(ui_error("ui.err_connect", {{"err", os_text(connection.error())}}));
  }
  if (auto refused = check_daemon_peer(*connection); !refused.empty()) {
    return std::unexpected(ui_error("ui.err_daemon_not_ours", {{"path", pipe->name}, {"reason", refused}}));
  }
  return std::make_unique<PipeStream>(std::move(*connection));
}

}  // namespace tolvane::shell
