// Host backend only: shared pieces of the simulated host's facilities.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace tolvane::platform::host {

// The Win32 code that stands for an errno of the host's own calls.
[[nodiscard]] std::int32_t win32_from_errno(int error);

// A Unix socket address for path; paths longer than sun_path go through /proc/self/fd of their
// folder, which `dir_holder` keeps open while the address is used.
[[nodiscard]] bool socket_address(const std::filesystem::path& path, sockaddr_un& address, UniqueFd& dir_holder);

[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace tolvane::platform::host
