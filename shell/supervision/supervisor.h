// The supervision's decisions, without I/O: what the shell saw of the machine and what the user, the
// page or a starting shell asked go in; the next thing to do comes out (ask the service to step
// down, stop or start it through its host, start the program, write, keep, give back or settle the
// restart mark, tell the window, wait until a moment). The blocking bodies in lifecycle.cpp and
// convergence.cpp and the monitor read, ask, act. The simulation test
// (shell/service/supervision_simulation_test.cpp) runs those bodies themselves, unchanged, through
// ServiceHost against a simulated service manager, task or unregistered program on a virtual
// clock, in the orders a seed picks; its header lists them, and the orders it does not try.
//
// The states the service passes through between the ones a window shows are states here too:
//   - starting and stopping under its host (the service manager's start-pending and stop-pending):
//     the instance is the host's, whether or not it answers; nothing of the shell starts it, stops
//     it or heals it then, and the window reads a stop under way as "stopped outside" (unless a
//     restart of the shell's owes its start: then it is that restart's stop, "restarting");
//   - silent (it holds its endpoint, or its host still runs it, but it does not answer): still an
//     instance, the one a restart stops and waits for;
//   - gone, by any exit (a clean stop, a crash on the way out, a kill once its host gave up on it):
//     no answer, no endpoint held by it, no instance of its host, nothing pending.
// Invariants (`RestartCore::broken` checks them after every step): no stop goes out without the
// mark written before it, nor once the shell quits (the stop of what a superseded restart started
// is the user's); no start goes out while the host is starting
// or stopping the service, nor while the stopped instance is not gone; a restart reports
// "still_starting" only when a start went out and did not meet the old instance; success only on
// the answer of an instance other than the stopped one; the mark is settled only once a start
// went out or a new instance answered, and given back when the restart stopped nothing; once the
// user's stop came, no start goes out, the mark is not written again, and the report says the
// restart was superseded. Every start of the shell's own (`start_verdict`) waits out an update's
// install, the manager's start or stop under way and a clean stop made in the service manager.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/supervision/ui_text.h"

