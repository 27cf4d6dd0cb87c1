#include "platform/service/service_control.h"

#include <functional>

#include "platform/files/data_dirs.h"
#include "platform/text.h"

namespace tolvane::platform {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

enum class Want { Running, Stopped };

// Polls the status every poll_interval until `want` holds, the deadline passes or `stop` is set.
// The first query follows at once; the last can fall at or just after the deadline.
// `seen` hears every state that does not end the wait.
Result<void> wait_for_state(std::string_view name, Want want, const Timings& timings, Clock& clock, StopFlag stop,
                            const std::function<void(ServiceRunState)>& seen = {}) {
  const auto deadline = clock.now() + timings.service_wait;
  while (true) {
    auto status = query_service_status(name);
    if (!status) return std::unexpected(status.error());
    if (!*status) {
      if (want == Want::Stopped) return {};
      return fail("wait_service_state", "服务不存在：" + std::string(name));
    }
    const auto state = (*status)->state;
    if (seen && !(want == Want::Running ? state == ServiceRunState::Running : state == ServiceRunState::Stopped)) {
      seen(state);
    }
    if (want == Want::Running && state == ServiceRunState::Running) return {};
    if (want == Want::Stopped && state == ServiceRunState::Stopped) return {};
    if (clock.now() >= deadline) {
      return fail("wait_service_state", want == Want::Running ? "等待 " + std::string(name) + " 进入 Running 超时"
                                                              : "等待 " + std::string(name) + " 状态超时");
    }
    if (!sleep_unless_stopped(clock, timings.poll_interval, stop, timings.poll_interval)) {
      return std::unexpected(stopped_waiting("wait_service_state"));
    }
  }
}

}  // namespace

ServiceHandle& ServiceHandle::operator=(ServiceHandle&& o) noexcept {
  if (this != &o) {
    if (raw_ != 0) detail::close_service_impl(raw_);
    raw_ = std::exchange(o.raw_, 0);
    name_ = std::move(o.name_);
  }
  return *this;
}

ServiceHandle::~ServiceHandle() {
  if (raw_ != 0) detail::close_service_impl(raw_);
}

std::string_view resident_hosting_text(ResidentHosting hosting) {
  switch (hosting) {
    case ResidentHosting::UserAutostart:
      return "user_autostart";
    case ResidentHosting::LaunchAgent:
      return "launch_agent";
    case ResidentHosting::ScheduledTask:
      return "scheduled_task";
    case ResidentHosting::WindowsService:
      return "windows_service";
  }
  return "scheduled_task";
}

ServiceRunState service_run_state(std::uint32_t raw_state) {
  switch (raw_state) {
    case 1:
      return ServiceRunState::Stopped;
    case 2:
      return ServiceRunState::StartPending;
    case 3:
      return ServiceRunState::StopPending;
    case 4:
      return ServiceRunState::Running;
    case 7:
      return ServiceRunState::Paused;
    default:
      return ServiceRunState::Other;
  }
}

WindowsServiceStatus service_status_from(std::uint32_t raw_state, std::uint32_t pid, std::uint32_t win32_exit_code) {
  WindowsServiceStatus s;
  s.state = service_run_state(raw_state);
  if (s.state != ServiceRunState::Stopped && pid != 0) s.pid = pid;
  s.raw_state = raw_state;
  s.win32_exit_code = win32_exit_code;
  return s;
}

ServiceStartType service_start_type(std::uint32_t raw_start_type) {
  switch (raw_start_type) {
    case 2:
      return ServiceStartType::Auto;
    case 3:
      return ServiceStartType::Demand;
    case 4:
      return ServiceStartType::Disabled;
    default:
      return ServiceStartType::Other;
  }
}

std::optional<std::string> service_binary_program(std::string_view binary_path) {
  const std::string_view text = trim_unicode_space(binary_path);
  if (text.empty()) return std::nullopt;
  if (text.front() == '"') {
    const auto close = text.find('"', 1);
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    return std::string(text.substr(1, close - 1));
  }
  size_t end = 0;
  while (end < text.size() && !is_space(text[end])) ++end;
  return std::string(text.substr(0, end));
}

std::int32_t hresult_from_win32(std::uint32_t code) {
  if (code == 0) return 0;
  return static_cast<std::int32_t>(0x80070000u | (code & 0xFFFFu));
}

Result<std::optional<ServiceHandle>> open_service(std::string_view name, std::uint32_t access) {
  return detail::open_service_impl(name, access);
}

Result<std::optional<WindowsServiceStatus>> query_service_status(std::string_view name) {
  auto service = open_service(name, kServiceQueryStatus);
  if (!service) return std::unexpected(service.error());
  if (!*service) return std::optional<WindowsServiceStatus>{};
  auto raw = detail::query_status_impl(**service);
  if (!raw) return std::unexpected(raw.error());
  return service_status_from(raw->state, raw->pid, raw->exit_code);
}

Result<std::optional<ServiceConfig>> query_service_config(std::string_view name) {
  auto service = open_service(name, kServiceQueryConfig);
  if (!service) return std::unexpected(service.error());
  if (!*service) return std::optional<ServiceConfig>{};
  auto raw = detail::query_config_impl(**service);
  if (!raw) return std::unexpected(raw.error());
  return ServiceConfig{service_binary_program(raw->binary_path), service_start_type(raw->start_type), raw->start_type};
}

Result<void> start_service(std::string_view name) {
  auto service = open_service(name, kServiceStart | kServiceQueryStatus);
  if (!service) return std::unexpected(service.error());
  if (!*service) return fail("start_service", "服务未安装：" + std::string(name));
  const auto error = detail::start_impl(**service);
  if (!error) return {};
  // Someone else may have started it first (or it is already running): that is success.
  auto status = query_service_status(name);
  if (!status) return std::unexpected(status.error());
  if (*status && ((*status)->state == ServiceRunState::StartPending || (*status)->state == ServiceRunState::Running)) {
    return {};
  }
  return fail_os("StartServiceW", hresult_from_win32(*error));
}

Result<void> start_service_and_wait(std::string_view name, const Timings& timings, Clock& clock, StopFlag stop) {
  if (auto started = start_service(name); !started) return started;
  return wait_for_state(name, Want::Running, timings, clock, stop);
}

Result<void> stop_service_and_wait(std::string_view name, const Timings& timings, Clock& clock, StopFlag stop) {
  auto service = open_service(name, kServiceStop | kServiceQueryStatus);
  if (!service) return std::unexpected(service.error());
  if (!*service) return {};
  // Ignored: the service may already be stopped or stopping.
  detail::stop_impl(**service);
  // A service still starting takes no stop (it cannot accept the control yet): once it runs, the
  // stop is sent again within the same wait, or the user's stop would be lost.
  return wait_for_state(name, Want::Stopped, timings, clock, stop, [&](ServiceRunState state) {
    if (state == ServiceRunState::Running) detail::stop_impl(**service);
  });
}

ResidentHosting detect_resident_hosting() {
  auto service = open_service(kServiceName, kServiceQueryStatus);
  return service && *service ? ResidentHosting::WindowsService : ResidentHosting::ScheduledTask;
}

bool service_stopped_cleanly() {
  const auto status = query_service_status(kServiceName);
  return status && *status && (*status)->state == ServiceRunState::Stopped && (*status)->win32_exit_code == 0;
}

}  // namespace tolvane::platform
