// Host backend only: what the simulated pipes know beyond the portable interface.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/host/host_root.h"
#include "platform/ipc/pipe.h"

namespace tolvane::platform::host {

// The identity a client announced when it connected (server end only); none when it announced none.
[[nodiscard]] std::optional<Identity> pipe_client_identity(const PipeConnection& connection);
// <root>/pipes/<name>; none without a host root.
[[nodiscard]] std::optional<std::filesystem::path> pipe_socket_path(std::string_view name);

#ifdef TOLVANE_TEST_HOOKS
// Called by PipeListener::create the moment its socket accepts connections, with the pipe's name:
// a test sees there what the first client to connect would.
inline std::function<void(std::string_view)> on_pipe_listening;
#endif

}  // namespace tolvane::platform::host
