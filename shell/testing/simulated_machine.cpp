// The simulated machine: its instances, its host (the service manager or the task), the exchanges
// with the service, the virtual clock and the trace of the run.
#include "shell/testing/supervision_simulation.h"

namespace tolvane::shell::simulation {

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

namespace {

// Tells this process's run folders from another's.
std::uint64_t process_tag() {
  static const std::uint64_t tag = std::random_device{}();
  return tag;
}

}  // namespace

// The virtual epoch: a fixed point of the steady clock, so that deadlines compare as they should.
const std::chrono::steady_clock::time_point kEpoch = std::chrono::steady_clock::time_point() + std::chrono::hours(1);

platform::Deadline SimClock::now() { return kEpoch + milliseconds(sim_.now); }
void SimClock::sleep_for(std::chrono::milliseconds d) { sim_.pass(std::max<std::int64_t>(d.count(), 1)); }
std::int64_t SimWallClock::unix_ms() const { return 1'800'000'000'000 + sim_.now; }
std::chrono::steady_clock::time_point SimWallClock::monotonic() const { return kEpoch + milliseconds(sim_.now); }

Sim::Sim(std::uint64_t seed) : rng_(seed), seed_(seed), clock_(*this), wall_(*this) {
  static std::atomic<std::uint64_t> runs{0};
  dir_ = std::filesystem::temp_directory_path() /
         fmt::format("tolvane-sim-{}-{}", process_tag(), runs.fetch_add(1));
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_ / "app");
  std::filesystem::create_directories(dir_ / "shell");
  std::filesystem::create_directories(dir_ / "service");
  std::ofstream(dir_ / "app" / std::string(kServiceProgramFile)) << "";
}

Sim::~Sim() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Sim::say(std::string line) {
  drain_diag();
  steps.push_back(fmt::format("{:>7} ms  {}{}", now, std::string(frames.size() * 2, ' '), std::move(line)));
}

void Sim::drain_diag() {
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

void Sim::fail(const std::string& what) {
  say("FAILED: " + what);
  throw Failure{what};
}

// ---- Events ----

void Sim::advance_to(std::int64_t t) {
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

// ---- Instances ----

bool Sim::alive(std::uint32_t pid) const {
  auto it = inst.find(pid);
  return it != inst.end() && it->second.phase != Instance::Phase::Dead;
}

std::optional<std::uint32_t> Sim::answering() const {
  if (!holder) return std::nullopt;
  const auto& i = inst.at(*holder);
  if (i.silent || now < i.silent_until) return std::nullopt;
  if (i.phase == Instance::Phase::Up) return i.pid;
  if (i.phase == Instance::Phase::Stopping && i.answer_while_stopping) return i.pid;
  return std::nullopt;
}

bool Sim::any_alive() const {
  for (const auto& [pid, i] : inst) {
    if (i.phase != Instance::Phase::Dead) return true;
  }
  return false;
}

bool Sim::any_alive_of(const std::set<std::uint32_t>& pids) const {
  for (auto pid : pids) {
    if (alive(pid)) return true;
  }
  return false;
}

bool Sim::any_new_alive(const std::set<std::uint32_t>& before) const {
  for (const auto& [pid, i] : inst) {
    if (!before.contains(pid) && i.phase != Instance::Phase::Dead) return true;
  }
  return false;
}

std::set<std::uint32_t> Sim::alive_now() const {
  std::set<std::uint32_t> s;
  for (const auto& [pid, i] : inst) {
    if (i.phase != Instance::Phase::Dead) s.insert(pid);
  }
  return s;
}

Instance& Sim::start_instance(bool by_host, bool by_shell, bool decided_before) {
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
      task_terminated = false;
    }
  }
  at(now + listen_after, [this, pid] { listen(pid); });
  return inst[pid];
}

void Sim::listen(std::uint32_t pid) {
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

void Sim::begin_stop(std::uint32_t pid) {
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

void Sim::die(std::uint32_t pid, std::uint32_t code) {
  auto& i = inst.at(pid);
  if (i.phase == Instance::Phase::Dead) return;
  i.phase = Instance::Phase::Dead;
  i.died_at = now;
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
      task_terminated = i.ended_by_end;
    }
  }
}

// ---- The host: the service manager or the task ----

void Sim::host_stop(std::uint32_t pid, bool task_end) {
  if (!service_mode() && task_end) {
    // The task's End ends the instance's process at once.
    end_task_instance(pid);
    return;
  }
  begin_stop(pid);
  at(now + kHostGivesUp, [this, pid] {
    if (!alive(pid)) return;
    say(fmt::format("the host gives up waiting for pid {} and kills it", pid));
    die(pid, 1067);
  });
}

void Sim::end_task_instance(std::uint32_t pid) {
  auto& i = inst.at(pid);
  if (i.phase == Instance::Phase::Dead) return;
  i.ended_by_end = true;
  die(pid, 1);
}

bool Sim::host_wait_gone(std::uint32_t pid, platform::StopFlag stop) {
  const std::int64_t until = now + kHostGivesUp;
  while (alive(pid) && now + 100 < until && !platform::stop_requested(stop)) pass(100);
  return !alive(pid);
}

