// Start, stop, restart, respawn and self-heal of the background service, and the two steps around a
// shell update. Every body blocks and holds no lock across its waits; the decisions they take are
// pure functions over the facts, so that each branch can be driven by a table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app/app.h"
#include "platform/platform_error.h"
#include "platform/service/autostart.h"
#include "platform/service/service_control.h"
#include "shell/link/service_host.h"
#include "shell/service/service_marks.h"
#include "shell/service/service_state.h"
#include "shell/supervision/supervisor.h"

namespace tolvane::shell {

using platform::ResidentHosting;
using platform::StartOutcome;

// Everything a body works with: the shell core's context (its timings, and the machine through its
// host) and where the developer diagnostics go. An update's pause is its mark
// (`desktop-update-paused`), which every start reads.
struct Lifecycle {
  const ServiceContext& ctx;
  std::ostream& diag;
#ifdef TOLVANE_TEST_HOOKS
  // Test builds only: called as a restart reaches each of its steps ("mark written", "stop
  // sent", "waiting"), so that a test can quit the shell at any of them.
  std::function<void(std::string_view step)> at_step;
#endif
};

// What the service manager or the task says now of the instance it runs.
[[nodiscard]] Hosted hosted_now(const Lifecycle& lc);

// The service manager's word on the service now (`host_pid`: its instance, read just before).
[[nodiscard]] HostRun host_run_now(const Lifecycle& lc, std::optional<std::uint32_t> host_pid, bool service_mode);
// One reading of the machine for the supervision's decisions, its probes made over `c`; `now`
// counts from `since`.
[[nodiscard]] Sighting read_sighting(const Lifecycle& lc, const ServiceContext& c, bool service_mode,
                                     std::chrono::steady_clock::time_point since);
// Writes a decision core's diagnostic lines, and a broken rule once (`told`).
void write_diag(const Lifecycle& lc, std::vector<std::string> lines, const std::optional<std::string>& broken,
                bool& told);

// A body reached `step` (test builds: `Lifecycle::at_step` hears it).
void reach(const Lifecycle& lc, std::string_view step);
// A start of the shell's own made the instance `pid`: the record tells it from one another made.
void note_own_instance(const Lifecycle& lc, std::uint32_t pid);

// The context's sink, or one that drops everything when it has none.
[[nodiscard]] EventSink& sink_of(const ServiceContext& ctx);

// Marks the state starting for the scope of a start, restart or self-heal, whose settle step runs
// inside it. The start counts as settling until the scope ends, also when its body throws, so that
// the monitor leaves the state to it until then.
class StartInProgress {
 public:
  StartInProgress(ServiceStateManager& manager, EventSink& sink, std::string_view reason,
                  std::optional<std::chrono::steady_clock::time_point> asked = std::nullopt)
      : manager_(manager) {
    manager_.mark_starting(sink, reason, asked);
  }
  ~StartInProgress() { manager_.end_start(); }
  StartInProgress(const StartInProgress&) = delete;
  StartInProgress& operator=(const StartInProgress&) = delete;

 private:
  ServiceStateManager& manager_;
};

// For the scope of a call that asks the host to start or run the service (`Supervision::host_start_call`).
class HostStartCall {
 public:
  explicit HostStartCall(const ServiceContext& ctx) : sup_(ctx.supervision) {
    sup_->with([](Supervision& s) { s.host_start_call(true); });
  }
  ~HostStartCall() {
    sup_->with([](Supervision& s) { s.host_start_call(false); });
  }
  HostStartCall(const HostStartCall&) = delete;
  HostStartCall& operator=(const HostStartCall&) = delete;

 private:
  std::shared_ptr<SharedSupervision> sup_;
};

// An operation open in the shell's supervision for the scope of a body: a later decision of the
// user's supersedes it there, and what the record knows is added to what the body sees.
class OpenOperation {
 public:
  OpenOperation(const ServiceContext& ctx, Ask ask)
      : sup_(ctx.supervision), id_(sup_->with([ask](Supervision& s) { return s.open(ask); })) {}
  ~OpenOperation() {
    sup_->with([id = id_](Supervision& s) { s.close(id); });
  }
  OpenOperation(const OpenOperation&) = delete;
  OpenOperation& operator=(const OpenOperation&) = delete;

