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
// Called by PipeListener::create when the name's socket was left by a server that is gone, right
// before it is taken over: a test starts a second server there.
inline std::function<void(std::string_view)> on_pipe_taking_over;
// Called by PipeListener::create when another server is creating or closing the same name, before
// it waits for it, with the pipe's name.
inline std::function<void(std::string_view)> on_pipe_name_busy;
#endif

}  // namespace tolvane::platform::host
