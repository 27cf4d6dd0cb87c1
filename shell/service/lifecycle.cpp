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

std::optional<std::uint32_t> status_pid(const nlohmann::json& status) {
  const auto pid = status.find("pid");
  if (pid == status.end() || !pid->is_number_integer()) return std::nullopt;
  if (pid->is_number_unsigned()) {
    const auto v = pid->get<std::uint64_t>();
    if (v > 0xFFFF'FFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  const auto v = pid->get<std::int64_t>();
  if (v < 0 || v > 0xFFFF'FFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(v);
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

// The restart's start is done: its mark goes. False when it could not be removed (printed).
bool paid_restart(const Lifecycle& lc) {
  if (auto cleared = set_restart_owed(load_service_marks(lc.ctx), false); !cleared) {
    lc.diag << fmt::format("F5: 清「重启未完成」标记失败：{}\n", cleared.error());
    return false;
  }
  return true;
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

std::expected<RespawnOutcome, std::string> respawn_daemon(const Lifecycle& lc, bool step_down) {
  std::optional<std::string> message;
  if (is_resident_registered(lc.ctx)) {
    if (step_down) {
      const auto job = lc.control.resident_pid();
      if (auto ep = find_live_daemon(lc.ctx)) {
        auto status = ipc_request(lc.ctx, *ep, "status", nlohmann::json::object(), lc.ctx.timings.request_timeout);
        const auto pid = status && status->is_object() ? status_pid(*status) : std::nullopt;
        if (pid && needs_step_down(job, *pid)) {
          lc.diag << fmt::format("#732: 在跑的内核 pid={} 不归服务管理器（job pid={}），请它退位\n", *pid,
                                 optional_debug(job));
          (void)ipc_request(lc.ctx, *ep, "daemon.step_down", nlohmann::json::object(),
                            lc.ctx.timings.request_timeout);
          wait_until_gone(lc, lc.timings.step_down_wait, lc.timings.step_down_poll);
        }
      }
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
  if (auto marked = set_user_stopped(lc.ctx, load_service_marks(lc.ctx), true); !marked) {
    return std::unexpected(marked.error());
  }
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

  // Nothing is stopped once the shell quits: a restart that has not begun does not begin.
  if (stopping(lc.ctx)) return std::unexpected(quit_cancelled("restart"));

  std::optional<std::string> pending;
  bool owed = false;
  if (is_resident_registered(lc.ctx)) {
    // From its stop until its new instance runs, the restart owes a start: a quit meanwhile (which
    // ends every wait, also the one for the old instance to go) leaves it to the next start of the
    // shell instead of leaving the service stopped for good.
    const ServiceMarks marks = load_service_marks(lc.ctx);
    if (auto marked = set_restart_owed(marks, true); !marked) {
      lc.diag << fmt::format("F5: 落「重启未完成」标记失败：{}\n", marked.error());
    }
    owed = true;
    if (auto r = respawn_daemon(lc, true); !r) {
      pending = ui_error("ui.err_restart", {{"err", r.error()}});
    } else {
      owed = !paid_restart(lc);
    }
  } else if (auto stopped = stop_service_program(lc); !stopped) {
    pending = ui_error("ui.err_kill_old", {{"err", stopped.error()}});
  } else if (lc.ctx.host.hosting_is_user_autostart && lc.ctx.host.hosting_is_user_autostart()) {
    if (auto path = locate_service_program(lc.ctx); !path) {
      pending = path.error();
    } else if (auto spawned = lc.control.spawn_detached(*path); !spawned) {
      pending = ui_error("ui.err_restart", {{"err", spawned.error()}});
    }
  }
  if (pending) {
    if (!is_resident_registered(lc.ctx)) return std::unexpected(std::move(*pending));
    lc.diag << fmt::format("F5: 服务管理器重启报错（{}），仍等新实例答话再下结论\n", *pending);
  }

  const auto deadline = SteadyClock::now() + lc.ctx.timings.real(lc.timings.restart_wait);
  for (;;) {
    // A quitting shell reports the new instance as still starting, which it may well be; what
    // answers then may be the old one, still on its way out.
    if (stopping(lc.ctx)) break;
    if (auto status = live_status(lc, lc.ctx.timings.request_timeout)) {
      // The old instance answering (a service slow to stop) has not paid the restart's start.
      if (owed && (!old_pid || status_pid(*status) != old_pid)) (void)paid_restart(lc);
      return restart_report(old_version, status_version(*status), true);
    }
    if (SteadyClock::now() >= deadline || !sleep_nominal(lc, lc.timings.restart_poll)) break;
  }
  if (pending) return std::unexpected(std::move(*pending));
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