  [[nodiscard]] bool superseded() const {
    return sup_->with([id = id_](const Supervision& s) { return s.superseded(id); });
  }
  [[nodiscard]] bool installing() const {
    return sup_->with([](const Supervision& s) { return s.installing(); });
  }
  [[nodiscard]] Sighting sighting(const Sighting& seen) const {
    return sup_->with([&](Supervision& s) {
      s.restart_look(seen);
      return s.sighting(id_, seen);
    });
  }
  [[nodiscard]] StartAsk start_ask(const StartAsk& ask) const {
    return sup_->with([&](const Supervision& s) { return s.start_ask(id_, ask); });
  }
  void stop_sent() const {
    sup_->with([id = id_](Supervision& s) { s.stop_sent(id); });
  }
  void start_sent() const {
    sup_->with([id = id_](Supervision& s) { s.start_sent(id); });
  }
  void host_restart_asked(bool asked) const {
    sup_->with([id = id_, asked](Supervision& s) { s.host_restart_asked(id, asked); });
  }
  void host_start_asked(bool asked) const {
    sup_->with([id = id_, asked](Supervision& s) { s.host_start_asked(id, asked); });
  }
  [[nodiscard]] bool another_start_since() const {
    return sup_->with([id = id_](const Supervision& s) { return s.another_start_since(id); });
  }

