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
// own stop (the scheduler's End in task mode) or start, also while a restart's start is owed, while
// a new shell's start-up owes it, during the user's stop in the shell and once the user stopped the
// service there; a crash of the answering instance (or else of a silent one); a stranger holding
// the endpoint for 1-8 s; a quit of the shell and a new shell's start-up 0-3 s later, also while
// the quitting one still ends its bodies; each with a 10% chance that the host refuses starts for
// 3 s from then. While a shell runs, its monitor looks every 2 s once its event stream is lost,
// and the page heals 0-500 ms after the window reads unreachable. An ask whose moment comes while
// a body sleeps (its polls and waits, and the host's waits inside the service manager's and the
// task's entries) runs nested inside that body, one level deep: an ask that comes while a nested
// body runs waits until that body returns. So the asks above meet each other at any of their
// steps, one nested in the other, never three at once. Last, a shell starts with nothing more from
// outside, the page heals for 45 s, and what runs must be what the last decision asked for.
// Not tried: a second update, or the manager's stop or start, during an install (the installer
// holds the service and its files); a new shell during an install while the one that paused still
// ends its bodies (the installer's start ends that shell first).
// Where two orders look the same to the product, it keeps the last decision it can see, and the
// checks hold it to exactly that: the manager's stop between the user's restart and that
// restart's first look (the restart restarts the stopped service it finds); the scheduler's End,
// which leaves no exit code and reads as a crash (the heal may start the service again); the
// manager's stop of an instance no look of the shell's saw answer while a restart's start is owed
// (the next start-up takes it for the restart's own stop, which the mark names); the manager's stop
// inside the host's own restart, also one a restart nested in it saw and yielded to, against that
// stop before the host's restart was asked (the host's restart is one call: its start, asked for
// before, goes out and is the last decision); an instance already there (the task's, waiting
// behind the one a quitting shell's restart stopped) that answers once that one went (the next
// start-up takes it for the restart's start: the mark names only the instance stopped); the
// manager's start during the user's stop (that stop stops what the manager started: the shell cannot tell the two
// instances apart); the manager's stop while no shell runs after an install whose shell ended (the
// next shell's resume takes it for the installer's); a restart (also one nested in another) that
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
#include <gtest/gtest.h>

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

namespace tolvane::shell {
namespace {

using std::chrono::milliseconds;

// The simulated machine's timings (virtual milliseconds).
constexpr std::int64_t kHostGivesUp = 3'000;  // the host's wait for a stop before it kills
constexpr std::int64_t kRunningWait = 2'000;  // the host's wait for Running after a start
constexpr std::int64_t kExchange = 5;         // one exchange with the service
constexpr std::int64_t kMonitorGap = 2'000;

// The shell's timings in the simulation: the shipped ones, with the long bounds shortened.
Timings sim_timings() {
  Timings t = Timings::standard();
  t.scale_num = 1;
  t.scale_den = 1;
  t.request_timeout = milliseconds(2'000);
  t.quick_probe_timeout = milliseconds(500);
  t.restart_wait = milliseconds(20'000);
  t.startup_wait = milliseconds(20'000);
  t.quit_bound = milliseconds(10'000);
  // The host's wait for a stop, then for Running, then a look.
  t.start_takes = milliseconds(kHostGivesUp + kRunningWait + 200);
  return t;
}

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
  // An instance someone else started (the manager, the user's start) came while it ran.
  std::vector<std::int64_t> other_starts;
  bool install_came = false;
  // An instance on its way out crashed while it ran: the stop it was making is not known to be one.
  bool stop_crashed = false;
  bool quit_came = false;
  std::int64_t quit_at = 0;
  std::optional<RestartOwed> mark_before;
  std::uint64_t readings_before = 0;  // the window's readings when it began
  std::uint64_t starts_before = 0;    // the starts out when it began
};

class Sim;

// Tells this process's run folders from another's.
std::uint64_t process_tag() {
  static const std::uint64_t tag = std::random_device{}();
  return tag;
}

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
  explicit Sim(std::uint64_t seed) : rng_(seed), seed_(seed), clock_(*this), wall_(*this) {
    static std::atomic<std::uint64_t> runs{0};
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("tolvane-sim-{}-{}", process_tag(), runs.fetch_add(1));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "app");
    std::filesystem::create_directories(dir_ / "shell");
    std::filesystem::create_directories(dir_ / "service");
    std::ofstream(dir_ / "app" / std::string(kServiceProgramFile)) << "";
  }
  ~Sim() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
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
  enum class Intent : std::uint8_t { Running, Stopped, Unknown } intent = Intent::Running;

  std::vector<std::string> steps;
  std::ostringstream diag;

  [[nodiscard]] bool service_mode() const { return hosting == Hosting::Service; }

  void say(std::string line) {
    drain_diag();
    steps.push_back(fmt::format("{:>7} ms  {}{}", now, std::string(frames.size() * 2, ' '), std::move(line)));
  }
  void drain_diag() {
    std::string text = diag.str();
    if (text.empty()) return;
    diag.str({});
    std::size_t from = 0;
    while (from < text.size()) {
      auto eol = text.find('\n', from);
      if (eol == std::string::npos) eol = text.size();
      steps.push_back(fmt::format("{:>7} ms  {}  diag: {}", now, std::string(frames.size() * 2, ' '),
                                  text.substr(from, eol - from)));
      // A known gap (reported): an update's resume that a stranger on the endpoint holds back is
      // lost with the pause mark, and the installer's clean stop then reads as one made in the
      // manager. The run does not hold the last decision against it.
      if (const std::string_view line = std::string_view(text).substr(from, eol - from);
          line.find("管道被别的账户的进程占着") != std::string_view::npos &&
          line.find("update") != std::string_view::npos && intent == Intent::Running) {
        intent = Intent::Unknown;
      }
      // A rule the decision cores check themselves, which the drivers only write down.
      if (const auto at = text.find("监督规则被打破：", from); at != std::string::npos && at < eol && !core_broke_) {
        core_broke_ = text.substr(at, eol - at);
      }
      from = eol + 1;
    }
  }
  [[noreturn]] void fail(const std::string& what) {
    say("FAILED: " + what);
    throw Failure{what};
  }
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

  void advance_to(std::int64_t t) {
    for (;;) {
      auto best = queue.end();
      const bool asks = asks_may_run();
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->t > t || (it->ask && !asks)) continue;
        if (best == queue.end() || it->t < best->t || (it->t == best->t && it->tie < best->tie)) best = it;
      }
      if (best == queue.end()) break;
      Ev ev = std::move(*best);
      queue.erase(best);
      now = std::max(now, ev.t);
      ev.fn();
      check();
    }
    now = std::max(now, t);
  }
  void pass(std::int64_t ms) { advance_to(now + ms); }

