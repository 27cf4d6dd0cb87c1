// default_service_host(). Not named service_host.cpp: a name ending in "_host" marks a Linux-only
// file.
#include "shell/link/service_host.h"

#include "platform/service/autostart.h"
#include "platform/files/data_dirs.h"
#include "platform/own_process.h"
#include "platform/service/service_control.h"
#include "platform/service/process_sweep.h"
#include "platform/service/service_mode.h"
#include "shell/process/child_process.h"

#include <algorithm>
#include <thread>

namespace tolvane::shell {

// Leaves request, endpoint_holder, clock and program_version unset, which selects the real
// behaviour described at those members. The lambdas capture nothing, so copies of the host share
// no state through them.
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
  h.detect_resident_hosting = [] { return platform::detect_resident_hosting(); };
  h.resident_pid = [] { return platform::resident_pid(); };
  h.service_stopped_cleanly = [] { return platform::resident_stopped_cleanly(); };
  h.service_stop_pending = [] { return platform::resident_stopping(); };
  // The query is unwrapped in two steps, first for a failed query and then for an empty status.
  // Both give false, so a start is reported as pending only when the service manager positively
  // says so.
  h.service_start_pending = [] {
    const auto status = platform::query_service_status(platform::kServiceName);
    return status && *status && (*status)->state == platform::ServiceRunState::StartPending;
  };
  h.start_resident = [](bool restart, platform::StopFlag stop) { return platform::start_resident(restart, stop); };
  h.register_autostart = [](const std::filesystem::path& p, platform::StopFlag stop) {
    return platform::register_autostart(p, stop);
  };
  h.remove_autostart = [](platform::StopFlag stop) { return platform::remove_autostart(stop); };
  h.stop_daemon = [](const std::filesystem::path& p, std::optional<std::uint32_t> pid, platform::StopFlag stop) {
    return platform::stop_daemon(p, pid, stop);
  };
  // The return type is spelled out because the two returns have different types, an unexpected
  // text and a pid, from which the lambda could not deduce one.
  h.spawn_detached = [](const std::filesystem::path& p) -> std::expected<std::uint32_t, std::string> {
    auto child = ChildProcess::spawn(Command{p, {}}, ChildOutput::Null);
    if (!child) return std::unexpected(child.error().to_string());
    // The handles close here without a wait: the program runs on by itself.
    return static_cast<std::uint32_t>(child->pid());
  };
  h.process_ended = [](std::uint32_t pid) { return platform::process_ended(pid); };
  h.running_process_stamp = [](std::uint32_t pid) { return platform::running_process_stamp(pid); };
  h.shell_pid = [] { return platform::current_process_id(); };
  return h;
}

// Returns a reference and takes no ownership, so a clock placed in the host must outlive its
// users. Going through here keeps polls and sleeps on the same clock.
platform::Clock& clock_of(const ServiceContext& ctx) {
  return ctx.host.clock != nullptr ? *ctx.host.clock : platform::real_clock();
}

// The duration is slept as given, without applying the scale of Timings; a nominal value has to
// pass through Timings::real() first. The sleep follows the context's clock, so a simulated one
// governs it too.
bool sleep_unless_stopping(const ServiceContext& ctx, std::chrono::milliseconds real) {
  return platform::sleep_unless_stopped(clock_of(ctx), real, ctx.stop);
}

}  // namespace tolvane::shell