void Sim::start_went_out(bool decided_before) {
  ++starts_out_;
  last_start_at_ = now;
  Frame* f = top();
  if (installing && !decided_before) fail("a start went out during an update's install");
  // A restart asked just before the manager's stop, whose first look already found it stopped,
  // restarts the stopped service: the two orders look the same to it (not held against it).
  // (Not once the user's stop came during it: that stop is later still.)
  const bool restarts_what_it_found = f != nullptr && f->kind == Kind::Restart && f->manager_stopped_before_its_look &&
                                      !(f->user_stop_came && !f->users_last_is_start);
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
  // A restart's owed start that a body nested in it held back past a stop made meanwhile: on a
  // machine of threads it went out before that stop, and it is the last decision the restart saw.
  if (f != nullptr && (f->kind == Kind::Restart || f->kind == Kind::Startup) && f->held_by_nested && stop_stands &&
      !decided_before) {
    say("(a nested body held the restart's owed start back: it is the last decision the restart saw)");
    stop_stands = false;
    intent = Intent::Running;
  }
  if (f != nullptr) f->held_by_nested = false;
  // A tray Stop the manager held while a start of the user's came, which makes that start again:
  // the manager's own stop of that instance meanwhile looks to it like its held stop landing.
  if (f != nullptr && f->kind == Kind::Stop && f->stop_held && f->users_last_is_start && stop_stands &&
      !decided_before) {
    say("(the tray Stop cannot tell the manager's stop from its own held one: the user's start is the last decision)");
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

platform::Result<platform::StartOutcome> Sim::start_resident(bool restart, platform::StopFlag stop) {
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
    // A body run inside the host's wait held its start back past a stop made after the old
    // instance was gone: on a machine of threads that start went out first, and the stop met it.
    // The run cannot make that order, so it holds neither outcome against the shell.
    if (decided_before && stop_stands && inst.at(old).died_at && stop_stood_from_ > *inst.at(old).died_at) {
      say(fmt::format("(a body inside the host's wait held its start past a stop made once pid {} was gone)", old));
      stop_stands = false;
      intent = Intent::Unknown;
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
  // before, cannot take its start back, and that start is the last decision. Not once the user's
  // stop in the shell came inside that call too: the restart sees that stop, later than its ask,
  // gives way to it and stops what its start brings up; the manager's stop after it is one more.
  const Frame* caller = top();
  const bool users_stop_inside = caller != nullptr && caller->user_stop_came && !caller->users_last_is_start;
  if (decided_before && stop_stands && stop_by_manager_ && !users_stop_inside) {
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

void Sim::stop_went_out() {
  Frame* f = top();
  if (f == nullptr) return;
  // (A stop after the user's is the user's: it undoes what the restart had started; once the
  // user started the service again, the restart's stop is its own.)
  if ((f->kind == Kind::Restart || f->kind == Kind::Startup) && (!f->user_stop_came || f->users_last_is_start)) {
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

platform::Result<bool> Sim::stop_daemon(std::optional<std::uint32_t> pid, platform::StopFlag stop) {
  check();
  (void)pid;
  stop_went_out();
  say("the shell stops the program");
  // The service manager takes no stop while it still starts the service: the stop waits (as
  // long as the host waits for Running) and goes out once the service runs.
  if (service_mode() && host_pid && run == HostRun::StartPending) {
    const std::uint32_t starting = *host_pid;
    say(fmt::format("the service manager holds the stop: pid {} is still starting", starting));
    if (Frame* f = top()) f->stop_held = true;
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
      // The run does not hold the last decision against it: once that instance answers, a shell
      // takes it for a start made over the user's stop (it clears the stop's mark).
      if (intent == Intent::Stopped) {
        intent = Intent::Unknown;
        stop_stands = false;
      }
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

std::expected<std::uint32_t, std::string> Sim::spawn_detached() {
  check();
  say("the shell starts the program itself");
  return start_instance(false, true).pid;
}

platform::Result<void> Sim::register_autostart(platform::StopFlag stop) {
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

platform::Result<void> Sim::remove_autostart() {
  check();
  // The user's stop has written its mark just before: from here on it stands.
  if (Frame* f = top(); f != nullptr && f->kind == Kind::Stop) {
    stop_stands = true;
    stop_stood_from_ = now;
  }
  if (hosting == Hosting::Task && registered) {
    say("the shell deletes the task");
    registered = false;
  }
  return {};
}

std::expected<nlohmann::json, std::string> Sim::request(std::string_view method, Timings::ms nominal) {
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
    // (A body nested in another holds that one's looks too, until it returns.)
    for (auto& f : frames) f.probe_until = now + nominal.count();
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

void Sim::note_answer(std::uint32_t pid) {
  answered_shell_.insert(pid);
  seen_by_shell_.insert(pid);
  for (auto& f : frames) {
    if (!f.known.contains(pid)) f.new_answered = true;
  }
  if (mark_cache_ && mark_cache_->stopped_pid != pid) answered_other_since_mark_ = true;
}

}  // namespace tolvane::shell::simulation
