// The supervision's own drivers (lifecycle.h's bodies, the start-up reconcile with its owed start
// and its convergence, the monitor's look) against a simulated machine behind a ServiceHost, in one
// process, on one thread, on a virtual clock whose sleeps let the machine's events happen. The
// machine: a service manager with its pending states, exit codes and refused starts, a scheduled
// task, or no registration at all (the shell starts the program itself); instances that stop
// slowly, crash on the way out, close their endpoint before they stop, keep it after their main
// thread died, answer while stopping, stay silent, or hang for a while; a stranger (another owner's
// process) on the endpoint; a busy machine, where every exchange and every start takes longer. The
// marks and the wanted state are real files in a folder of the run's own; the window is the real
// ServiceStateManager on the virtual clock. One seed picks every order; the same seed replays the
// same run, and a failure prints its seed and its steps in words.
//
// The orders it tries. Each run picks a hosting (service manager, scheduled task, unregistered
// program), whether the program on disk is newer, and whether the machine is busy; a first shell
// starts (the start-up reconcile, with its convergence); then 3 to 6 asks at moments chosen in the
// first 15 s, each one of: the user's restart (its Start when the user stopped the service; also
// during another restart or the start-up's), stop or start; an update (its pause and its
// installer's start, which ends the shell that paused half the time, with a new shell opened 0-4 s
// later half of those (one due while the installer waits out its stop, just before its end, opens
// once that wait is over); the installer's stop; the install's end 0.5-4 s later, failed: the
// resume body in the shell that paused, or done: a new shell's start-up); the service manager's
// own stop (the scheduler's End in task mode: it ends the instance at once, and the task's last run
// result says "terminated", which the product reads as the manager's clean stop; the host's
// restart's own End leaves the same, which the restart marks as its own when no run followed it) or
// start, also while a restart's start is owed, while
// a new shell's start-up owes it, during the user's stop in the shell and once the user stopped the
// service there; a crash of the answering instance (or else of a silent one); a stranger holding
// the endpoint for 1-8 s; a quit of the shell and a new shell's start-up 0-3 s later, also while
// the quitting one still ends its bodies; each with a 10% chance that the host refuses starts for
// 3 s from then. While a shell runs, its monitor looks every 2 s once its event stream is lost,
// and the page heals 0-500 ms after the window reads unreachable. An ask whose moment comes while
// a body sleeps (its polls and waits, and the host's waits inside the service manager's and the
// task's entries) runs nested inside that body, one level deep: an ask that comes while a nested
// body runs waits until that body returns. So the asks above meet each other at any of their
// steps, one nested in the other, never three at once. (A nested body holds the outer one's looks
// until it returns, where threads would not: the checks take a restart's owed start made right
// after as made while that body ran, its wait for the old instance's end as counted from the
// end of a probe the nested body waited out, and a host restart's start held that way past a stop
// made once the old instance was gone as made before that stop, which then met it: neither outcome
// is held against the shell.) Last, a shell starts with nothing more from
// outside, the page heals for 45 s, and what runs must be what the last decision asked for.
// Not tried: a second update, or the manager's stop or start, during an install (the installer
// holds the service and its files); a new shell during an install while the one that paused still
// ends its bodies (the installer's start ends that shell first); the task run by its own triggers
// (at sign-in, every minute), and so the scheduler's End of such a run that no look of the shell's
// saw while the mark of a restart's own End, whose run did not follow, still names the instance that
// End ended (the shell would read that "terminated" as the restart's own End, and heal it); an
// installer that stops the task's instance with the scheduler's End (it stops it with a stop request
// the program answers: an End during the user's start, whose instance it ended, would read as a stop
// made outside, which the failed install's resume, yielding to that start, leaves).
// Where two orders look the same to the product, it keeps the last decision it can see, and the
// checks hold it to exactly that: the manager's stop between the user's restart and that
// restart's first look (the restart restarts the stopped service it finds); the manager's stop of
// an instance no look of the shell's saw answer while a restart's start is owed
// (the next start-up takes it for the restart's own stop, which the mark names); the manager's stop
// inside the host's own restart, also one a restart nested in it saw and yielded to, against that
// stop before the host's restart was asked (the host's restart is one call: its start, asked for
// before, goes out and is the last decision, unless the user's stop in the shell came inside that
// call too: the restart gives way to that stop, and the manager's after it stops as well); an
// instance already there (the task's, waiting
// behind the one a quitting shell's restart stopped) that answers once that one went (the next
// start-up takes it for the restart's start: the mark names only the instance stopped); the
// manager's start during the user's stop (that stop stops what the manager started: the shell cannot tell the two
// instances apart); the manager's stop of the instance a user's start found while a tray Stop the manager held
// waited (the Stop takes it for its own held stop landing after that start, and makes the start again); the shell's stop that the manager refuses while it still starts the service
// (the stop reports success: the instance runs on, and a shell that reads it answer takes it for a
// start made over the user's stop); the scheduler's End while a program the shell started itself runs beside the
// task's instance (it ends the task's alone: the service is not stopped, and not held either way);
// the manager's stop after an install whose shell ended, while no shell runs or before the next
// shell's start-up first looks at the host (its resume takes that stop, made or under way, for the
// installer's); the manager's stop of an instance that crashes on its way out (the shell may take
// the stop, seen pending, for the last word before the exit code tells it was none); the manager's
// start right after a restart's own start the host refused (the restart takes that instance for
// what its call ran, and reports it still starting); a restart (also one nested in another) that
// finds the manager starting or stopping the service (or its clean stop standing) yields to it and
// settles the mark it found
// (the manager's decision is the last, and nothing stays owed over it); and the gaps the checks
// name where they pass over them. A restart is held to what it knew when it decided its report: an
// old instance that went while the window's settle after that decision still probed is not one it
// left without its start; and an instance someone else started that answered made the start a
// restart owed (that instance's crash afterwards is the heal's to mend, not the restart's).
//
// Seeds and run count: RC_PARAMS="seed=<n> max_success=<runs>" replays run <n> alone (runs 1) or
// runs <runs> fresh seeds from <n>; without it, the scripted cases, fixed seeds 1-200 and 100 fresh.
//
// The entries are service/*_simulation_test.cpp, one file a concern; the seed tables (those that
// found faults, the fixed and the fresh) are in service/supervision_simulation_test.cpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/files/programdata.h"
#include "shell/service/convergence.h"
#include "shell/service/daemon_cli.h"
#include "shell/service/lifecycle.h"
#include "shell/service/monitor.h"
#include "shell/service/service_marks.h"
#include "shell/service/service_state.h"
#include "shell/supervision/supervisor.h"

