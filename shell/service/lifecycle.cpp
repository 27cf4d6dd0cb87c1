#include "shell/service/lifecycle.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "platform/files/data_dirs.h"
#include "platform/service/process_sweep.h"
#include "shell/process/child_process.h"
#include "shell/service/daemon_cli.h"
#include "shell/link/ipc.h"
#include "shell/service/service_marks.h"
#include "shell/link/ui_error.h"

namespace tolvane::shell {

namespace {

// False when the shell began to quit meanwhile.
bool sleep_nominal(const Lifecycle& lc, Timings::ms nominal) {
  return sleep_unless_stopping(lc.ctx, lc.ctx.timings.real(nominal));
}

// Polls until the service stops answering or the deadline passes; neither is an error. A quitting
// shell stops waiting; what follows the wait still runs (a stepped-down service is started again).
void wait_until_gone(const Lifecycle& lc, Timings::ms limit, Timings::ms poll) {
  const auto deadline = clock_of(lc.ctx).now() + lc.ctx.timings.real(limit);
  for (;;) {
    if (!daemon_alive(lc.ctx)) return;
    if (clock_of(lc.ctx).now() >= deadline) {
      lc.diag << fmt::format("#732: 等服务停下超时（{} ms），它还在答话\n", lc.ctx.timings.real(limit).count());
      return;
    }
    if (!sleep_nominal(lc, poll)) return;
  }
}

// A start while the service manager stops the service would be refused (or taken for done, the
// stopping instance being named): the start-up's rule holds it back, so the stop is waited out,
// within the stop's own bound. False when a quit ended the wait.
bool wait_out_host_stop(const Lifecycle& lc, Timings::ms limit, Timings::ms poll) {
  const auto deadline = clock_of(lc.ctx).now() + lc.ctx.timings.real(limit);
  while (start_gate(host_run_now(lc, std::nullopt, true)) == StartGate::HostStopping) {
    if (clock_of(lc.ctx).now() >= deadline) {
      lc.diag << fmt::format("F7: 等服务管理器停完服务超时（{} ms），仍去拉起\n", lc.ctx.timings.real(limit).count());
      return true;
    }
    if (!sleep_nominal(lc, poll)) return false;
  }
  return true;
}

// The "status" answer of the live service, when one answers.
std::optional<nlohmann::json> live_status(const Lifecycle& lc, Timings::ms nominal) {
  auto ep = find_live_daemon(lc.ctx);
  if (!ep) return std::nullopt;
  auto status = ipc_request(lc.ctx, *ep, "status", nlohmann::json::object(), nominal);
  if (!status || !status->is_object()) return std::nullopt;
  return std::move(*status);
}

// A service just started opens its pipe a moment later: it is looked for again within the
// monitor's retry period, so that a start that worked reads as running when it answers, not at
// the monitor's next round (on a first start the wizard waits for that answer).
bool answers_after_start(const Lifecycle& lc) {
  const auto deadline = clock_of(lc.ctx).now() + lc.ctx.timings.real(lc.ctx.timings.monitor_retry);
  for (;;) {
    if (daemon_alive(lc.ctx)) return true;
    if (clock_of(lc.ctx).now() >= deadline || !sleep_nominal(lc, lc.ctx.timings.settle_poll)) return false;
  }
}

bool windows_service_mode(const Lifecycle& lc) { return hosted_by_service_manager(lc.ctx); }

}  // namespace

ServiceContext own_waits_past_quit(const ServiceContext& ctx) {
  ServiceContext own = ctx;
  own.stop = nullptr;
  own.timings.request_timeout = std::min(own.timings.request_timeout, ctx.timings.quit_bound / 2);
  return own;
}

bool wait_out_manager_stop(const Lifecycle& lc) {
  return !windows_service_mode(lc) || wait_out_host_stop(lc, lc.ctx.timings.stop_wait, lc.ctx.timings.stop_poll);
}

void reach(const Lifecycle& lc, std::string_view step) {
#ifdef TOLVANE_TEST_HOOKS
  if (lc.at_step) lc.at_step(step);
#else
  (void)lc;
  (void)step;
#endif
}

void note_own_instance(const Lifecycle& lc, std::uint32_t pid) {
  lc.ctx.supervision->with([pid](Supervision& s) { s.own_instance(pid); });
}

EventSink& sink_of(const ServiceContext& ctx) {
  static class : public EventSink {
   public:
    void emit(std::string_view, std::string) override {}
  } nowhere;
  return ctx.sink != nullptr ? *ctx.sink : nowhere;
}

Hosted hosted_now(const Lifecycle& lc) {
  return Hosted{lc.ctx.host.resident_pid(), lc.ctx.host.service_stop_pending && lc.ctx.host.service_stop_pending()};
}

HostRun host_run_now(const Lifecycle& lc, std::optional<std::uint32_t> host_pid, bool service_mode) {
  if (lc.ctx.host.service_stop_pending && lc.ctx.host.service_stop_pending()) return HostRun::StopPending;
  if (lc.ctx.host.service_start_pending && lc.ctx.host.service_start_pending()) {
    return HostRun::StartPending;
  }
  if (host_pid) return HostRun::Running;
  if (service_mode) return HostRun::Stopped;
  // The task knows no stopped state, but its last run result tells the scheduler's End (a clean
  // stop made outside, read as the service manager's) from a crash.
  const bool ended = host_stopped_cleanly(lc.ctx);
  return ended ? HostRun::Stopped : HostRun::None;
}

Sighting read_sighting(const Lifecycle& lc, const ServiceContext& c, bool service_mode,
                       std::chrono::steady_clock::time_point since) {
  Sighting s;
  if (auto ep = find_live_daemon(c)) {
    auto status = ipc_request(c, *ep, "status", nlohmann::json::object(), c.timings.request_timeout);
    if (status && status->is_object()) {
      s.answers = true;
      s.answering_pid = status_pid(*status);
      s.version = status_version(*status);
    }
  }
  // A silent instance is known by the process that holds its endpoint.
  s.holder_pid = s.answers ? s.answering_pid : serving_pid(c);
  s.host_pid = lc.ctx.host.resident_pid();
  if (s.host_pid && !service_mode) task_runs(lc.ctx, *s.host_pid);
  s.run = host_run_now(lc, s.host_pid, service_mode);
  if (s.run == HostRun::Stopped) {
    s.exit_code = host_stopped_cleanly(lc.ctx) ? 0u : 1u;
  }
  s.quitting = stopping(lc.ctx);
  const MarkFacts marks = read_mark_facts(lc.ctx);
  s.user_stopped = marks.user_stopped;
  s.installing = marks.installing;
  s.restart_owed = marks.restart_owed.has_value();
  s.owed_mark = marks.restart_owed;
  s.owed_by_live_restart = s.restart_owed && restart_owed_by_another_live_shell(c, marks.marks);
  s.now = std::chrono::duration_cast<SupMs>(clock_of(lc.ctx).now() - since);
  return s;
}

void write_diag(const Lifecycle& lc, std::vector<std::string> lines, const std::optional<std::string>& broken,
                bool& told) {
  for (const auto& line : lines) lc.diag << line;
  if (broken && !told) {
    told = true;
    lc.diag << fmt::format("F5: 监督规则被打破：{}\n", *broken);
  }
}

// ---- Decisions -------------------------------------------------------------------------------

std::variant<ResidentHandover, std::string> resident_start_result(const platform::Result<StartOutcome>& outcome) {
  if (!outcome) return outcome.error().to_string();
  switch (outcome->tag) {
    case StartOutcome::Tag::Started:
      return ResidentHandover{outcome->pid, false};
    case StartOutcome::Tag::AlreadyRunning:
      return ResidentHandover{outcome->pid, true};
    default:
      return outcome->debug_string();
  }
}

std::variant<std::monostate, std::string> respawn_fallback(const std::optional<std::string>& message,
                                                           ResidentHosting hosting) {
  if (hosting == ResidentHosting::WindowsService) {
    return ui_error("ui.err_respawn", {{"err", message.value_or("service not installed")}});
  }
  return std::monostate{};
}

// ---- Bodies ------------------------------------------------------------------------------------

std::expected<RespawnOutcome, std::string> respawn_daemon(const Lifecycle& lc) {
  std::optional<std::string> message;
  if (is_resident_registered(lc.ctx)) {
    // (A restart nested in this call may end the task's instance it names, or start the program
    // beside the task: the mark it writes is newer than this run.)
    const auto end_mark = own_task_end_named(lc.ctx);
    auto started = [&] {
      const HostStartCall call(lc.ctx);
      return resident_start_result(lc.ctx.host.start_resident(false, lc.ctx.stop));
    }();
    if (const auto* handed = std::get_if<ResidentHandover>(&started)) {
      lc.diag << fmt::format("#732: 内核交由服务管理器拉起 pid={}{}\n", handed->pid,
                             handed->already_running ? "（它说已在跑）" : "");
      if (!handed->already_running) note_own_instance(lc, handed->pid);
      task_ran_for_call(lc.ctx, handed->pid, end_mark);
      return RespawnManaged{handed->pid, handed->already_running};
    }
    message = std::get<std::string>(std::move(started));
  }
  auto fallback = respawn_fallback(message, lc.ctx.host.detect_resident_hosting());
  if (auto* refused = std::get_if<std::string>(&fallback)) {
    lc.diag << fmt::format("#1246: 服务管理器拉不起服务（{}），服务形态不以用户身份兜底\n",
                           message.value_or("service not installed"));
    return std::unexpected(std::move(*refused));
  }
  if (message) lc.diag << fmt::format("#732: 服务管理器没接手（{}），退回一次性 spawn\n", *message);
  auto path = locate_service_program(lc.ctx);
  if (!path) return std::unexpected(path.error());
  if (auto spawned = lc.ctx.host.spawn_detached(*path); !spawned) {
    return std::unexpected(ui_error("ui.err_respawn", {{"err", spawned.error()}}));
  } else {
    note_own_instance(lc, *spawned);
    program_runs_beside_task(lc.ctx, *spawned, lc.diag);
    return RespawnSpawned{*spawned};
  }
}

void settle_service_state(const Lifecycle& lc, bool failed, std::string_view reason, std::optional<std::uint32_t> started) {
  // Read before the probes, which may take seconds: whatever changed the state meanwhile (the
  // monitor, a stop) knows more than this decision.
  const auto seen = lc.ctx.manager->seen();
  // A start that failed, or started nothing, has no start grace: a loss reads as it would without it.
  if (failed) lc.ctx.manager->withdraw_start();
  const bool alive = failed ? daemon_alive(lc.ctx) : answers_after_start(lc);
  // Another instance answers: a restart's owed start is settled (as the monitor's answer does),
  // unless a restart of this shell's is under way, whose mark it is. An answer is one also once
  // the shell quits: a stop made after it stands for the next shell.
  if (alive && !lc.ctx.supervision->with([](const Supervision& s) { return s.restart_open(); })) {
    settle_restart_mark_if_answered(lc.ctx, lc.diag);
  }
  // The start made what an earlier restart's mark owed, and the service manager stopped its
  // instance cleanly before it answered, or is stopping it: that stop is the later word, as the
  // monitor would read it, also should the shell quit before the monitor looks. (Read last: the
  // probes below may wait out a silent instance, and a stop made meanwhile is that word too.)
  const auto settle_if_owed_start_stopped = [&] {
    if (alive || failed || !lc.ctx.supervision->with([](const Supervision& s) { return s.owed_start_stopped_outside(); })) {
      return;
    }
    const ServiceMarks marks = load_service_marks(lc.ctx);
    if (host_stopped_cleanly(lc.ctx) || manager_stops_another(lc.ctx, marks)) settle_restart_owed(marks, lc.diag);
  };
  // A probe that the quit cut short found nothing out: no state to settle on or log.
  if (stopping(lc.ctx)) {
    settle_if_owed_start_stopped();
    return;
  }
  // The start's instance ended unanswered (it met another on the endpoint): nothing is starting.
  const bool came_to_nothing =
      !alive && !failed && started && lc.ctx.host.process_ended && lc.ctx.host.process_ended(*started);
  if (came_to_nothing) lc.ctx.manager->withdraw_start();
  if (alive) lc.ctx.manager->set_connected(true);
  const ServiceState initial = initial_service_state(lc.ctx);
  if (auto next = settle_decision(alive, failed || came_to_nothing, seen.state, initial)) {
    (void)lc.ctx.manager->set_state_if_unchanged(sink_of(lc.ctx), seen.generation, *next, std::string(reason));
  }
  settle_if_owed_start_stopped();
}

bool manager_stops_another(const ServiceContext& ctx, const ServiceMarks& marks) {
  const auto owed = read_restart_owed(marks);
  if (!owed || !ctx.host.service_stop_pending || !ctx.host.service_stop_pending() || !ctx.host.resident_pid) {
    return false;
  }
  // (A mark that names no instance is a restart's that found none running: it stopped nothing.)
  const auto stopping = ctx.host.resident_pid();
  return stopping && stopping != owed->stopped_pid;
}

StartAsk start_ask_now(const Lifecycle& lc) {
  const ServiceMarks marks = load_service_marks(lc.ctx);
  StartAsk ask;
  // The probes first (each may wait out a silent service), the manager's word last: it is what a
  // stop made meanwhile changes.
  ask.wanted = resident_wanted(lc.ctx, marks);
  if (auto ep = find_live_daemon(lc.ctx); !ep && held_by_stranger(ep.error())) ask.stranger = ep.error();
  ask.installing = install_running(lc.ctx, marks);
  // An earlier shell's restart left its start owed: the manager's stop now is that restart's.
  ask.restart_owes_start = is_restart_owed(marks);
  ask.stops_another = manager_stops_another(lc.ctx, marks);
  const bool service_mode = windows_service_mode(lc);
  ask.host_pid = lc.ctx.host.resident_pid();
  const HostRun run = host_run_now(lc, ask.host_pid, service_mode);
  const bool cleanly = host_stopped_cleanly(lc.ctx);
  // Only a stop the service manager reports counts; the host's flag alone speaks for it where it
  // is all there is.
  ask.run = start_gate(run) == StartGate::Start && cleanly ? HostRun::Stopped : run;
  if (ask.run == HostRun::Stopped) ask.exit_code = cleanly ? 0u : 1u;
  return ask;
}

std::expected<OwnStart, std::string> start_of_own(const Lifecycle& lc, Ask kind, std::string_view reason,
                                                  StartAsk seen) {
  const OpenOperation op(lc.ctx, kind);
  const MarkFacts marks = read_mark_facts(lc.ctx);
  // A quitting shell's restart that still runs makes the start its mark owes.
  seen.another_start = seen.another_start || restart_owed_by_another_live_shell(lc.ctx, marks.marks);
  // The user's stop made while the facts were read (each probe may wait out a silent service) came
  // before this start, and stands; one made from here on supersedes the operation.
  if (marks.user_stopped) seen.wanted = false;
  const StartAsk ask = op.start_ask(seen);
  const StartVerdict verdict = start_verdict(ask);
  // What the window says of a start held back is the core's; it is shown here and nowhere else.
  if (const auto reading = verdict_reading(verdict, ask)) {
    lc.ctx.manager->set_state(sink_of(lc.ctx), reading->state, reading->reason);
  }
  switch (verdict) {
    case StartVerdict::NotWanted: return OwnStart::NotWanted;
    case StartVerdict::Installing:
      lc.diag << fmt::format("#1060: 更新安装中，{}不拉\n", reason);
      return OwnStart::Installing;
    case StartVerdict::HeldBack:
      lc.diag << fmt::format("F7: 服务管理器正在{}服务（{}），{}不拉\n",
                             start_gate(ask.run) == StartGate::HostStopping ? "停" : "起", host_run_text(ask.run),
                             reason);
      return OwnStart::HeldBack;
    case StartVerdict::StoppedOutside:
      lc.diag << fmt::format("F7: 常驻服务是在服务管理器里被正常停掉的，{}不拉\n", reason);
      return OwnStart::StoppedOutside;
    case StartVerdict::StrangerHolds:
      lc.diag << fmt::format("F7: 管道被别的账户的进程占着，{}不拉：{}\n", reason, *ask.stranger);
      return OwnStart::HeldBack;
    case StartVerdict::AnotherStart:
      lc.diag << fmt::format("F7: 壳自己的另一次拉起正在进行，{}不再拉\n", reason);
      return OwnStart::AnotherStart;
    case StartVerdict::Start: break;
  }
  // The start's grace counts from here: the host may take seconds over it (its wait for the
  // instance), and the window's "starting" is owed for the grace after the start, not after that wait.
  const auto asked = lc.ctx.manager->clock().monotonic();
  auto r = respawn_daemon(lc);
  const auto* managed = r ? std::get_if<RespawnManaged>(&*r) : nullptr;
  // Only a start that went out counts as one (not "already running", not a refusal).
  if (r && (managed == nullptr || start_came(managed->already_running) == StartCame::Started)) {
    op.start_sent();
    if (seen.restart_owes_start) lc.ctx.supervision->with([](Supervision& s) { s.owed_start_made(); });
  }
  if (managed != nullptr && start_came(managed->already_running) == StartCame::NothingStarted) {
    // Nothing was started: the instance there is the service, answering or not.
    lc.diag << fmt::format("F7: 服务管理器说 pid={} 已在跑，{}没有拉起什么\n", managed->pid, reason);
    settle_service_state(lc, true, reason);
    return OwnStart::AlreadyThere;
  }
  if (!r) {
    settle_service_state(lc, true, reason);
    return std::unexpected(std::move(r.error()));
  }
  // The window reads "starting" only once a start went out.
  const StartInProgress start(*lc.ctx.manager, sink_of(lc.ctx), reason, asked);
  settle_service_state(lc, false, reason, managed != nullptr ? managed->pid : std::get<RespawnSpawned>(*r).pid);
  return OwnStart::Started;
}

std::expected<bool, std::string> respawn_with_reason(const Lifecycle& lc, std::string_view reason) {
  auto r = start_of_own(lc, Ask::Heal, reason, start_ask_now(lc));
  if (!r) return std::unexpected(std::move(r.error()));
  return *r == OwnStart::Started;
}

std::expected<std::string, std::string> start_daemon_blocking(const Lifecycle& lc) {
  auto path = locate_service_program(lc.ctx);
  if (!path) return std::unexpected(path.error());
  if (auto v = probe_service_version(lc.ctx, *path); !v) return std::unexpected(v.error());
  // The user's start is the last decision from here: a stop still under way gives way to it.
  const OpenOperation op(lc.ctx, Ask::UserStart);
  const MarkFacts marks = read_mark_facts(lc.ctx);
  // An update's install holds every start, the user's too.
  if (op.installing() || marks.installing) {
    return std::unexpected(ui_error("ui.err_respawn", {{"err", "an update is being installed"}}));
  }
  if (auto cleared = set_user_stopped(lc.ctx, marks.marks, false); !cleared) return std::unexpected(cleared.error());
  const StartInProgress start(*lc.ctx.manager, sink_of(lc.ctx), "user start");
  std::expected<std::string, std::string> result;
  if (!wait_out_manager_stop(lc)) {
    result = std::unexpected(quit_cancelled("start"));
  } else if (op.superseded()) {
    // The user's stop came during the wait: the later decision stands.
    result = std::unexpected(ui_error("ui.err_respawn", {{"err", "superseded: the user stopped the service"}}));
  } else if (op.another_start_since() && windows_service_mode(lc) && host_stopped_cleanly(lc.ctx)) {
    // Another start of the shell's (a restart's) went out during the wait, and the service
    // manager stopped the service since: that stop is later than this start, and stands.
    result = std::unexpected(
        ui_error("ui.err_respawn", {{"err", "superseded: the service was stopped in the service manager"}}));
  } else if (op.installing() || read_mark_facts(lc.ctx).installing) {
    // An update's install began during the wait.
    result = std::unexpected(ui_error("ui.err_respawn", {{"err", "an update is being installed"}}));
  } else if (const auto before = lc.ctx.host.resident_pid(), end_mark = own_task_end_named(lc.ctx);
             auto reg = [&] {
               const HostStartCall call(lc.ctx);
               return lc.ctx.host.register_autostart(*path, lc.ctx.stop);
             }()) {
    op.start_sent();
    // What the registration's run brought up is this start's: a restart under way tells it from
    // its own.
    const auto after = lc.ctx.host.resident_pid();
    if (after && after != before) note_own_instance(lc, *after);
    if (!windows_service_mode(lc)) {
      task_ran_for_call(lc.ctx, after, end_mark);
      // The registration's run was Ended before it returned, while an update's pause, waiting on
      // this start, owed its resume to it: that End came after the start, and stands past the
      // install.
      if (!after && host_stopped_cleanly(lc.ctx)) {
        if (auto kept = set_update_pause_resume(marks.marks, false); !kept) {
          lc.diag << fmt::format("#1300: 改「为更新暂停」标记失败：{}\n", kept.error());
        }
      }
    }
    result = "resident";
  } else if (windows_service_mode(lc)) {
    result = std::unexpected(ui_error("ui.err_respawn", {{"err", reg.error()}}));
  } else if (auto spawned = lc.ctx.host.spawn_detached(*path)) {
    note_own_instance(lc, *spawned);
    program_runs_beside_task(lc.ctx, *spawned, lc.diag);
    result = fmt::format("oneshot: {}", reg.error().to_string());
  } else {
    result = std::unexpected(
        ui_error("ui.err_register_and_spawn", {{"err", reg.error()}, {"spawn_err", spawned.error()}}));
  }
  settle_service_state(lc, !result.has_value(), "start settled");
  // The user's start settles a restart's owed start: a later stop is not to be undone by it.
  if (result) settle_restart_owed(marks.marks, lc.diag);
  return result;
}

std::string stop_gave_way_error() {
  return ui_error("ui.err_stop_thread", {{"err", "superseded: the user started the service"}});
}

bool stop_gave_way(std::string_view error) { return error == stop_gave_way_error(); }

std::expected<void, std::string> stop_daemon_blocking(const Lifecycle& lc) {
  const auto status = live_status(lc, lc.ctx.timings.request_timeout);
  // A probe that a quit cut short says neither that a relocation runs nor that none does: a stop
  // on it could end the service in the middle of a move, so nothing is stopped.
  if (!status && stopping(lc.ctx)) return std::unexpected(quit_cancelled("stop"));
  if (status) {
    const auto relocating = status->find("relocating");
    if (relocating != status->end() && relocating->is_boolean() && relocating->get<bool>()) {
      return std::unexpected(ui_error("ui.err_stop_while_relocating"));
    }
  }
  const ServiceMarks marks = load_service_marks(lc.ctx);
  std::vector<std::uint32_t> seen_pids;
  for (const auto pid : {status ? status_pid(*status) : std::nullopt, lc.ctx.host.resident_pid()}) {
    if (pid) seen_pids.push_back(*pid);
  }
  lc.ctx.supervision->with([&](Supervision& s) { s.user_stop_saw(std::move(seen_pids)); });
  if (auto marked = set_user_stopped(lc.ctx, marks, true); !marked) return std::unexpected(marked.error());
  // The user's stop is the last decision from here: every start under way (a restart, a heal, a
  // resume, the start-up's, the user's own) makes none, and the restart's owed start is settled.
  const OpenOperation op(lc.ctx, Ask::UserStop);
  settle_restart_owed(marks, lc.diag);
  auto removal = lc.ctx.host.remove_autostart(lc.ctx.stop);
  // A start the user asked for meanwhile is the later decision: what it started is not stopped,
  // and this stop says it did not finish (its callers would show the service stopped).
  const bool started_before = op.superseded();
  if (!started_before) (void)stop_service_program(lc);
  // The user's start came while the host had the stop (the service manager holds a stop while it
  // starts the service): the stop may have gone out after that start, the later decision, which
  // is then made again, unless a later stop of the user's (its mark back) came after that start.
  const bool started_during = !started_before && op.superseded();
  if (!op.superseded()) wait_until_gone(lc, lc.ctx.timings.stop_wait, lc.ctx.timings.stop_poll);
  if (op.superseded()) {
    lc.diag << "F7: 停服务途中用户又点了启动，以启动为准，不再停\n";
    if (started_during && !read_mark_facts(lc.ctx).user_stopped) {
      // That start is the user's last decision: a quit meanwhile does not cut it (cut, the next
      // shell would read the held stop as one made outside, and leave the service stopped). It
      // waits out the stop for half the quit's bound at most.
      ServiceContext own = own_waits_past_quit(lc.ctx);
      own.timings.stop_wait = std::min(own.timings.stop_wait, lc.ctx.timings.quit_bound / 2);
      (void)start_daemon_blocking(Lifecycle{own, lc.diag});
    }
    return std::unexpected(stop_gave_way_error());
  }
  if (!removal) return std::unexpected(removal.error().to_string());
  return {};
}

std::expected<bool, std::string> stop_service_program(const Lifecycle& lc) {
  auto path = service_program_path(lc.ctx);
  if (!path) return std::unexpected(path.error());
  std::optional<std::uint32_t> pid;
  if (auto status = live_status(lc, lc.ctx.timings.quick_probe_timeout)) pid = status_pid(*status);
  auto stopped = lc.ctx.host.stop_daemon(*path, pid, lc.ctx.stop);
  if (!stopped) return std::unexpected(stopped.error().to_string());
  return *stopped;
}

void settle_after_restart(const Lifecycle& lc, const std::expected<nlohmann::json, std::string>& r,
                          bool settle_success) {
  // Still starting after its whole wait: nothing of the shell's waits for an answer any more.
  const bool unanswered = r && r->value("still_starting", false);
  if (r && !unanswered && !settle_success) return;
  settle_service_state(lc, !r || unanswered,
                       !r ? "restart failed" : unanswered ? "restart not answered" : "restart settled");
}

std::expected<bool, std::string> self_heal_daemon_blocking(const Lifecycle& lc) {
  return respawn_with_reason(lc, "self heal");
}

std::expected<OwnStart, std::string> start_after_own_stop(const Lifecycle& lc, Ask kind, std::string_view reason,
                                                          bool another_hosted) {
  // The pause found it running, or the restart stopped it: the manager's clean stop is that stop
  // (the installer's, the restart's), no stop of the user's; the pause is not written for one the
  // user had stopped there, and the user's stop settles a restart's mark.
  StartAsk ask = start_ask_now(lc);
  if (ask.run == HostRun::Stopped && !another_hosted) ask.exit_code.reset();
  return start_of_own(lc, kind, reason, ask);
}

// ---- Over the application ----------------------------------------------------------------------

void with_lifecycle(const ServiceContext& ctx, const framework::App& app,
                    const std::function<void(const Lifecycle&)>& body) {
  (void)app;
  body(Lifecycle{ctx, std::cerr});
}

}  // namespace tolvane::shell
