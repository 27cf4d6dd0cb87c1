// The service lifecycle commands: their rows and the wrappers the dispatcher adds around the
// bodies. The bodies themselves come with the service lifecycle; until then each answers that it
// is not wired. PLUG IN: replace the functions in the block marked below.
#include "shell/commands/command_table.h"

#include "shell/service_state.h"
#include "shell/ui_error.h"

namespace tolvane::shell {

namespace {

// ---- lifecycle bodies: plug in here -------------------------------------------------------------
CommandResult start_daemon_blocking(const CommandCall&) { return not_wired("start_daemon"); }
// Null on success.
CommandResult stop_daemon_blocking(const CommandCall&) { return not_wired("stop_daemon"); }
// The `RestartReport` object; settles the state itself at its end.
CommandResult restart_daemon_process_blocking(const CommandCall&) { return not_wired("restart_daemon_process"); }
CommandResult self_heal_daemon_blocking(const CommandCall&) { return not_wired("self_heal_daemon"); }
CommandResult pause_daemon_for_update_blocking(const CommandCall&) { return not_wired("pause_daemon_for_update"); }
CommandResult resume_after_failed_update_blocking(const CommandCall&) {
  return not_wired("resume_after_failed_update");
}
// The current `KernelConvergencePhase` text (inline: no waiting).
CommandResult kernel_convergence_phase(const CommandCall&) { return not_wired("kernel_convergence_phase"); }
// ---- end of the lifecycle bodies ----------------------------------------------------------------

class NoSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

}  // namespace

void add_lifecycle_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"start_daemon", RunKind::Blocking, {}, start_daemon_blocking});
  rows.push_back({"stop_daemon", RunKind::Blocking, {},
                  [](const CommandCall& call) -> CommandResult {
                    // The task's own reference: the state is settled even if setup's is replaced.
                    const auto ctx = call.service();
                    auto r = stop_daemon_blocking(call);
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
                    if (ctx->manager) {
                      NoSink none;
                      ctx->manager->mark_starting(ctx->sink != nullptr ? *ctx->sink : none, "restart requested");
                    }
                    return restart_daemon_process_blocking(call);
                  },
                  "ui.err_restart"});
  rows.push_back({"self_heal_daemon", RunKind::Blocking, {}, self_heal_daemon_blocking});
  rows.push_back({"pause_daemon_for_update", RunKind::Blocking, {}, pause_daemon_for_update_blocking});
  rows.push_back({"resume_after_failed_update", RunKind::Blocking, {}, resume_after_failed_update_blocking});
  rows.push_back({"kernel_convergence_phase", RunKind::Inline, {}, kernel_convergence_phase});
}

}  // namespace tolvane::shell