namespace tolvane::shell::simulation {

using std::chrono::milliseconds;

// The simulated machine's timings (virtual milliseconds).
constexpr std::int64_t kHostGivesUp = 3'000;  // the host's wait for a stop before it kills
constexpr std::int64_t kRunningWait = 2'000;  // the host's wait for Running after a start
constexpr std::int64_t kExchange = 5;         // one exchange with the service
constexpr std::int64_t kMonitorGap = 2'000;

// The shell's timings in the simulation: the shipped ones, with the long bounds shortened.
Timings sim_timings();

struct Failure {
  std::string what;
};

struct Instance {
  std::uint32_t pid = 0;
  bool by_host = false;
  bool by_shell = false;
  std::int64_t started_at = 0;
  std::string version;
  enum class Phase : std::uint8_t { Starting, Up, Stopping, Dead } phase = Phase::Starting;
  std::int64_t stop_ms = 100;
  bool crash_on_exit = false;
  bool close_early = false;     // closes its endpoint as its stop begins
  std::int64_t keep_after = 0;  // keeps the endpoint this long after its main thread died
  bool answer_while_stopping = false;
  bool silent = false;          // holds the endpoint, answers nothing
  std::int64_t hang_ms = 0;     // answers nothing for this long after it listens, then again
  std::int64_t silent_until = 0;
  bool stop_asked = false;
  std::optional<std::uint64_t> named_to;  // the shell whose start the host told its pid
  bool ended_by_end = false;              // the task's End ended it (the scheduler's, the host's restart)
  std::optional<std::int64_t> died_at;
};

enum class Hosting : std::uint8_t { Service, Task, Unregistered };

// What runs a product body: the user, the page, the update, a new shell, the monitor.
enum class Kind : std::uint8_t { Restart, Stop, Start, Heal, Pause, Resume, Startup, Monitor };
constexpr std::string_view kind_text(Kind k) {
  switch (k) {
    case Kind::Restart: return "the user's restart";
    case Kind::Stop: return "the user's stop";
    case Kind::Start: return "the user's start";
    case Kind::Heal: return "the page's heal";
    case Kind::Pause: return "the update's pause";
    case Kind::Resume: return "the failed install's resume";
    case Kind::Startup: return "the start-up";
    case Kind::Monitor: return "the monitor's look";
  }
  return "?";
}

// One product body under way, and what the simulation saw it do.
struct Frame {
  Kind kind;
  std::uint64_t shell;
  std::int64_t began;
  bool stop_sent = false;
  std::optional<std::int64_t> stop_at;
  bool start_out = false;
  bool start_asked = false;  // a start went to the host, which refused it
  std::set<std::uint32_t> before;     // instances alive when it began
  bool manager_stopped_another = false;  // the manager stopped an instance not in `before`
  // Those the shell could know of then: the one that answers or holds the endpoint, the host's.
  std::set<std::uint32_t> known;
  bool new_answered = false;          // one not alive when it began answered
  std::optional<std::int64_t> gone_since;
  // When its look could first tell: a probe it (or a body nested in it) had begun on an endpoint
  // still held by the dead instance waits out its time-out first.
  std::int64_t gone_seen_from = 0;
  // The end of the last such probe's time-out.
  std::int64_t probe_until = 0;
  // A body nested in it began once its stop went out and no instance was left.
  bool held_by_nested = false;
  // Its stop was held by the service manager while the service started.
  bool stop_held = false;
  bool user_stop_came = false;
  bool user_stop_after_answer = false;
  bool decided = false;  // a restart's report is decided
  std::optional<std::int64_t> decided_at;
  bool host_restart_sent = false;
  // A restart: its mark written (its first look made) / the manager stopped the service before
  // that look, so that the restart took the stopped service for the one it restarts.
  bool mark_written = false;
  bool manager_stopped_before_its_look = false;
  // The manager's clean stop came before any new instance answered.
  bool manager_stop_before_answer = false;
  bool user_start_came = false;
  bool users_last_is_start = false;  // a start of the user's came after any stop of the user's
  // An instance someone else started (the manager, the user's start) came while it ran.
  std::vector<std::int64_t> other_starts;
  bool install_came = false;
  // An instance on its way out crashed while it ran: the stop it was making is not known to be one.
  bool stop_crashed = false;
  // The manager stopped an instance that crashed on its way out: the manager's stop, which the
  // shell sees pending before the exit code tells, may be taken as the last word or not.
  bool manager_stop_crashed = false;
  bool quit_came = false;
  std::int64_t quit_at = 0;
  std::optional<RestartOwed> mark_before;
  std::uint64_t readings_before = 0;  // the window's readings when it began
  std::uint64_t starts_before = 0;    // the starts out when it began
};

class Sim;

// The virtual clock, for the supervision's waits and for the window's records.
class SimClock final : public platform::Clock {
 public:
  explicit SimClock(Sim& sim) : sim_(sim) {}
  platform::Deadline now() override;
  void sleep_for(std::chrono::milliseconds d) override;

