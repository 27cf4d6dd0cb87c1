// The service lifecycle commands: their rows and the wrappers the dispatcher adds around the
// lifecycle's bodies.
#include "shell/commands/command_table.h"

#include <optional>
#include <type_traits>

#include "shell/service/convergence.h"
#include "shell/service/lifecycle.h"
#include "shell/service/service_state.h"
#include "shell/link/ui_error.h"

namespace tolvane::shell {

namespace {

template <class T>
CommandResult as_result(std::expected<T, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return nullptr;
  } else {
    return nlohmann::ordered_json(std::move(*outcome));
  }
}

// A lifecycle body over the call's own view of the application.
template <class F>
auto over_call(const CommandCall& call, F body) {
  std::optional<decltype(body(std::declval<const Lifecycle&>()))> out;
  with_lifecycle(*call.service(), call.app, [&](const Lifecycle& lc) { out.emplace(body(lc)); });
  return std::move(*out);
}

// "resident" or "oneshot: <err>".
CommandResult start_daemon_body(const CommandCall& call) {
  return as_result(over_call(call, [](const Lifecycle& lc) { return start_daemon_blocking(lc); }));
}
CommandResult stop_daemon_body(const CommandCall& call) {
  return as_result(over_call(call, [](const Lifecycle& lc) { return stop_daemon_blocking(lc); }));
}
// A command that a later decision of the user's superseded did not fail: it answers so, and the
// page says nothing of it.
CommandResult superseded_answer() { return nlohmann::ordered_json{{"superseded", true}}; }

// The `RestartReport` object; settles the state itself at its end.
CommandResult restart_daemon_process_body(const CommandCall& call) {
  bool superseded = false;
  auto r = over_call(call, [&](const Lifecycle& lc) { return restart_daemon_process_blocking(lc, &superseded); });
  if (superseded) return superseded_answer();
  return as_result(std::move(r));
}
CommandResult self_heal_daemon_body(const CommandCall& call) {
  return as_result(over_call(call, [](const Lifecycle& lc) { return self_heal_daemon_blocking(lc); }));
}
CommandResult pause_daemon_for_update_body(const CommandCall& call) {
  with_lifecycle(*call.service(), call.app, [](const Lifecycle& lc) { pause_daemon_for_update_blocking(lc); });
  return nullptr;
}
CommandResult resume_after_failed_update_body(const CommandCall& call) {
  return as_result(over_call(call, [](const Lifecycle& lc) { return resume_after_failed_update_blocking(lc); }));
}
// The current `KernelConvergencePhase` text (inline: no waiting).
CommandResult kernel_convergence_phase_body(const CommandCall&) { return nlohmann::ordered_json(convergence_phase()); }

class NoSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

}  // namespace

void add_lifecycle_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"start_daemon", RunKind::Blocking, {}, start_daemon_body});
  rows.push_back({"stop_daemon", RunKind::Blocking, {},
                  [](const CommandCall& call) -> CommandResult {
                    // The task's own reference: the state is settled even if setup's is replaced.
                    const auto ctx = call.service();
                    auto r = stop_daemon_body(call);
                    if (!r && stop_gave_way(r.error())) return superseded_answer();
                    if (!r) return r;
                    if (ctx->manager) {
                      NoSink none;
                      ctx->manager->set_state(ctx->sink != nullptr ? *ctx->sink : none, ServiceState::Stopped,
                                              "user stopped");
                    }
                    return nullptr;
                  },
                  "ui.err_stop_thread"});
  rows.push_back({"restart_daemon_process", RunKind::Blocking, {},
                  [](const CommandCall& call) -> CommandResult {
                    const auto ctx = call.service();
                    NoSink none;
                    std::optional<StartInProgress> start;
                    if (ctx->manager) start.emplace(*ctx->manager, ctx->sink != nullptr ? *ctx->sink : none,
                                                    "restart requested");
                    return restart_daemon_process_body(call);
                  },
                  "ui.err_restart"});
  rows.push_back({"self_heal_daemon", RunKind::Blocking, {}, self_heal_daemon_body});
  rows.push_back({"pause_daemon_for_update", RunKind::Blocking, {}, pause_daemon_for_update_body});
  rows.push_back({"resume_after_failed_update", RunKind::Blocking, {}, resume_after_failed_update_body});
  rows.push_back({"kernel_convergence_phase", RunKind::Inline, {}, kernel_convergence_phase_body});
}

}  // namespace tolvane::shell