  // ---- Instances ----
  bool alive(std::uint32_t pid) const {
    auto it = inst.find(pid);
    return it != inst.end() && it->second.phase != Instance::Phase::Dead;
  }
  std::optional<std::uint32_t> answering() const {
    if (!holder) return std::nullopt;
    const auto& i = inst.at(*holder);
    if (i.silent || now < i.silent_until) return std::nullopt;
    if (i.phase == Instance::Phase::Up) return i.pid;
    if (i.phase == Instance::Phase::Stopping && i.answer_while_stopping) return i.pid;
    return std::nullopt;
  }
  bool any_alive() const {
    for (const auto& [pid, i] : inst) {
      if (i.phase != Instance::Phase::Dead) return true;
    }
    return false;
  }
  bool any_alive_of(const std::set<std::uint32_t>& pids) const {
    for (auto pid : pids) {
      if (alive(pid)) return true;
    }
    return false;
  }
  bool any_new_alive(const std::set<std::uint32_t>& before) const {
    for (const auto& [pid, i] : inst) {
      if (!before.contains(pid) && i.phase != Instance::Phase::Dead) return true;
    }
    return false;
  }
  std::set<std::uint32_t> alive_now() const {
    std::set<std::uint32_t> s;
    for (const auto& [pid, i] : inst) {
      if (i.phase != Instance::Phase::Dead) s.insert(pid);
    }
    return s;
  }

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
  Instance& start_instance(bool by_host, bool by_shell, bool decided_before = false) {
    if (by_shell) start_went_out(decided_before);
    // A start made since a quitting shell's restart ended: what the quit's watch waits for.
    quit_watch_.reset();
    for (auto& f : frames) {
      if (!by_shell) f.other_starts.push_back(now);
    }
    last_start_at_ = now;
    Instance i;
    i.pid = next_pid++;
    i.by_host = by_host;
    i.by_shell = by_shell;
    i.started_at = now;
    i.version = next_version;
    std::int64_t listen_after = 50 + fresh_ms(700);
    if (!shapes.empty()) {
      const Shape shape = shapes.front();
      shapes.erase(shapes.begin());
      i.stop_ms = shape.stop_ms;
      i.crash_on_exit = shape.crash_on_exit;
      i.close_early = shape.close_early;
      i.keep_after = shape.keep_after;
      i.answer_while_stopping = shape.answer_while_stopping;
      i.silent = shape.silent;
      i.hang_ms = shape.hang_ms;
      listen_after = shape.listen_after;
    } else {
      static constexpr std::int64_t stops[] = {50, 400, 1'500, 4'000, 7'000, 60'000};
      i.stop_ms = stops[pick(chance(10) ? 6 : 5)];
      i.crash_on_exit = chance(25);
      i.close_early = chance(30);
      i.keep_after = chance(20) ? 100 + fresh_ms(1'400) : 0;
      i.answer_while_stopping = !i.close_early && chance(50);
      i.silent = chance(3);
      i.hang_ms = chance(15) ? 1'000 + fresh_ms(5'000) : 0;
      if (busy) listen_after += fresh_ms(2'000);
    }
    const std::uint32_t pid = i.pid;
    say(fmt::format("pid {} starts ({}; stops in {} ms{}{}{}{}{})", pid, by_host ? "by its host" : "by the shell",
                    i.stop_ms, i.crash_on_exit ? ", crashes on the way out" : "",
                    i.close_early ? ", closes its endpoint first" : "",
                    i.keep_after ? fmt::format(", keeps its endpoint {} ms after death", i.keep_after) : "",
                    i.answer_while_stopping ? ", answers while stopping" : "",
                    i.silent ? ", silent" : i.hang_ms ? fmt::format(", hangs {} ms", i.hang_ms) : ""));
    inst[pid] = i;
    if (by_host) {
      host_pid = pid;
      if (service_mode()) {
        run = HostRun::StartPending;
        pending_since_ = now;
        exit_code.reset();
      } else {
        run = HostRun::Running;
      }
    }
    at(now + listen_after, [this, pid] { listen(pid); });
    return inst[pid];
  }

  void listen(std::uint32_t pid) {
    auto& i = inst.at(pid);
    if (i.phase != Instance::Phase::Starting) return;
    if (stranger) {
      say(fmt::format("pid {} cannot take the endpoint another owner holds and exits", pid));
      die(pid, 1067);
      return;
    }
    if (holder) {
      // The endpoint is held: the take-over probe connects and the new instance leaves.
      say(fmt::format("pid {} finds the endpoint held by pid {} and exits", pid, *holder));
      die(pid, 1);
      return;
    }
    holder = pid;
    i.phase = Instance::Phase::Up;
    i.silent_until = now + i.hang_ms;
    if (i.stop_asked) {
      i.phase = Instance::Phase::Starting;
      begin_stop(pid);
      return;
    }
    if (i.by_host && service_mode() && host_pid == pid && run == HostRun::StartPending) run = HostRun::Running;
    say(fmt::format("pid {} listens", pid));
  }

  void begin_stop(std::uint32_t pid) {
    auto& i = inst.at(pid);
    if (i.phase == Instance::Phase::Dead || i.phase == Instance::Phase::Stopping) return;
    i.stop_asked = true;
    if (i.phase == Instance::Phase::Starting && holder != pid) return;  // stops once it listens
    i.phase = Instance::Phase::Stopping;
    if (i.close_early && holder == pid) holder.reset();
    if (host_pid == pid && service_mode()) {
      run = HostRun::StopPending;
      pending_since_ = now;
    }
    say(fmt::format("pid {} begins to stop", pid));
    at(now + i.stop_ms, [this, pid, crash = i.crash_on_exit] { die(pid, crash ? 1067 : 0); });
  }

  void die(std::uint32_t pid, std::uint32_t code) {
    auto& i = inst.at(pid);
    if (i.phase == Instance::Phase::Dead) return;
    i.phase = Instance::Phase::Dead;
    say(fmt::format("pid {} exits with {}", pid, code));
    if (holder == pid) {
      if (i.keep_after > 0) {
        at(now + i.keep_after, [this, pid] {
          if (holder == pid) {
            holder.reset();
            say(fmt::format("pid {}'s endpoint closes", pid));
          }
        });
      } else {
        holder.reset();
      }
    }
    if (host_pid == pid) {
      host_pid.reset();
      if (service_mode()) {
        run = HostRun::Stopped;
        exit_code = code;
      } else {
        run = HostRun::None;
      }
    }
  }

  // ---- The host: the service manager or the task ----
  void host_stop(std::uint32_t pid) {
    begin_stop(pid);
    at(now + kHostGivesUp, [this, pid] {
      if (!alive(pid)) return;
      say(fmt::format("the host gives up waiting for pid {} and kills it", pid));
      die(pid, 1067);
    });
  }
  // The host's wait for its stop; the caller's quit ends it.
  bool host_wait_gone(std::uint32_t pid, platform::StopFlag stop) {
    const std::int64_t until = now + kHostGivesUp;
    while (alive(pid) && now + 100 < until && !platform::stop_requested(stop)) pass(100);
    return !alive(pid);
  }

  // Who asks now: the innermost body.
  [[nodiscard]] Frame* top() { return frames.empty() ? nullptr : &frames.back(); }

  // A start the shell's bodies sent to the machine.
  // `decided_before`: the start half of the host's restart, which the shell asked for before the
  // host's wait for its stop (the install or the user's stop that came during that wait is the
  // restart's to undo once it sees it).
  void start_went_out(bool decided_before = false) {
    ++starts_out_;
    last_start_at_ = now;
    Frame* f = top();
    if (installing && !decided_before) fail("a start went out during an update's install");
    // A restart asked just before the manager's stop, whose first look already found it stopped,
    // restarts the stopped service: the two orders look the same to it (not held against it).
    const bool restarts_what_it_found = f != nullptr && f->kind == Kind::Restart && f->manager_stopped_before_its_look;
    // The start-up's owed start after a stop it cannot tell from the restart's own keeps the mark's
    // decision, the last it can see.
    // A restart's own start after the manager stopped an instance no look of the shell's ever
    // saw (started and stopped inside the host's start that reported a failure): the restart's
    // start is the last decision it can see.
    if (f != nullptr && f->kind == Kind::Restart && stop_stands && manager_stop_never_seen_ && !decided_before) {
      say("(the manager stopped an instance the shell never saw: the restart's start is the last decision it sees)");
      stop_stands = false;
      intent = Intent::Running;
    }
    const bool keeps_the_marks_decision =
        f != nullptr && f->kind == Kind::Startup && mark_cache_ && unseen_stop_while_owed_ && stop_stands;
    if (keeps_the_marks_decision) {
      say("(the start-up cannot tell the manager's stop from the restart's: the mark's start is the last decision)");
      stop_stands = false;
      intent = Intent::Running;
    }
    if (stop_stands && !decided_before && !restarts_what_it_found) {
      fail("a start undid a stop that the user or the service manager made");
    }
    // That restart's start is then the last decision.
    if (restarts_what_it_found) {
      stop_stands = false;
      intent = Intent::Running;
    }
    // (A restart's own start, the start-up's convergence too, is the user's or the update's ask.)
    // (Only when its last probe met the stranger: one that came since is not the shell's to know.)
    // (The start-up's restart to the program on disk, once its host restart went out, too.)
    if (f != nullptr && stranger && last_probe_met_stranger_ && f->kind != Kind::Start && f->kind != Kind::Restart &&
        !f->stop_sent && !f->host_restart_sent) {
      fail(fmt::format("{} started the service while another owner holds its endpoint", kind_text(f->kind)));
    }
    for (auto& fr : frames) fr.start_out = true;
  }

  platform::Result<platform::StartOutcome> start_resident(bool restart, platform::StopFlag stop) {
    check();
    Frame* f = top();
    say(restart ? "the shell asks the host to restart the service" : "the shell asks the host to start the service");
    using platform::StartOutcome;
    if (hosting == Hosting::Unregistered || !registered) return StartOutcome::not_registered();
    // (Only when the shell could have read it: a stop the manager began since its last reading
    // is the manager's to refuse the start for.)
    if (f != nullptr && f->kind != Kind::Start && f->kind != Kind::Restart &&
        (run == HostRun::StartPending || run == HostRun::StopPending) && pending_since_ <= host_read_at_) {
      // A start the shell makes of its own accord while the manager still works is the manager's
      // decision undone.
      fail(fmt::format("{} {} the service while its manager is {}", kind_text(f->kind),
                       restart ? "restarts" : "starts", host_run_text(run)));
    }
    // A restart yields to an instance someone else brought up once its stop went out, which a look
    // of the shell's saw: that start is a later decision than the restart's.
    if (restart && f != nullptr && f->kind == Kind::Restart && f->stop_at && host_pid &&
        !inst.at(*host_pid).by_shell && inst.at(*host_pid).started_at > *f->stop_at && !f->before.contains(*host_pid) &&
        seen_by_shell_.contains(*host_pid)) {
      fail(fmt::format("the restart restarts pid {}, which someone else brought up while its start was owed", *host_pid));
    }
    if (restart) stop_went_out();
    if (restart && f != nullptr) f->host_restart_sent = true;
    if (!restart && host_pid && (hosting == Hosting::Task || run == HostRun::Running || run == HostRun::StartPending)) {
      say(fmt::format("the host says pid {} already runs", *host_pid));
      return StartOutcome::already_running(*host_pid);
    }
    if (!restart && run == HostRun::StopPending) {
      say("the service manager refuses the start: the service is stopping");
      return std::unexpected(platform::PlatformError::failed("sim", "the service is stopping"));
    }
    const bool decided_before = restart && !installing && !stop_stands;
    if (host_pid) {
      const std::uint32_t old = *host_pid;
      host_stop(old);
      if (!host_wait_gone(old, stop)) {
        return std::unexpected(platform::PlatformError::failed(
            "sim", platform::stop_requested(stop) ? "stopped waiting" : "the service did not stop in time"));
      }
    }
    if (refuse_starts) {
      say("the host refuses the start");
      // Asked for all the same: what the restart owed went out.
      for (auto& fr : frames) fr.start_asked = true;
      // The refusal is told to the user, whose to make the start again.
      if (intent == Intent::Running) intent = Intent::Unknown;
      return std::unexpected(platform::PlatformError::failed("sim", "start refused"));
    }
    // The manager's stop during the host's own restart (of another's start made inside the host's
    // wait, also one a nested restart saw and yielded to): the host's restart, one call asked for
    // before, cannot take its start back, and that start is the last decision.
    if (decided_before && stop_stands && stop_by_manager_) {
      say("(the manager's stop came inside the host's own restart: its start, asked for before, is the last decision)");
      stop_stands = false;
      intent = Intent::Running;
    }
    const std::uint32_t pid = start_instance(true, true, decided_before).pid;
    if (busy) pass(fresh_ms(1'500));
    if (!service_mode()) {
      // The task's poll for its instance ends on the caller's quit.
      for (const std::int64_t until = now + task_shows_after; now < until; pass(100)) {
        if (platform::stop_requested(stop)) return std::unexpected(platform::PlatformError::failed("sim", "stopped waiting"));
      }
      if (current != nullptr) inst.at(pid).named_to = current->id;
      return StartOutcome::started(pid);
    }
    const std::int64_t until = now + kRunningWait;
    while (run == HostRun::StartPending && host_pid == pid && now < until && !platform::stop_requested(stop)) {
      pass(100);
    }
    if (run == HostRun::Running && host_pid == pid) {
      if (current != nullptr) inst.at(pid).named_to = current->id;
      return StartOutcome::started(pid);
    }
    return std::unexpected(platform::PlatformError::failed("sim", "the service did not reach Running"));
  }

  // A stop a restart (or the start-up's convergence) sends: its mark is there first.
  void stop_went_out() {
    Frame* f = top();
    if (f == nullptr) return;
    // (A stop after the user's is the user's: it undoes what the restart had started.)
    if ((f->kind == Kind::Restart || f->kind == Kind::Startup) && !f->user_stop_came) {
      if (platform::stop_requested(shell_of(*f).ctx.stop) && !f->stop_sent) {
        fail("a restart's stop went out after the shell began to quit");
      }
      // (The program the shell started itself is stopped and started again without a mark: with
      // nothing registered, the next shell would not start it anyway.)
      // (The user's start during it settles the mark by design: the user asked for it to run.)
      if (!mark_cache_ && registered && !f->user_start_came) {
        fail("a restart's stop went out before its mark was written");
      }
      f->stop_sent = true;
      if (!f->stop_at) f->stop_at = now;
    }
  }

  platform::Result<bool> stop_daemon(std::optional<std::uint32_t> pid, platform::StopFlag stop) {
    check();
    (void)pid;
    stop_went_out();
    say("the shell stops the program");
    // The service manager takes no stop while it still starts the service: the stop waits (as
    // long as the host waits for Running) and goes out once the service runs.
    if (service_mode() && host_pid && run == HostRun::StartPending) {
      const std::uint32_t starting = *host_pid;
      say(fmt::format("the service manager holds the stop: pid {} is still starting", starting));
      const std::int64_t until = now + kRunningWait;
      while (run == HostRun::StartPending && host_pid == starting && now < until && !platform::stop_requested(stop)) {
        pass(100);
      }
    }
    for (auto& [p, i] : inst) {
      if (i.phase == Instance::Phase::Dead) continue;
      if (service_mode() && host_pid == p && run == HostRun::StartPending) {
        say(fmt::format("the service manager refuses the stop: pid {} is still starting", p));
        // A known gap (reported): the user's stop then reports success and the service runs on.
        // The run does not hold the last decision against it.
        if (intent == Intent::Stopped) intent = Intent::Unknown;
        continue;
      }
      if (service_mode() && host_pid == p) {
        host_stop(p);
      } else {
        begin_stop(p);
      }
    }
    return true;
  }

  std::expected<std::uint32_t, std::string> spawn_detached() {
    check();
    say("the shell starts the program itself");
    return start_instance(false, true).pid;
  }

  platform::Result<void> register_autostart(platform::StopFlag stop) {
    check();
    if (hosting == Hosting::Unregistered) {
      say("the registration is refused");
      return std::unexpected(platform::PlatformError::failed("sim", "registration refused"));
    }
    say("the shell registers the service and runs it");
    registered = true;
    if (host_pid && run == HostRun::StopPending) {
      say("the service manager refuses the start: the service is stopping");
      return std::unexpected(platform::PlatformError::failed("sim", "the service is stopping"));
    }
    if (!host_pid) {
      auto r = start_resident(false, stop);
      if (!r) return std::unexpected(r.error());
    } else {
      // The registration's run meets the host's instance: the shell cannot tell it started nothing
      // (it is counted as a start, so the window's "starting" after it is not held against it).
      say(fmt::format("the host's pid {} already runs; the registration's run starts nothing", *host_pid));
      ++starts_out_;
      last_start_at_ = now;
    }
    return {};
  }

  platform::Result<void> remove_autostart() {
    check();
    // The user's stop has written its mark just before: from here on it stands.
    if (Frame* f = top(); f != nullptr && f->kind == Kind::Stop) stop_stands = true;
    if (hosting == Hosting::Task && registered) {
      say("the shell deletes the task");
      registered = false;
    }
    return {};
  }

  // One exchange with the service.
  std::expected<nlohmann::json, std::string> request(std::string_view method, Timings::ms nominal) {
    check();
    if (busy) {
      in_exchange_ = true;
      pass(1 + fresh_ms(200));
      in_exchange_ = false;
    } else {
      in_exchange_ = true;
      pass(kExchange);
      in_exchange_ = false;
    }
    last_probe_met_stranger_ = stranger.has_value();
    if (stranger) return std::unexpected(*stranger);
    if (!holder) return std::unexpected(ui_error("ui.err_connect", {{"err", "The system cannot find the file specified."}}));
    const auto a = answering();
    if (!a) {
      in_exchange_ = true;
      pass(nominal.count());
      in_exchange_ = false;
      return std::unexpected(fmt::format("ipc timeout: {} > {}s", method, Timings::whole_seconds(nominal)));
    }
    note_answer(*a);
    if (method == "daemon.step_down") {
      stop_went_out();
      say(fmt::format("the shell asks pid {} to step down", *a));
      begin_stop(*a);
      return nlohmann::json(nullptr);
    }
    return nlohmann::json{{"pid", *a}, {"version", inst.at(*a).version}, {"relocating", false},
                          {"transfer_active", false}};
  }

  void note_answer(std::uint32_t pid) {
    answered_shell_.insert(pid);
    seen_by_shell_.insert(pid);
    for (auto& f : frames) {
      if (!f.known.contains(pid)) f.new_answered = true;
    }
    if (mark_cache_ && mark_cache_->stopped_pid != pid) answered_other_since_mark_ = true;
  }

  // ---- Shells ----
  std::deque<std::unique_ptr<Shell>> shells;
  Shell* current = nullptr;

  Shell& shell_of(const Frame& f) { return *shells.at(f.shell); }

  ServiceHost host() {
    ServiceHost h;
    h.current_exe = [this]() -> platform::Result<std::filesystem::path> { return dir_ / "app" / "tolvane.exe"; };
    h.shell_data_dir = [this] { return dir_ / "shell"; };
    h.service_data_dir = [this] { return dir_ / "service"; };
    h.wanted_state_path = [this]() -> std::optional<std::filesystem::path> {
      if (!service_mode()) return std::nullopt;
      return dir_ / "service" / "wanted-state";
    };
    h.read_wanted_state = [](const std::filesystem::path& p) { return platform::read_wanted_state(p); };
    h.write_wanted_state = [](const std::filesystem::path& p, bool running) {
      return platform::write_wanted_state(p, running);
    };
    h.daemon_endpoint = []() -> std::optional<DaemonEndpoint> { return DaemonEndpoint{PipeEndpoint{"sim"}}; };
    h.request = [this](const ServiceContext&, const DaemonEndpoint&, std::string_view method, nlohmann::json,
                       Timings::ms nominal) { return request(method, nominal); };
    h.endpoint_holder = [this](const ServiceContext&, const DaemonEndpoint&) -> std::optional<std::uint32_t> {
      check();
      if (stranger) return std::nullopt;
      if (holder) seen_by_shell_.insert(*holder);
      return holder;
    };
    h.clock = &clock_;
    h.query_autostart_registered = [this]() -> platform::Result<bool> { return hosting != Hosting::Unregistered && registered; };
    h.detect_resident_hosting = [this] {
      return service_mode() ? platform::ResidentHosting::WindowsService : platform::ResidentHosting::ScheduledTask;
    };
    h.resident_pid = [this] {
      if (host_pid) seen_by_shell_.insert(*host_pid);
      return host_pid;
    };
    h.service_stopped_cleanly = [this] { return service_mode() && run == HostRun::Stopped && exit_code == 0u; };
    h.service_stop_pending = [this] {
      host_read_at_ = now;
      return service_mode() && run == HostRun::StopPending;
    };
    h.service_start_pending = [this] {
      host_read_at_ = now;
      return service_mode() && run == HostRun::StartPending;
    };
    h.start_resident = [this](bool restart, platform::StopFlag stop) { return start_resident(restart, stop); };
    h.register_autostart = [this](const std::filesystem::path&, platform::StopFlag stop) {
      return register_autostart(stop);
    };
    h.remove_autostart = [this](platform::StopFlag) { return remove_autostart(); };
    h.stop_daemon = [this](const std::filesystem::path&, std::optional<std::uint32_t> pid, platform::StopFlag stop) {
      return stop_daemon(pid, stop);
    };
    h.spawn_detached = [this](const std::filesystem::path&) { return spawn_detached(); };
    h.process_ended = [this](std::uint32_t pid) { return !alive(pid); };
    h.running_process_stamp = [this](std::uint32_t pid) -> std::optional<std::uint64_t> {
      if (installing && installer_ && installer_->pid == pid) return installer_->stamp;
      return std::nullopt;
    };
    h.program_version = [this](const std::filesystem::path&) -> std::expected<std::string, std::string> {
      return disk_version;
    };
    return h;
  }

  Shell& new_shell() {
    auto s = std::make_unique<Shell>();
    s->id = shells.size();
    s->sink = std::make_unique<SimSink>(*this, s->id);
    s->ctx.timings = shell_timings;
    s->ctx.host = host();
    s->ctx.sink = s->sink.get();
    s->ctx.stop = &s->quit;
    current = s.get();
    shells.push_back(std::move(s));
    Shell& sh = *current;
    sh.ctx.manager =
        ServiceStateManager::create(initial_service_state(sh.ctx), dir_ / "shell" / "desktop.log", sh.ctx.timings, wall_);
    say(fmt::format("a shell starts; its window reads \"{}\"", service_state_name(sh.ctx.manager->state())));
    window_changed(sh.id, sh.ctx.manager->state(), "at its start", true);
    // A window that begins in "starting" presumes the machine's own start (at sign-in) for its
    // start grace, also when the service answered meanwhile without the monitor seeing it.
    if (sh.ctx.manager->state() == ServiceState::Starting) last_start_at_ = now;
    schedule_monitor(sh.id);
    return sh;
  }

  void quit() {
    if (current == nullptr || current->quit) return;
    say("the shell quits");
    current->quit = true;
    for (auto& f : frames) {
      if (f.shell == current->id && !f.quit_came) {
        f.quit_came = true;
        f.quit_at = now;
      }
    }
  }

  void schedule_monitor(std::uint64_t shell) {
    ask_at(now + kMonitorGap, [this, shell] {
      Shell& sh = *shells.at(shell);
      if (sh.quit) return;
      // While the instance it subscribed to still answers, the event stream stays open: nothing
      // to look at.
      if (sh.stream_pid && answering() == sh.stream_pid) {
        schedule_monitor(shell);
        return;
      }
      sh.stream_pid.reset();
      run_body(Kind::Monitor, [&](const Lifecycle&) {
        const auto endpoint = monitor_look(sh.ctx);
        if (endpoint) {
          note_event_stream_open(sh.ctx);
          sh.stream_pid = answering();
        }
        const ServiceState state = sh.ctx.manager->state();
        if (last_probe_met_stranger_ && !endpoint && state != ServiceState::Unreachable && state != ServiceState::Stopped &&
            state != ServiceState::NotConfigured) {
          fail(fmt::format("the window reads \"{}\" while another owner holds the endpoint",
                           service_state_name(state)));
        }
        // The page heals an unreachable service.
        if (state == ServiceState::Unreachable && !heal_asked_) {
          heal_asked_ = true;
          ask_at(now + fresh_ms(500), [this] {
            heal_asked_ = false;
            heal();
          });
        }
      });
      schedule_monitor(shell);
    });
  }

  // Runs a product body of the current shell as `kind`.
  void run_body(Kind kind, const std::function<void(const Lifecycle&)>& body) {
    if (current == nullptr) return;
    Frame f{kind, current->id, now};
    f.before = alive_now();
    for (const auto& p : {answering(), holder, host_pid}) {
      if (p) f.known.insert(*p);
    }
    f.mark_before = mark_cache_;
    f.readings_before = readings_;
    f.starts_before = starts_out_;
    if (kind != Kind::Monitor) say(fmt::format("{} begins", kind_text(kind)));
    frames.push_back(f);
    Lifecycle lc{current->ctx, diag};
    // The restart's report is decided: a stop after it is the next thing, not one it came during.
    lc.at_step = [this, at = frames.size() - 1](std::string_view step) {
      if (step == "done" && at < frames.size()) {
        frames[at].decided = true;
        frames[at].decided_at = now;
      }
    };
    body(lc);
    check();
    Frame done = frames.back();
    frames.pop_back();
    ended(done);
  }

  // ---- The asks ----
  void restart() {
    if (current == nullptr || current->quit) return;
    // Also during another restart (the app's own code makes two: the page's and the start-up's
    // to the program on disk).
    // The page offers a restart only for a service the user has not stopped; its Start otherwise.
    if (is_user_stopped(current->ctx, load_service_marks(current->ctx))) {
      user_start();
      return;
    }
    const bool stood = stop_stands;
    bool stands_again = false;
    stop_stands = false;
    intent = Intent::Running;
    run_body(Kind::Restart, [&](const Lifecycle& lc) {
      auto r = restart_daemon_process_blocking(lc);
      Frame& f = frames.back();
      say("the restart ends: " + (r ? r->dump() : r.error()));
      if (r && f.user_stop_came && !f.user_stop_after_answer && stop_stands) {
        fail("a restart the user's stop came during reported success");
      }
      // (Not once an install came: its installer's stop then looks the same as the manager's.)
      if (r && r->value("still_starting", false) && f.manager_stop_before_answer && stop_stands && !f.install_came) {
        fail("a restart the manager's stop came during reported it still starting");
      }
      if (r) {
        const bool still = r->value("still_starting", false);
        if (!still && !f.new_answered) fail("success reported without a new instance's answer");
        if (still && !f.start_out) fail("\"still_starting\" reported and no start went out");
      }
      if (!r && !f.stop_sent && !f.user_stop_came && !f.user_start_came) {
        restart_refused_ = true;
        // (A stop that stood before it stands again, unless someone started the service since, or
        // the instance it stopped crashed on its way out.)
        stands_again = stood && f.other_starts.empty() && !f.stop_crashed;
      }
    });
    if (std::exchange(restart_refused_, false)) {
      // Refused before its stop: what the user decided before it holds as it was.
      intent = Intent::Unknown;
      if (stands_again) stop_stands = true;
    }
  }
  bool restart_refused_ = false;

  void user_stop() {
    if (current == nullptr || current->quit) return;
    for (auto& f : frames) {
      // A restart whose new instance had already answered has succeeded; the stop is the next thing.
      f.user_stop_after_answer = f.user_stop_after_answer || (!f.user_stop_came && (f.new_answered || f.decided));
      f.user_stop_came = true;
    }
    intent = Intent::Stopped;
    unseen_stop_while_owed_ = false;
    manager_stop_unseen_ = false;
    stop_by_manager_ = false;
    manager_stop_never_seen_ = false;
    manager_start_over_users_stop_ = false;
    run_body(Kind::Stop, [&](const Lifecycle& lc) {
      tray_stop_worker(lc.ctx, [&] { return stop_daemon_blocking(lc); });
    });
  }

  void user_start() {
    if (current == nullptr || current->quit) return;
    for (auto& f : frames) f.user_start_came = true;
    stop_stands = false;
    unseen_stop_while_owed_ = false;
    manager_stop_unseen_ = false;
    stop_by_manager_ = false;
    manager_stop_never_seen_ = false;
    manager_start_over_users_stop_ = false;
    intent = Intent::Running;
    run_body(Kind::Start, [&](const Lifecycle& lc) {
      auto r = start_daemon_blocking(lc);
      say("the user's start ends: " + (r ? *r : r.error()));
      // A start refused (an install, the manager's stop outlasting the wait, a later stop) is the
      // user's to see and make again.
      if (!r && !frames.back().user_stop_came) intent = Intent::Unknown;
    });
  }

  void heal() {
    if (current == nullptr || current->quit) return;
    if (current->ctx.manager->state() != ServiceState::Unreachable) return;
    run_body(Kind::Heal, [&](const Lifecycle& lc) {
      auto r = self_heal_daemon_blocking(lc);
      say("the heal ends: " + (r ? (*r ? std::string("started") : std::string("no start")) : r.error()));
    });
  }

  // An update: the shell's pause, then the installer starts (the pause names it) and stops every
  // instance; the install ends later. The installer's start ends the shell that paused, or (as
  // when the shell's end waits for its threads) the shell stays for a while; the user may open
  // the app again while the installer runs.
  void update_begins() {
    if (current == nullptr || current->quit || installing) return;
    for (auto& f : frames) f.install_came = true;
    pause_shell_ = current->id;
    run_body(Kind::Pause, [&](const Lifecycle& lc) {
      pause_daemon_for_update_blocking(lc);
      installing = true;
      installer_ = InstallerRun{next_pid++, 1'000 + static_cast<std::uint64_t>(now)};
      say(fmt::format("the installer starts as pid {}", installer_->pid));
      note_installer_started(lc, installer_->pid);
    });
    say("the installer stops the service");
    for (auto& [pid, i] : inst) {
      if (i.phase != Instance::Phase::Dead && !i.stop_asked) host_stop(pid);
    }
    if (!scripted && chance(50)) {
      quit();
      if (chance(50)) ask_at(now + fresh_ms(4'000), [this] { startup(); });
    }
  }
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
  // A failed install resumes in the shell; a done one through the next shell's start-up.
  void update_ends(bool ok) {
    if (!installing) return;
    // The installer waits for its stop before it installs.
    const std::int64_t until = now + kHostGivesUp + 1'000;
    ending_install_ = true;
    while (any_alive() && now < until) pass(100);
    ending_install_ = false;
    installing = false;
    say(fmt::format("the installer (pid {}) ends", installer_ ? installer_->pid : 0));
    if (ok) {
      say("the install is done; the shell quits and a new one starts");
      quit();
      startup();
      return;
    }
    say("the install failed");
    // Only the shell that paused learns of the failure (its page asks for the resume).
    if (current == nullptr || current->quit || current->id != pause_shell_) return;
    run_body(Kind::Resume, [&](const Lifecycle& lc) {
      auto r = resume_after_failed_update_blocking(lc);
      // A resume that fails is told to the user: the user's to make again.
      if (!r) intent = Intent::Unknown;
    });
  }

  void startup() {
    // One shell at a time: the one before quits first.
    quit();
    bool old_shell_ends = false;
    for (const auto& f : frames) old_shell_ends = old_shell_ends || shells.at(f.shell)->quit;
    if (ending_install_ || (installing && old_shell_ends)) {
      // A shell opened while the installer waits out its stop starts beside it. A quitting shell
      // may still end its bodies (two shells at once), but not during an install: the shell that
      // paused ends first there (not tried).
      ask_at(now + 500, [this] { startup(); });
      return;
    }
    Shell& sh = new_shell();
    (void)sh;
    run_body(Kind::Startup, [&](const Lifecycle& lc) { startup_reconcile(lc, [] {}); });
  }

  // ---- The service manager, the machine and strangers, from outside ----
  void manager_stop() {
    // The scheduler's End leaves no exit code: the product cannot tell it from a crash, and
    // takes it for one (the heal may start the service again).
    if (hosting == Hosting::Task && host_pid && !installing) {
      say("the user ends the task in the scheduler");
      begin_stop(*host_pid);
      intent = Intent::Unknown;
      stop_stands = false;
      return;
    }
    // Also while a restart's start is owed, or a new shell's start-up owes it.
    if (!service_mode() || !host_pid || run != HostRun::Running || installing) return;
    say("the user stops the service in the service manager");
    manager_start_over_users_stop_ = false;
    manager_stopped_since_mark_ = !crash_on_manager_stop();
    for (auto& fr : frames) {
      if (fr.kind == Kind::Restart && !fr.mark_written && !fr.stop_sent) fr.manager_stopped_before_its_look = true;
      if (!fr.new_answered) fr.manager_stop_before_answer = true;
      if (!fr.before.contains(*host_pid)) fr.manager_stopped_another = true;
    }
    const bool crash = inst.at(*host_pid).crash_on_exit;
    // With a restart's start owed, a clean stop of an instance no shell saw answer looks to the
    // next start-up like the restart's own stop, which the mark names: it makes the owed start.
    // (The current shell knows the instance its host named to it.)
    const bool named_here = inst.at(*host_pid).named_to && current != nullptr &&
                            *inst.at(*host_pid).named_to == current->id && !current->quit;
    const bool unseen = !answered_shell_.contains(*host_pid) && !named_here;
    unseen_stop_while_owed_ = mark_cache_ && unseen;
    // (Inside the host's own restart, the shell sees nothing until the host returns; nor, after a
    // host that reported a failure, an instance it never looked at.)
    manager_stop_unseen_ = !answered_shell_.contains(*host_pid);
    stop_by_manager_ = true;
    manager_stop_never_seen_ = !seen_by_shell_.contains(*host_pid);
    begin_stop(*host_pid);
    intent = crash ? Intent::Unknown : Intent::Stopped;
    stop_stands = !crash;
    if (stop_unseen_past_a_pause()) {
      intent = Intent::Unknown;
      stop_stands = false;
    }
  }
  // No shell runs, and an update's pause waits for the next one, which resumes the service: the
  // manager's clean stop then looks to it like the installer's own (not held against the run).
  bool stop_unseen_past_a_pause() {
    return (current == nullptr || current->quit) && !installing && is_update_paused(marks_at()) &&
           update_pause_resumes(marks_at());
  }
  bool is_user_stopped_now() {
    return !shells.empty() && is_user_stopped(shells.back()->ctx, load_service_marks(shells.back()->ctx));
  }
  void manager_start() {
    if (!service_mode() || host_pid || installing || stranger) return;
    // Also while the user's stop in the shell is under way: its stop then stops what the manager
    // started (the shell cannot tell that instance from the one it stops), and the stop is the
    // last decision the shell can see: not held against it.
    bool during_users_stop = false;
    for (const auto& fr : frames) during_users_stop = during_users_stop || fr.kind == Kind::Stop;
    if (during_users_stop) {
      say("the user starts the service in the service manager during the user's stop in the shell");
      start_instance(true, false);
      intent = Intent::Unknown;
      stop_stands = false;
      return;
    }
    // (Also once the user stopped it in the shell: the manager's start is then the last word,
    // which a shell that saw the user's stop knows once the new instance answers. A shell that
    // starts later has only the user's stop mark to go by: it keeps that stop.)
    const bool unknown_to_shell = current == nullptr || current->quit;
    say("the user starts the service in the service manager");
    stop_stands = false;
    unseen_stop_while_owed_ = false;
    manager_stop_unseen_ = false;
    stop_by_manager_ = false;
    manager_stop_never_seen_ = false;
    manager_start_over_users_stop_ = false;
    // Over the user's stop, the start is the last word once the shell reads it so (it clears the
    // user's stop mark); until then the user's stop mark is what it goes by.
    const bool over_users_stop = is_user_stopped_now();
    intent = over_users_stop ? Intent::Unknown : Intent::Running;
    manager_start_over_users_stop_ = over_users_stop && !unknown_to_shell;
    start_instance(true, false);
  }
  void crash() {
    // The answering instance, or else a silent one (holding the endpoint, or the host's).
    auto a = answering();
    if (!a) a = holder ? holder : host_pid;
    if (!a || !alive(*a)) return;
    // The manager's start after the user's stop in the shell, of an instance no shell saw answer,
    // is not known to the shell: the user's stop still stands for it.
    if (!answered_shell_.contains(*a) && current != nullptr &&
        is_user_stopped(current->ctx, load_service_marks(current->ctx)) && intent == Intent::Running) {
      intent = Intent::Unknown;
    }
    say(fmt::format("pid {} crashes", *a));
    if (inst.at(*a).phase == Instance::Phase::Stopping) {
      for (auto& f : frames) f.stop_crashed = true;
    }
    if (inst.at(*a).phase == Instance::Phase::Stopping && stop_stands) {
      // A stop that ends in a crash is not known to be one: the heal may start it again.
      intent = Intent::Unknown;
      stop_stands = false;
    }
    die(*a, 3);
  }
  void stranger_comes(std::int64_t stays) {
    if (holder || stranger) return;
    const bool other_account = chance(50);
    stranger = other_account ? ui_error("ui.err_daemon_other_account")
                             : ui_error("ui.err_daemon_not_ours", {{"path", "sim"}, {"reason", "owner S-1-5-21-9"}});
    say(fmt::format("a stranger ({}) takes the endpoint for {} ms",
                    other_account ? "another account's process" : "a process not ours", stays));
    at(now + stays, [this] {
      stranger.reset();
      say("the stranger leaves the endpoint");
    });
  }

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

  void window_changed(std::uint64_t shell, ServiceState state, std::string reason, bool initial = false) {
    if (current == nullptr || shell != current->id) return;
    say(fmt::format("the window reads \"{}\" ({})", service_state_name(state), reason));
    ++readings_;
    Frame* f = top();
    // The monitor's readings are judged by the starts within the start grace; a body's by its own.
    std::optional<Kind> by;
    // A body's reading is backed by a start out since that body began.
    std::uint64_t starts = starts_out_;
    for (const auto& fr : frames) {
      if (fr.kind != Kind::Monitor) {
        by = fr.kind;
        starts = fr.starts_before;
      }
    }
    // A start of the shell's own accord (the heal, the resume, the start-up's) reads "starting"
    // only once its start went out; what the manager's own start shows is no start of the shell's.
    // (A new shell's first reading, made while a quitting one still ends its bodies, is no body's.)
    if (f != nullptr && !initial && state == ServiceState::Starting && starts_out_ == f->starts_before &&
        (f->kind == Kind::Heal || f->kind == Kind::Resume || f->kind == Kind::Startup) &&
        window_ && window_->state != ServiceState::Starting &&
        reason != gate_reading(StartGate::HostStarting).reason &&
        reason != loss_while_pending(HostRun::StopPending, true)->reason) {
      // (The window's sink swallows what it throws: the next check fails the run.)
      window_fault_ = fmt::format("{} shows \"starting\" ({}) and no start went out", kind_text(f->kind), reason);
    }
    const bool own = f != nullptr && f->kind != Kind::Monitor;
    window_ = WindowChange{state, std::move(reason), now, own ? by : std::nullopt, own ? starts : starts_out_, initial};
  }

  // ---- The checks, after every event and at every call into the machine ----
  void check() {
    drain_diag();
    if (manager_start_over_users_stop_ && !is_user_stopped_now()) {
      manager_start_over_users_stop_ = false;
      intent = Intent::Running;
    }
    if (core_broke_) fail("the decision core says: " + *core_broke_);
    if (window_fault_) fail(*window_fault_);
    // One instance at most listens, and none but through the endpoint.
    int up = 0;
    for (const auto& [pid, i] : inst) {
      if (i.phase == Instance::Phase::Up && !i.stop_asked) ++up;
    }
    if (up > 1) fail("two instances run at once");

    // The restart's mark: written only by a restart before its stop, settled only once a start
    // went out or another instance answered (or by the user's start or stop), given back by a
    // restart that stopped nothing.
    const auto mark = read_restart_owed(marks_at());
    if (mark != mark_cache_) {
      Frame* f = top();
      const bool by_restart = f != nullptr && (f->kind == Kind::Restart || f->kind == Kind::Startup);
      if (mark && !mark_cache_) {
        if (!by_restart) fail("the restart mark was written outside a restart");
        if (f->user_stop_came && stop_stands) fail("the restart mark was written after the user's stop");
        f->mark_written = true;
        // A restart that found the service the manager had just stopped restarts it: from here on
        // it is the last decision (see start_went_out).
        if (f->manager_stopped_before_its_look) {
          stop_stands = false;
          intent = Intent::Running;
        }
        say(fmt::format("the restart mark is written (pid {})",
                        mark->stopped_pid ? std::to_string(*mark->stopped_pid) : "-"));
        if (on_mark_written) at(now, std::exchange(on_mark_written, nullptr));
      } else if (!mark) {
        bool users = false;
        for (const auto& fr : frames) users = users || fr.kind == Kind::Stop || fr.kind == Kind::Start;
        // The service manager's own start under way is a start out (the restart yields to it).
        const bool manager_starts = service_mode() && run == HostRun::StartPending;
        // (A stop that stands, the manager's or the user's, leaves nothing owed.)
        if (!users && !(by_restart && !f->stop_sent) && starts_out_ == starts_at_mark_ &&
            !answered_other_since_mark_ && !manager_starts && !stop_stands && !manager_stopped_since_mark_) {
          fail("the restart mark was settled with no start out and no other instance's answer");
        }
        say("the restart mark is settled");
        unseen_stop_while_owed_ = false;
        settled_by_answer_ = answered_other_since_mark_;
        settled_while_host_pending_ =
            service_mode() && (run == HostRun::StartPending || run == HostRun::StopPending ||
                               (run == HostRun::Stopped && stop_stands));
      }
      mark_cache_ = mark;
      starts_at_mark_ = starts_out_;
      manager_stopped_since_mark_ = false;
      answered_other_since_mark_ = false;
    }

    if (quit_watch_ && now <= quit_watch_->until && !any_alive_of(quit_watch_->old) && !holder &&
        run != HostRun::StopPending && run != HostRun::StartPending) {
      fail("the shell quit after the restart's stop; the old instance went in time, and no start was made");
    }
    if (quit_watch_ && now > quit_watch_->until) quit_watch_.reset();
    // Each restart's old instance: when it is gone, the start is owed at once.
    for (auto& f : frames) {
      if ((f.kind == Kind::Restart) && f.stop_sent && !f.start_out && !f.gone_since) {
        if (!any_alive_of(f.before) && !holder && run != HostRun::StopPending && run != HostRun::StartPending) {
          f.gone_since = now;
        }
      }
    }

    if (current == nullptr || current->quit || !current->ctx.manager) return;
    const ServiceState state = current->ctx.manager->state();
    // Never "stopped" during the shell's own restart, unless a stop of the user's or the
    // manager's, or an install, came.
    if (state == ServiceState::Stopped && !stop_stands && !installing) {
      for (const auto& f : frames) {
        // (A reading from before the restart stays until something reads again.)
        // (The manager's stop of an instance the restart did not stop is the manager's: it reads so.)
        if (f.kind == Kind::Restart && f.stop_sent && !f.start_out && !f.user_stop_came && !f.install_came &&
            f.shell == current->id && readings_ > f.readings_before && !f.manager_stopped_another) {
          fail(fmt::format("the window reads \"stopped\" ({}) during the shell's own restart",
                           window_ ? window_->reason : std::string("-")));
        }
      }
    }
    // Never "starting" with no start out, once the bodies are done.
    bool bodies = false;
    for (const auto& f : frames) bodies = bodies || f.kind != Kind::Monitor;
    if (state == ServiceState::Starting && !bodies && window_ && window_->state == ServiceState::Starting &&
        !window_->initial && run != HostRun::StartPending) {
      bool starting = false;
      for (const auto& [pid, i] : inst) starting = starting || i.phase == Instance::Phase::Starting;
      // A body's own start must have gone out; a reading of the manager's start, or the
      // monitor's, has one within the start grace.
      const bool own = window_->by && window_->reason != gate_reading(StartGate::HostStarting).reason &&
                       window_->reason != loss_while_pending(HostRun::StopPending, true)->reason;
      const bool backed = own ? starts_out_ > window_->starts
                              : last_start_at_ && *last_start_at_ >= window_->at - 15'000;
      if (!backed && !starting) {
        fail(fmt::format("the window reads \"starting\" ({}) with no start out", window_->reason));
      }
    }
  }

  // When a body ends.
  void ended(const Frame& f) {
    if (f.kind == Kind::Monitor) return;
    say(fmt::format("{} ends", kind_text(f.kind)));
    if (f.kind == Kind::Restart || f.kind == Kind::Startup) {
      // (Another instance's answer settles any mark, also after a restart that stopped nothing; so
      // does a restart that finds the manager starting or stopping the service, or its clean stop
      // standing, and yields to it: the manager's decision is the last, and nothing stays owed.)
      if (!f.stop_sent && mark_cache_ != f.mark_before && !f.user_stop_came && !f.user_start_came &&
          !(f.mark_before && !mark_cache_ && (settled_by_answer_ || settled_while_host_pending_)) &&
          f.kind == Kind::Restart) {
        fail("a restart that stopped nothing did not give back the mark it found");
      }
    }
    // (After a quit, only within the half of the quit's bound the shell goes on for: the quit's
    // watch below.)
    const bool gone_after_the_quits_window =
        f.quit_came && f.gone_since && *f.gone_since > f.quit_at + sim_timings().quit_bound.count() / 2 - 1'200;
    // (An instance someone else started within that time made the start the restart owed.)
    const bool another_started_in_time =
        f.gone_since && std::any_of(f.other_starts.begin(), f.other_starts.end(), [&](std::int64_t t) {
          return t >= *f.gone_since && t <= *f.gone_since + 1'200;
        });
    // (Nor later, once that instance answered: it made the start the restart owed, whose look may
    // still have waited out a probe the old instance held on its way out; its crash is the heal's.)
    const bool another_started_and_answered =
        f.gone_since && f.new_answered &&
        std::any_of(f.other_starts.begin(), f.other_starts.end(), [&](std::int64_t t) { return t >= *f.gone_since; });
    // (Judged when the restart decided its report: the window's settle after it takes its probes'
    // time, and an old instance gone meanwhile came after the decision.)
    if (f.kind == Kind::Restart && f.stop_sent && !f.start_out && !f.start_asked && f.gone_since &&
        f.decided_at.value_or(now) - *f.gone_since > 1'200 && !f.user_stop_came && !f.install_came && !installing &&
        !any_new_alive(f.before) && !gone_after_the_quits_window && !another_started_in_time &&
        !another_started_and_answered) {
      fail(fmt::format("the old instance was gone since {} ms and no start went out", *f.gone_since));
    }
    // A quit after the restart's stop: the shell goes on for half the quit's bound, so an old
    // instance gone well within it has its start made.
    // (Not when another started an instance since the quit: that one is the start; nor once a new
    // instance, someone else's, answered before the restart ended: it made the start owed.)
    const bool another_started_since_quit = std::any_of(
        f.other_starts.begin(), f.other_starts.end(), [&](std::int64_t t) { return t >= f.quit_at; });
    if (f.kind == Kind::Restart && f.quit_came && f.stop_sent && !f.start_out && !f.start_asked && !f.user_stop_came &&
        !f.install_came && !another_started_since_quit && !f.new_answered) {
      quit_watch_ = QuitWatch{f.before, f.quit_at + sim_timings().quit_bound.count() / 2 - 1'200};
    }
    // (An instance someone else started that answered since made the start it owed: its crash
    // after that is the heal's.)
    // (Nor once a quitting shell's restart stopped one instance and another that was there already
    // answered, the task's waiting for the endpoint behind it: the next shell takes that answer
    // for the start owed, as the mark names only the one stopped.)
    const bool taken_for_the_start = f.quit_came && settled_by_answer_;
    if (f.kind == Kind::Restart && registered && f.stop_sent && !f.start_out && !mark_cache_ && !f.user_stop_came &&
        !f.user_start_came && !f.install_came && !stop_stands && !any_new_alive(f.before) && !f.new_answered &&
        !taken_for_the_start) {
      fail("the restart ended without its start, and no start is owed");
    }
  }

  ServiceMarks marks_at() const {
    ServiceMarks m;
    m.shell_data_dir = dir_ / "shell";
    m.service_data_dir = dir_ / "service";
    return m;
  }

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
  // The last stop was the manager's, of an instance no shell saw answer.
  bool manager_stop_unseen_ = false;
  bool stop_by_manager_ = false;  // the last stop was the manager's
  bool manager_stop_never_seen_ = false;
  bool manager_start_over_users_stop_ = false;
  // The manager's clean stop came since the restart mark last changed: a restart that yields to it
  // settles the mark.
  bool manager_stopped_since_mark_ = false;
  bool crash_on_manager_stop() const { return host_pid && inst.at(*host_pid).crash_on_exit; }

 private:
  std::mt19937_64 rng_;
  std::uint64_t seed_;
  SimClock clock_;
  SimWallClock wall_;
  std::filesystem::path dir_;
};

// The virtual epoch: a fixed point of the steady clock, so that deadlines compare as they should.
const std::chrono::steady_clock::time_point kEpoch = std::chrono::steady_clock::time_point() + std::chrono::hours(1);

platform::Deadline SimClock::now() { return kEpoch + milliseconds(sim_.now); }
void SimClock::sleep_for(std::chrono::milliseconds d) { sim_.pass(std::max<std::int64_t>(d.count(), 1)); }
std::int64_t SimWallClock::unix_ms() const { return 1'800'000'000'000 + sim_.now; }
std::chrono::steady_clock::time_point SimWallClock::monotonic() const { return kEpoch + milliseconds(sim_.now); }

void SimSink::emit(std::string_view event, std::string payload) {
  if (event != "service-state") return;
  const auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (!doc.is_object()) return;
  const std::string name = doc.value("state", "");
  std::string reason = doc.contains("reason") && doc["reason"].is_string() ? doc["reason"].get<std::string>() : "-";
  for (const ServiceState s : {ServiceState::NotConfigured, ServiceState::Stopped, ServiceState::Starting,
                               ServiceState::Running, ServiceState::Unreachable}) {
    if (service_state_name(s) == name) sim_.window_changed(shell_, s, std::move(reason));
  }
}

// One run: the machine as the seed chooses, a few asks at chosen moments, then a last shell and
// time for everything to settle.
void run_once(Sim& m) {
  const std::uint64_t hosting = m.pick(3);
  m.hosting = hosting == 0 ? Hosting::Service : hosting == 1 ? Hosting::Task : Hosting::Unregistered;
  m.registered = m.hosting != Hosting::Unregistered;
  m.disk_version = m.chance(50) ? "1.1" : "1.2";
  m.busy = m.chance(30);
  m.say(fmt::format("seed {}: {}, the program on disk is {}{}", m.seed(),
                    m.hosting == Hosting::Service ? "service manager"
                    : m.hosting == Hosting::Task  ? "scheduled task"
                                                  : "unregistered program",
                    m.disk_version, m.busy ? ", the machine busy" : ""));
  m.start_instance(m.hosting != Hosting::Unregistered, false);
  m.pass(1'000);
  m.startup();
  const int asks = 3 + static_cast<int>(m.pick(4));
  const std::int64_t from = m.now;
  for (int k = 0; k < asks; ++k) {
    const std::int64_t t = from + m.fresh_ms(15'000);
    switch (m.pick(10)) {
      case 0:
      case 1: m.ask_at(t, [&m] { m.restart(); }); break;
      case 2: m.ask_at(t, [&m] { m.user_stop(); }); break;
      case 3: m.ask_at(t, [&m] { m.user_start(); }); break;
      case 4: {
        const bool ok = m.chance(50);
        const std::int64_t install = 500 + m.fresh_ms(3'500);
        m.ask_at(t, [&m, ok, install] {
          m.update_begins();
          m.ask_at(m.now + install, [&m, ok] { m.update_ends(ok); });
        });
        break;
      }
      case 5:
        m.at(t, [&m] { m.manager_stop(); });
        break;
      case 6: m.at(t, [&m] { m.manager_start(); }); break;
      case 7: m.at(t, [&m] { m.crash(); }); break;
      case 8: {
        const std::int64_t stays = 1'000 + m.fresh_ms(7'000);
        m.at(t, [&m, stays] { m.stranger_comes(stays); });
        break;
      }
      case 9: {
        const std::int64_t later = m.fresh_ms(3'000);
        m.ask_at(t, [&m, later] {
          m.quit();
          m.ask_at(m.now + later, [&m] { m.startup(); });
        });
        break;
      }
    }
    if (m.chance(10)) {
      m.at(t, [&m] {
        m.refuse_starts = true;
        m.say("the host refuses starts for a while");
      });
      m.at(t + 3'000, [&m] { m.refuse_starts = false; });
    }
  }
  // Every ask has come and ended by then (a restart's longest is its wait, a start-up's its bound).
  m.pass(15'000 + 45'000);
  if (m.installing) m.update_ends(false);
  m.refuse_starts = false;
  m.say("the last shell starts; nothing more from outside");
  m.quit();
  m.pass(8'000);
  m.startup();
  // The monitor reads a loss, and the page heals it, for as long as it lasts.
  m.pass(45'000);
  // (The program the shell started with nothing registered is not the supervision's to keep.)
  if (m.intent == Sim::Intent::Running && !m.stranger && m.registered) {
    // A service that answers nothing but runs is the heal's, not the supervision's, to judge.
    if (!m.any_alive()) m.fail("the user wants the service running, and nothing runs it");
  }
  if (m.intent == Sim::Intent::Stopped) {
    for (const auto& [pid, i] : m.inst) {
      if (i.phase == Instance::Phase::Up && !i.stop_asked) m.fail(fmt::format("a stop was undone: pid {} runs", pid));
    }
  }
  m.quit();
}

struct Params {
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> runs;
};

Params params() {
  Params p;
  const char* env = std::getenv("RC_PARAMS");
  if (env == nullptr) return p;
  std::istringstream in(env);
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = word.substr(0, eq);
    const std::uint64_t value = std::stoull(word.substr(eq + 1));
    if (key == "seed") p.seed = value;
    if (key == "max_success") p.runs = value;
  }
  return p;
}

std::string steps_text(const Sim& m) {
  std::string text;
  for (const auto& s : m.steps) text += s + "\n";
  return text;
}

// Runs the seeds; the first failure ends the batch with its seed and its steps.
void run_seeds(const std::vector<std::uint64_t>& seeds, std::string_view batch) {
  const auto began = std::chrono::steady_clock::now();
  std::uint64_t longest_seed = 0;
  std::int64_t longest = -1;
  for (std::size_t k = 0; k < seeds.size(); ++k) {
    Sim m(seeds[k]);
    try {
      run_once(m);
    } catch (const Failure& f) {
      FAIL() << batch << ": run " << (k + 1) << " of " << seeds.size() << " failed: " << f.what
             << "\nreplay: RC_PARAMS=\"seed=" << seeds[k] << " max_success=1\"\n"
             << steps_text(m);
      return;
    }
    if (m.now > longest) {
      longest = m.now;
      longest_seed = seeds[k];
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::cout << batch << ": " << seeds.size() << " runs in " << ms.count() << " ms; the longest (virtual " << longest
            << " ms): seed " << longest_seed << "\n";
}

// Runs a scripted case; a failure shows its steps.
void run_case(std::string_view name, Hosting hosting, const std::function<void(Sim&)>& script) {
  Sim m(7);
  m.scripted = true;
  m.hosting = hosting;
  m.registered = hosting != Hosting::Unregistered;
  m.say(fmt::format("{} ({})", name,
                    hosting == Hosting::Service ? "service manager"
                    : hosting == Hosting::Task  ? "scheduled task"
                                                : "unregistered program"));
  try {
    script(m);
    m.quit();
  } catch (const Failure& f) {
    ADD_FAILURE() << name << ": " << f.what << "\n" << steps_text(m);
  }
}

// The faults users met, each as the machine and the asks that showed it, through the product's
// bodies (their own checks run at every step as in the random runs).
TEST(SupervisionSimulation, FaultsUsersMet) {
  // The user's stop during a restart: before the restart's stop goes out, while the old instance
  // takes its time to stop, and just after the new instance went out. Nothing starts after it.
  for (const Hosting hosting : {Hosting::Service, Hosting::Task, Hosting::Unregistered}) {
    for (const std::int64_t stop_at : {5, 500, 2'030}) {
      run_case(fmt::format("the user's stop {} ms into a restart", stop_at), hosting, [&](Sim& m) {
        m.shapes = {{.stop_ms = 50}, {.stop_ms = 2'000}, {.listen_after = 300}};
        m.start_instance(hosting != Hosting::Unregistered, false);
        m.pass(1'000);
        m.startup();
        m.pass(3'000);
        m.ask_at(m.now + stop_at, [&m] { m.user_stop(); });
        m.restart();
        m.pass(10'000);
        if (m.any_alive()) m.fail("something runs after the user's stop");
        if (m.mark_cache_) m.fail("a start is owed after the user's stop");
      });
    }
  }
  // An update's install: a crash meanwhile is not healed, nor restarted; the failed install
  // resumes the service.
  for (const Hosting hosting : {Hosting::Service, Hosting::Task}) {
    run_case("a crash during an update's install", hosting, [](Sim& m) {
      m.start_instance(true, false);
      m.pass(1'000);
      m.startup();
      m.pass(1'000);
      m.update_begins();
      m.pass(500);
      m.heal();
      m.restart();
      m.pass(500);
      m.update_ends(false);
      m.pass(3'000);
      if (!m.answering()) m.fail("the failed install did not resume the service");
    });
  }
  // A clean stop made in the service manager before an update stands past it, for the failed
  // install's resume and the next shell's.
  for (const bool ok : {false, true}) {
    run_case(ok ? "a stop in the service manager, then an update that is done"
                : "a stop in the service manager, then an update that fails",
             Hosting::Service, [&](Sim& m) {
               m.start_instance(true, false);
               m.pass(1'000);
               m.startup();
               m.pass(1'000);
               m.manager_stop();
               m.pass(1'000);
               m.update_begins();
               m.update_ends(ok);
               m.pass(5'000);
               m.heal();
               if (m.any_alive()) m.fail("a resume undid the stop made in the service manager");
             });
  }
  // A silent instance its host runs: the heal's start is "already running", which starts
  // nothing, and the window does not read "starting" after it (the window's own check).
  for (const Hosting hosting : {Hosting::Service, Hosting::Task}) {
    run_case("the heal of a silent instance its host runs", hosting, [](Sim& m) {
      m.shapes = {{.silent = true}};
      m.start_instance(true, false);
      m.pass(1'000);
      m.startup();
      m.pass(30'000);
      if (m.inst.size() != 1) m.fail("the heal started another instance");
    });
  }
  // Another owner's process on the endpoint: the window says so, and no heal starts the service.
  for (const Hosting hosting : {Hosting::Service, Hosting::Task}) {
    run_case("a stranger holds the endpoint", hosting, [](Sim& m) {
      m.shapes = {{}, {}, {}};
      m.start_instance(true, false);
      m.pass(1'000);
      m.startup();
      m.crash();
      m.stranger_comes(30'000);
      m.pass(10'000);
      if (m.current->ctx.manager->state() != ServiceState::Unreachable) {
        m.fail("the window does not read unreachable while a stranger holds the endpoint");
      }
      m.pass(25'000);
    });
  }
  // The user's restart reads "restarting" while the service manager stops the old instance and
  // between its stop and its start, never "stopped" (the window's own check at every step).
  run_case("the window during the user's restart", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 2'500}, {.listen_after = 300}};
    m.start_instance(true, false);
    m.pass(1'000);
    m.startup();
    m.pass(3'000);
    m.restart();
    m.pass(3'000);
    if (!m.answering()) m.fail("nothing answers after the restart");
  });
  // A restart of an instance that hangs (it holds the endpoint and answers nothing for a while),
  // one the shell started itself beside the task: it is the old instance for the restart, known
  // by the endpoint it holds, and its answer once the hang ends is not the new one's.
  run_case("a restart of a hanging instance the shell started", Hosting::Task, [](Sim& m) {
    m.shapes = {{.stop_ms = 400, .answer_while_stopping = true, .listen_after = 100, .hang_ms = 4'000},
                {.listen_after = 200},
                {.listen_after = 200},
                {.listen_after = 200}};
    m.start_instance(false, false);
    m.pass(300);
    m.new_shell();
    m.restart();
    m.pass(10'000);
  });
  // A restart whose old instance (the program the shell started) outlives the restart's wait:
  // no start went out, so it does not report "still starting".
  run_case("a restart whose old instance outlives its wait", Hosting::Unregistered, [](Sim& m) {
    m.shapes = {{.stop_ms = 60'000, .listen_after = 100}, {}};
    m.start_instance(false, false);
    m.pass(300);
    m.new_shell();
    m.restart();
    m.pass(45'000);
  });
  // A quit just after a restart's stop went out, its old instance slow to go: the quitting shell
  // still makes the start once it is gone, within half the quit's bound.
  for (const Hosting hosting : {Hosting::Service, Hosting::Task}) {
    run_case("a quit after a restart's stop", hosting, [](Sim& m) {
      m.shapes = {{.stop_ms = 2'000, .listen_after = 100}, {.listen_after = 200}, {.listen_after = 200}};
      m.start_instance(true, false);
      m.pass(300);
      m.new_shell();
      m.ask_at(m.now + 100, [&m] { m.quit(); });
      m.restart();
      m.pass(10'000);
    });
  }
  // A shell that starts with a restart's start owed while the old instance still answers on its
  // way out: the mark stays until another instance answers.
  run_case("a start-up owing a start while the old instance still answers", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 6'000, .answer_while_stopping = true, .listen_after = 100}, {.listen_after = 200}};
    m.start_instance(true, false);
    m.pass(300);
    ASSERT_TRUE(write_restart_owed(m.marks_at(), RestartOwed{100}).has_value());
    m.mark_cache_ = RestartOwed{100};
    m.begin_stop(100);
    m.startup();
    m.pass(3'000);
    if (!m.answering() || *m.answering() == 100) m.fail("no new instance answers after the owed start");
  });
  // The user's start settles a restart's owed start, also when its instance never answers: a
  // stop made later in the service manager is then not undone by the next shell's start-up.
  run_case("the user's start settles an owed start", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50, .listen_after = 100},
                {.stop_ms = 50, .listen_after = 100, .silent = true},
                {.stop_ms = 50, .listen_after = 100}};
    m.start_instance(true, false);
    m.pass(300);
    m.new_shell();
    // What a restart cut short by a quit left.
    ASSERT_TRUE(write_restart_owed(m.marks_at(), RestartOwed{100}).has_value());
    m.mark_cache_ = RestartOwed{100};
    m.die(100, 0);
    m.user_start();
    m.die(*m.host_pid, 3);
    // The manager starts it and the user stops it there, before the shell has seen it answer.
    m.start_instance(true, false);
    m.pass(150);
    m.stop_stands = true;
    m.intent = Sim::Intent::Stopped;
    m.begin_stop(*m.host_pid);
    m.pass(500);
    m.startup();
    m.pass(3'000);
  });
  // A quit just after the restart wrote its mark, before its stop: nothing was stopped, so the
  // mark it found is given back (none, or an earlier restart's).
  for (const bool earlier : {false, true}) {
    run_case(earlier ? "a quit before the stop of a restart that found an earlier mark"
                     : "a quit before the stop of a restart",
             Hosting::Service, [&](Sim& m) {
               m.shapes = {{.stop_ms = 400, .listen_after = 100}, {}};
               m.start_instance(true, false);
               m.pass(300);
               m.new_shell();
               if (earlier) {
                 ASSERT_TRUE(write_restart_owed(m.marks_at(), RestartOwed{7}).has_value());
                 m.mark_cache_ = RestartOwed{7};
               }
               m.on_mark_written = [&m] { m.quit(); };
               m.restart();
               m.pass(1'000);
             });
  }
  // A restart's owed start that is held back (here: another owner's process holds the endpoint
  // when the start-up would make it) stays owed, and is made once the endpoint is free.
  for (const Hosting hosting : {Hosting::Service, Hosting::Task}) {
    run_case("a held-back owed start stays owed", hosting, [](Sim& m) {
      m.shapes = {{.stop_ms = 50}, {}};
      m.start_instance(true, false);
      m.pass(1'000);
      m.startup();
      m.pass(1'000);
      m.quit();
      // The mark a quit shell's restart left, its instance gone since.
      ASSERT_TRUE(write_restart_owed(m.marks_at(), RestartOwed{100}).has_value());
      m.mark_cache_ = RestartOwed{100};
      m.die(100, 0);
      m.pass(2'000);
      m.stranger_comes(4'000);
      m.startup();
      m.pass(3'000);
      if (!m.answering()) m.fail("the owed start was not made once the endpoint was free");
    });
  }
}

// A stop made in the service manager after a decision of the shell's to start the service is the
// last word: while a restart's start is owed, while its new instance has still to answer, and
// while the next shell's start-up owes the start.
TEST(SupervisionSimulation, StopsMadeOutsideStand) {
  for (const std::int64_t stop_ms : {1, 2'000}) {
    run_case(fmt::format("the manager's stop (done in {} ms) after a restart wrote its mark", stop_ms),
             Hosting::Service, [&](Sim& m) {
               m.shapes = {{.stop_ms = stop_ms}, {}};
               m.start_instance(true, false);
               m.pass(1'000);
               m.startup();
               m.pass(1'000);
               m.on_mark_written = [&m] { m.manager_stop(); };
               m.restart();
               m.pass(10'000);
               if (m.any_alive()) m.fail("the restart undid the manager's stop");
               if (m.mark_cache_) m.fail("a start is owed after the manager's stop");
             });
  }
  run_case("the manager's stop of a restart's new instance before it answers", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 50}, {.stop_ms = 50, .listen_after = 100, .hang_ms = 6'000}};
    m.start_instance(true, false);
    m.pass(1'000);
    m.startup();
    m.pass(1'000);
    m.at(m.now + 1'000, [&m] { m.manager_stop(); });
    m.restart();
    m.pass(10'000);
    m.startup();
    m.pass(10'000);
    if (m.any_alive()) m.fail("the manager's stop was undone");
  });
  run_case("the manager's stop of the start-up's owed start before it answers", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 50, .listen_after = 100, .hang_ms = 8'000}};
    m.start_instance(true, false);
    m.pass(1'000);
    m.startup();
    m.pass(1'000);
    m.quit();
    // What a restart cut short by a quit left: the old instance stopped, its start owed.
    ASSERT_TRUE(write_restart_owed(m.marks_at(), RestartOwed{100}).has_value());
    m.mark_cache_ = RestartOwed{100};
    m.die(100, 0);
    m.at(m.now + 1'500, [&m] { m.manager_stop(); });
    m.startup();
    m.pass(25'000);
    m.startup();
    m.pass(10'000);
    if (m.any_alive()) m.fail("the next shell undid the manager's stop");
  });
}

// The last word of the user's, or of the service manager, is kept in the orders where it was lost.
TEST(SupervisionSimulation, LastWordsKept) {
  // The user's start waits out a stop the manager makes; the user's Stop in the tray during that
  // wait is the later decision: no start goes out after it.
  run_case("the user's stop during the user's start's wait for the manager's stop", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 3'000}, {}};
    m.start_instance(true, false);
    m.pass(1'000);
    m.startup();
    m.pass(1'000);
    m.manager_stop();
    m.ask_at(m.now + 1'000, [&m] { m.user_stop(); });
    m.user_start();
    m.pass(10'000);
    if (m.any_alive()) m.fail("the user's start went out after the user's stop");
  });
  // A heal's answering instance settles the start an earlier restart left owed, also when the
  // shell quits before the monitor sees it: a stop made later in the manager stands at the next
  // sign-in.
  run_case("a heal's answer, a quit, then the manager's stop", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 50, .listen_after = 100}, {}};
    m.start_instance(true, false);
    m.pass(1'000);
    m.startup();
    m.pass(1'000);
    ASSERT_TRUE(write_restart_owed(m.marks_at(), RestartOwed{7}).has_value());
    m.mark_cache_ = RestartOwed{7};
    m.crash();
    while (m.current->ctx.manager->state() != ServiceState::Unreachable && m.now < 20'000) m.pass(50);
    m.heal();
    m.quit();
    m.pass(500);
    if (m.mark_cache_) m.fail("the heal's answering instance left the restart mark owed");
    m.manager_stop();
    m.pass(2'000);
    m.startup();
    m.pass(10'000);
    if (m.any_alive()) m.fail("the next shell undid the manager's stop");
  });
  // The start-up settles the owed start once a new instance answers, before the monitor's round:
  // a quit right after it and a stop in the manager then stand.
  run_case("the start-up's settle on a new answer, a quit, then the manager's stop", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 50, .listen_after = 100}, {}};
    m.start_instance(true, false);
    m.pass(1'000);
    m.quit();
    ASSERT_TRUE(write_restart_owed(m.marks_at(), RestartOwed{100}).has_value());
    m.mark_cache_ = RestartOwed{100};
    m.die(100, 0);
    m.new_shell();
    m.current->ctx.timings.startup_poll = milliseconds(100);
    m.run_body(Kind::Startup, [&](const Lifecycle& lc) { startup_reconcile(lc, [] {}); });
    m.quit();
    if (m.mark_cache_) m.fail("the start-up left the mark owed after the new instance answered");
    m.manager_stop();
    m.pass(2'000);
    m.startup();
    m.pass(10'000);
    if (m.any_alive()) m.fail("the next shell undid the manager's stop");
  });
  // A quitting shell's restart still ends its bodies while a new shell starts, where the user
  // stops the service: the old shell knows it only by the user's stop mark, and starts nothing.
  run_case("the user's stop in a new shell while the quitting one's restart owes its start", Hosting::Service,
           [](Sim& m) {
             m.shapes = {{.stop_ms = 2'500}, {}, {}};
             m.start_instance(true, false);
             m.pass(1'000);
             m.startup();
             m.pass(1'000);
             m.ask_at(m.now + 300, [&m] {
               m.quit();
               m.new_shell();
               m.user_stop();
             });
             m.restart();
             m.pass(10'000);
             if (m.any_alive()) m.fail("the quitting shell's restart undid the user's stop");
           });
  // The manager's start after the user's stop in the shell is the last word: once its instance
  // answers, the window reads running and a crash is healed.
  run_case("the manager's start after the user's stop, then a crash", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 50, .listen_after = 100}, {}};
    m.start_instance(true, false);
    m.pass(1'000);
    m.startup();
    m.pass(1'000);
    m.user_stop();
    m.pass(1'000);
    m.manager_start();
    m.pass(5'000);
    if (is_user_stopped(m.current->ctx, load_service_marks(m.current->ctx))) {
      m.fail("the user's stop mark outlived the manager's start");
    }
    m.crash();
    m.pass(10'000);
    if (!m.answering()) m.fail("the crash after the manager's start was not healed");
  });
  // A restart offered for a service the user stopped (the pairing dialog on a transport error,
  // the update card), then Stop in the tray while it runs: the restart starts nothing after it.
  for (const std::int64_t stop_at : {5, 700}) {
    run_case(fmt::format("the tray's Stop {} ms into a restart of a stopped service", stop_at), Hosting::Service,
             [&](Sim& m) {
               m.shapes = {{.stop_ms = 50}, {.stop_ms = 50, .listen_after = 1'500}, {}};
               m.start_instance(true, false);
               m.pass(1'000);
               m.startup();
               m.pass(1'000);
               m.user_stop();
               m.pass(1'000);
               m.stop_stands = false;
               m.intent = Sim::Intent::Running;
               m.ask_at(m.now + stop_at, [&m] { m.user_stop(); });
               m.run_body(Kind::Restart, [&](const Lifecycle& lc) {
                 auto r = restart_daemon_process_blocking(lc);
                 m.say("the restart ends: " + (r ? r->dump() : r.error()));
                 if (r) m.fail("a restart the user's stop came during reported success");
               });
               m.pass(10'000);
               if (m.any_alive()) m.fail("the restart started the service again after the tray's Stop");
             });
  }
}

// The shell over a running service its host started, its start-up done.
void over_a_running_service(Sim& m) {
  m.start_instance(true, false);
  m.pass(1'000);
  m.startup();
  m.pass(1'000);
}

// The user's restart through the product's body; its report, for the case to judge.
std::expected<nlohmann::json, std::string> restart_reported(Sim& m) {
  std::expected<nlohmann::json, std::string> report = std::unexpected(std::string("no restart ran"));
  m.run_body(Kind::Restart, [&](const Lifecycle& lc) {
    report = restart_daemon_process_blocking(lc);
    m.say("the restart ends: " + (report ? report->dump() : report.error()));
  });
  return report;
}

// Rules that the random orders reach too seldom to catch when one of them alone is broken.
TEST(SupervisionSimulation, RulesAlone) {
  // An update's install that begins while the user's start waits out the manager's stop holds
  // that start when its wait is over.
  run_case("an install begun during the user's start's wait for the manager's stop", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 3'000}, {}};
    over_a_running_service(m);
    m.manager_stop();
    m.ask_at(m.now + 1'000, [&m] { m.update_begins(); });
    m.user_start();
    if (m.any_alive()) m.fail("the user's start went out while the installer runs");
    m.update_ends(false);
    m.pass(3'000);
  });
  // The host gave up on the old instance's stop; its restart's own start then outlasts the host's
  // wait for Running: it ran an instance all the same, which the restart waits for.
  run_case("a restart whose start the host reported failed, though it ran", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 4'000}, {.listen_after = 2'500}};
    over_a_running_service(m);
    const auto report = restart_reported(m);
    if (!report) m.fail("the restart reported a failure though its start ran the new instance");
    m.pass(3'000);
  });
  // The host gave up on the old instance's stop, which then ends cleanly: that stop is the
  // restart's own, whose start it still owes; the window reads "restarting", not "stopped".
  run_case("a clean end of the old instance after the host gave up on it", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 2'950, .keep_after = 2'500}, {}};
    over_a_running_service(m);
    m.restart();
    m.pass(3'000);
    if (!m.answering()) m.fail("nothing answers after the restart");
  });
  // The manager stops the restart's new instance before it answers, and an install begins before
  // that stop is done: the stop is the manager's, not the installer's, and the restart says so.
  run_case("the manager's stop of a restart's new instance, then an install", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 3'000, .close_early = true, .listen_after = 100, .hang_ms = 8'000}};
    over_a_running_service(m);
    m.at(m.now + 1'000, [&m] { m.manager_stop(); });
    m.ask_at(m.now + 2'800, [&m] { m.update_begins(); });
    const auto report = restart_reported(m);
    if (report && report->value("still_starting", false)) {
      m.fail("the restart reported its new instance still starting after the manager stopped it");
    }
    m.update_ends(false);
    m.pass(3'000);
  });
  // The host gave up on the old instance's stop; the manager starts the service before the
  // restart's own start, and stops it cleanly once a look of the restart's saw it and before it
  // answered: that stop stands.
  run_case("the manager's start and clean stop while a restart owes its start", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 4'000, .close_early = true}, {.stop_ms = 50, .listen_after = 100, .hang_ms = 8'000}, {}};
    over_a_running_service(m);
    m.at(m.now + 3'200, [&m] { m.manager_start(); });
    m.at(m.now + 5'600, [&m] { m.manager_stop(); });
    m.restart();
    m.pass(5'000);
    if (m.any_alive()) m.fail("the restart undid the manager's stop");
  });
  // A quit while a restart waits out the old instance's endpoint: the task's start the quitting
  // shell still makes goes on until the task shows its instance (the quit does not cut it short,
  // which would start the program beside it).
  run_case("a quit while a restart owes its start, the task slow to show it", Hosting::Task, [](Sim& m) {
    m.shapes = {{.stop_ms = 500, .keep_after = 1'500}, {}, {.listen_after = 1'500}, {}};
    over_a_running_service(m);
    m.task_shows_after = 1'000;
    m.ask_at(m.now + 1'600, [&m] { m.quit(); });
    m.restart();
    m.pass(5'000);
    const auto a = m.answering();
    if (!a || !m.inst.at(*a).by_host) m.fail("the task's instance does not run after the quitting shell's restart");
  });
  // The user's stop made between the start-up's reading of the program on disk and its restart to
  // it: the restart finds the stop marked, and it stands.
  run_case("the user's stop just before the start-up's restart to the program on disk", Hosting::Task, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {}};
    over_a_running_service(m);
    m.user_stop();
    m.run_body(Kind::Startup, [&](const Lifecycle& lc) {
      const auto r = restart_service_program(lc, nullptr, true);
      m.say("the start-up's restart ends: " + (r ? r->dump() : r.error()));
    });
    m.pass(3'000);
    if (m.any_alive()) m.fail("the start-up's restart undid the user's stop");
  });
  // The tray's Stop while the page's heal still probes a silent service, after it read the stop
  // mark: the heal starts nothing.
  run_case("the user's stop during the heal's probe", Hosting::Task, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {.stop_ms = 50, .silent = true}, {}};
    over_a_running_service(m);
    m.crash();
    m.start_instance(true, false);
    m.pass(300);
    m.at(m.now + 2'500, [&m] { m.user_stop(); });
    m.run_body(Kind::Heal, [&](const Lifecycle& lc) {
      auto r = self_heal_daemon_blocking(lc);
      m.say("the heal ends: " + (r ? (*r ? std::string("started") : std::string("no start")) : r.error()));
    });
    m.pass(3'000);
    if (m.any_alive()) m.fail("the heal undid the user's stop");
  });
  // The user's restart of a service the user stopped (offered where a transport error shows) is
  // the user's start: the service it brings up is healed after a crash.
  run_case("the user's restart of the service the user stopped, then a crash", Hosting::Service, [](Sim& m) {
    m.shapes = {{.stop_ms = 50}, {}, {}};
    over_a_running_service(m);
    m.user_stop();
    m.pass(1'000);
    m.stop_stands = false;
    m.intent = Sim::Intent::Running;
    if (!restart_reported(m)) m.fail("the restart of the stopped service failed");
    m.pass(5'000);
    m.crash();
    m.pass(10'000);
    if (!m.answering()) m.fail("the crash after the user's restart was not healed");
  });
}

// Fresh seeds that once found a fault (or a check that was wrong), run again every time.
TEST(SupervisionSimulation, SeedsThatFoundFaults) {
  if (params().seed) GTEST_SKIP() << "RC_PARAMS chooses the seeds";
  run_seeds({2999413799, 3000001519, 3500003968, 1001898, 2004921, 3001286, 5000584, 6003000, 8000126, 7007827,
             10001493, 11003306, 12001385, 13003478, 14005010, 15004091,
             16000538, 19002560, 21001602, 14123250551539227819ull, 22000675,
             23000163, 24000242, 25000248, 28000190, 30000873, 31000068, 31002536,
             32001744, 33000539, 34002050, 35000741, 36003834, 37001182, 38000266,
             40000700, 40033926, 40062469, 50035154, 50041589, 50047818, 60001891, 60015224, 60029711,
             60036229, 60064606, 50020800, 50038660, 50064998, 60003261, 60056449, 50003342,
             40044185, 60011395, 60020168, 40044990, 50019099, 70005226,
             81019884, 91008754, 91027513, 15146087856418649326ull, 91043576, 40041411,
             50026585, 71038150, 81025564, 50033796, 50061408, 60018743, 81034181,
             71040108, 50041612, 81015550, 40056875, 320012006,
             // the manager's stop of an instance other than the one the restart mark names
             91010073, 91018714, 50031365, 60057339, 220001471, 630029895,
             // the manager's stop inside the host's own restart, seen by a nested restart
             430002534, 230003598, 330026937, 430020461, 530026926,
             // the manager stopping the restart's new instance at the end of its wait
             530010129, 91036744, 630033523,
             // the manager stopping the owed start's instance as the shell quits
             50057716,
             // a restart's gap read as the restart after the start-up's restart failed
             880009252, 860029212,
             // the manager's start after a restart's step-down, which the restart restarted
             3040000499,
             // a stranger on the endpoint read by an update's pause as a stop that stands, and the
             // manager's clean stop that still stands past such a pause
             730009608, 5015000263,
             // the manager's start after the user's stop, stopped by the restart it superseded
             1030004933,
             // a refused nested restart held as the last decision over the manager's stop
             40056270,
             // the task's waiting instance that answers once a quitting restart stopped the other
             990005236,
             // a superseded restart that reported success once another shell's start cleared the stop
             71037921,
             // "starting" read past the grace of a start the host took seconds over
             230022450,
             // the manager's start that answered after the restart's old instance went
             730020365,
             // a stop that crashed on its way out held as standing past a refused restart
             5111000623,
             // a quitting restart held to a start after someone else's instance answered
             5102000411},
            "seeds that found faults");
}


// A shell opened while an update's installer runs: no start goes out until the installer has
// ended (the machine's own check, at every start), and then the shell resumes the service.
TEST(SupervisionSimulation, AShellOpenedDuringAnInstall) {
  for (const Hosting hosting : {Hosting::Service, Hosting::Task}) {
    run_case("a shell opened during an update's install", hosting, [](Sim& m) {
      m.start_instance(true, false);
      m.pass(1'000);
      m.startup();
      m.pass(1'000);
      m.update_begins();
      // The installer's start ends the shell that paused.
      m.quit();
      m.pass(300);
      // The user's start and the page's heal come while the installer runs; the install ends
      // 40 s after the new shell opened.
      m.ask_at(m.now + 3'000, [&m] { m.user_start(); });
      m.ask_at(m.now + 40'000, [&m] {
        if (m.any_alive()) m.fail("the service runs while the installer runs");
        m.update_ends(false);
      });
      m.startup();
      m.pass(5'000);
      if (!m.any_alive()) m.fail("the shell opened during the install did not resume the service after it");
    });
    // An install that outlasts the start-up's wait for it: the start-up goes on with every start
    // held, and the user's restart during the install starts nothing either.
    run_case("a restart in a shell whose start-up stopped waiting for the install", hosting, [](Sim& m) {
      m.start_instance(true, false);
      m.pass(1'000);
      m.startup();
      m.pass(1'000);
      m.update_begins();
      m.quit();
      m.pass(300);
      m.shell_timings.install_wait = milliseconds(5'000);
      m.ask_at(m.now + 60'000, [&m] { m.update_ends(false); });
      m.startup();
      m.restart();
      m.pass(30'000);
      if (m.any_alive()) m.fail("the service runs while the installer runs");
      // (Past its wait the start-up leaves the pause to the next shell: the user's start resumes.)
      m.pass(10'000);
      m.user_start();
      m.pass(3'000);
      if (!m.any_alive()) m.fail("the user's start after the install did not start the service");
    });
  }
}

TEST(SupervisionSimulation, FixedSeeds) {
  if (params().seed) GTEST_SKIP() << "RC_PARAMS chooses the seeds";
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t s = 1; s <= 200; ++s) seeds.push_back(s);
  run_seeds(seeds, "fixed seeds");
}

TEST(SupervisionSimulation, FreshSeeds) {
  const Params p = params();
  const std::uint64_t first = p.seed.value_or(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32));
  const std::uint64_t runs = p.runs.value_or(p.seed ? 1 : 100);
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t k = 0; k < runs; ++k) seeds.push_back(first + k);
  run_seeds(seeds, fmt::format("seeds from {}", first));
}

}  // namespace
}  // namespace tolvane::shell
