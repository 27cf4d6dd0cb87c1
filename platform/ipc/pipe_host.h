// Host backend only: what the simulated pipes know beyond the portable interface.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/host/host_root.h"
#include "platform/ipc/pipe.h"

namespace tolvane::platform::host {

// The identity a client announced when it connected (server end only); none when it announced none.
[[nodiscard]] std::optional<Identity> pipe_client_identity(const PipeConnection& connection);
// <root>/pipes/<name>; none without a host root.
[[nodiscard]] std::optional<std::filesystem::path> pipe_socket_path(std::string_view name);

}  // namespace tolvane::platform::host
