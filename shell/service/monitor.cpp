#include "shell/service/monitor.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <system_error>
#include <thread>

#include "shell/service/lifecycle.h"
#include "shell/link/service_input.h"
#include "shell/service/service_marks.h"
#include "shell/supervision/supervisor.h"
#include "shell/process/shell_threads.h"
#include "shell/link/ui_error.h"
#include "shell/link/utf8.h"

namespace tolvane::shell {

namespace {

// False once the shell quits.
bool pause(const ServiceContext& ctx, Timings::ms nominal) { return sleep_unless_stopping(ctx, ctx.timings.real(nominal)); }

void emit(const ServiceContext& ctx, std::string_view event, std::string payload) {
  if (ctx.sink == nullptr) return;
  try {
    ctx.sink->emit(event, std::move(payload));
  } catch (...) {
  }
}

void set_state(const ServiceContext& ctx, ServiceState state, std::optional<std::string> reason) {
  ctx.manager->set_state(sink_of(ctx), state, std::move(reason));
}

ServiceStateManager::Classified classify(const ServiceContext& ctx, bool connected, bool within_grace) {
  return ctx.manager->classify_disconnect(
      connected, within_grace, [&] { return is_user_stopped(ctx, load_service_marks(ctx)); },
      [&] { return host_stopped_cleanly(ctx); });
}

// The service manager's word, when it is starting or stopping the service, or reports it stopped
// cleanly. While a restart owes its start (this shell's, or a live shell's whose mark stands), a
// clean stop is that restart's, between its end and the start.
HostRun host_pending_run(const ServiceContext& ctx, bool restart_owes_start) {
  if (ctx.host.service_stop_pending && ctx.host.service_stop_pending()) return HostRun::StopPending;
  if (ctx.host.service_start_pending && ctx.host.service_start_pending()) return HostRun::StartPending;
  if (host_stopped_cleanly(ctx)) {
    return restart_owes_start ? HostRun::StopPending : HostRun::Stopped;
  }
  return HostRun::None;
}

// A loss while the service manager starts or stops the service is its doing, whether or not the
// service still answered: the window shows the manager's stop (or start), which the page does not
// heal; while a restart of the shell's owes its start (the supervision knows this shell's; a
// restart of an earlier shell's left its mark), the stop is that restart's. While a restart is
// under way (this shell's, or a quitting shell's that still runs), the gap between the old
// instance's end and the new one's answer is that restart's too, not a loss. A stop the user made
// in the shell still reads as the user's.
std::optional<ServiceStateManager::Classified> classify_pending(const ServiceContext& ctx, bool started_since_link = false) {
  const ServiceState current = ctx.manager->state();
  if (current == ServiceState::NotConfigured || current == ServiceState::Stopped) return std::nullopt;
  const ServiceMarks marks = load_service_marks(ctx);
  const bool mark_owes = read_restart_owed(marks).has_value();
  const bool restarter_live = mark_owes && restart_owed_by_another_live_shell(ctx, marks);
  const bool own_owes = ctx.supervision->with([](const Supervision& s) { return s.own_restart_owes_start(); });
  const HostRun run = host_pending_run(ctx, own_owes || restarter_live);
  // (Not while the host's restart of this shell's runs: that stop is the restart's own.)
  const bool own_host_restart = ctx.supervision->with([](const Supervision& s) { return s.host_restart_under_way(); });
  const auto reading =
      run == HostRun::StopPending && !own_host_restart && manager_stops_another(ctx, marks)
          ? std::optional<LossReading>(gate_reading(StartGate::HostStopping))
          : ctx.supervision->with(
                [&](const Supervision& s) { return s.loss_reading(run, mark_owes, restarter_live, started_since_link); });
  if (!reading) return std::nullopt;
  if (is_user_stopped(ctx, marks)) return ServiceStateManager::Classified{ServiceState::Stopped, "user stopped"};
  return ServiceStateManager::Classified{reading->state, reading->reason};
}

// `started_since_link`: a start of the shell's went out while the lost link was open (a restart's:
// nothing else starts an answering service), so the loss may be read after that restart ended.
void handle_loss(const ServiceContext& ctx, const std::string& error, bool started_since_link = false) {
  ctx.manager->record_connect_failed(error);
  // Another owner's process holds the pipe: the service cannot take it, whatever its manager is
  // doing (it starts, fails and is started again); the window says who holds it, not "starting".
  if (held_by_stranger(error)) {
    set_state(ctx, ServiceState::Unreachable, error);
    return;
  }
  auto [state, reason] = [&]() -> ServiceStateManager::Classified {
    if (auto pending = classify_pending(ctx, started_since_link)) return *pending;
    return classify(ctx, ctx.manager->connected(), ctx.manager->within_start_grace());
  }();
  // The manager's stop (its clean stop, or its stop of an instance other than the one the mark
  // names) came after a start of this shell's made what an earlier restart's mark owed: that stop
  // is the later word, and the next shell must not undo it for the mark.
  if (state == ServiceState::Stopped && reason == "stopped outside" &&
      ctx.supervision->with([](const Supervision& s) { return s.owed_start_stopped_outside(); })) {
    settle_restart_owed(load_service_marks(ctx), std::cerr);
  }
  set_state(ctx, state, reason ? std::move(reason) : std::optional<std::string>(error));
}

// Running, unless both the current state and a fresh look at the machine say not configured.
ServiceState answering_state(const ServiceContext& ctx, ServiceState current) {
  const ServiceState initial = initial_service_state(ctx);
  return current == ServiceState::NotConfigured && initial == ServiceState::NotConfigured ? ServiceState::NotConfigured
                                                                                          : ServiceState::Running;
}

std::string error_message(const StreamError& e) { return e.message; }

void set_state_if_unchanged(const ServiceContext& ctx, std::uint64_t generation, ServiceState state,
                            std::string reason) {
  (void)ctx.manager->set_state_if_unchanged(sink_of(ctx), generation, state, std::move(reason));
}

// The answering rule, applied only when nothing changed the state while the machine was asked.
void note_answering(const ServiceContext& ctx, std::string reason) {
  ctx.manager->set_connected(true);
  const auto seen = ctx.manager->seen();
  set_state_if_unchanged(ctx, seen.generation, answering_state(ctx, seen.state), std::move(reason));
}

// While the stream is open (or, where the service refuses subscriptions, while its probes answer)
// the service runs: a state left on starting by a start that met the service already running (its
// settle step could not reach it and changed nothing) is put right. Not while a start is still
// settling: a restart ends this very stream, and the loss must then be read as part of the start.
void confirm_running(const ServiceContext& ctx, std::string reason) {
  const auto seen = ctx.manager->seen();
  if (seen.state != ServiceState::Starting || seen.start_unsettled) return;
  ctx.manager->set_connected(true);
  set_state_if_unchanged(ctx, seen.generation, ServiceState::Running, std::move(reason));
}

constexpr std::string_view kProbedRunning = "events.subscribe unsupported; status probe ok";

}  // namespace

bool is_unsupported_marker(std::string_view error) {
  const auto parsed = parse_service_json(trim(error));
  if (!parsed || !parsed->is_object()) return false;
  const auto& doc = *parsed;
  const auto key = doc.find("key");
  return key != doc.end() && key->is_string() && key->get<std::string>() == "err.unsupported";
}

void note_event_stream_open(const ServiceContext& ctx) {
  note_answering(ctx, "event stream open");
  // An instance answers: when it is not the one a restart stopped, that restart's owed start is
  // settled, whoever made it (a later stop outside must not be undone by the mark); while a restart
  // of this shell's is under way, the mark is that restart's to settle.
  if (!ctx.supervision->with([](const Supervision& s) { return s.restart_open(); })) {
    settle_restart_mark_if_answered(ctx, std::cerr);
  }
  // An instance other than the one the user's stop stopped answers, and no stop of the user's is
  // under way: the service manager started it since, and that start is the last word.
  const ServiceMarks marks = load_service_marks(ctx);
  if (!is_user_stopped(ctx, marks)) return;
  std::optional<nlohmann::json> status;
  if (!find_live_daemon(ctx, status) || !status) return;
  const auto pid = status_pid(*status);
  if (!ctx.supervision->with([&](const Supervision& s) { return s.started_since_users_stop(pid); })) return;
  // One the manager is stopping answers on its way out (a stop another shell's restart, which the
  // user's stop superseded, sent after the start it had made): no start that stands.
  if (ctx.host.service_stop_pending && ctx.host.service_stop_pending()) return;
  if (auto cleared = user_stop_overtaken(ctx, marks); !cleared) {
    std::cerr << "F7: 清「用户停了服务」标记失败：" << cleared.error() << "\n";
  }
}

std::string subscribe_events(const ServiceContext& ctx, const DaemonEndpoint& endpoint) {
  const auto connect_deadline = std::chrono::steady_clock::now() + ctx.timings.real(ctx.timings.request_timeout);
  // A busy pipe is waited for until the deadline, or until the shell quits.
  auto stream = connect_endpoint(endpoint, connect_deadline, ctx.stop);
  if (stopping(ctx)) return "监视结束";
  if (!stream) return stream.error();
  if (auto w = (*stream)->write_all(request_line(endpoint, "events.subscribe", nlohmann::json::object()),
                                    connect_deadline);
      !w) {
    return "发送失败: " + error_message(w.error());
  }
  // A service that accepts and then says nothing must not hold the monitor for good, nor keep a
  // quitting shell waiting until the deadline: the answer is waited for in wake periods.
  const auto wake = ctx.timings.real(ctx.timings.monitor_wake);
  auto handshake = (*stream)->read_line(std::min(connect_deadline, std::chrono::steady_clock::now() + wake));
  while (!handshake && handshake.error().kind == StreamError::Kind::TimedOut &&
         std::chrono::steady_clock::now() < connect_deadline) {
    if (stopping(ctx)) return "监视结束";
    handshake = (*stream)->read_line(std::min(connect_deadline, std::chrono::steady_clock::now() + wake));
  }
  if (!handshake) return "读取握手响应失败: " + error_message(handshake.error());
  if (!is_valid_utf8(*handshake)) return "读取握手响应失败: stream did not contain valid UTF-8";
  auto parsed = parse_service_json(trim(*handshake));
  if (!parsed) return "响应不是 JSON: " + parsed.error();
  const nlohmann::json answer = std::move(*parsed);
  const auto ok = answer.is_object() ? answer.find("ok") : answer.end();
  if (!answer.is_object() || ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) {
    const auto error = answer.is_object() ? answer.find("error") : answer.end();
    return map_daemon_error(answer.is_object() && error != answer.end() ? *error : nlohmann::json(nullptr));
  }
  note_event_stream_open(ctx);
  // Without a deadline of its own, but looking up every wake period, so that a stop request ends
  // the wait and the state is looked at, while the stream is quiet and during a flood alike.
  auto next_look = std::chrono::steady_clock::now() + wake;
  const auto look_up = [&] {
    next_look = std::chrono::steady_clock::now() + wake;
    if (stopping(ctx)) return false;
    confirm_running(ctx, "event stream open");
#ifdef TOLVANE_TEST_HOOKS
    if (ctx.monitor_looked_up) ctx.monitor_looked_up();
#endif
    return true;
  };
  for (;;) {
    auto line = (*stream)->read_line(next_look);
    if (!line && line.error().kind == StreamError::Kind::TimedOut) {
      if (!look_up()) return "监视结束";
      continue;
    }
    if (!line && line.error().kind == StreamError::Kind::TooLong) return "事件不是 JSON: " + line.error().message;
    if (!line) return "读取事件失败: " + error_message(line.error());
    if (line->empty()) return "订阅连接被服务端关闭";
    if (!is_valid_utf8(*line)) return "读取事件失败: stream did not contain valid UTF-8";
    // Checked, then relayed as received: members in the order the service wrote them, and no
    // copy of a value the page reads as text anyway.
    auto payload = event_payload(*line);
    if (!payload) return "事件不是 JSON: " + payload.error();
    emit(ctx, "daemon-event", std::move(*payload));
    if (std::chrono::steady_clock::now() >= next_look && !look_up()) return "监视结束";
  }
}

std::optional<DaemonEndpoint> monitor_look(const ServiceContext& ctx) {
  std::optional<nlohmann::json> status;
  auto endpoint = find_live_daemon(ctx, status);
  // A restart under way is told of the answer: an instance that comes and goes inside the host's
  // restart answers none of the restart's own readings.
  // With none under way, an answer of another instance than the one a restart stopped settles its
  // mark at once: the manager's stop that may follow before the next probe stands.
  if (const auto pid = status ? status_pid(*status) : std::nullopt) {
    const bool restart_open = ctx.supervision->with([&](Supervision& s) {
      s.answer_seen(*pid);
      return s.restart_open();
    });
    if (!restart_open && !stopping(ctx)) settle_restart_mark_on_answer(ctx, *pid, std::cerr);
  }
  // A probe that the quit cut short found nothing out: no loss to classify or log.
  if (stopping(ctx)) return std::nullopt;
  if (!endpoint) {
    handle_loss(ctx, endpoint.error());
    return std::nullopt;
  }
  return std::move(*endpoint);
}

void service_monitor_loop(const ServiceContext& ctx) {
  while (!stopping(ctx)) {
    const auto endpoint = monitor_look(ctx);
    if (stopping(ctx)) return;
    if (endpoint) {
      const auto starts = [&] { return ctx.supervision->with([](const Supervision& s) { return s.starts_sent(); }); };
      const std::uint64_t starts_at_open = starts();
      const std::string ended = subscribe_events(ctx, *endpoint);
      if (stopping(ctx)) return;
      if (is_unsupported_marker(ended)) {
        note_answering(ctx, std::string(kProbedRunning));
        for (;;) {
          if (!pause(ctx, ctx.timings.unsupported_probe_period)) return;
          auto probe = find_live_daemon(ctx);
          if (stopping(ctx)) return;
          if (!probe) {
            ctx.manager->record_connect_failed(probe.error());
            if (auto pending = classify_pending(ctx)) {
              set_state(ctx, pending->first, pending->second);
              break;
            }
            auto [state, reason] = classify(ctx, true, false);
            // Here the reason is always the probe's error, also when the state becomes stopped.
            set_state(ctx, state, probe.error());
            break;
          }
          confirm_running(ctx, std::string(kProbedRunning));
        }
      } else {
        handle_loss(ctx, ended, starts() > starts_at_open);
      }
    }
    if (!pause(ctx, ctx.timings.monitor_retry)) return;
  }
}

void monitor_thread_body(const ServiceContext& ctx, std::ostream& err) {
  // A monitor that died would leave the state unchanged for good: log what went wrong and go on.
  while (!stopping(ctx)) {
    try {
      service_monitor_loop(ctx);
      return;
    } catch (const std::exception& e) {
      err << "service monitor: " << e.what() << ", monitoring goes on\n";
    } catch (...) {
      err << "service monitor: unknown exception, monitoring goes on\n";
    }
    (void)pause(ctx, ctx.timings.monitor_retry);
  }
}

void start_service_monitor(std::shared_ptr<const ServiceContext> ctx, const ThreadSpawner& spawn, std::ostream& err) {
  if (!ctx || !ctx->manager || ctx->manager->exchange_monitor_started()) return;
  try {
    spawn([ctx] { monitor_thread_body(*ctx); });
  } catch (const std::system_error&) {
    // The shell goes on without it: the window, the tray and the commands still serve the user.
    err << "failed to spawn thread\n";
  }
}

void tray_stop_worker(const ServiceContext& ctx, const StopDaemon& stop_daemon_blocking) {
  std::expected<void, std::string> outcome;
  try {
    outcome = stop_daemon_blocking();
  } catch (...) {
    outcome = std::unexpected(ui_error("ui.err_generic", {{"reason", "internal"}}));
  }
  // The user's start came during it and stands: the stop did not fail, and nothing changed to tell.
  if (!outcome && stop_gave_way(outcome.error())) return;
  if (outcome) set_state(ctx, ServiceState::Stopped, "tray stop");
  emit(ctx, "service-stopped", outcome ? std::string("null") : compact_json(outcome.error()));
}

}  // namespace tolvane::shell