namespace tolvane::shell {

using SupMs = std::chrono::milliseconds;

// What the window shows of the service.
enum class ServiceState : std::uint8_t { NotConfigured = 0, Stopped = 1, Starting = 2, Running = 3, Unreachable = 4 };

// The restart-owed mark. It is owed only for the restart it records: written before the restart's
// stop goes out (no stop without it), it is settled once the start it owes went out, once an
// instance other than the one the restart stopped answers (whoever started it), and by the user's
// start and stop; never before the owed start was tried, so that a shell ending meanwhile loses
// nothing.
struct RestartOwed {
  // The instance the restart stopped; none when no instance answered before the stop.
  std::optional<std::uint32_t> stopped_pid;
  friend bool operator==(const RestartOwed&, const RestartOwed&) = default;
};
// What the service manager (or the task) says of the instance it runs.
struct Hosted {
  std::optional<std::uint32_t> pid;  // whatever its state: starting and stopping too
  bool stopping = false;             // the service manager is stopping it
  friend bool operator==(const Hosted&, const Hosted&) = default;
};

// What an owed restart start asks for, given what answers now (`answering`: the answering
// instance's pid, none when it names none; `answers`: whether any instance answered) and what the
// service manager says (`hosted`).
enum class OwedStep : std::uint8_t {
  Settled,  // an instance other than the stopped one answers: nothing is owed any more
  Wait,     // the stopped instance still answers, or the service manager still stops it
  Start,    // nothing answers and no stop is under way: the owed start is due
};
[[nodiscard]] OwedStep owed_step(const RestartOwed& owed, bool answers, std::optional<std::uint32_t> answering,
                                 const Hosted& hosted = {});
// A restart's mark: the instance it stops (`old_pid`, the answer's or else the service
// manager's), or, when it knows none, the one an earlier restart's mark still waits for.
[[nodiscard]] RestartOwed restart_owed_for(std::optional<std::uint32_t> old_pid,
                                           const std::optional<RestartOwed>& earlier);

// The host's own word on the service (the scheduled task knows only Running and None).
enum class HostRun : std::uint8_t { None, StartPending, Running, StopPending, Stopped };
[[nodiscard]] std::string_view host_run_text(HostRun run);

// One reading of the machine.
struct Sighting {
  HostRun run = HostRun::None;
  // The instance the host runs (starting and stopping too).
  std::optional<std::uint32_t> host_pid;
  // The service manager's exit code once stopped; for the task, 0 once its last run result says an
  // End ended it (the scheduler's, as a clean stop), none otherwise.
  std::optional<std::uint32_t> exit_code;
  // The process holding the service's endpoint, whether or not it answers.
  std::optional<std::uint32_t> holder_pid;
  bool answers = false;
  std::optional<std::uint32_t> answering_pid;
  std::optional<std::string> version;
  bool quitting = false;
  // The process the restart's last start made (`RestartCore::started_pid`) has ended: one that met
  // another instance on the endpoint ends at once, and with that one gone too by the next look,
  // nothing else tells it from an instance still starting. False while none is named.
  bool started_gone = false;
  // The user's stop is marked (read at every look: a stop the user makes while an operation runs
  // is seen at its next step).
  bool user_stopped = false;
  // A later decision of the user's ended the operation this reading is for (`Supervision`): also
  // the stop of a service the restart found stopped by the user, which its mark cannot tell.
  bool superseded = false;
  // An update's install runs (its pause is marked): no start goes out.
  bool installing = false;
  // An update's install came while the operation this reading is for was under way (`Supervision`),
  // also one that has ended since: a clean stop made meanwhile may be its installer's.
  bool install_came = false;
  // Another operation of the shell's (the user's start) sent a start since that install came: it
  // took over what the install's resume would have left to this one.
  bool started_since_install = false;
  // The update's pause that began that install found the service stopped by the manager (made, or
  // under way) while this restart's host restart, or its own start after it, ran: a stop after the
  // restart was asked, not the installer's.
  bool stopped_in_host_restart = false;
  // The instance the service manager was stopping then (none when it named none).
  std::optional<std::uint32_t> stopping_in_host_restart;
  // The restart mark is there. A restart's own, gone without its settle, was settled by another
  // (the next shell's start-up, the user's start or stop): that one owns the start since.
  bool restart_owed = false;
  // What that mark names: one that names another instance than a restart's own was written since by
  // another restart (a new shell's, while a quitting one's still waits), whose start it owes.
  std::optional<RestartOwed> owed_mark;
  // That mark's restart is still under way: another of this shell's (`Supervision`), or a live
  // shell's that quits; the manager's stop now may be its own.
  bool owed_by_live_restart = false;
  // Instances the monitor saw answer, or a restart's look saw run, while a restart of this shell's
  // was under way (`Supervision`): one that came and went inside the host's restart is seen by no
  // reading of the restart's own.
  std::vector<std::uint32_t> answered_meanwhile;
  // The instances the user's last stop saw (the answering one, the host's) when it was made.
  std::vector<std::uint32_t> user_stop_saw;
  // The instances the shell's own starts made (`Supervision::own_instance`).
  std::vector<std::uint32_t> own_pids;
  SupMs now{0};
};

// The service manager reports a clean stop (exit code 0): someone's stop, which stands. So does the
// task, whose last run result says the scheduler's End ended it; a crash leaves an exit code.
[[nodiscard]] bool stopped_cleanly(const Sighting& s);
// The host is starting or stopping the service: the instance is its own.
[[nodiscard]] bool host_pending(const Sighting& s);
// No instance is left, whatever its exit code: none answers or holds the endpoint, the host runs
// none and has nothing under way. Only then does an owed start go out (it would meet one left).
[[nodiscard]] bool every_instance_gone(const Sighting& s);

// A running service that the resident host does not own is asked to step down first.
[[nodiscard]] bool needs_step_down(std::optional<std::uint32_t> job_pid, std::uint32_t running_pid);

// {"changed","new_version","old_version","still_starting"}
[[nodiscard]] nlohmann::json restart_report(const std::optional<std::string>& old_version,
                                            const std::optional<std::string>& new_version, bool answered);

// ---- The window and the heal --------------------------------------------------------------------

// How the loss of the link reads while the host is starting or stopping the service: none when
// the host has nothing under way (the usual classification decides). While a start or restart of
// the shell's own is under way, the host's stop is that restart's own stop, not one made outside.
struct LossReading {
  ServiceState state;
  std::string reason;
};
// `restart_under_way`: a restart that stopped the service still runs (this shell's, or a quitting
// shell's that still owes its start): the gap with nothing pending reads "restarting" too.
[[nodiscard]] std::optional<LossReading> loss_while_pending(HostRun run, bool own_restart_owes_start = false,
                                                            bool restart_under_way = false);

// The state a start's settle step shows (`alive`: the service answered; `failed`: the start
// failed); none when nothing changes. A service never set up stays "not configured".
[[nodiscard]] std::optional<ServiceState> settle_decision(bool alive, bool failed, ServiceState current,
                                                          ServiceState initial);

// Whether a heal, a start-up's start or a resume may start the service now.
enum class StartGate : std::uint8_t { Start, HostStopping, HostStarting };
[[nodiscard]] StartGate start_gate(HostRun run);
// The diagnostic line and the window's state for a start the gate held back.
[[nodiscard]] LossReading gate_reading(StartGate gate);

// A start the shell makes of its own accord: the page's heal, the resume after an update (failed
// install, or the next shell's), the start-up's owed start and its give-up. Each is held by the
// same rules, in this order.
struct StartAsk {
  // Set up, and not stopped by the user in the shell.
  bool wanted = true;
  // An update's install paused the service: no start until the install is done.
  bool installing = false;
  HostRun run = HostRun::None;
  // The service manager's exit code once it reports the service stopped; 0 is a clean stop,
  // made by someone (the user in the service manager, the system), which stands.
  std::optional<std::uint32_t> exit_code;
  // A process of another owner holds the endpoint (the connect's error, which names it): a copy
  // installed for one user left running beside the machine-wide service, which then cannot take
  // its pipe and exits (1067), again at every start.
  std::optional<std::string> stranger;
  // Another start of the shell's own is under way (a restart's, the user's): it makes the one start.
  bool another_start = false;
  // A restart (this shell's or an earlier one's) stopped the service and owes its start: the
  // manager's stop now is that restart's, and the window reads "restarting".
  bool restart_owes_start = false;
  // The manager stops an instance other than the one the restart mark names: no restart's stop.
  bool stops_another = false;
  // The instance the host runs, starting and stopping too.
  std::optional<std::uint32_t> host_pid;
};
enum class StartVerdict : std::uint8_t {
  Start,
  NotWanted,       // not set up, or the user stopped it in the shell
  Installing,      // an update's install holds it
  HeldBack,        // the service manager is starting or stopping it: its own (gate_reading says how)
  StoppedOutside,  // the service manager stopped it cleanly: that stop stands
  StrangerHolds,   // another owner holds the endpoint: a start would fail on it; the window says so
  AnotherStart,    // another start of the shell's own is under way: one start at a time
};
[[nodiscard]] StartVerdict start_verdict(const StartAsk& ask);
// What the window says of a start the verdict holds back; none when it says nothing new (a start
// goes out, the user's stop already shows, another start of the shell's shows "starting").
[[nodiscard]] std::optional<LossReading> verdict_reading(StartVerdict verdict, const StartAsk& ask);
// The connect's error says a process of another owner holds the endpoint.
[[nodiscard]] bool held_by_stranger(std::string_view connect_error);

// What the host's answer to a start of the shell's own came to. "Already running" starts
// nothing: it is a start only when the instance it names answers; otherwise the service is there
// and silent (unreachable), and no start is out.
enum class StartCame : std::uint8_t { Started, NothingStarted };
[[nodiscard]] StartCame start_came(bool host_said_already_running);

// Whether the update's pause is to be written (and so the service resumed after the install):
// only for a service that is wanted and that no stop made in the service manager holds.
[[nodiscard]] bool pause_for_update(const StartAsk& ask);


// ---- The supervision over the shell's life --------------------------------------------------------

// Every ask the shell makes of the service. The user's start and stop are decisions: the last one
// stands over every operation begun before it.
enum class Ask : std::uint8_t { Startup, UserStart, UserStop, Restart, Heal, UpdatePause, InstallFailed, Resume };
[[nodiscard]] std::string_view ask_text(Ask ask);

// One for the shell's life. Every operation on the service opens here and closes here; the drivers
// carry the operations out and ask this record, at every step, what the asks that came meanwhile
// decided: whether a later decision of the user's ends it (`superseded`), whether an update's
// install holds starts, whether a restart of this shell's owes its start (which is how the window
// reads the service manager's stop then). It holds no lock and does no I/O; one owner serialises
// the calls.
class Supervision {
 public:
  using Op = std::uint64_t;
  // What a start decision adds from this record to what the machine showed.
  struct Held {
    bool superseded = false;
    bool installing = false;
    bool another_start = false;  // another start of the shell's own is under way
  };

