// Whether a start of the shell's own goes out, and what held it back.
#include "shell/supervision/supervisor.h"

#include <nlohmann/json.hpp>

namespace tolvane::shell {

StartVerdict start_verdict(const StartAsk& ask) {
  // The user's stop in the shell is read first: the window says "user stopped" for it, never
  // "stopped outside".
  if (!ask.wanted) return StartVerdict::NotWanted;
  if (ask.installing) return StartVerdict::Installing;
  // Before the manager's word: a restart of the shell's stops the service through the manager, and
  // that stop is its own, whose start it makes.
  if (ask.another_start) return StartVerdict::AnotherStart;
  if (ask.stranger) return StartVerdict::StrangerHolds;
  if (start_gate(ask.run) != StartGate::Start) return StartVerdict::HeldBack;
  if (ask.run == HostRun::Stopped && ask.exit_code == 0u) return StartVerdict::StoppedOutside;
  return StartVerdict::Start;
}

bool held_by_stranger(std::string_view connect_error) {
  // The probe that looks for the service wraps what its connect met ("unresponsive", with the
  // connect's own error as its "err"): the owner's refusal is looked for inside too.
  nlohmann::json error = nlohmann::json::parse(connect_error, nullptr, false);
  for (int depth = 0; depth < 4 && error.is_object(); ++depth) {
    const auto key = error.find("key");
    if (key != error.end() && key->is_string() &&
        (*key == "ui.err_daemon_not_ours" || *key == "ui.err_daemon_other_account")) {
      return true;
    }
    const auto params = error.find("params");
    if (params == error.end() || !params->is_object()) return false;
    const auto inner = params->find("err");
    if (inner == params->end() || !inner->is_string()) return false;
    error = nlohmann::json::parse(inner->get<std::string>(), nullptr, false);
  }
  return false;
}

StartCame start_came(bool host_said_already_running) {
  return host_said_already_running ? StartCame::NothingStarted : StartCame::Started;
}

bool pause_for_update(const StartAsk& ask) {
  // Paused or not, an install holds starts; what matters here is whether the resume is owed.
  StartAsk now = ask;
  now.installing = false;
  // Another owner's process on the endpoint holds a start back for as long as it stays: no one's
  // decision that the service stay stopped, which the rest decides as without it.
  now.stranger.reset();
  // A stop the manager is making is someone's stop, as a finished clean one is; a start it is
  // making will run.
  const StartVerdict v = start_verdict(now);
  return v == StartVerdict::Start || (v == StartVerdict::HeldBack && ask.run == HostRun::StartPending);
}
}  // namespace tolvane::shell
