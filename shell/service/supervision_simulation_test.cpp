// The supervision's decision cores against a simulated machine, in one process, on a virtual clock:
// a service manager with its pending states, exit codes and refused starts, or a scheduled task;
// instances that stop slowly, crash on the way out, close their endpoint before they stop, keep it
// after their main thread died, stop answering, or answer while stopping; shells that start and
// quit; a busy machine, where the look that follows a start comes late; the user's and the service
// manager's actions at any moment. One seed picks every order;
// the same seed replays the same run, and a failure prints its seed and its steps in words.
//
// Seeds and run count: RC_PARAMS="seed=<n> max_success=<runs>" replays run <n> alone (runs 1) or
// runs <runs> fresh seeds from <n>; without it, the fixed seeds and a batch of fresh ones.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/service/convergence.h"
#include "shell/supervision/supervisor.h"

namespace tolvane::shell {
namespace {

using std::chrono::milliseconds;

// The simulated machine's timings (virtual milliseconds).
constexpr std::int64_t kHostGivesUp = 3'000;   // the host's wait for a stop before it kills
constexpr std::int64_t kRunningWait = 2'000;   // the host's wait for Running after a start
constexpr std::int64_t kStopWait = 5'000;      // the shell's wait for a stop to end
constexpr std::int64_t kProbe = 10;            // one reading of the machine
constexpr std::int64_t kStartupWait = 20'000;
constexpr std::int64_t kRestartWait = 20'000;
constexpr std::int64_t kQuitBound = 10'000;

struct Failure {
  std::string what;
};

struct Instance {
  std::uint32_t pid = 0;
  bool by_host = false;
  std::string version;
  enum class Phase : std::uint8_t { Starting, Up, Stopping, Dead } phase = Phase::Starting;
  std::int64_t stop_ms = 100;
  bool crash_on_exit = false;
  bool close_early = false;      // closes its endpoint as its stop begins
  std::int64_t keep_after = 0;   // keeps the endpoint this long after its main thread died
  bool answer_while_stopping = false;
  bool silent = false;           // holds the endpoint, answers nothing
  std::int64_t hang_ms = 0;      // answers nothing for this long after it listens, then again
  std::int64_t silent_until = 0;
  bool stop_asked = false;
};

class Sim {
 public:
  explicit Sim(std::uint64_t seed) : rng_(seed), seed_(seed) {}

  // ---- The machine ----
  std::int64_t now = 0;
  bool service_mode = true;
  std::map<std::uint32_t, Instance> inst;
  std::optional<std::uint32_t> holder;
  HostRun run = HostRun::None;
  std::optional<std::uint32_t> host_pid;
  std::optional<std::uint32_t> exit_code;
  std::optional<RestartOwed> mark;
  bool user_stopped = false;
  // An update's install runs (its pause is marked: every start reads it); `resume_owed`: the pause
  // found the service wanted, so the install's end resumes it.
  bool installing = false;
  bool resume_owed = false;
  bool refuse_starts = false;
  std::string disk_version = "1.1";
  std::string next_version = "1.1";
  std::uint32_t next_pid = 100;
  bool quitting = false;
  bool converged_by_restart = false;
  // The machine is busy: the look that follows a restart's start takes this long (none: it takes
  // its usual time, or a chosen one in the random runs).
  bool busy = false;
  std::optional<std::int64_t> late_look;

  // What the user or the manager last decided: running, stopped, or not known (a stop that ended
  // in a crash, which the heal may undo).
  enum class Intent : std::uint8_t { Running, Stopped, Unknown } intent = Intent::Running;
  // The service manager (or the user through the shell) stopped it, and no start was asked since.
  bool stop_stands = false;

  std::vector<std::string> steps;

  void say(std::string line) { steps.push_back(fmt::format("{:>7} ms  {}", now, std::move(line))); }
  [[noreturn]] void fail(const std::string& what) {
    say("FAILED: " + what);
    throw Failure{what};
  }
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  std::uint64_t seed() const { return seed_; }

  // ---- Events ----
  struct Ev {
    std::int64_t t;
    std::uint64_t tie;
    std::function<void()> fn;
  };
  std::vector<Ev> queue;
  void at(std::int64_t t, std::function<void()> fn) { queue.push_back(Ev{t, pick(1u << 30), std::move(fn)}); }
  void advance_to(std::int64_t t) {
    for (;;) {
      auto best = queue.end();
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->t <= t && (best == queue.end() || it->t < best->t || (it->t == best->t && it->tie < best->tie))) best = it;
      }
      if (best == queue.end()) break;
      Ev ev = std::move(*best);
      queue.erase(best);
      now = std::max(now, ev.t);
      ev.fn();
    }
    now = std::max(now, t);
  }
  void pass(std::int64_t ms) { advance_to(now + ms); }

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

  // A scripted case's instances, in the order they start; random ones once it is empty.
  struct Shape {
    std::int64_t stop_ms = 50;
    bool crash_on_exit = false;
    bool close_early = false;
    std::int64_t keep_after = 0;
    bool answer_while_stopping = false;
    std::int64_t listen_after = 100;
    bool silent = false;
  };
  std::vector<Shape> shapes;