 private:
  Sim& sim_;
};
class SimWallClock final : public Clock {
 public:
  explicit SimWallClock(const Sim& sim) : sim_(sim) {}
  std::int64_t unix_ms() const override;
  std::chrono::steady_clock::time_point monotonic() const override;

 private:
  const Sim& sim_;
};

// The window of one shell: every change of state it shows.
class SimSink final : public EventSink {
 public:
  SimSink(Sim& sim, std::uint64_t shell) : sim_(sim), shell_(shell) {}
  void emit(std::string_view event, std::string payload) override;

 private:
  Sim& sim_;
  std::uint64_t shell_;
};

struct Shell {
  std::uint64_t id = 0;
  std::atomic<bool> quit{false};
  std::unique_ptr<SimSink> sink;
  // The instance whose event stream the monitor holds open.
  std::optional<std::uint32_t> stream_pid;
  ServiceContext ctx;
};

class Sim {
 public:
  explicit Sim(std::uint64_t seed);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // ---- The machine ----
  std::int64_t now = 0;
  Hosting hosting = Hosting::Service;
  bool registered = true;
  std::map<std::uint32_t, Instance> inst;
  std::optional<std::uint32_t> holder;
  // Another owner's process holds the endpoint: our instances cannot take it.
  std::optional<std::string> stranger;
  HostRun run = HostRun::None;
  std::optional<std::uint32_t> host_pid;
  std::optional<std::uint32_t> exit_code;
  // The task's last run result says an End ended its last instance (task mode).
  bool task_terminated = false;
  bool refuse_starts = false;
  std::string disk_version = "1.1";
  std::string next_version = "1.1";
  std::uint32_t next_pid = 100;
  bool busy = false;
  // An update's install runs (between its pause and its end); whether its end resumes is the
  // pause mark's to say.
  bool installing = false;

