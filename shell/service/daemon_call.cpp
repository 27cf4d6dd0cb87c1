/*
 * Looks the service up afresh for each request, so a request goes to whichever instance is live at
 * that moment and no endpoint is kept between calls.
 */
#include "shell/service/daemon_call.h"

#include "shell/link/ipc.h"
#include "shell/service/service_state.h"

namespace tolvane::shell {

std::expected<nlohmann::json, std::string> daemon_call_blocking(const ServiceContext& ctx, std::string_view method,
                                                                nlohmann::json params) {
  std::expected<nlohmann::json, std::string> outcome;
  auto endpoint = find_live_daemon(ctx);
  if (!endpoint) {
    outcome = std::unexpected(endpoint.error());
  } else {
    outcome = ipc_request(ctx, *endpoint, method, std::move(params), ctx.timings.request_timeout);
  }
  // Without a manager the failure is only returned, not logged.
  if (!outcome && ctx.manager) ctx.manager->record_call_failed(method, outcome.error());
  return outcome;
}

}  // namespace tolvane::shell
