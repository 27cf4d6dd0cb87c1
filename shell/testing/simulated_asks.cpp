// What comes to the simulated machine: the shells that run the product's bodies, the asks that
// start them, and the events from outside (the service manager's, crashes, strangers).
#include "shell/testing/supervision_simulation.h"

namespace tolvane::shell::simulation {

// ---- Shells ----

ServiceHost Sim::host() {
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
    if (const Frame* f = top(); f != nullptr && f->kind == Kind::Startup && current != nullptr &&
                                f->shell == current->id && !installing) {
      startup_looked_past_install_ = true;
    }
    return host_pid;
  };
  h.service_stopped_cleanly = [this] {
    if (hosting == Hosting::Task) return registered && !host_pid && task_terminated;
    return service_mode() && run == HostRun::Stopped && exit_code == 0u;
  };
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

Shell& Sim::new_shell() {
  auto s = std::make_unique<Shell>();
  s->id = shells.size();
  s->sink = std::make_unique<SimSink>(*this, s->id);
  s->ctx.timings = shell_timings;
  s->ctx.host = host();
  s->ctx.sink = s->sink.get();
  s->ctx.stop = &s->quit;
  current = s.get();
  shells.push_back(std::move(s));
  startup_looked_past_install_ = false;
  Shell& sh = *current;
  sh.ctx.manager =
      ServiceStateManager::create(opening_service_state(sh.ctx), dir_ / "shell" / "desktop.log", sh.ctx.timings, wall_);
  say(fmt::format("a shell starts; its window reads \"{}\"", service_state_name(sh.ctx.manager->state())));
  window_changed(sh.id, sh.ctx.manager->state(), "at its start", true);
  // A window that begins in "starting" presumes the machine's own start (at sign-in) for its
  // start grace, also when the service answered meanwhile without the monitor seeing it.
  if (sh.ctx.manager->state() == ServiceState::Starting) last_start_at_ = now;
  schedule_monitor(sh.id);
  return sh;
}

void Sim::quit() {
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

void Sim::schedule_monitor(std::uint64_t shell) {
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

void Sim::run_body(Kind kind, const std::function<void(const Lifecycle&)>& body) {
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
  // (A body nested in a restart (the start-up's too) that stopped the service, with no instance
  // left, holds that restart's look, and so the start it owes, until it returns: on a machine of
  // threads that start goes out meanwhile.)
  const bool none_left = !any_alive() && !holder && run != HostRun::StartPending && run != HostRun::StopPending;
  for (auto& fr : frames) {
    if ((fr.kind == Kind::Restart || fr.kind == Kind::Startup) && fr.stop_sent && none_left) fr.held_by_nested = true;
  }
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

void Sim::restart() {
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
      // (A start the host refused, then an instance someone else started, still up: the shell cannot
      // tell that instance from one its refused call ran, and takes it for its start.)
      const bool refused_then_another =
          f.start_asked && !f.other_starts.empty() && any_new_alive(f.before);
      if (still && !f.start_out && !refused_then_another) fail("\"still_starting\" reported and no start went out");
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

void Sim::user_stop() {
  if (current == nullptr || current->quit) return;
  for (auto& f : frames) {
    // A restart whose new instance had already answered has succeeded; the stop is the next thing.
    f.user_stop_after_answer = f.user_stop_after_answer || (!f.user_stop_came && (f.new_answered || f.decided));
    f.user_stop_came = true;
    f.users_last_is_start = false;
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

void Sim::user_start() {
  if (current == nullptr || current->quit) return;
  for (auto& f : frames) f.user_start_came = f.users_last_is_start = true;
  a_start_ends_the_stops();
  intent = Intent::Running;
  run_body(Kind::Start, [&](const Lifecycle& lc) {
    auto r = start_daemon_blocking(lc);
    say("the user's start ends: " + (r ? *r : r.error()));
    // A start refused (an install, the manager's stop outlasting the wait, a later stop) is the
    // user's to see and make again.
    if (!r && !frames.back().user_stop_came) intent = Intent::Unknown;
  });
}

void Sim::heal() {
  if (current == nullptr || current->quit) return;
  if (current->ctx.manager->state() != ServiceState::Unreachable) return;
  run_body(Kind::Heal, [&](const Lifecycle& lc) {
    auto r = self_heal_daemon_blocking(lc);
    say("the heal ends: " + (r ? (*r ? std::string("started") : std::string("no start")) : r.error()));
  });
}

void Sim::update_begins() {
  if (current == nullptr || current->quit || installing) return;
  for (auto& f : frames) f.install_came = true;
  pause_shell_ = current->id;
  startup_looked_past_install_ = false;
  run_body(Kind::Pause, [&](const Lifecycle& lc) {
    pause_daemon_for_update_blocking(lc);
    installing = true;
    installer_ = InstallerRun{next_pid++, 1'000 + static_cast<std::uint64_t>(now)};
    say(fmt::format("the installer starts as pid {}", installer_->pid));
    note_installer_started(lc, installer_->pid);
  });
  say("the installer stops the service");
  // (In task mode with a stop request the program answers, not with the scheduler's End.)
  for (auto& [pid, i] : inst) {
    if (i.phase != Instance::Phase::Dead && !i.stop_asked) host_stop(pid, false);
  }
  if (!scripted && chance(50)) {
    quit();
    if (chance(50)) ask_at(now + fresh_ms(4'000), [this] { startup(); });
  }
}

void Sim::update_ends(bool ok) {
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

void Sim::startup() {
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

void Sim::manager_stop() {
  // Also while a restart's start is owed, or a new shell's start-up owes it. The scheduler's End
  // leaves "terminated" as the task's last run result, which the product reads as the service
  // manager's clean stop.
  const bool task = hosting == Hosting::Task;
  if (!host_pid || installing || (task ? !registered : !service_mode() || run != HostRun::Running)) return;
  say(task ? "the user ends the task in the scheduler" : "the user stops the service in the service manager");
  manager_start_over_users_stop_ = false;
  const bool crash = crash_on_manager_stop();
  manager_stopped_since_mark_ = !crash;
  for (auto& fr : frames) {
    if (fr.kind == Kind::Restart && !fr.mark_written && !fr.stop_sent) fr.manager_stopped_before_its_look = true;
    if (!fr.new_answered) fr.manager_stop_before_answer = true;
    if (!fr.before.contains(*host_pid)) fr.manager_stopped_another = true;
    if (crash) fr.manager_stop_crashed = true;
  }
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
  if (task) {
    end_task_instance(*host_pid);
  } else {
    begin_stop(*host_pid);
  }
  intent = crash ? Intent::Unknown : Intent::Stopped;
  stop_stands = !crash;
  if (!crash) stop_stood_from_ = now;
  // (The End ends the task's instance only: a program the shell started itself serves on, and the
  // service is not stopped.)
  if (stop_unseen_past_a_pause() || (task && any_alive())) {
    intent = Intent::Unknown;
    stop_stands = false;
  }
}

bool Sim::stop_unseen_past_a_pause() {
  if (installing || !is_update_paused(marks_at()) || !update_pause_resumes(marks_at())) return false;
  // (Also in a shell the user opened since, until its start-up first looks at the host after the
  // install: a stop made by then, or under way then, reads to it as the installer's.)
  return current == nullptr || current->quit || (current->id != pause_shell_ && !startup_looked_past_install_);
}

bool Sim::is_user_stopped_now() {
  return !shells.empty() && is_user_stopped(shells.back()->ctx, load_service_marks(shells.back()->ctx));
}

void Sim::a_start_ends_the_stops() {
  stop_stands = false;
  unseen_stop_while_owed_ = false;
  manager_stop_unseen_ = false;
  stop_by_manager_ = false;
  manager_stop_never_seen_ = false;
  manager_start_over_users_stop_ = false;
}

void Sim::manager_start() {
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
  a_start_ends_the_stops();
  // Over the user's stop, the start is the last word once the shell reads it so (it clears the
  // user's stop mark); until then the user's stop mark is what it goes by.
  const bool over_users_stop = is_user_stopped_now();
  intent = over_users_stop ? Intent::Unknown : Intent::Running;
  manager_start_over_users_stop_ = over_users_stop && !unknown_to_shell;
  start_instance(true, false);
}

void Sim::crash() {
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

void Sim::stranger_comes(std::int64_t stays) {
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

}  // namespace tolvane::shell::simulation
