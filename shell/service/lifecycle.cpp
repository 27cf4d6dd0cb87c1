#include "shell/service/lifecycle.h"

#include <chrono>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "platform/service/process_sweep.h"
#include "shell/process/child_process.h"
#include "shell/service/daemon_cli.h"
#include "shell/link/ipc.h"
#include "shell/service/service_marks.h"
#include "shell/link/ui_error.h"

namespace tolvane::shell {

namespace {

using SteadyClock = std::chrono::steady_clock;

// False when the shell began to quit meanwhile.
bool sleep_nominal(const Lifecycle& lc, Timings::ms nominal) {
  return sleep_unless_stopping(lc.ctx, lc.ctx.timings.real(nominal));
}

// Polls until the service stops answering or the deadline passes; neither is an error. A quitting
// shell stops waiting; what follows the wait still runs (a stepped-down service is started again).
void wait_until_gone(const Lifecycle& lc, Timings::ms limit, Timings::ms poll) {
  const auto deadline = SteadyClock::now() + lc.ctx.timings.real(limit);
  for (;;) {
    if (!daemon_alive(lc.ctx)) return;
    if (SteadyClock::now() >= deadline) return;
    if (!sleep_nominal(lc, poll)) return;
  }
}

// The "status" answer of the live service, when one answers.
std::optional<nlohmann::json> live_status(const Lifecycle& lc, Timings::ms nominal) {
  auto ep = find_live_daemon(lc.ctx);
  if (!ep) return std::nullopt;
  auto status = ipc_request(lc.ctx, *ep, "status", nlohmann::json::object(), nominal);
  if (!status || !status->is_object()) return std::nullopt;
  return std::move(*status);
}

std::optional<std::string> status_version(const nlohmann::json& status) {
  const auto v = status.find("version");
  if (v == status.end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string optional_debug(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// A service just started opens its pipe a moment later: it is looked for again within the
// monitor's retry period, so that a start that worked reads as running when it answers, not at
// the monitor's next round (on a first start the wizard waits for that answer).
bool answers_after_start(const Lifecycle& lc) {
  const auto deadline = SteadyClock::now() + lc.ctx.timings.real(lc.ctx.timings.monitor_retry);
  for (;;) {
    if (daemon_alive(lc.ctx)) return true;
    if (SteadyClock::now() >= deadline || !sleep_nominal(lc, lc.timings.settle_poll)) return false;
  }
}

// The instance `pid` is the one that answers now.
bool still_answers(const Lifecycle& lc, std::uint32_t pid) {
  const auto status = live_status(lc, lc.ctx.timings.quick_probe_timeout);
  return status && status_pid(*status) == pid;
}

void reach(const Lifecycle& lc, std::string_view step) {
#ifdef TOLVANE_TEST_HOOKS
  if (lc.at_step) lc.at_step(step);
#else
  (void)lc;
  (void)step;
#endif
}

// Nothing runs the service any more: the host knows no instance (and the Windows service, where
// there is one, has stopped), so a start now neither meets the old instance nor stops anything.
bool resident_gone(const Lifecycle& lc) {
  if (lc.control.resident_pid()) return false;
  if (lc.control.detect_resident_hosting() != ResidentHosting::WindowsService) return true;
  return lc.ctx.host.service_stopped_cleanly && lc.ctx.host.service_stopped_cleanly();
}

bool windows_service_mode(const Lifecycle& lc) {
  return lc.control.detect_resident_hosting() == ResidentHosting::WindowsService;
}

}  // namespace

EventSink& sink_of(const ServiceContext& ctx) {
  static class : public EventSink {
   public:
    void emit(std::string_view, std::string) override {}
  } nowhere;
  return ctx.sink != nullptr ? *ctx.sink : nowhere;
}

Hosted hosted_now(const Lifecycle& lc) {
  return Hosted{lc.control.resident_pid(), lc.control.resident_stopping && lc.control.resident_stopping()};
}

// ---- Decisions -------------------------------------------------------------------------------

bool needs_step_down(std::optional<std::uint32_t> job_pid, std::uint32_t running_pid) {
  return !job_pid || *job_pid != running_pid;
}

std::variant<ResidentHandover, std::string> resident_start_result(const platform::Result<StartOutcome>& outcome) {
  if (!outcome) return outcome.error().to_string();
  switch (outcome->tag) {
    case StartOutcome::Tag::Started:
    case StartOutcome::Tag::AlreadyRunning:
      return ResidentHandover{outcome->pid};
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

std::optional<ServiceState> settle_decision(bool alive, bool failed, ServiceState current, ServiceState initial) {
  if (alive) {
    return current != ServiceState::NotConfigured || initial != ServiceState::NotConfigured
               ? ServiceState::Running
               : ServiceState::NotConfigured;
  }
  if (failed) return ServiceState::Unreachable;
  return std::nullopt;
}

nlohmann::json restart_report(const std::optional<std::string>& old_version,
                              const std::optional<std::string>& new_version, bool answered) {
  const std::optional<std::string> fresh = answered ? new_version : std::nullopt;
  nlohmann::json r = nlohmann::json::object();
  r["changed"] = answered && fresh.has_value() && (!old_version || *old_version != *fresh);
  r["new_version"] = fresh ? nlohmann::json(*fresh) : nlohmann::json(nullptr);
  r["old_version"] = old_version ? nlohmann::json(*old_version) : nlohmann::json(nullptr);
  r["still_starting"] = !answered;
  return r;
}

// ---- Bodies ------------------------------------------------------------------------------------

std::expected<RespawnOutcome, std::string> respawn_daemon(const Lifecycle& lc, bool step_down, bool* stop_sent) {
  std::optional<std::string> message;
  if (is_resident_registered(lc.ctx)) {
    if (step_down) {
      const auto job = lc.control.resident_pid();
      const auto ep = lc.ctx.host.daemon_endpoint ? lc.ctx.host.daemon_endpoint() : std::nullopt;
      const auto status = live_status(lc, lc.ctx.timings.request_timeout);
      // A service that seems stuck is known by the process that holds its endpoint.
      const auto pid = status ? status_pid(*status) : serving_pid(lc.ctx);
      if (ep && pid && needs_step_down(job, *pid)) {
        // A quit is never what stops the service: once the shell quits, no stop goes out.
        if (stopping(lc.ctx)) return std::unexpected(quit_cancelled("restart"));
        lc.diag << fmt::format("#732: 在跑的内核 pid={} 不归服务管理器（job pid={}），请它退位\n", *pid,
                               optional_debug(job));
        if (stop_sent != nullptr) *stop_sent = true;
        (void)ipc_request(lc.ctx, *ep, "daemon.step_down", nlohmann::json::object(), lc.ctx.timings.request_timeout);
        wait_until_gone(lc, lc.timings.step_down_wait, lc.timings.step_down_poll);
      }
      // The host's restart stops the instance it runs: not once the shell quits.
      if (stopping(lc.ctx)) return std::unexpected(quit_cancelled("restart"));
      if (stop_sent != nullptr) *stop_sent = true;
    }
    auto started = resident_start_result(lc.control.start_resident(step_down));
    if (const auto* handed = std::get_if<ResidentHandover>(&started)) {
      lc.diag << fmt::format("#732: 内核交由服务管理器拉起 pid={}\n", handed->pid);
      return RespawnManaged{handed->pid};
    }
    message = std::get<std::string>(std::move(started));
  }
  auto fallback = respawn_fallback(message, lc.control.detect_resident_hosting());
  if (auto* refused = std::get_if<std::string>(&fallback)) {
    lc.diag << fmt::format("#1246: 服务管理器拉不起服务（{}），服务形态不以用户身份兜底\n",
                           message.value_or("service not installed"));
    return std::unexpected(std::move(*refused));
  }
  if (message) lc.diag << fmt::format("#732: 服务管理器没接手（{}），退回一次性 spawn\n", *message);
  auto path = locate_service_program(lc.ctx);
  if (!path) return std::unexpected(path.error());
  if (auto spawned = lc.control.spawn_detached(*path); !spawned) {
    return std::unexpected(ui_error("ui.err_respawn", {{"err", spawned.error()}}));
  }
  return RespawnSpawned{};
}

void settle_service_state(const Lifecycle& lc, bool failed, std::string_view reason) {
  // Read before the probes, which may take seconds: whatever changed the state meanwhile (the
  // monitor, a stop) knows more than this decision.
  const auto seen = lc.ctx.manager->seen();
  const bool alive = failed ? daemon_alive(lc.ctx) : answers_after_start(lc);
  // A probe that the quit cut short found nothing out: no state to settle on or log.
  if (stopping(lc.ctx)) return;
  if (alive) lc.ctx.manager->set_connected(true);
  const ServiceState initial = initial_service_state(lc.ctx);
  if (auto next = settle_decision(alive, failed, seen.state, initial)) {
    (void)lc.ctx.manager->set_state_if_unchanged(sink_of(lc.ctx), seen.generation, *next, std::string(reason));
  }
}

std::expected<bool, std::string> respawn_with_reason(const Lifecycle& lc, std::string_view reason) {
  if (!resident_wanted(lc.ctx, load_service_marks(lc.ctx))) return false;
  const StartInProgress start(*lc.ctx.manager, sink_of(lc.ctx), reason);
  auto r = respawn_daemon(lc, false);
  settle_service_state(lc, !r.has_value(), reason);
  if (!r) return std::unexpected(std::move(r.error()));
  return true;
}

std::expected<std::string, std::string> start_daemon_blocking(const Lifecycle& lc) {
  auto path = locate_service_program(lc.ctx);
  if (!path) return std::unexpected(path.error());
  if (auto v = probe_service_version(lc.ctx, *path); !v) return std::unexpected(v.error());
  if (auto cleared = set_user_stopped(lc.ctx, load_service_marks(lc.ctx), false); !cleared) {
    return std::unexpected(cleared.error());
  }
  const StartInProgress start(*lc.ctx.manager, sink_of(lc.ctx), "user start");
  std::expected<std::string, std::string> result;
  if (auto reg = lc.control.register_autostart(*path)) {
    result = "resident";
  } else if (windows_service_mode(lc)) {
    result = std::unexpected(ui_error("ui.err_respawn", {{"err", reg.error()}}));
  } else if (auto spawned = lc.control.spawn_detached(*path)) {
    result = fmt::format("oneshot: {}", reg.error().to_string());
  } else {
    result = std::unexpected(
        ui_error("ui.err_register_and_spawn", {{"err", reg.error()}, {"spawn_err", spawned.error()}}));
  }
  settle_service_state(lc, !result.has_value(), "start settled");
  // The user's start settles a restart's owed start: a later stop is not to be undone by it.
  if (result) settle_restart_owed(load_service_marks(lc.ctx), lc.diag);
  return result;
}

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
  if (auto marked = set_user_stopped(lc.ctx, marks, true); !marked) return std::unexpected(marked.error());
  // The user's stop settles a restart's owed start.
  settle_restart_owed(marks, lc.diag);
  auto removal = lc.control.remove_autostart();
  (void)stop_service_program(lc);
  wait_until_gone(lc, lc.timings.stop_wait, lc.timings.stop_poll);
  if (!removal) return std::unexpected(removal.error().to_string());
  return {};
}

std::expected<bool, std::string> stop_service_program(const Lifecycle& lc) {
  auto path = service_program_path(lc.ctx);
  if (!path) return std::unexpected(path.error());
  std::optional<std::uint32_t> pid;
  if (auto status = live_status(lc, lc.ctx.timings.quick_probe_timeout)) pid = status_pid(*status);
  auto stopped = lc.control.stop_daemon(*path, pid);
  if (!stopped) return std::unexpected(stopped.error().to_string());
  return *stopped;
}

std::expected<nlohmann::json, std::string> restart_service_program(const Lifecycle& lc) {
  std::optional<std::string> old_version;
  std::optional<std::uint32_t> old_pid;
  if (auto status = live_status(lc, lc.ctx.timings.request_timeout)) {
    old_version = status_version(*status);
    old_pid = status_pid(*status);
  }
  // A service that does not answer is still an instance: any later answer of it is not the new one.
  // The process holding its endpoint is the one that answers; one the shell started itself when
  // the host would not run the service is known to no host.
  if (!old_pid) old_pid = serving_pid(lc.ctx);
  if (!old_pid) old_pid = lc.control.resident_pid();

  // Nothing is stopped once the shell quits: a restart that has not begun does not begin.
  if (stopping(lc.ctx)) return std::unexpected(quit_cancelled("restart"));

  const ServiceMarks marks = load_service_marks(lc.ctx);
  // A start an earlier restart still owes is owed until a start goes out, whatever this one does.
  const auto earlier = read_restart_owed(marks);
  const RestartOwed owed = restart_owed_for(old_pid, earlier);
  const bool registered = is_resident_registered(lc.ctx);
  std::optional<std::string> pending;
  // From its stop until an instance other than the one it stopped answers, the restart owes a
  // start; its mark says so to the next start of the shell, should this one quit meanwhile.
  bool start_sent = true;
  if (registered) {
    if (auto marked = write_restart_owed(marks, owed); !marked) {
      lc.diag << fmt::format("F5: 落「重启未完成」标记失败，不停服务：{}\n", marked.error());
      return std::unexpected(ui_error("ui.err_restart", {{"err", marked.error()}}));
    }
    reach(lc, "mark written");
    bool stop_sent = false;
    auto r = respawn_daemon(lc, true, &stop_sent);
    if (!stop_sent) {
      // The quit came first: nothing was stopped, and this restart owes nothing; what an earlier
      // one owed stands.
      give_back_restart_owed(marks, earlier, lc.diag);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    if (!r) {
      pending = ui_error("ui.err_restart", {{"err", r.error()}});
      start_sent = false;
      lc.diag << fmt::format("F5: 服务管理器重启报错（{}），旧实例走后再起，等新实例答话再下结论\n", *pending);
    } else if (const auto* managed = std::get_if<RespawnManaged>(&*r); managed && old_pid && managed->pid == *old_pid) {
      // The host found the old instance still running (it gave up waiting for it to go and took
      // it for the new one): nothing new was started.
      start_sent = false;
      lc.diag << fmt::format("F5: 服务管理器报的还是旧实例 pid={}，旧实例走后再起\n", managed->pid);
    } else if (std::holds_alternative<RespawnSpawned>(*r) && old_pid &&
               (lc.control.resident_pid() == old_pid || still_answers(lc, *old_pid))) {
      // The program the shell started itself (the host would not) met the old instance still on
      // the pipe, and went: the start is made again once the old instance is gone. The task still
      // running it says so without a probe, which a busy machine can cut short.
      start_sent = false;
      lc.diag << fmt::format("F5: 旧实例 pid={} 还占着管道，自己拉起的实例起不来，旧实例走后再起\n", *old_pid);
    } else {
      // The start went out: nothing is owed any more, also should this shell quit before the new
      // instance answers (a later stop of it, by anyone, then stands).
      settle_restart_owed(marks, lc.diag);
    }
    reach(lc, "stop sent");
  } else if (auto stopped = stop_service_program(lc); !stopped) {
    return std::unexpected(ui_error("ui.err_kill_old", {{"err", stopped.error()}}));
  } else if (lc.ctx.host.hosting_is_user_autostart && lc.ctx.host.hosting_is_user_autostart()) {
    auto path = locate_service_program(lc.ctx);
    if (!path) return std::unexpected(path.error());
    if (auto spawned = lc.control.spawn_detached(*path); !spawned) {
      return std::unexpected(ui_error("ui.err_restart", {{"err", spawned.error()}}));
    }
  }

  // Waits for an instance other than the old one. A quitting shell goes on for half the quit's
  // bound on waits of its own (the shell's are cut by the quit): the stop went out, so the start
  // it owes is made if the old instance goes in that time.
  auto deadline = SteadyClock::now() + lc.ctx.timings.real(lc.timings.restart_wait);
  std::optional<ServiceContext> quitting;
  bool start_tried = false;
  for (;;) {
    if (!quitting && stopping(lc.ctx)) {
      quitting.emplace(lc.ctx);
      quitting->stop = nullptr;
      const auto bound = lc.ctx.timings.quit_bound / 2;
      quitting->timings.request_timeout = std::min(quitting->timings.request_timeout, bound);
      deadline = std::min(deadline, SteadyClock::now() + lc.ctx.timings.real(bound));
    }
    const ServiceContext& c = quitting ? *quitting : lc.ctx;
    reach(lc, "waiting");
    auto ep = find_live_daemon(c);
    auto status = ep ? ipc_request(c, *ep, "status", nlohmann::json::object(), c.timings.request_timeout)
                     : std::expected<nlohmann::json, std::string>(std::unexpected(ep.error()));
    const bool answers = status && status->is_object();
    const OwedStep step = owed_step(owed, answers, answers ? status_pid(*status) : std::nullopt,
                                    answers ? Hosted{} : hosted_now(lc));
    if (step == OwedStep::Settled) {
      if (registered) settle_restart_owed(marks, lc.diag);
      return restart_report(old_version, status_version(*status), true);
    }
    // The old instance is gone and the host's restart did not start a new one (it gave up on a
    // service slower to stop than its wait): the start is made now, once.
    if (step == OwedStep::Start && registered && !start_sent && !start_tried && resident_gone(lc)) {
      start_tried = true;
      if (auto r = respawn_daemon(lc, false)) {
        start_sent = true;
        pending.reset();
        settle_restart_owed(marks, lc.diag);
      } else {
        // Refused with the old instance gone: nothing more comes of waiting, and the mark stays
        // owed for the next start.
        pending = ui_error("ui.err_restart", {{"err", r.error()}});
        break;
      }
    }
    if (SteadyClock::now() >= deadline) break;
    const auto poll = quitting ? lc.timings.settle_poll : lc.timings.restart_poll;
    if (!sleep_unless_stopping(c, lc.ctx.timings.real(poll)) && !quitting) continue;
  }
  if (quitting) return std::unexpected(quit_cancelled("restart"));
  if (pending) return std::unexpected(std::move(*pending));
  if (registered && !start_sent) {
    // The old instance outlived the wait, so no start went out: not "still starting", and the
    // mark stays owed.
    const std::string err = fmt::format("旧实例 pid={} 在等待内没有退出，没有拉起新实例", optional_debug(old_pid));
    lc.diag << fmt::format("F5: {}\n", err);
    return std::unexpected(ui_error("ui.err_restart", {{"err", err}}));
  }
  return restart_report(old_version, std::nullopt, false);
}

std::expected<nlohmann::json, std::string> restart_daemon_process_blocking(const Lifecycle& lc) {
  auto r = restart_service_program(lc);
  settle_service_state(lc, !r.has_value(), r ? "restart settled" : "restart failed");
  return r;
}

std::expected<bool, std::string> self_heal_daemon_blocking(const Lifecycle& lc) {
  if (lc.pause.paused.load()) {
    lc.diag << "#1060: 为更新暂停中，跳过自愈\n";
    return false;
  }
  if (lc.ctx.host.service_stopped_cleanly && lc.ctx.host.service_stopped_cleanly()) {
    lc.diag << "F7: 常驻服务是被正常停掉的，不自愈\n";
    lc.ctx.manager->set_state(sink_of(lc.ctx), ServiceState::Stopped, "stopped outside");
    return false;
  }
  return respawn_with_reason(lc, "self heal");
}

void pause_daemon_for_update_blocking(const Lifecycle& lc) {
  const ServiceMarks marks = load_service_marks(lc.ctx);
  if (is_user_stopped(lc.ctx, marks)) return;
  const auto now_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (auto written = set_update_paused(marks, true, now_s); !written) {
    lc.diag << fmt::format("#1300: 落「为更新暂停」标记失败，不暂停服务：{}\n", written.error());
    return;
  }
  lc.diag << "#1063: 本平台由安装器负责停/起服务，壳不暂停\n";
}

std::expected<bool, std::string> resume_after_failed_update_blocking(const Lifecycle& lc) {
  lc.pause.paused.exchange(false);
  if (auto cleared = set_update_paused(load_service_marks(lc.ctx), false, 0); !cleared) {
    lc.diag << fmt::format("#1300: 清「为更新暂停」标记失败：{}\n", cleared.error());
  }
  return respawn_with_reason(lc, "update failed");
}

// ---- The platform ------------------------------------------------------------------------------

ServiceControl default_service_control(platform::StopFlag stop) {
  ServiceControl c;
  c.resident_pid = [] { return platform::resident_pid(); };
  c.resident_stopping = [] { return platform::resident_stopping(); };
  c.start_resident = [stop](bool restart) { return platform::start_resident(restart, stop); };
  c.register_autostart = [stop](const std::filesystem::path& p) { return platform::register_autostart(p, stop); };
  c.remove_autostart = [stop] { return platform::remove_autostart(stop); };
  c.stop_daemon = [stop](const std::filesystem::path& p, std::optional<std::uint32_t> pid) {
    return platform::stop_daemon(p, pid, stop);
  };
  c.detect_resident_hosting = [] { return platform::detect_resident_hosting(); };
  c.spawn_detached = [](const std::filesystem::path& p) -> std::expected<void, std::string> {
    auto child = ChildProcess::spawn(Command{p, {}}, ChildOutput::Null);
    if (!child) return std::unexpected(child.error().to_string());
    // The handles close here without a wait: the program runs on by itself.
    return {};
  };
  return c;
}

// ---- Over the application ----------------------------------------------------------------------

void with_lifecycle(const ServiceContext& ctx, const framework::App& app,
                    const std::function<void(const Lifecycle&)>& body) {
  auto pause = app.state<UpdatePause>();
  if (!pause) pause = std::make_shared<UpdatePause>();
  const ServiceControl control = default_service_control(ctx.stop);
  body(Lifecycle{ctx, control, *pause, std::cerr});
}

}  // namespace tolvane::shell
