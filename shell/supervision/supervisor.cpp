#include "shell/supervision/supervisor.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tolvane::shell {

OwedStep owed_step(const RestartOwed& owed, bool answers, std::optional<std::uint32_t> answering,
                   const Hosted& hosted) {
  if (!answers) {
    // A start while the service manager still stops the old instance is refused (or finds the
    // old one and starts nothing): the stop is waited out.
    if (hosted.stopping || (owed.stopped_pid && hosted.pid == owed.stopped_pid)) return OwedStep::Wait;
    return OwedStep::Start;
  }
  if (owed.stopped_pid && answering == owed.stopped_pid) return OwedStep::Wait;
  return OwedStep::Settled;
}

RestartOwed restart_owed_for(std::optional<std::uint32_t> old_pid, const std::optional<RestartOwed>& earlier) {
  if (old_pid || !earlier) return RestartOwed{old_pid};
  return *earlier;
}


std::string_view host_run_text(HostRun run) {
  switch (run) {
    case HostRun::None: return "none";
    case HostRun::StartPending: return "start-pending";
    case HostRun::Running: return "running";
    case HostRun::StopPending: return "stop-pending";
    case HostRun::Stopped: return "stopped";
  }
  return "none";
}

bool stopped_cleanly(const Sighting& s) { return s.run == HostRun::Stopped && s.exit_code == 0u; }

bool host_pending(const Sighting& s) { return s.run == HostRun::StartPending || s.run == HostRun::StopPending; }

bool every_instance_gone(const Sighting& s) {
  // Whatever it was, an instance still answering, holding the endpoint or run by the host is
  // there: a start now would meet it (and the task's new instance would leave at once).
  return !s.answers && !s.holder_pid && !s.host_pid && !host_pending(s);
}

bool needs_step_down(std::optional<std::uint32_t> job_pid, std::uint32_t running_pid) {
  return !job_pid || *job_pid != running_pid;
}

nlohmann::json restart_report(const std::optional<std::string>& old_version,
                              const std::optional<std::string>& new_version, bool answered) {
  const std::optional<std::string> fresh = answered ? new_version : std::nullopt;
  nlohmann::json r = nlohmann::json::object();
  r["changed"] = answered && fresh.has_value() && (!old_version || *old_version != *fresh);
  r["new_version"] = fresh ? nlohmann::json(*fresh) : nlohmann::json(nullptr);
  r["old_version"] = old_version ? nlohmann::json(*old_version) : nlohmann::json(nullptr);
  r["still_starting"] = !answered;
  return r;
}
}  // namespace tolvane::shell
