// A request of the page to the live service, recorded in the service log when it fails.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/link/service_host.h"

namespace tolvane::shell {

// find_live_daemon, then the request with 10 s; every failure is logged as "call_failed".
[[nodiscard]] std::expected<nlohmann::json, std::string> daemon_call_blocking(const ServiceContext& ctx,
                                                                              std::string_view method,
                                                                              nlohmann::json params);

}  // namespace tolvane::shell
