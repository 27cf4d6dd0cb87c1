// What the window reads of a service it lost, and of a start held back.
#include "shell/supervision/supervisor.h"

namespace tolvane::shell {

std::optional<LossReading> loss_while_pending(HostRun run, bool own_restart_owes_start, bool restart_under_way) {
  const StartGate gate = start_gate(run);
  if (gate == StartGate::Start) {
    // Between the old instance's end and the new one's answer the manager may show nothing at all
    // (the task's gap): the restart still under way is what happens. A clean stop the manager
    // reports once the restart's start went out is someone's stop, and stands.
    if (restart_under_way && run == HostRun::None) return LossReading{ServiceState::Starting, "restarting"};
    return std::nullopt;
  }
  // The shell's own restart stops the old instance through the manager: a stop it asked for.
  if (own_restart_owes_start) return LossReading{ServiceState::Starting, "restarting"};
  return gate_reading(gate);
}

std::optional<ServiceState> settle_decision(bool alive, bool failed, ServiceState current, ServiceState initial) {
  if (alive) {
    return current != ServiceState::NotConfigured || initial != ServiceState::NotConfigured
               ? ServiceState::Running
               : ServiceState::NotConfigured;
  }
  if (failed) return ServiceState::Unreachable;
  return std::nullopt;
}

StartGate start_gate(HostRun run) {
  if (run == HostRun::StopPending) return StartGate::HostStopping;
  if (run == HostRun::StartPending) return StartGate::HostStarting;
  return StartGate::Start;
}

LossReading gate_reading(StartGate gate) {
  // A stop the service manager makes is the user's (in the service manager) or the system's: it
  // stands, as a finished one does.
  if (gate == StartGate::HostStopping) return {ServiceState::Stopped, "stopped outside"};
  return {ServiceState::Starting, "service manager starting"};
}

std::optional<LossReading> verdict_reading(StartVerdict verdict, const StartAsk& ask) {
  switch (verdict) {
    case StartVerdict::HeldBack:
      return loss_while_pending(ask.run, ask.restart_owes_start).value_or(gate_reading(start_gate(ask.run)));
    case StartVerdict::StoppedOutside: return LossReading{ServiceState::Stopped, "stopped outside"};
    case StartVerdict::StrangerHolds: return LossReading{ServiceState::Unreachable, ask.stranger.value_or("")};
    case StartVerdict::Start:
    case StartVerdict::NotWanted:
    case StartVerdict::Installing:
    case StartVerdict::AnotherStart: return std::nullopt;
  }
  return std::nullopt;
}
}  // namespace tolvane::shell
