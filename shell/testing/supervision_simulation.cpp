// The simulation's checks (after every event, and as each body ends), what the window says, and
// the runs: one seed's, a batch of seeds, a scripted case.
#include "shell/testing/supervision_simulation.h"

#include <gtest/gtest.h>

namespace tolvane::shell::simulation {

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

// ---- What the window says ----

void Sim::window_changed(std::uint64_t shell, ServiceState state, std::string reason, bool initial) {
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

void Sim::check() {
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
      mark_written_at_ = now;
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
      // The service manager's own start under way is a start out (the restart yields to it); so
      // is its stop under way of an instance it started since the mark (whether that stop ends
      // cleanly or in a crash, which no one can know yet).
      const bool manager_starts =
          service_mode() && (run == HostRun::StartPending ||
                             (run == HostRun::StopPending && host_pid && !inst.at(*host_pid).by_shell &&
                              mark_written_at_ && inst.at(*host_pid).started_at > *mark_written_at_));
      // (A stop that stands, the manager's or the user's, leaves nothing owed.)
      if (!users && !(by_restart && !f->stop_sent) && starts_out_ == starts_at_mark_ &&
          !answered_other_since_mark_ && !manager_starts && !stop_stands && !manager_stopped_since_mark_) {
        fail("the restart mark was settled with no start out and no other instance's answer");
      }
      say("the restart mark is settled");
      unseen_stop_while_owed_ = false;
      settled_by_answer_ = answered_other_since_mark_;
      // (The scheduler's End standing reads as the manager's clean stop.)
      const bool task_end_stands = hosting == Hosting::Task && !host_pid && task_terminated && stop_stands;
      settled_while_host_pending_ =
          task_end_stands || (service_mode() && (run == HostRun::StartPending || run == HostRun::StopPending ||
                                                 (run == HostRun::Stopped && stop_stands)));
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
    if ((f.kind == Kind::Restart || f.kind == Kind::Startup) && f.stop_sent && !f.start_out && !f.gone_since) {
      if (!any_alive_of(f.before) && !holder && run != HostRun::StopPending && run != HostRun::StartPending) {
        f.gone_since = now;
        f.gone_seen_from = std::max(now, f.probe_until);
        // (Gone while a body nested in it runs: that body holds its look, and the start it owes,
        // as it does one begun with nothing left.)
        if (&f != &frames.back()) f.held_by_nested = true;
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

void Sim::ended(const Frame& f) {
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
  // (An instance someone else started within that time made the start the restart owed; the time
  // counts from when its look could tell the old one was gone: a probe begun on the endpoint the
  // dead instance still held waits out its time-out.)
  const bool another_started_in_time =
      f.gone_since && std::any_of(f.other_starts.begin(), f.other_starts.end(), [&](std::int64_t t) {
        return t >= *f.gone_since && t <= f.gone_seen_from + 1'200;
      });
  // (Nor later, once that instance answered: it made the start the restart owed, whose look may
  // still have waited out a probe the old instance held on its way out; its crash is the heal's.)
  const bool another_started_and_answered =
      f.gone_since && f.new_answered &&
      std::any_of(f.other_starts.begin(), f.other_starts.end(), [&](std::int64_t t) { return t >= *f.gone_since; });
  // (Judged when the restart decided its report: the window's settle after it takes its probes'
  // time, and an old instance gone meanwhile came after the decision.)
  // (Nor once the user's start came during it: that start took the owed one over, also when it
  // found an instance someone else started, which went since: that loss is the heal's.)
  if (f.kind == Kind::Restart && f.stop_sent && !f.start_out && !f.start_asked && f.gone_since &&
      f.decided_at.value_or(now) - f.gone_seen_from > 1'200 && !f.user_stop_came && !f.user_start_came &&
      !f.install_came && !installing &&
      !any_new_alive(f.before) && !gone_after_the_quits_window && !another_started_in_time &&
      !another_started_and_answered) {
    fail(fmt::format("the old instance was gone since {} ms and no start went out", *f.gone_since));
  }
  // A quit after the restart's stop: the shell goes on for half the quit's bound, so an old
  // instance gone well within it has its start made.
  // (Not when another started an instance since the quit: that one is the start; nor when one
  // someone else started is up as the restart ends, or answered before it ended: it owes nothing.)
  const bool another_started_since_quit = std::any_of(
      f.other_starts.begin(), f.other_starts.end(), [&](std::int64_t t) { return t >= f.quit_at; });
  if (f.kind == Kind::Restart && f.quit_came && f.stop_sent && !f.start_out && !f.start_asked && !f.user_stop_came &&
      !f.install_came && !another_started_since_quit && !any_new_alive(f.before) && !f.new_answered) {
    quit_watch_ = QuitWatch{f.before, f.quit_at + sim_timings().quit_bound.count() / 2 - 1'200};
  }
  // (An instance someone else started that answered since made the start it owed: its crash
  // after that is the heal's.)
  // (Nor once a quitting shell's restart stopped one instance and another that was there already
  // answered, the task's waiting for the endpoint behind it: the next shell takes that answer
  // for the start owed, as the mark names only the one stopped.)
  const bool taken_for_the_start = f.quit_came && settled_by_answer_;
  // (Nor once the manager stopped an instance that crashed on its way out: the shell may take that
  // stop for the last word while it is pending, before the exit code can tell it was no clean one.)
  if (f.kind == Kind::Restart && registered && f.stop_sent && !f.start_out && !mark_cache_ && !f.user_stop_came &&
      !f.user_start_came && !f.install_came && !stop_stands && !any_new_alive(f.before) && !f.new_answered &&
      !taken_for_the_start && !f.manager_stop_crashed) {
    fail("the restart ended without its start, and no start is owed");
  }
}

ServiceMarks Sim::marks_at() const {
  ServiceMarks m;
  m.shell_data_dir = dir_ / "shell";
  m.service_data_dir = dir_ / "service";
  return m;
}

// ---- The runs ----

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

namespace {

std::string steps_text(const Sim& m) {
  std::string text;
  for (const auto& s : m.steps) text += s + "\n";
  return text;
}

}  // namespace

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

void over_a_running_service(Sim& m) {
  m.start_instance(true, false);
  m.pass(1'000);
  m.startup();
  m.pass(1'000);
}

}  // namespace tolvane::shell::simulation
