// What the shell core asks of the machine, gathered in one value so that the decisions above it can
// be driven by tables in tests. `default_service_host()` wires every entry to the platform layer.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app/app.h"
#include "platform/platform_error.h"
#include "platform/files/programdata.h"
#include "platform/service/autostart.h"
#include "platform/service/service_control.h"
#include "platform/timings.h"
#include "shell/link/ipc.h"
#include "shell/link/event_sink.h"
#include "shell/link/timings.h"
#include "shell/supervision/supervisor.h"
#include "shell/supervision/ui_text.h"

namespace tolvane::shell {

using platform::WantedState;

// The shared record of the service's state, which supervision owns (service/service_state.h).
class ServiceStateManager;

struct ServiceContext;

// The one seam between the shell core and the machine: every question the supervision asks of the
// service manager, the task, the process table, the service's link, the files it keeps its marks in
// and the clock goes through here, so that the product's own drivers run against a simulated machine
// in tests. Entries that wait take the quit flag; every wait ends soon after it is set.
struct ServiceHost {
  std::function<platform::Result<std::filesystem::path>()> current_exe;
  std::function<std::filesystem::path()> shell_data_dir;
  std::function<std::filesystem::path()> service_data_dir;
  std::function<std::optional<std::filesystem::path>()> wanted_state_path;
  std::function<WantedState(const std::filesystem::path&)> read_wanted_state;
  std::function<platform::Result<void>(const std::filesystem::path&, bool running)> write_wanted_state;
  std::function<std::optional<DaemonEndpoint>()> daemon_endpoint;
  // One exchange with the service at `endpoint` (`ipc_request`'s). Unset: over the platform's pipe
  // or socket.
  std::function<std::expected<nlohmann::json, std::string>(const ServiceContext&, const DaemonEndpoint&,
                                                            std::string_view method, nlohmann::json params,
                                                            Timings::ms nominal)>
      request;
  // The process holding `endpoint` (`serving_pid`'s). Unset: the connect's own peer.
  std::function<std::optional<std::uint32_t>(const ServiceContext&, const DaemonEndpoint&)> endpoint_holder;
  // The clock every poll and wait of the supervision reads and sleeps on. Null: the real one.
  platform::Clock* clock = nullptr;

  // Unset: nothing counts as registered.
  std::function<platform::Result<bool>()> query_autostart_registered;
  std::function<platform::ResidentHosting()> detect_resident_hosting;
  // The process of the registered resident start (the Windows service's, or the scheduled task's
  // running instance), whatever its state (starting and stopping too); none when nothing runs.
  // Unset: not known, so a start may be under way.
  std::function<std::optional<std::uint32_t>()> resident_pid;
  // The host reports a clean stop, someone's, which stands: the Windows service is stopped with exit
  // code 0, or the task runs nothing and its last run result says an End ended it (the scheduler's
  // End; a crash or the program's own exit leaves its exit code).
  std::function<bool()> service_stopped_cleanly;
  // The service manager is stopping / starting the Windows service (never in task mode). Unset: never.
  std::function<bool()> service_stop_pending;
  std::function<bool()> service_start_pending;
  std::function<platform::Result<platform::StartOutcome>(bool restart, platform::StopFlag stop)> start_resident;
  std::function<platform::Result<void>(const std::filesystem::path& program, platform::StopFlag stop)>
      register_autostart;
  std::function<platform::Result<void>(platform::StopFlag stop)> remove_autostart;
  std::function<platform::Result<bool>(const std::filesystem::path& program, std::optional<std::uint32_t> pid,
                                       platform::StopFlag stop)>
      stop_daemon;
  // Starts the program without arguments, without a console window, all three streams null, and
  // lets it run on by itself; its pid, or the system's text on failure.
  std::function<std::expected<std::uint32_t, std::string>(const std::filesystem::path& program)> spawn_detached;
  // The process has ended (or never was). Unset: never known to have ended.
  std::function<bool(std::uint32_t pid)> process_ended;
  // When the process `pid` began (`platform::running_process_stamp`), while it runs; none once it
  // ended or when no process has the pid. Unset: no process is known to run.
  std::function<std::optional<std::uint64_t>(std::uint32_t pid)> running_process_stamp;
  // This shell's process, as the marks it writes name it. Unset: this process.
  std::function<std::uint32_t()> shell_pid;
  // The version the service program at `program` names (`probe_service_version`'s). Unset: the
  // program is run with "--version --json".
  std::function<std::expected<std::string, std::string>(const std::filesystem::path& program)> program_version;
};

[[nodiscard]] ServiceHost default_service_host();
// The running executable's path (GetModuleFileNameW; /proc/self/exe on the host backend).
[[nodiscard]] platform::Result<std::filesystem::path> current_exe();

// The shell's one supervision (its decisions: shell/supervision/supervisor.h), which every thread
// that asks something of the service opens its operation in and asks at each step.
class SharedSupervision {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    const std::lock_guard lock(m_);
    return std::forward<F>(f)(core_);
  }

 private:
  std::mutex m_;
  Supervision core_;
};

// The application handle as the shell core sees it: timings, the machine, the page and the shared
// state manager.
struct ServiceContext {
  Timings timings;
  ServiceHost host;
  EventSink* sink = nullptr;
  std::shared_ptr<ServiceStateManager> manager;
  // One for the shell's life; copies of the context share it.
  std::shared_ptr<SharedSupervision> supervision = std::make_shared<SharedSupervision>();
  // The one stop of the shell core: set when the shell quits, and every wait of the shell core and
  // of the platform layer below it (requests, polls, sleeps, the service manager's and the task's
  // waits, the sweep's) ends soon after; the bodies stop at their next safe point.
  platform::StopFlag stop = nullptr;
#ifdef TOLVANE_TEST_HOOKS
  // Test builds only: called each time the monitor has looked up from its open event stream, so
  // that a test knows which looks fell before and after a change it made.
  std::function<void()> monitor_looked_up;
#endif
};

[[nodiscard]] inline bool stopping(const ServiceContext& ctx) { return platform::stop_requested(ctx.stop); }
// Sleeps `real` in short slices (platform::sleep_unless_stopped); false when the shell began to
// quit meanwhile.
bool sleep_unless_stopping(const ServiceContext& ctx, std::chrono::milliseconds real);
// The context's clock (the real one unless a test put another in its host).
[[nodiscard]] platform::Clock& clock_of(const ServiceContext& ctx);

}  // namespace tolvane::shell
