// The Windows service "Tolvane" as the shell sees it: query, start, stop (by name, through the
// service manager; the installer installs it), the two bounded waits, and how the resident
// background service is hosted. Every call opens and closes its own handles; nothing is cached.
// Errors of the service manager carry the Win32 code in its HRESULT form (0x80070000 + code).
//
// Host backend: the service manager is <host root>/services/<name>/ (see service_host.h); starting
// really spawns the configured program and tracks it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform_error.h"
#include "platform/timings.h"

namespace tolvane::platform {

enum class ServiceRunState { Stopped, StartPending, StopPending, Running, Paused, Other };

struct WindowsServiceStatus {
  // While the service has a process: running, paused, and also starting and stopping (the instance
  // the service manager is starting or stopping is still its own).
  std::optional<std::uint32_t> pid;
  ServiceRunState state = ServiceRunState::Other;
  std::uint32_t raw_state = 0;
  std::uint32_t win32_exit_code = 0;

  friend bool operator==(const WindowsServiceStatus&, const WindowsServiceStatus&) = default;
};

enum class ServiceStartType { Auto, Demand, Disabled, Other };

struct ServiceConfig {
  std::optional<std::string> binary_path;  // the program, without its arguments
  ServiceStartType start_type = ServiceStartType::Other;
  std::uint32_t raw_start_type = 0;

  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// How the resident background service is kept running.
enum class ResidentHosting : std::uint8_t { UserAutostart = 0, LaunchAgent = 1, ScheduledTask = 2, WindowsService = 3 };
[[nodiscard]] std::string_view resident_hosting_text(ResidentHosting hosting);

// Access rights used with open_service (the Win32 values).
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;

// An open service handle; closed (failures ignored) when it goes.
class ServiceHandle {
 public:
  ServiceHandle() = default;
  ServiceHandle(std::intptr_t raw, std::string name) : raw_(raw), name_(std::move(name)) {}
  ServiceHandle(ServiceHandle&& o) noexcept : raw_(std::exchange(o.raw_, 0)), name_(std::move(o.name_)) {}
  ServiceHandle& operator=(ServiceHandle&& o) noexcept;
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle();

  [[nodiscard]] std::intptr_t raw() const { return raw_; }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::intptr_t raw_ = 0;  // SC_HANDLE on Windows; unused by the host backend
  std::string name_;
};

// None: no such service. Errors: "OpenSCManagerW", "OpenServiceW".
[[nodiscard]] Result<std::optional<ServiceHandle>> open_service(std::string_view name, std::uint32_t access);
// None: no such service. Error action also "QueryServiceStatusEx".
[[nodiscard]] Result<std::optional<WindowsServiceStatus>> query_service_status(std::string_view name);
// None: no such service. Error action also "QueryServiceConfigW".
[[nodiscard]] Result<std::optional<ServiceConfig>> query_service_config(std::string_view name);
// Success also when the service is already starting or running. A missing service is
// Failed("start_service", "服务未安装：<name>").
[[nodiscard]] Result<void> start_service(std::string_view name);
// start_service, then polls until Running (timings.service_wait, every timings.poll_interval).
// Both waits give up as soon as `stop` is set (`stopped_waiting`).
[[nodiscard]] Result<void> start_service_and_wait(std::string_view name, const Timings& timings = default_timings(),
                                                  Clock& clock = real_clock(), StopFlag stop = nullptr);
// Asks the service to stop, then polls until it is Stopped or gone; a missing service is success.
[[nodiscard]] Result<void> stop_service_and_wait(std::string_view name, const Timings& timings = default_timings(),
                                                 Clock& clock = real_clock(), StopFlag stop = nullptr);
// WindowsService when "Tolvane" opens for a status query, else ScheduledTask. Never fails.
[[nodiscard]] ResidentHosting detect_resident_hosting();
// True exactly when "Tolvane" exists, is Stopped and its Win32 exit code is 0 (one that never ran since
// the system started reports ERROR_SERVICE_NEVER_STARTED: not stopped, so healed). Never fails.
[[nodiscard]] bool service_stopped_cleanly();

// Pure pieces, shared by both backends.
[[nodiscard]] ServiceRunState service_run_state(std::uint32_t raw_state);
[[nodiscard]] WindowsServiceStatus service_status_from(std::uint32_t raw_state, std::uint32_t pid,
                                                       std::uint32_t win32_exit_code);
[[nodiscard]] ServiceStartType service_start_type(std::uint32_t raw_start_type);
// The program of a service's binary path: the quoted part, or the first word; none when empty.
[[nodiscard]] std::optional<std::string> service_binary_program(std::string_view binary_path);
// The HRESULT form of a Win32 error code (0 stays 0).
[[nodiscard]] std::int32_t hresult_from_win32(std::uint32_t code);

namespace detail {
// Backend hooks.
Result<std::optional<ServiceHandle>> open_service_impl(std::string_view name, std::uint32_t access);
void close_service_impl(std::intptr_t raw);
// QueryServiceStatusEx: raw state, process id, Win32 exit code.
struct RawServiceStatus {
  std::uint32_t state = 0, pid = 0, exit_code = 0;
};
Result<RawServiceStatus> query_status_impl(const ServiceHandle& service);
// QueryServiceConfigW: the binary path text (empty when absent or undecodable) and the start type.
struct RawServiceConfig {
  std::string binary_path;
  std::uint32_t start_type = 0;
};
Result<RawServiceConfig> query_config_impl(const ServiceHandle& service);
// StartServiceW; the error is the Win32 code (plain).
std::optional<std::uint32_t> start_impl(const ServiceHandle& service);
// ControlService(SERVICE_CONTROL_STOP); failures are the caller's to ignore.
void stop_impl(const ServiceHandle& service);
}  // namespace detail

}  // namespace tolvane::platform