  // Opens an operation. A user's start supersedes every operation open before it that stops the
  // service; a user's stop, every one that starts it (a restart, a heal, a resume, the start-up's
  // owed start, the user's start). An update's pause holds every start from then on, until its
  // install fails (`Ask::InstallFailed`); a finished install ends the shell.
  Op open(Ask ask);
  void close(Op op);
  // A later decision of the user's came after `op` began: it ends without its own start (or stop).
  [[nodiscard]] bool superseded(Op op) const;
  [[nodiscard]] bool installing() const { return installing_; }
  // The restart `op` sent its stop / its start (a start the host made: not one it gave up on).
  void stop_sent(Op op);
  void start_sent(Op op);
  // Another operation's start went out after `op` opened: what `op` would start runs, or ran and
  // was stopped since (a stop which then came after `op`'s ask, and stands).
  [[nodiscard]] bool another_start_since(Op op) const;
  // How many starts of the shell's went out so far.
  [[nodiscard]] std::uint64_t starts_sent() const { return starts_; }
  // The update's pause found the service stopped by the manager, which stands past the install: a
  // host restart under way sees it (`Sighting::stopped_in_host_restart`).
  void pause_found_stop(std::optional<std::uint32_t> stopping) {
    for (auto& o : open_) {
      if (!o.host_restart && !o.host_start) continue;
      o.stopped_in_host_restart = true;
      if (stopping) o.stopping_in_host_restart = stopping;
    }
  }
  // A body of the shell's asked the host to start (or run) the service and has no answer yet: the
  // instance it makes may come and go before that body hears of it, so another body's start waits.
  [[nodiscard]] bool host_start_in_call() const { return host_start_calls_ > 0; }
  void host_start_call(bool begun) {
    begun ? ++host_start_calls_ : --host_start_calls_;
    if (host_start_calls_ == 0) install_during_host_start_ = false;
  }
  // A restart of this shell's has stopped the service and not yet started it, and no later stop
  // of the user's superseded it.
  [[nodiscard]] bool own_restart_owes_start() const;
  // A restart of this shell's is under way: the restart mark is its own to write and settle.
  [[nodiscard]] bool restart_open() const;
  // A start of the user's is under way and has still to go out, no later stop of the user's
  // superseded it, and no other start of the shell's went out since it began: it starts the
  // service once nothing holds it.
  [[nodiscard]] bool user_start_under_way() const;
  // The restart `op` asked the host to restart the service, and the host has not answered yet: a
  // stop the manager makes meanwhile is that restart's own, whichever instance it stops (the mark
  // names the one the restart's first look found, which may not be the one the host runs).
  void host_restart_asked(Op op, bool asked);
  [[nodiscard]] bool host_restart_under_way() const;
  // The restart `op` asked the host for its start (no restart: the start is the first thing the
  // host does), and the host has not answered yet: that start went out, and a start another
  // operation makes meanwhile is not left to it.
  void host_start_asked(Op op, bool asked);
  // A restart of this shell's has stopped the service (or asked the host to), no later stop of the
  // user's superseded it, and it has not ended: it waits for the old instance to go, makes its
  // start, or waits for the new instance's answer.
  [[nodiscard]] bool own_restart_under_way() const;
  // The facts for a start `op` would make: what the machine showed (`ask`) with what this record
  // knows (the user's later stop, the install's hold, another start of the shell's own under way).
  [[nodiscard]] StartAsk start_ask(Op op, StartAsk ask) const;
  // A reading of the machine as operation `op` sees it: the user's later stop and the install's
  // hold count as the marks do.
  [[nodiscard]] Sighting sighting(Op op, Sighting seen) const;
  // How the loss of the link reads now: `mark_owes` is the restart mark a shell before this one
  // left (its start owed); `restarter_live`: that mark names another shell that still runs, whose
  // restart is still under way (a quitting shell's); `started_since_link`: a start of the shell's
  // went out while the lost link was open, so the loss is that start's old instance going, read
  // perhaps after its restart ended (the next look reads the new instance).
  [[nodiscard]] std::optional<LossReading> loss_reading(HostRun run, bool mark_owes, bool restarter_live = false,
                                                        bool started_since_link = false) const;
  // The operations open now, in the order they opened (for the diagnostics and the checks).
  [[nodiscard]] std::vector<Ask> open_asks() const;
  // The instance the user's stop stopped (none when none answered). An instance other than it that
  // answers once no operation of the shell's is under way, and no start of the shell's went out
  // since, was started since in the service manager:
  // that start is the later word, and the user's stop no longer stands.
  // `pids`: the instances the stop saw (the answering one, the host's). A start of the shell's that
  // was under way then may still bring its instance up: none of them is taken for the manager's.
  void user_stop_saw(std::vector<std::uint32_t> pids);
  [[nodiscard]] bool started_since_users_stop(std::optional<std::uint32_t> answering) const;
  // A start of the shell's own made `pid` (the host named it, or the shell started the program):
  // never one the service manager started since the user's stop, also when it answers only after
  // that stop, on its way out.
  void own_instance(std::uint32_t pid);
  // A start of the shell's own went out while an earlier restart's mark owed its start: that start
  // was made. A clean stop the service manager reports after it, with no restart of this shell's
  // under way since, is someone's later stop, which stands over the mark
  // (`owed_start_stopped_outside`); a restart that opens writes its own mark.
  void owed_start_made() { owed_start_made_ = true; }
  // The monitor saw `pid` answer while a restart of this shell's was under way.
  void answer_seen(std::uint32_t pid);
  // A restart's look (`seen`) once a restart's stop went out: the instance that answers, and the
  // host's while the manager is not stopping it, came since that stop or are its old ones (which
  // that restart knows).
  void restart_look(const Sighting& seen);
  [[nodiscard]] bool owed_start_stopped_outside() const { return owed_start_made_ && !restart_open(); }

