// default_service_host(). Not named service_host.cpp: a name ending in "_host" marks a Linux-only
// file.
#include "shell/link/service_host.h"

#include "platform/service/autostart.h"
#include "platform/files/data_dirs.h"
#include "platform/service/service_control.h"
#include "platform/service/service_mode.h"

#include <algorithm>
#include <thread>

namespace tolvane::shell {

ServiceHost default_service_host() {
  ServiceHost h;
  h.current_exe = [] { return current_exe(); };
  h.shell_data_dir = [] { return platform::shell_data_dir(); };
  h.service_data_dir = [] { return platform::service_data_dir(); };
  h.wanted_state_path = [] { return platform::wanted_state_path(); };
  h.read_wanted_state = [](const std::filesystem::path& p) { return platform::read_wanted_state(p); };
  h.write_wanted_state = [](const std::filesystem::path& p, bool running) {
    return platform::write_wanted_state(p, running);
  };
  h.daemon_endpoint = [] { return default_daemon_endpoint(); };
  h.query_autostart_registered = [] { return platform::query_autostart_registered(); };
  h.resident_pid = [] { return platform::resident_pid(); };
  h.service_stopped_cleanly = [] { return platform::service_stopped_cleanly(); };
  h.service_stop_pending = [] { return platform::resident_stopping(); };
  h.service_start_pending = [] {
    const auto status = platform::query_service_status(platform::kServiceName);
    return status && *status && (*status)->state == platform::ServiceRunState::StartPending;
  };
  h.hosting_is_user_autostart = [] {
    return platform::detect_resident_hosting() == platform::ResidentHosting::UserAutostart;
  };
  return h;
}

bool sleep_unless_stopping(const ServiceContext& ctx, std::chrono::milliseconds real) {
  return platform::sleep_unless_stopped(platform::real_clock(), real, ctx.stop);
}

std::string quit_cancelled(std::string_view what) { return std::string(what) + " cancelled: the shell is quitting"; }

}  // namespace tolvane::shell