  // The last decision: the user's stop in the shell or a clean stop in the service manager, with
  // no start of the user's or the manager's since.
  bool stop_stands = false;
  std::int64_t stop_stood_from_ = 0;  // when the stop that stands was made
  enum class Intent : std::uint8_t { Running, Stopped, Unknown } intent = Intent::Running;

  std::vector<std::string> steps;
  std::ostringstream diag;

  [[nodiscard]] bool service_mode() const { return hosting == Hosting::Service; }

  void say(std::string line);
  void drain_diag();
  [[noreturn]] void fail(const std::string& what);
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  std::uint64_t seed() const { return seed_; }
  std::int64_t fresh_ms(std::int64_t n) { return static_cast<std::int64_t>(pick(static_cast<std::uint64_t>(n))); }

  // ---- Events: the machine's (any time) and the asks (product bodies, one nested at most) ----
  struct Ev {
    std::int64_t t;
    std::uint64_t tie;
    bool ask;
    std::function<void()> fn;
  };
  std::vector<Ev> queue;
  void at(std::int64_t t, std::function<void()> fn) { queue.push_back(Ev{t, pick(1u << 30), false, std::move(fn)}); }
  void ask_at(std::int64_t t, std::function<void()> fn) { queue.push_back(Ev{t, pick(1u << 30), true, std::move(fn)}); }
  // Bodies under way (the outer first); asks run only when fewer than two are.
  std::vector<Frame> frames;
  [[nodiscard]] bool asks_may_run() const { return body_depth() < 2 && !in_exchange_; }
  [[nodiscard]] std::size_t body_depth() const { return frames.size(); }

  void advance_to(std::int64_t t);
  void pass(std::int64_t ms) { advance_to(now + ms); }

  // ---- Instances ----
  bool alive(std::uint32_t pid) const;
  std::optional<std::uint32_t> answering() const;
  bool any_alive() const;
  bool any_alive_of(const std::set<std::uint32_t>& pids) const;
  bool any_new_alive(const std::set<std::uint32_t>& before) const;
  std::set<std::uint32_t> alive_now() const;

