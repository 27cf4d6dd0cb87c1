// The restart's wait for its new instance, and what it owes once that wait ends without one.
#include "shell/supervision/supervisor.h"

#include <algorithm>

#include <fmt/format.h>

#include "shell/supervision/core_text.h"

namespace tolvane::shell {

using core_text::pid_text;
using core_text::restart_error;

RestartStep RestartCore::enter_wait(const Sighting& seen) {
  phase_ = Phase::Waiting;
  deadline_ = seen.now + s_.restart_wait;
  return wait_step(seen);
}

RestartStep RestartCore::wait_step(const Sighting& seen) {
  if (seen.quitting && !quitting_) {
    // A quitting shell goes on for half the quit's bound: the stop went out, so the start it owes
    // is made if the old instance goes in that time.
    quitting_ = true;
    deadline_ = std::min(deadline_, seen.now + s_.quit_bound / 2);
  }
  for (const auto pid : {seen.answering_pid, seen.holder_pid, seen.host_pid}) {
    if (stop_sent_ && pid && !is_old(pid) && pid != started_pid_) other_seen_ = true;
  }
  // (The monitor's too: an instance the host started and the manager stopped inside the host's
  // restart, which then reported a failure, answered no reading of this restart's.)
  for (const auto pid : seen.answered_meanwhile) {
    if (stop_sent_ && !is_old(pid) && pid != started_pid_) other_seen_ = true;
  }
  if (seen.answers && !(owed_.stopped_pid && seen.answering_pid == owed_.stopped_pid) &&
      !(old_pid_ && seen.answering_pid == old_pid_) && !is_old(seen.answering_pid)) {
    answered_ = true;
    // The host's new instance after a host restart that reported a failure: the host started it
    // all the same, a start of this restart's that a later stop of the manager's comes after.
    if (stop_sent_ && !start_sent_ && seen.host_pid && seen.answering_pid == seen.host_pid) host_started_ = true;
    auto report = restart_report(old_version_, seen.version, true);
    if (!s_.registered) return finish(std::move(report));
    final_ = std::move(report);
    return act::SettleMark{};
  }
  // A clean stop once an install began is the installer's: the start waits for the install. One the
  // manager began before it, of the instance this restart started, is the manager's.
  if (start_sent_ && started_pid_ && seen.host_pid == started_pid_ && seen.run == HostRun::StopPending &&
      !seen.installing) {
    stopped_outside_ = true;
  }
  if (seen.installing || seen.install_came) install_seen_ = true;
  // The update's pause found the manager stopping an instance this restart's host restart ran: a
  // stop made before that install, no installer's.
  const bool stop_before_install =
      !install_seen_ || (seen.stopping_in_host_restart && !is_old(seen.stopping_in_host_restart));
  // Another restart's mark replaced this one's: that restart stopped what it found and owes its
  // start; this one's owed start was taken over, and the mark is not its own to settle.
  if (s_.registered && mark_written_ && !start_sent_ && seen.owed_mark && !(*seen.owed_mark == owed_)) {
    note("F5: 重启标记已换成另一次重启的，欠下的启动由它接手，不再拉\n");
    yielded_ = true;
    return finish(std::unexpected(restart_error("the start it owed was taken over")));
  }
  if (s_.registered && stopped_cleanly(seen) && (stop_before_install || stopped_outside_ || seen.started_since_install)) {
    // The instance this restart started was stopped cleanly before it answered, or one someone
    // else started meanwhile was (also another start of the shell's after an install: the
    // installer's stop came before it): either stop came after this restart's decision, and stands.
    // (Also one it took for met on the endpoint by the old instance: it was still starting there,
    // and that stop found it. Its mark is still owed, and settled.)
    if (!start_sent_ && started_pid_ && !is_old(started_pid_) && seen.started_gone) {
      return yield_to_manager_stop("重启拉起的新实例还在起就被正常停掉，以它为准，不再起");
    }
    if (start_sent_ && started_pid_ && seen.started_gone) {
      // Its mark went with its start: whatever mark is there now is another restart's.
      note("F5: 重启拉起的新实例没答话就在服务管理器里被正常停掉，以它为准\n");
      yielded_ = true;
      return finish(std::unexpected(restart_error("service manager: stopped")));
    }
    if (!start_sent_ && ((other_seen_ && stop_before_install) || seen.started_since_install)) {
      return yield_to_manager_stop("重启欠着启动时别人拉起的实例在服务管理器里被正常停掉，以它为准，不起");
    }
  }
  // The manager stops a new instance while the start is owed (the one its failed host restart ran
  // after all, or one someone else started): that stop came after this restart's decision, and
  // nothing stays owed over it (a quitting shell may not live to see it end).
  if (s_.registered && s_.service_mode && !start_sent_ && seen.run == HostRun::StopPending && seen.host_pid &&
      !is_old(seen.host_pid) && stop_before_install) {
    return yield_to_manager_stop("重启欠着启动时服务管理器在停一个新实例，以它为准，不起");
  }
  // The host's new instance went, and another holds the endpoint: it met that one there after
  // all (it came up late, or the host was still stopping it). Nothing new was started: the start
  // is owed again, and its mark is put back.
  // (Not when another start of the shell's made what holds it, a heal's: that start made the one
  // owed, and what becomes of its instance is that start's.)
  const bool holder_is_own = seen.holder_pid && std::find(seen.own_pids.begin(), seen.own_pids.end(),
                                                          *seen.holder_pid) != seen.own_pids.end();
  if (s_.registered && start_sent_ && started_pid_ && seen.host_pid != started_pid_ && seen.holder_pid &&
      seen.holder_pid != started_pid_ && holder_is_own && !is_old(seen.holder_pid)) {
    note(fmt::format("F5: 新实例没起来，pid={} 是壳的另一次拉起起的，欠下的启动已由它做了\n", pid_text(seen.holder_pid)));
    yielded_ = true;
    return finish(std::unexpected(restart_error("the start it owed was taken over")));
  }
  if (s_.registered && start_sent_ && started_pid_ && seen.host_pid != started_pid_ && seen.holder_pid &&
      seen.holder_pid != started_pid_) {
    start_sent_ = false;
    started_pid_.reset();
    note(fmt::format("F5: 新实例没起来，pid={} 还占着管道，重启标记放回\n", pid_text(seen.holder_pid)));
    return act::WriteMark{owed_};
  }
  // The instance the start made ended without a word, and nothing else is there: it met the old
  // one on the endpoint, which left between two looks. Nothing new was started: the mark is put
  // back, and the start made once more.
  if (s_.registered && start_sent_ && start_came_to_nothing(seen)) {
    start_sent_ = false;
    fizzled_ = true;
    note(fmt::format("F5: 新实例 pid={} 没答话就退出了，此时已无实例，重启标记放回\n", pid_text(started_pid_)));
    started_pid_.reset();
    return act::WriteMark{owed_};
  }
  // The program the shell started itself ended without a word, and no instance of ours is there: it
  // met another on the endpoint (one still starting when the restart stopped, which no look saw and
  // which left since, or another owner's process, which no look names), or failed. Nothing of this
  // restart runs, and it is not "still starting": it failed, and the window reads so (no start again
  // here: what holds the endpoint now is the heal's to judge).
  if (!s_.registered && !s_.user_autostart && start_sent_ && start_came_to_nothing(seen)) {
    start_sent_ = false;
    const std::string err = "新实例没有答话就退出了";
    note(fmt::format("F5: 新实例 pid={} {}，此时已无实例\n", pid_text(started_pid_), err));
    started_pid_.reset();
    return finish(std::unexpected(quitting_ ? quit_cancelled("restart") : restart_error(err)));
  }
  if (fizzled_ && !start_sent_ && start_tried_) {
    // The one more start came to nothing too, or none was left: the start stays owed.
    const std::string err = "新实例没有答话就退出了";
    note(fmt::format("F5: {}，重启标记留给下次启动\n", err));
    return finish(std::unexpected(quitting_ ? quit_cancelled("restart") : restart_error(err)));
  }
  // The mark this restart wrote is gone, and it did not settle it: another (a new shell's
  // start-up, the user) took the owed start over, and what came of it stands. Not once an install
  // came since: its installer stopped what that start ran, and the resume after it gives way to
  // this restart's start; unless another start of the shell's went out after that install came.
  if (s_.registered && mark_written_ && !start_sent_ && !seen.restart_owed &&
      (!install_seen_ || seen.started_since_install)) {
    note("F5: 重启欠下的启动已被别处接手（标记已清），不再拉\n");
    yielded_ = true;
    return finish(std::unexpected(restart_error("the start it owed was taken over")));
  }
  // The old instance is gone and the host's restart did not start a new one (it gave up on a
  // service slower to stop than its wait, or killed it): the start is made now, once.
  if (s_.registered && !start_sent_ && !start_tried_ && every_instance_gone(seen) && !seen.installing) {
    start_tried_ = true;
    // Every instance seen so far is gone: one seen from here on came with this start.
    for (const auto pid : seen.answered_meanwhile) note_old(pid);
    phase_ = Phase::Starting;
    return act::HostStart{false};
  }
  // With nothing registered the shell started the program itself: it starts it again once the old
  // instance is gone (started before, the new one would meet the old on the endpoint and leave).
  if (!s_.registered && !s_.user_autostart && !start_sent_ && !start_tried_ && every_instance_gone(seen) &&
      !seen.installing) {
    start_tried_ = true;
    phase_ = Phase::Spawning;
    return act::SpawnProgram{};
  }
  if (seen.now >= deadline_) {
    if (quitting_) {
      note("F5: 退出前等新实例超时，重启标记留给下次启动\n");
      return finish(std::unexpected(quit_cancelled("restart")));
    }
    if (pending_) {
      note(fmt::format("F5: 重启等待超时：{}\n", *pending_));
      return finish(std::unexpected(*pending_));
    }
    if (!start_sent_) {
      // The old instance outlived the wait, so no start went out: not "still starting", and the
      // mark stays owed.
      const std::string err = fmt::format("旧实例 pid={} 在等待内没有退出，没有拉起新实例", pid_text(old_pid_));
      note(fmt::format("F5: {}\n", err));
      return finish(std::unexpected(restart_error(err)));
    }
    // The service manager is stopping the service the start brought up: its stop came after this
    // restart's decision and is the last word, not a start still under way.
    if (s_.registered && s_.service_mode && seen.run == HostRun::StopPending) {
      note("F5: 重启拉起的新实例没答话，服务管理器正在停它，以它为准\n");
      yielded_ = true;
      return finish(std::unexpected(restart_error("service manager: stop-pending")));
    }
    note("F5: 重启已发出启动，等待内新实例没有答话\n");
    return finish(restart_report(old_version_, std::nullopt, false));
  }
  const SupMs poll = quitting_ ? s_.settle_poll : s_.restart_poll;
  return act::WaitUntil{std::min(deadline_, seen.now + poll)};
}

std::optional<std::uint32_t> RestartCore::came_since_step_down(const Sighting& seen) const {
  if (!stop_sent_ || seen.quitting || seen.installing) return std::nullopt;
  for (const auto pid : {seen.answering_pid, seen.holder_pid, seen.host_pid}) {
    if (pid && !is_old(pid)) return pid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> RestartCore::new_seen_meanwhile(const Sighting& seen) const {
  for (const auto pid : seen.answered_meanwhile) {
    if (!is_old(pid) && pid != started_pid_) return pid;
  }
  return std::nullopt;
}

bool RestartCore::start_came_to_nothing(const Sighting& seen) const {
  // A clean stop the service manager reports is someone's stop: it stands.
  return started_pid_ && seen.started_gone && every_instance_gone(seen) && !stopped_cleanly(seen);
}
}  // namespace tolvane::shell
