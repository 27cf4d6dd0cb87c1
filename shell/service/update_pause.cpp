#include "shell/service/lifecycle.h"

#include <chrono>

#include <fmt/format.h>

#include "shell/service/service_marks.h"

// An update's install: the pause before it, the wait for its installer, and the resume after a
// failed one. Every start of the shell's is held while the installer runs.

namespace tolvane::shell {

void pause_daemon_for_update_blocking(const Lifecycle& lc) {
  const ServiceMarks marks = load_service_marks(lc.ctx);
  // The install holds every start; only what runs, or would run, is resumed after it: a stop the
  // user made (in the shell or in the service manager) stands past the update.
  StartAsk ask = start_ask_now(lc);
  // An earlier pause whose install ended with no shell left to resume the service still owes that
  // resume: the manager's clean stop is its installer's, no stop of the user's.
  if (ask.run == HostRun::Stopped && is_update_paused(marks) && update_pause_resumes(marks)) ask.exit_code.reset();
  // A start of the user's under way is the last decision, whatever stop it waits out (the
  // manager's, or the shell's own that went out after it): the install holds that start, and the
  // resume makes it.
  // Not a stop the manager makes while the host still answers that start: the instance it stops
  // is the one that start brought up.
  const bool manager_stop = ask.run == HostRun::StopPending || (ask.run == HostRun::Stopped && ask.exit_code == 0u);
  const bool start_owed = ask.wanted && lc.ctx.supervision->with([&](const Supervision& s) {
    return s.user_start_under_way() && !(manager_stop && s.host_start_in_call());
  });
  const bool resume = pause_for_update(ask) || start_owed;
  // The install holds every start of this shell's from here: the record's hold stands whatever
  // becomes of the mark.
  { const OpenOperation pause(lc.ctx, Ask::UpdatePause); }
  const auto now_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (auto written = set_update_paused(marks, true, now_s, resume); !written) {
    lc.diag << fmt::format("#1300: 落「为更新暂停」标记失败，不暂停服务：{}\n", written.error());
    return;
  }
  if (!resume) lc.diag << "#1060: 服务已被用户停掉，更新后不拉\n";
  // The manager's stop (made, or under way) came after a start of this shell's made what an
  // earlier restart's mark owed: it stands past the update, over the mark too.
  if (!resume && ask.wanted && manager_stop) {
    const bool owed_start_stopped = lc.ctx.supervision->with([&ask](Supervision& s) {
      s.pause_found_stop(ask.run == HostRun::StopPending ? ask.host_pid : std::nullopt);
      return s.owed_start_stopped_outside();
    });
    if (owed_start_stopped) settle_restart_owed(marks, lc.diag);
  }
  lc.diag << "#1063: 本平台由安装器负责停/起服务，壳不暂停\n";
}

bool wait_out_install(const Lifecycle& lc) {
  const ServiceMarks marks = load_service_marks(lc.ctx);
  if (!install_running(lc.ctx, marks)) return true;
  lc.diag << "#1060: 更新的安装器还在跑，等它结束再对账\n";
  const auto deadline = clock_of(lc.ctx).now() + lc.ctx.timings.real(lc.ctx.timings.install_wait);
  while (install_running(lc.ctx, marks)) {
    if (clock_of(lc.ctx).now() >= deadline) {
      lc.diag << fmt::format("#1060: 等安装器结束超时（{} ms），它还在跑，不拉\n",
                             lc.ctx.timings.real(lc.ctx.timings.install_wait).count());
      return true;
    }
    if (!sleep_unless_stopping(lc.ctx, lc.ctx.timings.real(lc.ctx.timings.startup_poll))) return false;
  }
  return true;
}

void note_installer_started(const Lifecycle& lc, std::uint32_t pid) {
  const auto stamp = lc.ctx.host.running_process_stamp ? lc.ctx.host.running_process_stamp(pid) : std::nullopt;
  if (!stamp) {
    lc.diag << fmt::format("#1060: 安装器 pid={} 已经不在了，不记入「为更新暂停」标记\n", pid);
    return;
  }
  if (auto written = set_update_installer(load_service_marks(lc.ctx), InstallerRun{pid, *stamp}); !written) {
    lc.diag << fmt::format("#1300: 把安装器记入「为更新暂停」标记失败：{}\n", written.error());
  }
}

std::expected<bool, std::string> resume_after_failed_update_blocking(const Lifecycle& lc) {
  { const OpenOperation failed(lc.ctx, Ask::InstallFailed); }
  const ServiceMarks marks = load_service_marks(lc.ctx);
  // Only a pause that found the service wanted resumes it.
  const bool resume = is_update_paused(marks) && update_pause_resumes(marks);
  if (auto cleared = set_update_paused(marks, false, 0); !cleared) {
    lc.diag << fmt::format("#1300: 清「为更新暂停」标记失败：{}\n", cleared.error());
  }
  if (!resume) {
    lc.diag << "#1060: 更新失败；暂停时服务已被用户停掉（或没有暂停记录），不拉\n";
    return false;
  }
  // The installer may have failed before its stop was done: that stop is its own, as a finished
  // one is (start_after_own_stop), and is waited out.
  if (!wait_out_manager_stop(lc)) return false;
  auto r = start_after_own_stop(lc, Ask::Resume, "update failed");
  if (!r) return std::unexpected(std::move(r.error()));
  return *r == OwnStart::Started;
}

}  // namespace tolvane::shell
