// The start-up reconcile: once per start of the shell, repair the autostart registration, resume a
// service paused for an update that has finished, wait for the service, then bring the running
// service in line with the program on disk (the kernel convergence) or decide once whether to
// start it. Its progress is the process-wide convergence phase, emitted as "kernel-convergence".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/service/lifecycle.h"
#include "shell/service/service_marks.h"

namespace tolvane::shell {

struct KernelFacts {
  std::optional<std::string> running_version;
  std::optional<std::uint32_t> running_pid;
  std::optional<std::string> on_disk_version;
  bool resident_registered = false;
  std::optional<std::uint32_t> resident_pid;
  bool user_stopped = false;
  bool transfer_active = false;
  // The service manager is stopping the service (a stop from outside, most likely).
  bool resident_stopping = false;
  // The service manager is starting it.
  bool resident_starting = false;

  // The type name and the fields by name, in declared order.
  [[nodiscard]] std::string debug_string() const;
};

[[nodiscard]] KernelFacts read_kernel_facts(const Lifecycle& lc);

// What one convergence pass does, given the facts and the two flags of the runs before it.
enum class PassAction : std::uint8_t { NoRestart, Agree, Defer, Confirm, Restart };
struct PassDecision {
  PassAction action = PassAction::NoRestart;
  std::string reason;  // for NoRestart and Restart
  friend bool operator==(const PassDecision&, const PassDecision&) = default;
};
[[nodiscard]] PassDecision convergence_pass(const KernelFacts& facts, bool repeated, bool confirmed);
// After a restart: running and disk agree.
[[nodiscard]] bool facts_agree(const KernelFacts& facts);

// "idle" until the reconcile first sets it.
[[nodiscard]] std::string convergence_phase();
// Stores the phase and emits "kernel-convergence" with it (a failure to emit is ignored).
void set_convergence_phase(EventSink& sink, std::string_view phase);

// Passes until one ends without a deferral; `read_facts` is `read_kernel_facts` in the shell. Ends
// early once the shell quits (`lc.ctx.stop`).
void run_kernel_convergence(const Lifecycle& lc, const std::function<KernelFacts()>& read_facts);
// After the wait found no answer: start the service only when the state is unreachable.
void give_up_decision(const Lifecycle& lc);

// The whole thread body; `repair_autostart` is `reconcile_autostart` in the shell. The start a
// restart owes (its mark, left by a shell that quit after the restart's stop) and the wait for an
// answer share one bound; the mark goes once another instance answers or the start is not wanted.
// Returns early once the shell quits (`lc.ctx.stop`).
void startup_reconcile(const Lifecycle& lc, const std::function<void()>& repair_autostart);

}  // namespace tolvane::shell