  // A scripted case's instances, in the order they start; random ones once it is empty.
  struct Shape {
    std::int64_t stop_ms = 50;
    bool crash_on_exit = false;
    bool close_early = false;
    std::int64_t keep_after = 0;
    bool answer_while_stopping = false;
    std::int64_t listen_after = 100;
    bool silent = false;
    std::int64_t hang_ms = 0;
  };
  std::vector<Shape> shapes;

  // Every instance that comes to be: `by_shell` when a body of the shell's asked for it, which is
  // where the last decisions and the install are checked.
  Instance& start_instance(bool by_host, bool by_shell, bool decided_before = false);

  void listen(std::uint32_t pid);

  void begin_stop(std::uint32_t pid);

  void die(std::uint32_t pid, std::uint32_t code);

  // ---- The host: the service manager or the task ----
  // The service manager's stop, or the task's End (`task_end`: else a stop request the program
  // answers, which the host waits out as the service manager does).
  void host_stop(std::uint32_t pid, bool task_end = true);
  // The task's End: the instance's process ends at once, and the task's last run result says
  // "terminated".
  void end_task_instance(std::uint32_t pid);
  // The host's wait for its stop; the caller's quit ends it.
  bool host_wait_gone(std::uint32_t pid, platform::StopFlag stop);

  // Who asks now: the innermost body.
  [[nodiscard]] Frame* top() { return frames.empty() ? nullptr : &frames.back(); }

  // A start the shell's bodies sent to the machine.
  // `decided_before`: the start half of the host's restart, which the shell asked for before the
  // host's wait for its stop (the install or the user's stop that came during that wait is the
  // restart's to undo once it sees it).
  void start_went_out(bool decided_before = false);

  platform::Result<platform::StartOutcome> start_resident(bool restart, platform::StopFlag stop);

  // A stop a restart (or the start-up's convergence) sends: its mark is there first.
  void stop_went_out();

  platform::Result<bool> stop_daemon(std::optional<std::uint32_t> pid, platform::StopFlag stop);

  std::expected<std::uint32_t, std::string> spawn_detached();

  platform::Result<void> register_autostart(platform::StopFlag stop);

  platform::Result<void> remove_autostart();

  // One exchange with the service.
  std::expected<nlohmann::json, std::string> request(std::string_view method, Timings::ms nominal);

  void note_answer(std::uint32_t pid);

  // ---- Shells ----
  std::deque<std::unique_ptr<Shell>> shells;
  Shell* current = nullptr;

  Shell& shell_of(const Frame& f) { return *shells.at(f.shell); }

  ServiceHost host();

  Shell& new_shell();

  void quit();

  void schedule_monitor(std::uint64_t shell);

  // Runs a product body of the current shell as `kind`.
  void run_body(Kind kind, const std::function<void(const Lifecycle&)>& body);

  // ---- The asks ----
  void restart();
  bool restart_refused_ = false;

  void user_stop();

  void user_start();

  void heal();

  // An update: the shell's pause, then the installer starts (the pause names it) and stops every
  // instance; the install ends later. The installer's start ends the shell that paused, or (as
  // when the shell's end waits for its threads) the shell stays for a while; the user may open
  // the app again while the installer runs.
  void update_begins();
  // A scripted case says itself when the shell that paused ends.
  bool scripted = false;
  // A scripted case's task shows the instance it started this long after (the host polls for it).
  std::int64_t task_shows_after = 0;
  // The timings of every shell from now on (a scripted case may shorten one).
  Timings shell_timings = sim_timings();
  // The installer waits out its stop; a shell opened meanwhile starts beside it, not inside.
  bool ending_install_ = false;
  std::optional<InstallerRun> installer_;
  std::optional<std::uint64_t> pause_shell_;
  // The current shell's start-up looked at the host since the install ended.
  bool startup_looked_past_install_ = false;
  // A failed install resumes in the shell; a done one through the next shell's start-up.
  void update_ends(bool ok);

  void startup();

