// Internal: the hooks each backend implements for pipe.cpp.
#pragma once

#include "platform/ipc/pipe.h"

namespace tolvane::platform::detail {

// One attempt to open the client end; a busy pipe fails with ERROR_PIPE_BUSY (231).
Result<PipeConnection> try_open_pipe(std::string_view name);
// Waits up to `slice` for an instance of the pipe to be free. A timeout is success (the caller
// retries); a pipe that no longer exists is its OS error.
Result<void> wait_for_pipe(std::string_view name, std::chrono::milliseconds slice, Clock& clock);
// The opened handle must be a client end of a byte-stream pipe; Failed("connect_daemon_pipe", ...)
// otherwise.
Result<void> check_byte_stream_client(const PipeConnection& connection);

}  // namespace tolvane::platform::detail