 private:
  struct Operation {
    Op id = 0;
    Ask ask = Ask::Startup;
    bool superseded = false;
    bool stop_sent = false;
    bool start_sent = false;
    std::uint64_t starts_at_open = 0;
    bool install_came = false;
    bool host_restart = false;
    bool started_since_install = false;
    bool stopped_in_host_restart = false;
    std::optional<std::uint32_t> stopping_in_host_restart;
    bool host_start = false;
  };
  std::uint64_t starts_ = 0;
  int host_start_calls_ = 0;
  bool install_during_host_start_ = false;
  [[nodiscard]] const Operation* find(Op op) const;
  Operation* find(Op op);
  Op next_ = 1;
  bool installing_ = false;
  bool user_stop_seen_ = false;
  std::vector<std::uint32_t> user_stopped_pids_;
  std::vector<std::uint32_t> own_pids_;
  std::uint64_t starts_at_user_stop_ = 0;
  bool start_open_at_user_stop_ = false;
  bool owed_start_made_ = false;
  std::vector<std::uint32_t> answered_during_restart_;
  std::vector<Operation> open_;
};

// ---- The restart --------------------------------------------------------------------------------

struct RestartSetup {
  bool registered = false;   // the host (service manager or task) runs the service
  bool service_mode = false; // the host is the service manager
  bool user_autostart = false;
  std::optional<RestartOwed> earlier;  // the mark found before this restart
  bool user_stopped = false;           // the user's stop was marked when the restart was asked
  // The start-up's restart to the program on disk, decided on a running service: no decision of
  // the user's, so a stop made since its facts were read (the user's, or a clean one in the
  // service manager) stands.
  bool automatic = false;
  SupMs restart_wait{90'000};
  SupMs restart_poll{500};
  SupMs step_down_wait{5'000};
  SupMs step_down_poll{200};
  SupMs quit_bound{10'000};  // a quitting shell goes on for half of it
  SupMs settle_poll{100};
};

namespace act {
struct WriteMark { RestartOwed owed; };
struct GiveBackMark { std::optional<RestartOwed> earlier; };
struct SettleMark {};
struct StepDown { std::uint32_t pid; };           // "daemon.step_down" to the answering instance
struct HostStart { bool restart; };               // the host's (re)start; answers HostStarted
struct SpawnProgram {};                           // the program, directly; answers Spawned or Failed
struct StopProgram {};                            // not registered: the program's stop; answers Stopped
struct WaitUntil { SupMs until; };
struct Done { std::expected<nlohmann::json, std::string> result; };
}  // namespace act
using RestartStep = std::variant<act::WriteMark, act::GiveBackMark, act::SettleMark, act::StepDown, act::HostStart,
                                 act::SpawnProgram, act::StopProgram, act::WaitUntil, act::Done>;

// What an action came to.
namespace got {
struct Ok {};
struct Failed { std::string error; };
// The host's start: its instance, or the text that explains why it did not take over.
struct HostStarted { std::variant<std::uint32_t, std::string> outcome; };
// The program the shell started itself.
struct Spawned { std::uint32_t pid; };
}  // namespace got
using RestartGot = std::variant<got::Ok, got::Failed, got::HostStarted, got::Spawned>;

class RestartCore {
 public:
  explicit RestartCore(RestartSetup setup) : s_(std::move(setup)) {}
  // The next action given a fresh reading; after an action that answers, `got` first.
  [[nodiscard]] RestartStep next(const Sighting& seen);
  void got(const RestartGot& result);
  // Diagnostic lines written since the last call.
  [[nodiscard]] std::vector<std::string> take_diag();
  // The first invariant broken so far, in words; none while all hold.
  [[nodiscard]] std::optional<std::string> broken() const { return broken_; }

  // For the invariant checks of a simulation.
  [[nodiscard]] bool stop_sent() const { return stop_sent_; }
  [[nodiscard]] bool start_sent() const { return start_sent_; }
  // A start of this restart's went out, also one the host reported failed whose instance answered.
  [[nodiscard]] bool start_made() const { return start_sent_ || host_started_; }
  [[nodiscard]] std::optional<std::uint32_t> old_pid() const { return old_pid_; }
  // The process the last start made, whose end the next reading reports (`Sighting::started_gone`).
  [[nodiscard]] std::optional<std::uint32_t> started_pid() const { return started_pid_; }
  // The user's stop came after this restart began: it ends without its start.
  [[nodiscard]] bool superseded() const { return superseded_; }

 private:
  enum class Phase : std::uint8_t {
    Begin, MarkWritten, SteppingDown, HostRestart, Spawning, Stopping, Waiting, Starting, Finished
  };
  RestartStep finish(std::expected<nlohmann::json, std::string> r);
  RestartStep give_back_and_finish(std::expected<nlohmann::json, std::string> r);
  RestartStep host_restart(const Sighting& seen);
  RestartStep supersede(const Sighting& seen, const std::optional<RestartGot>& last);
  RestartStep supersede(const Sighting& seen);
  RestartStep check_start(const Sighting& seen);
  RestartStep yield_to_manager_stop(std::string_view why);
  RestartStep enter_wait(const Sighting& seen);
  RestartStep wait_step(const Sighting& seen);
  [[nodiscard]] bool start_came_to_nothing(const Sighting& seen) const;
  // An instance a look of the shell's saw meanwhile that is neither an old one nor this start's.
  [[nodiscard]] std::optional<std::uint32_t> new_seen_meanwhile(const Sighting& seen) const;
  // Once the step-down went out: an instance that answers, holds the endpoint or is hosted and is
  // no old one (nor is the shell quitting, nor an install under way).
  [[nodiscard]] std::optional<std::uint32_t> came_since_step_down(const Sighting& seen) const;
  void check(const Sighting& seen, const RestartStep& step);
  void note(std::string line) { diag_.push_back(std::move(line)); }
  void note_old(std::optional<std::uint32_t> pid) {
    if (pid && !is_old(pid)) old_pids_.push_back(*pid);
  }
  // Every instance a reading shows: the one that answers, the endpoint's holder, the host's.
  void note_old(const Sighting& seen) {
    for (const auto pid : {seen.answering_pid, seen.holder_pid, seen.host_pid}) note_old(pid);
  }
  [[nodiscard]] bool is_old(std::optional<std::uint32_t> pid) const {
    return pid && std::find(old_pids_.begin(), old_pids_.end(), *pid) != old_pids_.end();
  }

  RestartSetup s_;
  Phase phase_ = Phase::Begin;
  std::optional<std::uint32_t> old_pid_;
  // Every instance seen before this restart's stop: none of their answers is the new one's.
  std::vector<std::uint32_t> old_pids_;
  std::optional<std::string> old_version_;
  RestartOwed owed_;
  bool mark_written_ = false;
  bool mark_given_back_ = false;
  bool stop_sent_ = false;
  bool start_sent_ = false;
  bool start_tried_ = false;
  // A start's instance ended without a word with nothing else there.
  bool fizzled_ = false;
  bool any_start_ = false;
  bool quitting_ = false;
  bool answered_ = false;
  bool host_started_ = false;
  // The service manager took the service over: its stop or start stands, nothing is owed.
  bool yielded_ = false;
  // The instance the host ran at the first look: a clean stop before this restart's own is the
  // service manager's.
  std::optional<std::uint32_t> found_hosted_;
  // The instance this restart asked to step down.
  std::optional<std::uint32_t> stepped_down_;
  // The first look found nothing running.
  bool found_none_ = false;
  // ... and no clean stop either: a clean stop read later came since.
  bool found_none_unstopped_ = false;
  // An instance neither old nor this restart's came up after its stop (the manager's start, the
  // user's): a clean stop after that is not this restart's own, and stands.
  bool other_seen_ = false;
  // An install began during this restart: a clean stop since is the installer's.
  bool install_seen_ = false;
  // The manager began to stop the instance this restart started before any install: its stop.
  bool stopped_outside_ = false;
  // Whether a user's stop came since the restart was asked (one marked then is the user's restart
  // of a stopped service).
  bool superseded_ = false;
  // The instance a superseded restart started is stopped again, once.
  bool superseded_stop_sent_ = false;
  // ... what it started, seen once; how long that stop waits for the manager's start to end.
  bool undo_start_ = false;
  std::optional<SupMs> undo_wait_until_;
  // The result that follows the mark's last word.
  std::optional<std::expected<nlohmann::json, std::string>> final_;
  std::optional<std::uint32_t> started_pid_;
  bool spawned_ = false;
  std::optional<std::string> pending_;
  SupMs deadline_{0};
  SupMs step_down_deadline_{0};
  std::optional<RestartGot> last_;
  std::vector<std::string> diag_;
  std::optional<std::string> broken_;
};

// ---- The start-up -------------------------------------------------------------------------------

struct StartupSetup {
  std::optional<RestartOwed> owed;  // a restart's mark found at start-up
  SupMs wait{90'000};               // one bound for the owed start and the wait for an answer
  SupMs poll{2'000};
  SupMs started_at{0};
  // The longest a start takes once begun (the host's wait for its instance, then the look for its
  // answer): a start is begun only while it can end within the bound.
  SupMs start_takes{0};
};

namespace up {
struct SettleMark {};
struct Start {};        // the start a restart owes, when wanted; answers Started / NotWanted / Failed
struct Converge {};     // an instance answers: bring it in line with the program on disk
struct GiveUp {};       // no answer within the bound: the give-up decision
struct WaitUntil { SupMs until; };
struct Done {};
}  // namespace up
using StartupStep = std::variant<up::SettleMark, up::Start, up::Converge, up::GiveUp, up::WaitUntil, up::Done>;
enum class StartupGot : std::uint8_t { Started, NotWanted, Failed, HeldBack };

class StartupCore {
 public:
  explicit StartupCore(StartupSetup setup) : s_(std::move(setup)), deadline_(s_.started_at + s_.wait) {}
  [[nodiscard]] StartupStep next(const Sighting& seen);
  void got(StartupGot result) { got_ = result; }
  [[nodiscard]] std::vector<std::string> take_diag();
  [[nodiscard]] std::optional<std::string> broken() const { return broken_; }
  [[nodiscard]] SupMs deadline() const { return deadline_; }

 private:
  StartupStep owed_step(const Sighting& seen);
  StartupStep next_after_owed(const Sighting& seen);
  void note(std::string line) { diag_.push_back(std::move(line)); }
  StartupSetup s_;
  SupMs deadline_;
  bool owed_open_ = false;
  bool tried_ = false;
  bool started_ = false;
  bool first_ = true;
  bool done_ = false;
  bool settle_ok_ = false;
  std::optional<StartupGot> got_;
  std::vector<std::string> diag_;
  std::optional<std::string> broken_;
};

}  // namespace tolvane::shell