  // ---- The service manager, the machine and strangers, from outside ----
  void manager_stop();
  // No shell runs, or the next one's start-up has not yet looked at the host, and an update's pause
  // waits for it, which resumes the service: the manager's clean stop then looks to it like the
  // installer's own (not held against the run).
  bool stop_unseen_past_a_pause();
  bool is_user_stopped_now();
  // A start of the user's or of the manager's: no stop of either stands over it any more.
  void a_start_ends_the_stops();
  void manager_start();
  void crash();
  void stranger_comes(std::int64_t stays);

  // ---- What the window says ----
  struct WindowChange {
    ServiceState state;
    std::string reason;
    std::int64_t at;
    std::optional<Kind> by;
    std::uint64_t starts;
    bool initial;
  };
  std::optional<WindowChange> window_;
  std::uint64_t readings_ = 0;

  void window_changed(std::uint64_t shell, ServiceState state, std::string reason, bool initial = false);

  // ---- The checks, after every event and at every call into the machine ----
  void check();

  // When a body ends.
  void ended(const Frame& f);

  ServiceMarks marks_at() const;

  SimClock& clock() { return clock_; }
  bool in_exchange_ = false;
  struct QuitWatch {
    std::set<std::uint32_t> old;
    std::int64_t until;
  };
  std::optional<QuitWatch> quit_watch_;
  std::optional<std::string> core_broke_;
  std::optional<std::string> window_fault_;
  // A scripted case's event at the moment a restart's mark is written (once).
  std::function<void()> on_mark_written;
  std::int64_t pending_since_ = 0;
  std::int64_t host_read_at_ = -1;
  bool last_probe_met_stranger_ = false;
  bool heal_asked_ = false;
  std::uint64_t starts_out_ = 0;
  std::optional<std::int64_t> last_start_at_;
  std::optional<RestartOwed> mark_cache_;
  std::uint64_t starts_at_mark_ = 0;
  bool answered_other_since_mark_ = false;
  bool settled_by_answer_ = false;  // the last settle came after another instance's answer
  bool settled_while_host_pending_ = false;  // the last settle yielded to the manager's start or stop
  // Every instance that answered a shell's probe.
  std::set<std::uint32_t> answered_shell_;
  // Every instance a shell's look could know of: its answer, the endpoint's holder, the host's pid.
  std::set<std::uint32_t> seen_by_shell_;
  bool unseen_stop_while_owed_ = false;
  std::optional<std::int64_t> mark_written_at_;
  // The last stop was the manager's, of an instance no shell saw answer.
  bool manager_stop_unseen_ = false;
  bool stop_by_manager_ = false;  // the last stop was the manager's
  bool manager_stop_never_seen_ = false;
  bool manager_start_over_users_stop_ = false;
  // The manager's clean stop came since the restart mark last changed: a restart that yields to it
  // settles the mark.
  bool manager_stopped_since_mark_ = false;
  // (The scheduler's End is "terminated" whatever the program does on its way out.)
  bool crash_on_manager_stop() const { return service_mode() && host_pid && inst.at(*host_pid).crash_on_exit; }

 private:
  std::mt19937_64 rng_;
  std::uint64_t seed_;
  SimClock clock_;
  SimWallClock wall_;
  std::filesystem::path dir_;
};

// One run: the machine as the seed chooses, a few asks at chosen moments, then a last shell and
// time for everything to settle.
void run_once(Sim& m);

// RC_PARAMS="seed=<n> max_success=<runs>", when given.
struct Params {
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> runs;
};
Params params();

// Runs the seeds; the first failure ends the batch with its seed and its steps.
void run_seeds(const std::vector<std::uint64_t>& seeds, std::string_view batch);

// Runs a scripted case; a failure shows its steps.
void run_case(std::string_view name, Hosting hosting, const std::function<void(Sim&)>& script);

// A scripted case's start: the shell over a running service its host started, its start-up done.
void over_a_running_service(Sim& m);

}  // namespace tolvane::shell::simulation
