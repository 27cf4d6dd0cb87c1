/*
 * Holds the client logic that does not depend on a backend: the path text, the meaning of connect
 * results and the retry loop for a busy pipe. The loop alternates one open attempt with one
 * bounded wait, both done by the backend's detail hooks, and connect_daemon_pipe adds the stream
 * check on top.
 */
#include "platform/ipc/pipe.h"
#include "platform/win/win32_errors.h"

#include <algorithm>

#include "platform/ipc/pipe_backend.h"

namespace tolvane::platform {

ClientArrival client_arrival(std::int32_t os_error) {
  switch (os_error) {
    case 0:
    case kErrorPipeConnected:
      return ClientArrival::Connected;
    case kErrorIoPending:
      return ClientArrival::Pending;
    case kErrorNoData:
    case kErrorBrokenPipe:
    case kErrorPipeNotConnected:
      return ClientArrival::Gone;
    default:
      return ClientArrival::Failed;
  }
}

std::string pipe_path(std::string_view name) { return "\\\\.\\pipe\\" + std::string(name); }

Result<PipeConnection> open_pipe_client(std::string_view name, Deadline deadline, Clock& clock,
                                        const Timings& timings, StopFlag stop) {
  // A busy pipe is waited for in slices up to the caller's deadline, never without limit, so that
  // an abandoned request thread ends by itself.
  while (true) {
    auto connection = detail::try_open_pipe(name);
    // Only the busy code is retried; success, an error without an OS source and other codes go
    // straight back to the caller.
    if (connection || connection.error().source() == nullptr ||
        connection.error().source()->code != kErrorPipeBusy) {
      return connection;
    }
    // The time is checked after the attempt, so a deadline already past still gets one try, and
    // the caller sees the busy error itself.
    const auto now = clock.now();
    if (now >= deadline) return connection;
    if (stop_requested(stop)) return std::unexpected(stopped_waiting("CreateFileW"));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // With 0.4 ms left, duration_cast truncates to 0; the floor of 1 ms keeps that from becoming a
    // zero-length wait.
    const auto slice = std::max(std::chrono::milliseconds(1), std::min(timings.pipe_busy_slice, left));
    if (auto waited = detail::wait_for_pipe(name, slice, clock); !waited) return std::unexpected(waited.error());
  }
}

Result<PipeConnection> connect_daemon_pipe(std::string_view name, Deadline deadline, Clock& clock,
                                           const Timings& timings, StopFlag stop) {
  auto connection = open_pipe_client(name, deadline, clock, timings, stop);
  if (!connection) return connection;
  if (auto ok = detail::check_byte_stream_client(*connection); !ok) return std::unexpected(ok.error());
  return connection;
}

}  // namespace tolvane::platform