  Instance& start_instance(bool by_host) {
    Instance i;
    i.pid = next_pid++;
    i.by_host = by_host;
    i.version = next_version;
    std::int64_t listen_after = 50 + static_cast<std::int64_t>(pick(700));
    if (!shapes.empty()) {
      const Shape shape = shapes.front();
      shapes.erase(shapes.begin());
      i.stop_ms = shape.stop_ms;
      i.crash_on_exit = shape.crash_on_exit;
      i.close_early = shape.close_early;
      i.keep_after = shape.keep_after;
      i.answer_while_stopping = shape.answer_while_stopping;
      i.silent = shape.silent;
      listen_after = shape.listen_after;
    } else {
      static constexpr std::int64_t stops[] = {50, 400, 1'500, 4'000, 7'000, 60'000};
      i.stop_ms = stops[pick(chance(10) ? 6 : 5)];
      i.crash_on_exit = chance(25);
      i.close_early = chance(30);
      i.keep_after = chance(20) ? 100 + static_cast<std::int64_t>(pick(1'400)) : 0;
      i.answer_while_stopping = !i.close_early && chance(50);
      i.silent = chance(3);
      i.hang_ms = chance(15) ? 1'000 + static_cast<std::int64_t>(pick(5'000)) : 0;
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
      if (service_mode) {
        run = HostRun::StartPending;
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
    if (i.by_host && service_mode && host_pid == pid && run == HostRun::StartPending) run = HostRun::Running;
    say(fmt::format("pid {} listens", pid));
  }

  void begin_stop(std::uint32_t pid) {
    auto& i = inst.at(pid);
    if (i.phase == Instance::Phase::Dead || i.phase == Instance::Phase::Stopping) return;
    i.stop_asked = true;
    if (i.phase == Instance::Phase::Starting && holder != pid) return;  // stops once it listens
    i.phase = Instance::Phase::Stopping;
    if (i.close_early && holder == pid) holder.reset();
    if (host_pid == pid && service_mode) run = HostRun::StopPending;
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
      if (service_mode) {
        run = HostRun::Stopped;
        exit_code = code;
      } else {
        run = HostRun::None;
      }
    }
  }

  Sighting sight(std::int64_t look = kProbe) {
    pass(look);
    Sighting s;
    s.run = run;
    s.host_pid = host_pid;
    s.exit_code = run == HostRun::Stopped ? exit_code : std::nullopt;
    s.holder_pid = holder;
    if (auto a = answering()) {
      s.answers = true;
      s.answering_pid = a;
      s.version = inst.at(*a).version;
    }
    s.quitting = quitting;
    s.user_stopped = user_stopped;
    s.installing = installing;
    s.now = milliseconds(now);
    return s;
  }

  // ---- The host ----
  // Waits for `pid` to go; kills it once the host gives up. False when it had to kill.
  // The host's stop: asked, and the instance killed once the host gives up on it.
  void host_stop(std::uint32_t pid) {
    begin_stop(pid);
    at(now + kHostGivesUp, [this, pid] {
      if (!alive(pid)) return;
      say(fmt::format("the host gives up waiting for pid {} and kills it", pid));
      die(pid, 1067);
    });
  }
  // The host's wait for its stop; a quit ends it, leaving the service stopping.
  bool host_wait_gone(std::uint32_t pid) {
    const std::int64_t until = now + kHostGivesUp;
    while (alive(pid) && now + 100 < until && !quitting) pass(100);
    return !alive(pid) && !quitting;
  }

  void no_start_now() {
    if (installing) fail("a start went out during an update's install");
    if (stop_stands) fail("a start undid a stop that the user or the service manager made");
  }

  void host_start_called() {
    if (installing) fail("a start went out during an update's install");
    if (run == HostRun::StartPending || run == HostRun::StopPending) {
      // A start the shell makes while the manager still works is the manager's decision undone.
      fail("a start went to the host while the service manager was " + std::string(host_run_text(run)));
    }
    if (stop_stands) fail("a start undid a stop that the user or the service manager made");
  }

  // `users_own`: the user's own start, which no stop outside holds back.
  // `already`: set when the host answers that its instance already runs (nothing started).
  std::variant<std::uint32_t, std::string> host_start(bool restart, bool users_own = false, bool* already = nullptr) {
    say(restart ? "the shell asks the host to restart the service" : "the shell asks the host to start the service");
    if (!restart && !users_own) host_start_called();
    if (users_own && (user_stopped || installing)) fail("the user's start went out after a later stop or during an install");
    if (restart && installing) fail("a restart went out during an update's install");
    const auto already_there = [&] {
      if (already != nullptr) *already = true;
      say(fmt::format("the host says pid {} already runs", *host_pid));
      return *host_pid;
    };
    if (!service_mode) {
      if (!restart && host_pid) return already_there();
      if (restart && host_pid) {
        const std::uint32_t old = *host_pid;
        host_stop(old);
        (void)host_wait_gone(old);
      }
      if (refuse_starts) return std::string("the task would not run");
      return start_instance(true).pid;
    }
    if (!restart && (run == HostRun::Running || run == HostRun::StartPending)) return already_there();
    if (users_own && run == HostRun::StopPending) {
      // The user's start goes to the service manager as it is: one it still stops is not started.
      say("the service manager refuses the start: the service is stopping");
      return std::string("the service is stopping");
    }
    if (host_pid) {
      const std::uint32_t old = *host_pid;
      host_stop(old);
      if (!host_wait_gone(old)) {
        return std::string(quitting ? "stopped waiting" : "the service did not stop within its wait");
      }
    }
    if (refuse_starts) {
      say("the service manager refuses the start");
      return std::string("start refused");
    }
    const std::uint32_t pid = start_instance(true).pid;
    const std::int64_t until = now + kRunningWait;
    while (run == HostRun::StartPending && host_pid == pid && now < until) pass(100);
    if (run == HostRun::Running && host_pid == pid) return pid;
    return std::string("the service did not reach Running");
  }

  void settle_mark(std::string_view by) {
    if (mark) say(fmt::format("the restart mark is settled ({})", by));
    mark.reset();
  }

  // ---- The shell's bodies, as the drivers run them ----

  // The restart; `quit_after` quits the shell that many ms after it began.
  void restart(std::optional<std::int64_t> quit_after) {
    say(quit_after ? fmt::format("the user restarts the service; the shell quits {} ms later", *quit_after)
                   : std::string("the user restarts the service"));
    const auto intent_before = intent;
    const bool stands_before = stop_stands;
    const bool user_stopped_before = user_stopped;
    restarting = true;
    struct Ends {
      bool& flag;
      ~Ends() { flag = false; }
    } ends{restarting};
    stop_stands = false;
    intent = Intent::Running;
    const std::int64_t began = now;
    std::set<std::uint32_t> before;
    for (const auto& [pid, i] : inst) before.insert(pid);
    // What the shell can know of the instances before the restart: the one that answers or holds
    // the endpoint, and the host's.
    std::set<std::uint32_t> known;
    for (const auto& p : {answering(), holder}) {
      if (p) known.insert(*p);
    }
    if (known.empty() && host_pid) known.insert(*host_pid);
    if (quit_after) {
      at(now + *quit_after, [this, shell = shell_] {
        if (shell != shell_) return;
        quitting = true;
        say("the shell quits");
      });
    }
    RestartSetup setup;
    setup.user_stopped = user_stopped;
    setup.registered = true;
    setup.service_mode = service_mode;
    setup.earlier = mark;
    setup.restart_wait = milliseconds(kRestartWait);
    setup.quit_bound = milliseconds(kQuitBound);
    RestartCore core(setup);
    const auto mark_before = mark;
    std::optional<std::int64_t> gone_since;
    std::optional<std::int64_t> quit_seen;
    bool start_out = false;
    // A new instance answered at one of the restart's looks (an install may stop it before the report).
    bool new_answered = false;
    std::int64_t look = kProbe;
    for (int guard = 0; guard < 100'000; ++guard) {
      Sighting seen = sight(std::exchange(look, kProbe));
      if (seen.answering_pid && !known.contains(*seen.answering_pid)) new_answered = true;
      if (const auto started = core.started_pid()) seen.started_gone = !alive(*started);
      if (seen.quitting && !quit_seen) quit_seen = now;
      const bool sim_gone = !any_alive_of(before) && !holder && run != HostRun::StopPending && run != HostRun::StartPending;
      if (core.stop_sent() && sim_gone && !gone_since) gone_since = now;
      const RestartStep step = core.next(seen);
      for (auto& line : core.take_diag()) say("  diag: " + line.substr(0, line.size() - 1));
      if (auto b = core.broken()) fail(*b);
      // What the window reads of a loss now (the monitor's reading, over the restart's mark):
      // never stopped between the restart's stop and its start, unless the user stopped it.
      if (core.stop_sent() && !start_out && !answering() && !user_stopped && !installing) {
        if (const auto reading = loss_while_pending(run, mark.has_value());
            reading && reading->state == ServiceState::Stopped) {
          fail("the window reads \"" + reading->reason + "\" during the shell's own restart");
        }
      }
      const bool user_stop_came = user_stopped && !user_stopped_before;
      if (auto* done = std::get_if<act::Done>(&step)) {
        say("the restart ends: " + (done->result ? done->result->dump() : done->result.error()));
        if (user_stop_came && done->result) fail("a restart the user's stop came during reported success");
        if (!core.stop_sent() && !user_stop_came) {
          // Refused before its stop (the service manager's own stop or start under way, a quit):
          // nothing the user decided before changed.
          intent = intent_before;
          stop_stands = stands_before;
        }
        if (!core.stop_sent() && mark != mark_before && !user_stop_came) {
          fail("a restart that stopped nothing changed the mark it found");
        }
        if (done->result) {
          const bool still = done->result->value("still_starting", false);
          if (!still && !new_answered) fail("success reported without a new instance's answer");
          // (An install that began meanwhile stopped it; its resume owes the start.)
          if (still && !any_alive() && !mark && !resume_owed) {
            fail("\"still_starting\" reported with nothing running and no start owed");
          }
        }
        // Once the old instance was gone, a start went out within two polls (the host gave up and
        // killed it, or it crashed on its way out, a quit came after the stop: gone is gone).
        if (gone_since && !start_out && !any_new_alive(before) && now - *gone_since > 1'200 && !user_stop_came &&
            !installing) {
          fail(fmt::format("the old instance was gone since {} ms and no start went out", *gone_since));
        }
        if (quitting && core.stop_sent() && !start_out && quit_seen && !user_stop_came && !installing) {
          // The quit came after the stop: the shell goes on for half the quit's bound, so an old
          // instance gone well within it has its start made.
          while (now < *quit_seen + kQuitBound / 2 - 1'200) {
            const bool gone_now = !any_alive_of(before) && !holder && run != HostRun::StopPending &&
                                  run != HostRun::StartPending;
            if (gone_now) fail("the shell quit after the restart's stop; the old instance went in time, and no start was made");
            pass(100);
          }
        }
        if (!done->result && !quitting && !mark && !any_new_alive(before) && core.stop_sent() && !stop_stands &&
            !refuse_starts) {
          fail("the restart failed, nothing new runs, and no start is owed");
        }
        (void)began;
        return;
      }
      if (const auto* w = std::get_if<act::WriteMark>(&step)) {
        if (user_stopped && !user_stopped_before) fail("the restart mark was written after the user's stop");
        mark = w->owed;
        say(fmt::format("the restart mark is written (pid {})", w->owed.stopped_pid ? std::to_string(*w->owed.stopped_pid) : "-"));
        core.got(got::Ok{});
      } else if (const auto* g = std::get_if<act::GiveBackMark>(&step)) {
        mark = g->earlier;
        say("the restart mark found is given back");
      } else if (std::holds_alternative<act::SettleMark>(step)) {
        settle_mark("restart");
      } else if (const auto* d = std::get_if<act::StepDown>(&step)) {
        if (quitting) fail("a stop went out after the shell began to quit");
        say(fmt::format("the shell asks pid {} to step down", d->pid));
        if (alive(d->pid)) begin_stop(d->pid);
      } else if (const auto* h = std::get_if<act::HostStart>(&step)) {
        if (h->restart && quitting) fail("a stop went out after the shell began to quit");
        if (!h->restart) start_out = true;
        auto r = host_start(h->restart);
        if (h->restart && std::holds_alternative<std::uint32_t>(r)) start_out = true;
        if (std::holds_alternative<std::uint32_t>(r)) look = look_after_start();
        core.got(got::HostStarted{r});
      } else if (std::holds_alternative<act::StopProgram>(step)) {
        say("the shell stops the program");
        for (auto& [pid, i] : inst) {
          if (i.phase != Instance::Phase::Dead) begin_stop(pid);
        }
        core.got(got::Ok{});
      } else if (std::holds_alternative<act::SpawnProgram>(step)) {
        start_out = true;
        no_start_now();
        say("the shell starts the program itself");
        const std::uint32_t pid = start_instance(false).pid;
        look = look_after_start();
        core.got(got::Spawned{pid});
      } else if (const auto* w = std::get_if<act::WaitUntil>(&step)) {
        advance_to(std::max(now, static_cast<std::int64_t>(w->until.count())));
      } else {
        fail("an action the simulation does not know");
      }
    }
    fail("the restart never ended");
  }

  std::int64_t look_after_start() {
    if (!busy) return kProbe;
    const std::int64_t ms = late_look ? *late_look : 10 + static_cast<std::int64_t>(pick(3'000));
    say(fmt::format("the machine is busy: the next look comes {} ms later", ms));
    return ms;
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

  // What every start of the shell's own is decided on; `own_stop`: after a stop the shell made or
  // owes (a restart's, an update's pause), whose clean end is no stop of the user's.
  StartAsk ask_now(bool own_stop) const {
    StartAsk a;
    a.wanted = !user_stopped;
    a.installing = installing;
    a.run = run;
    if (run == HostRun::Stopped && !own_stop) a.exit_code = exit_code;
    return a;
  }

  // start_of_own: decided in the core, then the host's start, or the program's.
  StartupGot respawn_wanted(std::string_view reason, bool own_stop = false) {
    switch (start_verdict(ask_now(own_stop))) {
      case StartVerdict::NotWanted: return StartupGot::NotWanted;
      case StartVerdict::StoppedOutside:
        say(fmt::format("{}: a clean stop in the service manager stands", reason));
        return StartupGot::NotWanted;
      case StartVerdict::Installing:
        say(fmt::format("{}: held back, an update's install runs", reason));
        return StartupGot::HeldBack;
      case StartVerdict::HeldBack:
        say(fmt::format("{}: held back, the service manager is {}", reason, host_run_text(run)));
        return StartupGot::HeldBack;
      case StartVerdict::StrangerHolds: return StartupGot::HeldBack;
      case StartVerdict::Start: break;
    }
    const std::size_t instances = inst.size();
    bool already = false;
    auto r = host_start(false, false, &already);
    if (std::holds_alternative<std::string>(r) && !service_mode) {
      say("the shell starts the program itself");
      no_start_now();
      start_instance(false);
      return StartupGot::Started;
    }
    if (!std::holds_alternative<std::uint32_t>(r)) return StartupGot::Failed;
    if (start_came(already) == StartCame::NothingStarted) return StartupGot::HeldBack;
    // The window reads "starting" from here: a start must be out.
    if (inst.size() == instances) fail(std::string(reason) + " reported a start with none out");
    return StartupGot::Started;
  }

  void heal() {
    pass(kProbe);
    if (answering()) return;
    say("the page heals an unreachable service");
    (void)respawn_wanted("self heal");
  }

  // A shell starts: the start-up reconcile, within its one bound.
  void new_shell() {
    quitting = false;
    ++shell_;
  }

  void startup() {
    new_shell();
    say(mark ? "a shell starts; a restart's mark is owed" : "a shell starts");
    const std::int64_t began = now;
    StartupSetup setup;
    setup.owed = mark;
    setup.wait = milliseconds(kStartupWait);
    setup.started_at = milliseconds(now);
    // The host's wait for a stop, then for Running, then a look.
    setup.start_takes = milliseconds(kHostGivesUp + kRunningWait + 200);
    StartupCore core(setup);
    bool timed_out_said = false;
    const bool owed_at_start = mark.has_value();
    converged_by_restart = false;
    std::int64_t decided_at = -1;
    bool owed_start_made = false;
    for (int guard = 0; guard < 100'000; ++guard) {
      const Sighting seen = sight();
      const StartupStep step = core.next(seen);
      for (auto& line : core.take_diag()) {
        if (line.find("标记留给下次") != std::string::npos || line.find("超时") != std::string::npos) timed_out_said = true;
        say("  diag: " + line.substr(0, line.size() - 1));
      }
      if (auto b = core.broken()) fail(*b);
      if (std::holds_alternative<up::Done>(step)) break;
      if (std::holds_alternative<up::SettleMark>(step)) {
        if (!answering() && !user_stopped) fail("the start-up settled the restart mark with nothing answering");
        settle_mark("start-up");
      } else if (std::holds_alternative<up::Start>(step)) {
        owed_start_made = true;
        const StartupGot r = respawn_wanted("resume after restart", true);
        if (now - began > kStartupWait + 100) fail(fmt::format("the start-up's start ended {} ms past its bound", now - began - kStartupWait));
        // The driver writes the failure's line itself.
        if (r == StartupGot::Failed) timed_out_said = true;
        core.got(r);
      } else if (std::holds_alternative<up::Converge>(step)) {
        decided_at = now;
        converge();
      } else if (std::holds_alternative<up::GiveUp>(step)) {
        decided_at = now;
        say("the start-up gives up waiting for an answer");
        if (!timed_out_said) fail("the start-up's wait ran out without a diagnostic line");
        if (owed_at_start && mark && !owed_start_made) {
          fail("the start-up left its owed start to the next shell, then gave up into a heal, which may make it past its bound");
        }
        heal();
      } else if (const auto* w = std::get_if<up::WaitUntil>(&step)) {
        advance_to(std::max(now, static_cast<std::int64_t>(w->until.count())));
      }
    }
    // One bound: the owed start and the wait for an answer together, plus the last action's time.
    const std::int64_t took = (decided_at >= 0 ? decided_at : now) - began;
    if (took > kStartupWait + kHostGivesUp + kRunningWait + 1'000) {
      fail(fmt::format("the start-up's waits took {} ms, past its one bound of {} ms", took, kStartupWait));
    }
    if (owed_at_start && mark && !timed_out_said && !quitting && !converged_by_restart) fail("the start-up left the mark without saying why");
  }

  void converge() {
    pass(kProbe);
    const auto a = answering();
    if (!a) return;
    KernelFacts f;
    f.running_version = inst.at(*a).version;
    f.running_pid = *a;
    f.on_disk_version = disk_version;
    f.resident_registered = true;
    f.resident_pid = host_pid;
    f.user_stopped = user_stopped;
    f.resident_stopping = run == HostRun::StopPending;
    f.resident_starting = run == HostRun::StartPending;
    const PassDecision d = convergence_pass(f, false, false);
    if (d.action != PassAction::Restart) return;
    if (run == HostRun::StopPending || run == HostRun::StartPending) {
      fail("the start-up restarts a service its manager is " + std::string(host_run_text(run)));
    }
    say("the start-up brings the service in line with the program on disk: " + d.reason);
    converged_by_restart = true;
    next_version = disk_version;
    restart(std::nullopt);
  }

  // ---- The user and the service manager, from outside ----
  void user_stop() {
    say("the user stops the service in the shell");
    user_stopped = true;
    settle_mark("user stop");
    // The service manager takes no stop while it still starts the service: the shell's stop waits
    // (as long as the host waits for Running) and sends it again once the service runs.
    if (service_mode && host_pid && run == HostRun::StartPending) {
      const std::uint32_t starting = *host_pid;
      say(fmt::format("the service manager refuses the stop: pid {} is still starting", starting));
      const std::int64_t until = now + kRunningWait;
      while (run == HostRun::StartPending && host_pid == starting && now < until) pass(100);
    }
    // The program's stop reaches every instance of it; one the service manager still starts runs on.
    for (auto& [pid, i] : inst) {
      if (i.phase == Instance::Phase::Dead) continue;
      if (service_mode && host_pid == pid && run == HostRun::StartPending) {
        say(fmt::format("the service manager refuses the stop: pid {} is still starting", pid));
        continue;
      }
      begin_stop(pid);
    }
    intent = Intent::Stopped;
    stop_stands = true;
    pass(200);
    if (mark) fail("the user's stop left a restart's start owed");
  }
  void user_start() {
    say("the user starts the service in the shell");
    if (installing) {
      say("  the start is refused: an update's install runs");
      return;
    }
    user_stopped = false;
    stop_stands = false;
    intent = Intent::Running;
    if (service_mode) {
      // The shell's start waits out a stop the service manager makes, within the shell's stop wait.
      const std::int64_t until = now + kStopWait;
      while (start_gate(run) == StartGate::HostStopping && now < until) pass(250);
      if (start_gate(run) == StartGate::HostStopping) say("  diag: the shell's start waited for the stop in vain");
      // The user's stop (or an install) came during the wait: the later decision stands.
      if (user_stopped || installing) {
        say("  the start is superseded");
        // Refused for the install: the user's to see and make again.
        if (!user_stopped) intent = Intent::Unknown;
        return;
      }
    }
    auto r = host_start(false, true);
    if (std::holds_alternative<std::string>(r) && !service_mode) start_instance(false);
    // A start the host refused is the user's to see and make again.
    if (std::holds_alternative<std::string>(r) && service_mode) intent = Intent::Unknown;
    settle_mark("user start");
    if (mark) fail("the user's start left a restart's start owed");
  }
  // The user's stop as it reaches the machine, at once: an event, so that it can come at any step
  // of a restart (the stop's own waits are the user's stop's body, not what is checked here).
  void user_stop_now() {
    say("the user stops the service in the shell");
    user_stopped = true;
    settle_mark("user stop");
    for (auto& [pid, i] : inst) {
      if (i.phase != Instance::Phase::Dead) begin_stop(pid);
    }
    intent = Intent::Stopped;
    stop_stands = true;
  }
  // At a moment from now, while the restart asked next runs, in this shell (a quit ends what the
  // shell would still do). Out of a restart the user's stop is `user_stop`, with its waits.
  void user_stop_at(std::int64_t after) {
    at(now + after, [this, shell = shell_] {
      if (shell == shell_ && restarting && !quitting && !user_stopped) user_stop_now();
    });
  }
  bool restarting = false;

  // An update: its pause (written only for a service that is wanted and that no clean stop in
  // the service manager holds), the installer's stop, and later the install's end.
  void update_begins() {
    if (installing) return;
    resume_owed = pause_for_update(ask_now(false));
    installing = true;
    say(resume_owed ? "an update's install begins; the service is paused for it"
                    : "an update's install begins; the service was stopped, nothing is paused");
    // The installer stops every instance, and ends one that outlasts its wait; one already
    // stopping (a stop made in the service manager) it waits out.
    for (auto& [pid, i] : inst) {
      if (i.phase != Instance::Phase::Dead && !i.stop_asked) host_stop(pid);
    }
  }
  // A failed install resumes at once; a done one through the next shell's start. Either resumes
  // only what the pause paused.
  void update_ends(bool ok) {
    if (!installing) return;
    // The installer waits for its stop before it installs.
    const std::int64_t until = now + kHostGivesUp + 1'000;
    while (any_alive() && now < until) pass(100);
    installing = false;
    const bool resume = std::exchange(resume_owed, false);
    say(ok ? "the install is done; the next shell starts" : "the install failed");
    if (ok) new_shell();
    if (!resume) return;
    // A resume that fails is told to the user (the failed install's answer, the next shell's
    // line): the user's to make again.
    if (respawn_wanted(ok ? "resume after update" : "update failed", true) == StartupGot::Failed) {
      intent = Intent::Unknown;
    }
  }

  // (Not during an update's install: what the installer meets is its own.)
  void manager_stop() {
    if (!service_mode || !host_pid || run != HostRun::Running || mark || installing) return;
    say("the user stops the service in the service manager");
    const bool crash = inst.at(*host_pid).crash_on_exit;
    begin_stop(*host_pid);
    intent = crash ? Intent::Unknown : Intent::Stopped;
    stop_stands = !crash;
  }
  void manager_start() {
    if (!service_mode || host_pid || user_stopped || installing) return;
    say("the user starts the service in the service manager");
    stop_stands = false;
    intent = Intent::Running;
    start_instance(true);
  }
  void crash() {
    const auto a = answering();
    if (!a || (mark && !installing)) return;
    say(fmt::format("pid {} crashes", *a));
    if (inst.at(*a).phase == Instance::Phase::Stopping && stop_stands) {
      // A stop that ends in a crash is not known to be one: the heal may start it again.
      intent = Intent::Unknown;
      stop_stands = false;
    }
    die(*a, 3);
  }

 private:
  std::mt19937_64 rng_;
  std::uint64_t seed_;
  // Which shell runs: a quit belongs to the shell it ends.
  std::uint64_t shell_ = 0;
};

// One run: the machine as the seed chooses, a few of the user's, the manager's and the shells'
// actions at chosen moments, then a last shell and time for everything to settle.
void run_once(Sim& m) {
  m.service_mode = m.chance(50);
  m.disk_version = m.chance(50) ? "1.1" : "1.2";
  m.busy = m.chance(40);
  m.say(fmt::format("seed {}: {} hosting, the program on disk is {}{}", m.seed(),
                    m.service_mode ? "service manager" : "scheduled task", m.disk_version,
                    m.busy ? ", the machine busy" : ""));
  // The first instance: the host's, or (task) one the shell or the user started.
  const bool own = m.service_mode || m.chance(60);
  m.start_instance(own);
  m.pass(1'000);
  const int actions = 3 + static_cast<int>(m.pick(4));
  for (int k = 0; k < actions; ++k) {
    m.pass(static_cast<std::int64_t>(m.pick(3'000)));
    m.refuse_starts = m.chance(10);
    if (m.refuse_starts) m.say("the host refuses starts for a while");
    // The page offers a restart only for a service the user has not stopped.
    const std::uint64_t action = m.pick(9);
    if (action <= 2 && m.user_stopped) {
      m.user_start();
      continue;
    }
    switch (action) {
      case 0:
      case 1: {
        // The user's stop or an update, at any moment, also during the restart.
        const std::uint64_t during = m.pick(4);
        if (during == 0) m.user_stop_at(static_cast<std::int64_t>(m.pick(4'000)));
        if (during == 1) {
          m.at(m.now + static_cast<std::int64_t>(m.pick(4'000)), [&m] { m.update_begins(); });
        }
        m.restart(std::nullopt);
        if (during == 1) {
          m.pass(static_cast<std::int64_t>(m.pick(2'000)));
          if (m.chance(50)) {
            m.crash();
            m.heal();
          }
          m.update_ends(m.chance(50));
        }
        break;
      }
      case 2: {
        static constexpr std::int64_t quits[] = {0, 15, 25, 30, 300, 2'500, 6'000};
        m.restart(quits[m.pick(7)]);
        if (m.chance(30) && !m.user_stopped) {
          // The next shell's user restarts at once, and that shell quits before the stop.
          m.new_shell();
          m.restart(m.chance(50) ? 15 : 25);
        }
        m.startup();
        break;
      }
      case 3: m.user_stop(); break;
      case 4: m.user_start(); break;
      case 5:
        m.manager_stop();
        // The page heals at once, or a shell starts during the stop.
        m.pass(static_cast<std::int64_t>(m.pick(300)));
        if (m.chance(50)) {
          m.heal();
        } else {
          m.startup();
        }
        break;
      case 6: m.manager_start(); break;
      case 7: m.crash(); m.heal(); break;
      case 8:
        if (m.chance(50)) {
          m.startup();
        } else {
          // An update; a crash and the page's heal during its install.
          m.update_begins();
          m.pass(static_cast<std::int64_t>(m.pick(2'000)));
          if (m.chance(50)) {
            m.crash();
            m.heal();
          }
          m.pass(static_cast<std::int64_t>(m.pick(2'000)));
          m.update_ends(m.chance(50));
        }
        break;
    }
  }
  m.refuse_starts = false;
  // An update begun at a moment chosen during the last restart has begun by now; its install ends.
  m.pass(5'000);
  m.update_ends(false);
  m.say("the last shell starts; nothing more from outside");
  m.pass(8'000);
  m.startup();
  // The monitor reads a loss as unreachable, and the page heals it, for as long as it lasts.
  for (int k = 0; k < 40; ++k) {
    if (m.intent == Sim::Intent::Running) m.heal();
    m.pass(2'000);
  }
  if (m.intent == Sim::Intent::Running) {
    // A service that answers nothing but runs is the heal's, not the supervision's, to judge.
    bool runs = false;
    for (const auto& [pid, i] : m.inst) runs = runs || i.phase != Instance::Phase::Dead;
    if (!runs) m.fail("the user wants the service running, and nothing runs it");
  }
  if (m.intent == Sim::Intent::Stopped) {
    for (const auto& [pid, i] : m.inst) {
      if (i.phase == Instance::Phase::Up && !i.stop_asked) m.fail(fmt::format("a stop was undone: pid {} runs", pid));
    }
  }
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
      std::string text;
      for (const auto& s : m.steps) text += s + "\n";
      FAIL() << batch << ": run " << (k + 1) << " of " << seeds.size() << " failed: " << f.what
             << "\nreplay: RC_PARAMS=\"seed=" << seeds[k] << " max_success=1\"\n"
             << text;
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
void run_case(std::string_view name, bool service_mode, const std::function<void(Sim&)>& script) {
  Sim m(7);
  m.service_mode = service_mode;
  m.say(fmt::format("{} ({})", name, service_mode ? "service manager" : "scheduled task"));
  try {
    script(m);
  } catch (const Failure& f) {
    std::string text;
    for (const auto& s : m.steps) text += s + "\n";
    ADD_FAILURE() << name << ": " << f.what << "\n" << text;
  }
}

bool new_instance_answers(const Sim& m, std::uint32_t first_new) {
  const auto a = m.answering();
  return a && *a >= first_new;
}

// The faults users met, each as the machine and the actions that showed it.
TEST(SupervisionSimulation, FaultsUsersMet) {
  // A stop made in the service manager stands while the service closes its endpoint and takes its
  // time (stop-pending), whether the page heals or a shell starts meanwhile; and a start the
  // manager is making is its own too.
  for (const bool shell_starts : {false, true}) {
    run_case(shell_starts ? "a shell starts during a stop made in the service manager"
                          : "the page heals during a stop made in the service manager",
             true, [&](Sim& m) {
               m.shapes = {{.stop_ms = 2'000, .close_early = true}};
               m.start_instance(true);
               m.pass(1'000);
               m.manager_stop();
               m.pass(50);
               if (shell_starts) {
                 m.startup();
               } else {
                 m.heal();
               }
               m.pass(5'000);
               m.heal();
               if (m.any_alive()) m.fail("the stop made in the service manager was undone");
             });
  }
  run_case("the page heals while the service manager starts the service", true, [](Sim& m) {
    m.shapes = {{.listen_after = 3'000}};
    m.start_instance(true);
    m.pass(100);
    m.heal();
    m.pass(4'000);
    if (m.inst.size() != 1 || !m.answering()) m.fail("the manager's own start was not left to it");
  });
  // A restart whose new instance (the task's, or the program the shell starts itself) meets the
  // old one still on the endpoint and ends: not "still starting" with nothing running; the start
  // is made once the old one is gone, also when the old one leaves before the restart looks again
  // (a busy machine), which leaves nothing to tell the new instance's end from a slow start but
  // its process.
  struct MeetsTheOld {
    bool service_mode;
    bool task_refuses;  // the shell starts the program itself
    std::optional<std::int64_t> late_look;
  };
  for (const auto& row : {MeetsTheOld{false, false, {}}, MeetsTheOld{true, false, {}},
                          MeetsTheOld{false, false, 2'500}, MeetsTheOld{false, true, 2'500}}) {
    run_case(fmt::format("a restart whose new instance meets the old one on the endpoint{}{}",
                         row.task_refuses ? ", the task refusing to run" : "",
                         row.late_look ? ", seen only once the old one left" : ""),
             row.service_mode, [&](Sim& m) {
               // The old instance is not the host's: the shell started it (the task would not run).
               m.shapes = {{.stop_ms = 7'000, .answer_while_stopping = true}, {.listen_after = 100}, {.listen_after = 100}};
               m.start_instance(false);
               m.pass(1'000);
               m.busy = row.late_look.has_value();
               m.late_look = row.late_look;
               m.refuse_starts = row.task_refuses;
               const std::uint32_t first_new = m.next_pid;
               m.restart(std::nullopt);
               if (!new_instance_answers(m, first_new)) m.fail("no new instance answers after the restart");
               if (m.mark) m.fail("the restart's mark is left although its new instance answers");
             });
  }
  // A restart whose old instance outlives the host's wait and is killed (exit 1067), with and
  // without a quit after the stop: gone is gone, and the start is made.
  for (const std::optional<std::int64_t> quit : {std::optional<std::int64_t>(), std::optional<std::int64_t>(100)}) {
    run_case(quit ? "a quit after the stop of a restart whose old instance the host kills"
                  : "a restart whose old instance the host kills",
             true, [&](Sim& m) {
               m.shapes = {{.stop_ms = 60'000, .crash_on_exit = true}, {.listen_after = 200}};
               m.start_instance(true);
               m.pass(1'000);
               const std::uint32_t first_new = m.next_pid;
               m.restart(quit);
               m.pass(1'000);
               if (!new_instance_answers(m, first_new)) m.fail("nothing runs after the restart");
             });
  }
  // A start-up that owes a restart's start while the stop never ends: one bound for all of it,
  // and a line for each wait that ran out (the start-up's own checks).
  for (const bool service_mode : {true, false}) {
    run_case("a start-up owing a start while the old instance never stops", service_mode, [](Sim& m) {
      m.shapes = {{.stop_ms = 600'000, .answer_while_stopping = false}};
      const std::uint32_t old = m.start_instance(true).pid;
      m.pass(1'000);
      m.mark = RestartOwed{old};
      m.begin_stop(old);
      const std::int64_t began = m.now;
      m.startup();
      if (m.now - began > kStartupWait + 2'500) {
        m.fail(fmt::format("the start-up took {} ms", m.now - began));
      }
      if (!m.mark) m.fail("the start the restart owes was given up");
    });
  }
}

// The faults of the supervision's second round, each as the machine and the actions that showed it.
TEST(SupervisionSimulation, LaterDecisionsAndTheInstall) {
  // The user's stop during a restart: before the restart's stop goes out, while the old instance
  // takes its time to stop, and just after the new instance went out. No start follows it (the
  // restart's own checks: no start after the stop, the mark not written again, no success).
  for (const bool service_mode : {true, false}) {
    // (The old instance's stop ends 2 s after the restart's stop went out, 20 ms in.)
    for (const std::int64_t stop_at : {5, 500, 2'030}) {
      run_case(fmt::format("the user's stop {} ms into a restart", stop_at), service_mode, [&](Sim& m) {
        m.shapes = {{.stop_ms = 2'000}, {.listen_after = 300}};
        m.start_instance(true);
        m.pass(1'000);
        m.user_stop_at(stop_at);
        m.restart(std::nullopt);
        m.pass(10'000);
        if (!m.user_stopped) m.fail("the case's stop came after the restart");
        if (m.any_alive()) m.fail("something runs after the user's stop");
        if (m.mark) m.fail("a start is owed after the user's stop");
      });
    }
  }
  // An update's install: a crash meanwhile is not healed; the failed install resumes the service.
  for (const bool service_mode : {true, false}) {
    run_case("a crash during an update's install", service_mode, [](Sim& m) {
      m.start_instance(true);
      m.pass(1'000);
      m.update_begins();
      m.pass(500);
      m.heal();
      m.restart(std::nullopt);
      m.pass(500);
      m.update_ends(false);
      m.pass(2'000);
      if (!m.answering()) m.fail("the failed install did not resume the service");
    });
  }
  // A clean stop made in the service manager before an update stands past it, for the failed
  // install's resume and the next shell's.
  for (const bool ok : {false, true}) {
    run_case(ok ? "a stop in the service manager, then an update that is done"
                : "a stop in the service manager, then an update that fails",
             true, [&](Sim& m) {
               m.start_instance(true);
               m.pass(1'000);
               m.manager_stop();
               m.pass(1'000);
               m.update_begins();
               m.update_ends(ok);
               m.startup();
               m.heal();
               if (m.any_alive()) m.fail("a resume undid the stop made in the service manager");
             });
  }
  // A silent instance the host still runs: the heal's start is "already running", which starts
  // nothing (its own check: no start reported with none out).
  for (const bool service_mode : {true, false}) {
    run_case("the heal of a silent instance its host runs", service_mode, [](Sim& m) {
      m.shapes = {{.silent = true}};
      m.start_instance(true);
      m.pass(1'000);
      if (m.respawn_wanted("self heal") == StartupGot::Started) m.fail("the heal said it started the service");
    });
  }
  // A start-up owing a start whose old instance goes just before the bound: no start begins that
  // cannot end within it, and the start stays owed.
  run_case("a start-up owing a start whose old instance goes just before its bound", true, [](Sim& m) {
    m.shapes = {{.stop_ms = kStartupWait - 1'500}};
    const std::uint32_t old = m.start_instance(true).pid;
    m.pass(1'000);
    m.mark = RestartOwed{old};
    m.begin_stop(old);
    m.startup();
    if (!m.mark) m.fail("the start the restart owes was given up");
  });
}

// A start the start-up owes that the service manager held back (its own start under way, which
// then failed) stays owed, and is made once the manager is done.
TEST(SupervisionSimulation, AHeldBackOwedStartStaysOwed) {
  StartupSetup setup;
  setup.owed = RestartOwed{100};
  setup.wait = milliseconds(kStartupWait);
  StartupCore core(setup);
  Sighting gone;
  gone.run = HostRun::Stopped;
  gone.exit_code = 1067;
  ASSERT_TRUE(std::holds_alternative<up::Start>(core.next(gone)));
  core.got(StartupGot::HeldBack);
  Sighting starting = gone;
  starting.run = HostRun::StartPending;
  starting.now = milliseconds(100);
  EXPECT_FALSE(std::holds_alternative<up::SettleMark>(core.next(starting)));
  gone.now = milliseconds(2'500);
  EXPECT_TRUE(std::holds_alternative<up::Start>(core.next(gone))) << "the owed start was not made again";
  EXPECT_FALSE(core.broken()) << *core.broken();
}

TEST(SupervisionSimulation, FixedSeeds) {
  if (params().seed) GTEST_SKIP() << "RC_PARAMS chooses the seeds";
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t s = 1; s <= 1'000; ++s) seeds.push_back(s);
  // Seeds that fresh batches found failing once, each replayed on every run since its mend: an
  // instance come up after the first look (64595), a user's stop while the service starts and a
  // start while it stops (987751796, 15222556530796317870), a task instance that waited for the
  // endpoint and answered once the restart's old instance left (16177474334271857132).
  for (const std::uint64_t s : {64'595ULL, 987'751'796ULL, 15'222'556'530'796'317'870ULL, 16'177'474'334'271'857'132ULL})
    seeds.push_back(s);
  run_seeds(seeds, "fixed seeds");
}

TEST(SupervisionSimulation, FreshSeeds) {
  const Params p = params();
  const std::uint64_t first = p.seed.value_or(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32));
  const std::uint64_t runs = p.runs.value_or(p.seed ? 1 : 1'000);
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t k = 0; k < runs; ++k) seeds.push_back(first + k);
  run_seeds(seeds, fmt::format("seeds from {}", first));
}

}  // namespace
}  // namespace tolvane::shell
