#include "shell/service/convergence.h"

#include <chrono>
#include <mutex>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "platform/update/update_limits.h"
#include "shell/service/daemon_cli.h"
#include "shell/link/ipc.h"
#include "shell/service/service_marks.h"
#include "shell/link/ui_error.h"

namespace tolvane::shell {

namespace {


std::mutex g_phase_mutex;
std::string g_phase = "idle";

std::string debug_text(const std::optional<std::string>& v) {
  return v ? "Some(" + nlohmann::json(*v).dump() + ")" : std::string("None");
}
std::string debug_pid(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// False when the shell quits.
bool pause_for(const Lifecycle& lc, Timings::ms nominal) {
  return sleep_unless_stopping(lc.ctx, lc.ctx.timings.real(nominal));
}

}  // namespace

std::string KernelFacts::debug_string() const {
  return fmt::format(
      "KernelFacts {{ running_version: {}, running_pid: {}, on_disk_version: {}, resident_registered: {}, "
      "resident_pid: {}, user_stopped: {}, transfer_active: {}, resident_stopping: {}, resident_starting: {} }}",
      debug_text(running_version), debug_pid(running_pid), debug_text(on_disk_version), resident_registered,
      debug_pid(resident_pid), user_stopped, transfer_active, resident_stopping,
      resident_starting);
}

KernelFacts read_kernel_facts(const Lifecycle& lc) {
  KernelFacts f;
  std::optional<nlohmann::json> status;
  if (auto ep = find_live_daemon(lc.ctx)) {
    auto s = ipc_request(lc.ctx, *ep, "status", nlohmann::json::object(), lc.ctx.timings.request_timeout);
    if (s && s->is_object()) status = std::move(*s);
  }
  if (auto path = locate_service_program(lc.ctx)) {
    if (auto v = probe_service_version(lc.ctx, *path)) f.on_disk_version = std::move(*v);
  }
  f.resident_registered = is_resident_registered(lc.ctx);
  const Hosted hosted = hosted_now(lc);
  f.resident_pid = hosted.pid;
  f.resident_stopping = hosted.stopping;
  f.resident_starting = host_run_now(lc, hosted.pid, false) == HostRun::StartPending;
  f.user_stopped = is_user_stopped(lc.ctx, load_service_marks(lc.ctx));
  if (status) {
    if (auto v = status->find("version"); v != status->end() && v->is_string()) f.running_version = v->get<std::string>();
    f.running_pid = status_pid(*status);
    if (auto t = status->find("transfer_active"); t != status->end() && t->is_boolean()) f.transfer_active = t->get<bool>();
  }
  return f;
}

PassDecision convergence_pass(const KernelFacts& facts, bool repeated, bool confirmed) {
  if (facts.user_stopped) return {PassAction::NoRestart, "用户主动停了服务"};
  // Whoever stops it (the user in the service manager, most likely), that stop stands.
  if (facts.resident_stopping) return {PassAction::NoRestart, "服务管理器正在停它"};
  if (facts.resident_starting) return {PassAction::NoRestart, "服务管理器正在起它"};
  if (!facts.running_version || !facts.on_disk_version) return {PassAction::NoRestart, "读不到内核或磁盘版本"};
  const auto order = platform::compare_versions(*facts.running_version, *facts.on_disk_version);
  if (order > 0) return {PassAction::NoRestart, "内核比磁盘上的新，不降级"};
  std::string reason;
  if (order == 0) {
    if (!facts.resident_registered || !facts.running_pid || facts.resident_pid == facts.running_pid) {
      return {PassAction::Agree, {}};
    }
    reason = "内核不归服务管理器管";
  } else {
    reason = "内核比磁盘上的旧";
  }
  if (facts.transfer_active) return {PassAction::Defer, {}};
  if (repeated && !confirmed) return {PassAction::Confirm, {}};
  return {PassAction::Restart, std::move(reason)};
}

bool facts_agree(const KernelFacts& f) {
  if (f.user_stopped || !f.running_version || !f.on_disk_version) return false;
  if (platform::compare_versions(*f.running_version, *f.on_disk_version) != 0) return false;
  return !f.resident_registered || !f.running_pid || (f.resident_pid && *f.resident_pid == *f.running_pid);
}

std::string convergence_phase() {
  std::lock_guard l(g_phase_mutex);
  return g_phase;
}

void set_convergence_phase(EventSink& sink, std::string_view phase) {
  {
    std::lock_guard l(g_phase_mutex);
    g_phase = std::string(phase);
  }
  try {
    sink.emit("kernel-convergence", nlohmann::json(std::string(phase)).dump());
  } catch (...) {
  }
}

void run_kernel_convergence(const Lifecycle& lc, const std::function<KernelFacts()>& read_facts) {
  EventSink& sink = sink_of(lc.ctx);
  bool repeated = false;
  bool confirmed = false;
  for (;;) {
    const KernelFacts facts = read_facts();
    const PassDecision d = convergence_pass(facts, repeated, confirmed);
    switch (d.action) {
      case PassAction::NoRestart:
        lc.diag << fmt::format("#667: 不换内核：{}（{}）\n", d.reason, facts.debug_string());
        if (repeated) set_convergence_phase(sink, "idle");
        return;
      case PassAction::Agree:
        lc.diag << fmt::format("#667: 内核与磁盘一致（{}），不动\n", facts.debug_string());
        if (repeated) set_convergence_phase(sink, "idle");
        return;
      case PassAction::Defer:
        lc.diag << "#667: 正在传输，推迟换内核\n";
        set_convergence_phase(sink, "deferred");
        confirmed = false;
        if (!pause_for(lc, lc.ctx.timings.convergence_retry)) return;
        repeated = true;
        continue;
      case PassAction::Confirm:
        confirmed = true;
        if (!pause_for(lc, lc.ctx.timings.convergence_retry)) return;
        continue;
      case PassAction::Restart: {
        // Facts read while quitting may be cut short: no restart begins then.
        if (stopping(lc.ctx)) return;
        lc.diag << fmt::format("#667: 自动换内核：{}（{} → {}）\n", d.reason, debug_text(facts.running_version),
                               debug_text(facts.on_disk_version));
        set_convergence_phase(sink, "restarting");
        const auto result = restart_service_program(lc, nullptr, true);
        // A restart that failed, or whose new instance never answered, says so, as the user's does:
        // what the window read while it ran (its gap read as the restart) is over.
        settle_after_restart(lc, result, false);
        const KernelFacts after = read_facts();
        const bool agree = facts_agree(after);
        const std::string result_text =
            result ? "Ok(" + result->dump() + ")" : "Err(" + nlohmann::json(result.error()).dump() + ")";
        lc.diag << fmt::format("#667: 换完：{}；对账 {}（{}）\n", result_text, agree ? "一致" : "仍不一致",
                               after.debug_string());
        set_convergence_phase(sink, agree ? "done" : "failed");
        return;
      }
    }
  }
}

namespace {

StartupGot startup_got(const std::expected<OwnStart, std::string>& r) {
  if (!r) return StartupGot::Failed;
  switch (*r) {
    case OwnStart::Started: return StartupGot::Started;
    // Not wanted: the user stopped it, or it is not set up. Nothing is owed any more.
    case OwnStart::NotWanted:
    case OwnStart::StoppedOutside: return StartupGot::NotWanted;
    // The manager's own start or stop, an install, or an instance already there: waited out.
    case OwnStart::HeldBack:
    case OwnStart::AnotherStart:
    case OwnStart::Installing:
    case OwnStart::AlreadyThere: return StartupGot::HeldBack;
  }
  return StartupGot::Failed;
}

}  // namespace

void give_up_decision(const Lifecycle& lc) {
  const ServiceState state = lc.ctx.manager->state();
  if (state != ServiceState::Unreachable) {
    lc.diag << fmt::format("#1046: 内核一直不可达，服务状态为 {}，不在启动对账里拉\n", service_state_name(state));
    return;
  }
  const auto r = start_of_own(lc, Ask::Startup, "startup reconcile", start_ask_now(lc));
  if (!r) {
    lc.diag << fmt::format("#1046: 内核一直不可达，启动对账拉起失败：{}\n", r.error());
  } else if (*r == OwnStart::Started) {
    lc.diag << "#1046: 内核一直不可达，启动对账已按自愈判据拉起\n";
  } else if (*r == OwnStart::AlreadyThere) {
    lc.diag << "#1046: 内核一直不可达，服务管理器说它已在跑，启动对账没有拉起什么\n";
  } else {
    lc.diag << "#1046: 内核一直不可达，按判据不拉（未配置、用户停过、更新安装中或服务管理器在管）\n";
  }
}

void startup_reconcile(const Lifecycle& lc, const std::function<void()>& repair_autostart) {
  repair_autostart();
  // A start of the shell's own made meanwhile (a restart the user asked for while the start-up
  // waited) ran an instance too.
  const std::uint64_t starts_then = lc.ctx.supervision->with([](const Supervision& s) { return s.starts_sent(); });
  const auto started_since = [&] {
    return lc.ctx.supervision->with([](const Supervision& s) { return s.starts_sent(); }) != starts_then;
  };
  // A shell opened during an update's install: the pause is read once the installer has ended.
  if (!wait_out_install(lc)) return;
  const auto since = clock_of(lc.ctx).now();
  const ServiceMarks marks = load_service_marks(lc.ctx);
  // The installer and a restart's stop leave no instance: one the host runs now (other than the
  // one still stopping) was started since, in the service manager, and a clean stop of it is
  // someone's stop, which stands.
  const Hosted hosted_then = hosted_now(lc);
  const auto owed_then = read_restart_owed(marks);
  bool another_hosted = hosted_then.pid && !hosted_then.stopping &&
                        !(owed_then && owed_then->stopped_pid == hosted_then.pid);
  const bool paused = is_update_paused(marks);
  const bool live = daemon_alive(lc.ctx);
  const bool registered = is_resident_registered(lc.ctx);
  // A probe cut short by a quit is neither an answer nor a silence: the mark stays for the next
  // start to read, instead of being taken as "the update finished and the service is up".
  if (stopping(lc.ctx)) return;
  const auto owed = read_restart_owed(marks);
  const bool resume = consume_update_pause_mark(lc.ctx, marks, registered, live, lc.diag);
  if (resume) {
    const auto r = start_after_own_stop(lc, Ask::Resume, "resume after update", another_hosted || started_since());
    if (!r) {
      lc.diag << fmt::format("#1060: 新壳启动，拉回常驻服务失败：{}\n", r.error());
    } else if (*r == OwnStart::Started) {
      lc.diag << "#1060: 新壳启动，已把常驻服务拉回\n";
    } else {
      lc.diag << "#1060: 新壳启动，按判据不拉\n";
    }
  } else if (!paused && !owed && !live) {
    lc.diag << "#1300: 新壳启动，服务不在线且没有为更新暂停的记录——按用户停的处理，不拉\n";
  }
  // A restart that the last shell's quit cut short stopped the service and may still owe its start;
  // that start and the wait for an answer share the start-up's one bound.
  StartupSetup setup;
  setup.owed = owed;
  setup.wait = std::chrono::duration_cast<SupMs>(lc.ctx.timings.real(lc.ctx.timings.startup_wait));
  setup.poll = std::chrono::duration_cast<SupMs>(lc.ctx.timings.real(lc.ctx.timings.startup_poll));
  setup.start_takes = std::chrono::duration_cast<SupMs>(lc.ctx.timings.real(lc.ctx.timings.start_takes));
  const bool service_mode = hosted_by_service_manager(lc.ctx);
  StartupCore core(setup);
  bool told = false;
  for (;;) {
    if (stopping(lc.ctx)) return;
    const Sighting seen = read_sighting(lc, lc.ctx, service_mode, since);
    if (seen.host_pid && (!owed || seen.host_pid != owed->stopped_pid)) another_hosted = true;
    const StartupStep step = core.next(seen);
    write_diag(lc, core.take_diag(), core.broken(), told);
    if (std::holds_alternative<up::Done>(step)) return;
    if (std::holds_alternative<up::SettleMark>(step)) {
      settle_restart_owed(marks, lc.diag);
    } else if (std::holds_alternative<up::Start>(step)) {
      const auto r = start_after_own_stop(lc, Ask::Startup, "resume after restart", another_hosted || started_since());
      if (!r) lc.diag << fmt::format("F5: 新壳启动，拉回常驻服务失败：{}\n", r.error());
      core.got(startup_got(r));
    } else if (std::holds_alternative<up::Converge>(step)) {
      run_kernel_convergence(lc, [&] { return read_kernel_facts(lc); });
    } else if (std::holds_alternative<up::GiveUp>(step)) {
      give_up_decision(lc);
    } else if (const auto* w = std::get_if<up::WaitUntil>(&step)) {
      const auto left = w->until - std::chrono::duration_cast<SupMs>(clock_of(lc.ctx).now() - since);
      if (left > SupMs(0) && !sleep_unless_stopping(lc.ctx, left)) return;
    }
  }
}

}  // namespace tolvane::shell
