// The restart's driver: the machine and the marks read for its decision core (`RestartCore`), and
// the core's steps carried out on them.
#include <algorithm>
#include <chrono>
#include <optional>

#include "shell/link/ipc.h"
#include "shell/link/ui_error.h"
#include "shell/service/daemon_cli.h"
#include "shell/service/lifecycle.h"
#include "shell/service/service_marks.h"

namespace tolvane::shell {

namespace {

// What the restart's road keeps from one step to the next.
struct RestartRoad {
  const OpenOperation& op;
  std::chrono::steady_clock::time_point since;
  ServiceMarks marks;
  bool service_mode = false;
  // Once the stop went out, a quitting shell goes on on waits of its own (the shell's are cut by
  // the quit), for half the quit's bound: the start it owes is made if the old instance goes.
  std::optional<ServiceContext> quitting;
  bool waiting = false;
};

// The context the probes and waits run on: the shell's, or a quitting shell's own.
const ServiceContext& road_ctx(const Lifecycle& lc, const RestartRoad& road) {
  return road.quitting ? *road.quitting : lc.ctx;
}

// The restart's facts, read once as it is asked. The user's restart of a service the user stopped
// (offered where the service does not answer) is the user's start: that stop no longer stands,
// and what the restart brings up is healed as any start's. An update's install holds the restart,
// and the stop with it. (The start-up's restart is no decision of the user's: a stop made since
// it decided stands.)
std::expected<RestartSetup, std::string> restart_setup(const Lifecycle& lc, RestartRoad& road, bool automatic) {
  const auto real = [&](Timings::ms nominal) {
    return std::chrono::duration_cast<SupMs>(lc.ctx.timings.real(nominal));
  };
  MarkFacts facts = read_mark_facts(lc.ctx);
  const ResidentHosting hosting = lc.ctx.host.detect_resident_hosting();
  const bool registered = is_resident_registered(lc.ctx);
  road.marks = facts.marks;
  road.service_mode = hosting == ResidentHosting::WindowsService;
  if (!automatic && facts.user_stopped && !road.op.installing() && !facts.installing) {
    if (auto cleared = set_user_stopped(lc.ctx, road.marks, false); !cleared) return std::unexpected(cleared.error());
    facts.user_stopped = false;
  }
  RestartSetup setup;
  setup.registered = registered;
  setup.service_mode = road.service_mode;
  setup.user_autostart = hosting == ResidentHosting::UserAutostart;
  setup.earlier = facts.restart_owed;
  // (The start-up's restart was decided without the user's stop: one marked now came since, and stands.)
  setup.user_stopped = !automatic && facts.user_stopped;
  setup.automatic = automatic;
  setup.restart_wait = real(lc.ctx.timings.restart_wait);
  setup.restart_poll = real(lc.ctx.timings.restart_poll);
  setup.step_down_wait = real(lc.ctx.timings.step_down_wait);
  setup.step_down_poll = real(lc.ctx.timings.step_down_poll);
  setup.quit_bound = real(lc.ctx.timings.quit_bound);
  setup.settle_poll = real(lc.ctx.timings.settle_poll);
  return setup;
}

// The core's reading for its next step: the machine and the marks, read once.
Sighting restart_look(const Lifecycle& lc, RestartRoad& road, const RestartCore& core) {
  if (!road.quitting && core.stop_sent() && stopping(lc.ctx)) {
    road.quitting.emplace(own_waits_past_quit(lc.ctx));
  }
  if (road.waiting) reach(lc, "waiting");
  // What the machine says, with what the record knows added.
  const Sighting machine = read_sighting(lc, road_ctx(lc, road), road.service_mode, road.since);
  Sighting seen = road.op.sighting(machine);
  if (const auto started = core.started_pid(); started && lc.ctx.host.process_ended) {
    seen.started_gone = lc.ctx.host.process_ended(*started);
  }
  return seen;
}

// The host's start of `act::HostStart`.
RestartGot restart_host_start(const Lifecycle& lc, RestartRoad& road, const act::HostStart& h) {
  // The host's restart stops the service first: the window reads that stop as this restart's.
  if (h.restart) {
    road.op.stop_sent();
    road.op.host_restart_asked(true);
  }
  // The task's instance the host's restart ends with the scheduler's End.
  const auto ended = h.restart && !road.service_mode && lc.ctx.host.resident_pid ? lc.ctx.host.resident_pid()
                                                                                 : std::nullopt;
  // The restart's own start comes once its stop went out: a quit, also one that comes while the
  // host waits for the new instance, does not cut that wait (cut short, a task's start would
  // fall back to starting the program beside the task's instance). Only the host's restart,
  // whose stop the quit may still forgo, ends on it.
  // (A restart nested in this one's host call that started the program beside the task writes
  // that mark after the run this call makes.)
  const auto end_mark = road.service_mode ? std::nullopt : own_task_end_named(lc.ctx);
  road.op.host_start_asked(!h.restart);
  auto started = [&] {
    const HostStartCall call(lc.ctx);
    return resident_start_result(lc.ctx.host.start_resident(h.restart, h.restart ? road_ctx(lc, road).stop : nullptr));
  }();
  road.op.host_restart_asked(false);
  road.op.host_start_asked(false);
  // A host that gave up (on the old instance's stop, or on the start) sent no start: the
  // restart still owes it, and the window reads the manager's stop as the restart's.
  const auto* handed = std::get_if<ResidentHandover>(&started);
  if (handed != nullptr) {
    road.op.start_sent();
    note_own_instance(lc, handed->pid);
  }
  if (ended && (handed == nullptr || handed->pid == *ended)) {
    // No run followed that End (the host named none, or the instance still on its way out): the
    // task's last result will say "terminated" for this restart's own stop.
    note_own_task_end(lc.ctx, *ended, lc.diag);
  } else if (handed != nullptr) {
    task_ran_for_call(lc.ctx, handed->pid, end_mark);
  }
  if (h.restart) reach(lc, "stop sent");
  road.waiting = true;
  if (handed != nullptr) return got::HostStarted{handed->pid};
  return got::HostStarted{std::get<std::string>(std::move(started))};
}

// Carries out one of the core's steps; what it came to, for a step that answers.
std::optional<RestartGot> restart_act(const Lifecycle& lc, RestartRoad& road, const RestartStep& step) {
  if (const auto* w = std::get_if<act::WriteMark>(&step)) {
    auto written = write_restart_owed(road.marks, w->owed, this_shell_run(lc.ctx));
    if (!written) return got::Failed{written.error()};
    reach(lc, "mark written");
    return got::Ok{};
  }
  if (const auto* g = std::get_if<act::GiveBackMark>(&step)) {
    give_back_restart_owed(road.marks, g->earlier, lc.diag);
  } else if (std::holds_alternative<act::SettleMark>(step)) {
    settle_restart_owed(road.marks, lc.diag);
  } else if (std::holds_alternative<act::StepDown>(step)) {
    if (const auto ep = lc.ctx.host.daemon_endpoint ? lc.ctx.host.daemon_endpoint() : std::nullopt) {
      (void)ipc_request(lc.ctx, *ep, "daemon.step_down", nlohmann::json::object(), lc.ctx.timings.request_timeout);
    }
  } else if (const auto* h = std::get_if<act::HostStart>(&step)) {
    return restart_host_start(lc, road, *h);
  } else if (std::holds_alternative<act::SpawnProgram>(step)) {
    auto path = locate_service_program(lc.ctx);
    if (!path) return got::Failed{path.error()};
    auto spawned = lc.ctx.host.spawn_detached(*path);
    if (!spawned) return got::Failed{ui_error("ui.err_respawn", {{"err", spawned.error()}})};
    road.op.start_sent();
    note_own_instance(lc, *spawned);
    program_runs_beside_task(lc.ctx, *spawned, lc.diag);
    return got::Spawned{*spawned};
  } else if (std::holds_alternative<act::StopProgram>(step)) {
    road.op.stop_sent();
    // (A quitting shell's: on its own waits, so that a start the manager still makes is waited out.)
    auto stopped = stop_service_program(Lifecycle{road_ctx(lc, road), lc.diag});
    road.waiting = true;
    if (!stopped) return got::Failed{stopped.error()};
    return got::Ok{};
  } else if (const auto* w = std::get_if<act::WaitUntil>(&step)) {
    const auto left = w->until - std::chrono::duration_cast<SupMs>(clock_of(lc.ctx).now() - road.since);
    if (left > SupMs(0)) (void)sleep_unless_stopping(road_ctx(lc, road), left);
  }
  return std::nullopt;
}

}  // namespace

std::expected<nlohmann::json, std::string> restart_service_program(const Lifecycle& lc, bool* superseded,
                                                                 bool automatic) {
  // Opened first: a stop of the user's from here on is a later decision, which the record tells.
  const OpenOperation op(lc.ctx, Ask::Restart);
  RestartRoad road{op, clock_of(lc.ctx).now()};
  auto setup = restart_setup(lc, road, automatic);
  if (!setup) return std::unexpected(std::move(setup.error()));
  RestartCore core(std::move(*setup));
  bool told = false;
  for (;;) {
    const RestartStep step = core.next(restart_look(lc, road, core));
    write_diag(lc, core.take_diag(), core.broken(), told);
    // A start the core counts as gone out (also one the host reported failed but ran) is this
    // restart's: a resume after a failed install no longer leaves the start to it.
    if (core.start_made()) op.start_sent();
    if (auto* done = std::get_if<act::Done>(&step)) {
      reach(lc, "done");
      if (superseded != nullptr) *superseded = core.superseded();
      return std::move(done->result);
    }
    if (auto got = restart_act(lc, road, step)) core.got(*got);
  }
}

std::expected<nlohmann::json, std::string> restart_daemon_process_blocking(const Lifecycle& lc, bool* superseded) {
  bool stopped_by_user = false;
  auto r = restart_service_program(lc, &stopped_by_user);
  if (superseded != nullptr) *superseded = stopped_by_user;
  // The user's stop that superseded it says what the window shows.
  if (!stopped_by_user) settle_after_restart(lc, r, true);
  return r;
}

}  // namespace tolvane::shell