 private:
  std::shared_ptr<SharedSupervision> sup_;
  Supervision::Op id_;
};

// ---- Decisions -------------------------------------------------------------------------------

struct RespawnManaged {
  std::uint32_t pid = 0;
  // The host answered that this instance already ran: nothing was started.
  bool already_running = false;
  friend bool operator==(const RespawnManaged&, const RespawnManaged&) = default;
};
struct RespawnSpawned {
  std::uint32_t pid = 0;  // the program the shell started
  friend bool operator==(const RespawnSpawned&, const RespawnSpawned&) = default;
};
using RespawnOutcome = std::variant<RespawnManaged, RespawnSpawned>;

// What the resident host's start came to: handed over (with the pid), or the message that explains
// why the fallback runs.
struct ResidentHandover {
  std::uint32_t pid = 0;
  bool already_running = false;
};
[[nodiscard]] std::variant<ResidentHandover, std::string> resident_start_result(
    const platform::Result<StartOutcome>& outcome);

// After the resident host did not take over: in service mode a UiError "ui.err_respawn" (the
// program is never started directly there), otherwise the direct start (`std::monostate`).
[[nodiscard]] std::variant<std::monostate, std::string> respawn_fallback(const std::optional<std::string>& message,
                                                                         ResidentHosting hosting);


// Between states (the decisions and their invariants are supervisor.h's; these bodies read the
// machine, ask it and act): an instance its service manager is stopping or starting (stop-pending,
// start-pending) is the manager's, whether or not it answers: never a stranger to step down or
// restart, never started by a heal, a start-up or a restart, and a stop under way reads as
// "stopped outside". A silent instance (it holds its endpoint or its host runs it, but it does not
// answer) is still the one a restart stops and waits for. An instance is gone once nothing answers,
// holds the endpoint or is run by its host, with nothing pending, whatever its exit code. A stop
// the user made anywhere stands until the user starts it; a start owed while the old instance is
// not gone waits, within one bound.

// ---- Bodies over the context -------------------------------------------------------------------

// The host's start, or (task hosting, or none registered) the program's own.
[[nodiscard]] std::expected<RespawnOutcome, std::string> respawn_daemon(const Lifecycle& lc);

// The facts every start of the shell's own is decided on (`start_verdict`), read now.
// The service manager is stopping an instance other than the one the restart mark names as
// stopped (one a restart's start ran though its host reported a failure, or the manager's own
// start; any, when the mark names none): that stop is no restart's, and stands.
[[nodiscard]] bool manager_stops_another(const ServiceContext& ctx, const ServiceMarks& marks);
[[nodiscard]] StartAsk start_ask_now(const Lifecycle& lc);
enum class OwnStart : std::uint8_t {
  Started, AlreadyThere, NotWanted, Installing, HeldBack, StoppedOutside, AnotherStart
};
// A start of the shell's own (heal, resume, the start-up's; `kind`): open in the supervision,
// decided on `ask` with what the supervision knows, made, and settled in the window; what it came
// to, or the start's error.
[[nodiscard]] std::expected<OwnStart, std::string> start_of_own(const Lifecycle& lc, Ask kind, std::string_view reason,
                                                                StartAsk ask);
// The page's heal: start_of_own on the facts now; true only when a start went out.
[[nodiscard]] std::expected<bool, std::string> respawn_with_reason(const Lifecycle& lc, std::string_view reason);
// The context a start the shell still owes goes on with once it quits: the quit does not cut its
// waits, and each request waits at most half the quit's bound.
[[nodiscard]] ServiceContext own_waits_past_quit(const ServiceContext& ctx);
// Where the service manager hosts the service, a stop it is making is waited out, within the
// stop's bound (a start meanwhile would be refused); false when a quit ended the wait.
[[nodiscard]] bool wait_out_manager_stop(const Lifecycle& lc);
// A start after a stop the shell itself made or owes (a restart's owed start, the resume of a
// service an update's pause found running): the manager's clean stop is then that stop, and does
// not hold the start; every other rule does. Not once the host was seen running another instance
// since (`another_hosted`): a clean stop then is of that one, made after the shell's own.
[[nodiscard]] std::expected<OwnStart, std::string> start_after_own_stop(const Lifecycle& lc, Ask kind,
                                                                        std::string_view reason,
                                                                        bool another_hosted = false);
// `started`: the instance the start made (none when it names none); one that has ended without an
// answer started nothing that runs, and its start reads as failed (no grace is owed to it).
void settle_service_state(const Lifecycle& lc, bool failed, std::string_view reason,
                          std::optional<std::uint32_t> started = std::nullopt);
// The window once a restart (the user's, the start-up's) ended: the gap it read as the restart is
// over. One that failed, or whose new instance did not answer within its wait, reads as what the
// machine is (unreachable when nothing answers, so the page heals), never "restarting" on; a
// success settles only when `settle_success` (the start-up's leaves that to the monitor).
void settle_after_restart(const Lifecycle& lc, const std::expected<nlohmann::json, std::string>& r,
                          bool settle_success);
// "resident" or "oneshot: <registration error>".
[[nodiscard]] std::expected<std::string, std::string> start_daemon_blocking(const Lifecycle& lc);
[[nodiscard]] std::expected<void, std::string> stop_daemon_blocking(const Lifecycle& lc);
// What the user's stop answers when the user's start came during it: the start stood, and the stop
// did not fail (its callers say nothing of it).
[[nodiscard]] std::string stop_gave_way_error();
[[nodiscard]] bool stop_gave_way(std::string_view error);
[[nodiscard]] std::expected<bool, std::string> stop_service_program(const Lifecycle& lc);
// The restart. What it reports is what happened:
//   - success (still_starting false) only once an instance other than the one it stopped answered
//     (the one it stopped is the answering one, or the host's when none answers);
//   - still_starting only when its start went out and nothing new answered within its wait (the
//     program it started itself, with nothing registered, that ended unanswered with no instance
//     left is its error);
//   - otherwise its error (the start's, the old instance outliving the wait so that no start went
//     out, or the mark's write, in which case nothing was stopped).
// A mark an earlier restart left stays owed when this one stops nothing (a quit before its stop).
// A quit never stops the service through it: before its stop it sends none; after it, it goes on
// (for half the quit's bound, on waits of its own) to start the service once the stopped instance
// is gone, and leaves the restart-owed mark only when it could not see a new instance answer.
// `superseded` (when given) is set when the user's stop came during it and it ended without its start.
// `automatic`: the start-up's restart to the program on disk, which no decision of the user's asked for.
[[nodiscard]] std::expected<nlohmann::json, std::string> restart_service_program(const Lifecycle& lc,
                                                                                bool* superseded = nullptr,
                                                                                bool automatic = false);
// restart_service_program, then the window settled (unless the user's stop superseded it, which
// `superseded` tells when given).
[[nodiscard]] std::expected<nlohmann::json, std::string> restart_daemon_process_blocking(const Lifecycle& lc,
                                                                                        bool* superseded = nullptr);
[[nodiscard]] std::expected<bool, std::string> self_heal_daemon_blocking(const Lifecycle& lc);
void pause_daemon_for_update_blocking(const Lifecycle& lc);
// The update's installer started as process `pid`: the pause mark names it, so that a shell
// opened during the install holds every start until that process ends.
void note_installer_started(const Lifecycle& lc, std::uint32_t pid);
// Waits while an update's install runs (`install_running`), within the install's wait; false when
// the shell quits meanwhile. An install that outlasts it still holds every start.
[[nodiscard]] bool wait_out_install(const Lifecycle& lc);
[[nodiscard]] std::expected<bool, std::string> resume_after_failed_update_blocking(const Lifecycle& lc);

// ---- Over the application (what the commands, the tray and the start-up reconcile call) ---------

// Runs `body` with the lifecycle over `ctx` (the caller's view of the application: its sink, the
// machine, its manager), the platform and diagnostics on stderr.
void with_lifecycle(const ServiceContext& ctx, const framework::App& app,
                    const std::function<void(const Lifecycle&)>& body);

}  // namespace tolvane::shell
