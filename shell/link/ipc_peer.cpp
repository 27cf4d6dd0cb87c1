#include "shell/link/ipc.h"

#include <array>

namespace tolvane::shell {

#ifdef TOLVANE_TEST_HOOKS
namespace {
std::function<std::string(std::string)>& refusal_filter() {
  static std::function<std::string(std::string)> filter;
  return filter;
}
}  // namespace

void set_peer_refusal_filter_for_tests(std::function<std::string(std::string refusal)> filter) {
  refusal_filter() = std::move(filter);
}
#endif

std::string check_daemon_peer(const platform::PipeConnection& connection) {
  constexpr std::array<platform::PeerRole, 1> kAllowed{platform::PeerRole::Daemon};
  auto role = platform::verify_pipe_peer(connection, kAllowed);
  if (role) return {};
#ifdef TOLVANE_TEST_HOOKS
  if (refusal_filter()) return refusal_filter()(role.error());
#endif
  return role.error();
}

std::optional<DaemonEndpoint> default_daemon_endpoint() { return platform::daemon_endpoint(); }

}  // namespace tolvane::shell
