// The restart's decisions, one step at a time.
#include "shell/supervision/supervisor.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "shell/supervision/core_text.h"

namespace tolvane::shell {

using core_text::pid_text;
using core_text::restart_error;

namespace {

constexpr std::string_view kSuperseded = "superseded: the user stopped the service";

}  // namespace

std::vector<std::string> RestartCore::take_diag() { return std::exchange(diag_, {}); }

void RestartCore::got(const RestartGot& result) {
  last_ = result;
  // The next reading reports on the process this start made.
  if (const auto* host = std::get_if<got::HostStarted>(&result)) {
    if (const auto* pid = std::get_if<std::uint32_t>(&host->outcome)) started_pid_ = *pid;
  } else if (const auto* spawned = std::get_if<got::Spawned>(&result)) {
    started_pid_ = spawned->pid;
  }
}

RestartStep RestartCore::finish(std::expected<nlohmann::json, std::string> r) {
  phase_ = Phase::Finished;
  return act::Done{std::move(r)};
}

RestartStep RestartCore::next(const Sighting& seen) {
  RestartStep step = [&]() -> RestartStep {
    const auto last = std::exchange(last_, std::nullopt);
    // The user's stop is the later decision: whatever this restart has done, it makes no start
    // from here on, what it already started is stopped again, and its report says so (also when
    // the stop came after its last look, before its report).
    // (Once superseded, it stays so: a start of the user's made since, in another shell, clears the
    // stop's mark, and that start is not this restart's to report.)
    if (phase_ != Phase::Finished && (superseded_ || seen.superseded || (seen.user_stopped && !s_.user_stopped))) {
      final_.reset();
      return supersede(seen, last);
    }
    if (final_) {
      // The mark's last word went out: the result follows.
      auto r = std::move(*final_);
      final_.reset();
      return finish(std::move(r));
    }
    switch (phase_) {
      case Phase::Begin: {
        if (seen.answers) {
          old_version_ = seen.version;
          old_pid_ = seen.answering_pid;
        }
        // A service that does not answer is still an instance: any later answer of it is not the
        // new one. The process holding its endpoint is the one that answers; one the shell started
        // itself when the host would not run the service is known to no host.
        if (!old_pid_) old_pid_ = seen.holder_pid;
        if (!old_pid_) old_pid_ = seen.host_pid;
        // Every instance there before the restart is an old one, also the host's own while another
        // answers (a task instance waiting for the endpoint): once the answering one has gone, its
        // answer is not the new instance's.
        note_old(seen);
        found_hosted_ = seen.host_pid;
        found_none_ = every_instance_gone(seen);
        found_none_unstopped_ = found_none_ && !stopped_cleanly(seen);
        // Nothing is stopped once the shell quits: a restart that has not begun does not begin.
        if (seen.quitting) return finish(std::unexpected(quit_cancelled("restart")));
        if (seen.installing) {
          note("#1060: 更新安装中，不重启\n");
          return finish(std::unexpected(restart_error("an update is being installed")));
        }
        // A restart the start-up decided on a running service: the user's stop made since its
        // facts were read is the later decision.
        if (s_.automatic && (s_.user_stopped || seen.user_stopped)) {
          note("F5: 自动换内核前用户已停了服务，不重启\n");
          return finish(std::unexpected(restart_error(kSuperseded)));
        }
        // So is a clean stop made in the service manager since.
        if (s_.automatic && stopped_cleanly(seen)) {
          note("F5: 自动换内核前服务已在服务管理器里被正常停掉，不重启\n");
          return finish(std::unexpected(restart_error("service manager: stopped")));
        }
        if (s_.registered && host_pending(seen)) {
          note(fmt::format("F5: 服务管理器正在{}服务，重启交给它，不停不起\n",
                           seen.run == HostRun::StopPending ? "停" : "起"));
          auto failed = std::unexpected(restart_error(fmt::format("service manager: {}", host_run_text(seen.run))));
          if (!seen.restart_owed || seen.owed_by_live_restart) return finish(std::move(failed));
          // The start an earlier restart still owes is the manager's to make or to forgo now: its
          // decision is the last, and nothing stays owed over it.
          yielded_ = true;
          final_ = std::move(failed);
          return act::SettleMark{};
        }
        if (!s_.registered) {
          phase_ = Phase::Stopping;
          stop_sent_ = true;
          return act::StopProgram{};
        }
        // A start an earlier restart still owes is owed until a start goes out, whatever this one
        // does.
        owed_ = restart_owed_for(old_pid_, s_.earlier);
        phase_ = Phase::MarkWritten;
        return act::WriteMark{owed_};
      }
      case Phase::MarkWritten: {
        if (last && std::holds_alternative<got::Failed>(*last)) {
          const auto& e = std::get<got::Failed>(*last).error;
          note(fmt::format("F5: 落「重启未完成」标记失败，不停服务：{}\n", e));
          return finish(std::unexpected(restart_error(e)));
        }
        mark_written_ = true;
        // The instance the first look found hosted was stopped cleanly since: that stop is the
        // manager's, after the user's decision (its endpoint, still held on the way out, asks for
        // no step-down).
        if (found_hosted_ && stopped_cleanly(seen)) {
          return yield_to_manager_stop("服务管理器在重启发出停止之前停了服务，以它为准，不起");
        }
        // A service that seems stuck is known by the process that holds its endpoint.
        const auto pid = seen.answers ? seen.answering_pid : seen.holder_pid;
        if (pid && needs_step_down(seen.host_pid, *pid)) {
          // A quit is never what stops the service: once the shell quits, no stop goes out.
          if (seen.quitting) return give_back_and_finish(std::unexpected(quit_cancelled("restart")));
          // It came up after the first look: the instance this restart stops, whose answers, also
          // while it steps down, are not the new one's.
          if (!old_pid_) old_pid_ = pid;
          note_old(pid);
          note(fmt::format("#732: 在跑的内核 pid={} 不归服务管理器（job pid={}），请它退位\n", *pid,
                           pid_text(seen.host_pid)));
          stop_sent_ = true;
          stepped_down_ = *pid;
          phase_ = Phase::SteppingDown;
          step_down_deadline_ = seen.now + s_.step_down_wait;
          return act::StepDown{*pid};
        }
        return host_restart(seen);
      }
      case Phase::SteppingDown:
        // An instance neither old nor this restart's came up once the step-down went out (the
        // manager's start, the user's in the service manager): it made the start this restart
        // owes, a later decision than its own. It is waited for as this restart's new one, not
        // restarted.
        if (const auto other = came_since_step_down(seen)) {
          note(fmt::format("F5: 退位后 pid={} 已由别人拉起，重启不再经服务管理器重启，等它答话\n", *other));
          return enter_wait(seen);
        }
        if (!seen.answers || seen.quitting) return host_restart(seen);
        if (seen.now >= step_down_deadline_) {
          note(fmt::format("#732: 等 pid={} 退位超时，照常重启\n", pid_text(old_pid_)));
          return host_restart(seen);
        }
        return act::WaitUntil{std::min(step_down_deadline_, seen.now + s_.step_down_poll)};
      case Phase::HostRestart:
      case Phase::Starting: {
        const bool first = phase_ == Phase::HostRestart;
        const auto* started = last ? std::get_if<got::HostStarted>(&*last) : nullptr;
        if (started != nullptr) {
          if (const auto* pid = std::get_if<std::uint32_t>(&started->outcome)) {
            note(fmt::format("#732: 内核交由服务管理器拉起 pid={}\n", *pid));
            started_pid_ = *pid;
            return check_start(seen);
          }
          const auto& message = std::get<std::string>(started->outcome);
          // The host reported a failure, yet runs an instance that was not there before (it came
          // up, then something stopped it before the host's wait saw it run): the start went out.
          // So did one a look of the shell's saw come and go meanwhile (the monitor's answer, another
          // body's look): the manager stopped it before the host's wait saw it run.
          // (Not once another restart's mark replaced this one's: that restart stopped what it
          // found, and its owed start is its own to settle.)
          // So did one an update's pause found the manager stopping inside that call.
          auto ran = seen.host_pid && !is_old(seen.host_pid) ? seen.host_pid : new_seen_meanwhile(seen);
          if (!ran && seen.stopping_in_host_restart && !is_old(seen.stopping_in_host_restart)) {
            ran = seen.stopping_in_host_restart;
          }
          const bool mark_replaced = seen.owed_mark && !(*seen.owed_mark == owed_);
          if (!first && s_.service_mode && ran && !mark_replaced) {
            note(fmt::format("F5: 服务管理器报启动失败（{}），但它已拉起 pid={}，算作已启动\n", message, *ran));
            started_pid_ = ran;
            return check_start(seen);
          }
          // Nothing ran when this restart began, and nothing was stopped cleanly then: a clean stop
          // now is someone's stop of the instance the host's restart ran (the manager's, made
          // inside the host's call), the last decision; not once an install came (the installer's,
          // whose resume leaves the start to this restart). So is one an update's pause found made
          // inside that call of a service found stopped (one found running, the restart stops itself).
          if (first && s_.service_mode && stopped_cleanly(seen) && !mark_replaced &&
              ((found_none_unstopped_ && !seen.install_came && !seen.installing) ||
               (found_none_ && seen.stopped_in_host_restart))) {
            return yield_to_manager_stop("服务管理器重启拉起的实例在它等待内被正常停掉，以它为准，不再起");
          }
          if (s_.service_mode) {
            note(fmt::format("#1246: 服务管理器拉不起服务（{}），服务形态不以用户身份兜底\n", message));
            pending_ = restart_error(ui_error("ui.err_respawn", {{"err", message}}));
            if (!first) return finish(std::unexpected(*pending_));
            note(fmt::format("F5: 服务管理器重启报错（{}），旧实例走后再起，等新实例答话再下结论\n", *pending_));
            return enter_wait(seen);
          }
          note(fmt::format("#732: 服务管理器没接手（{}），退回一次性 spawn\n", message));
          if (seen.installing) return enter_wait(seen);
          return act::SpawnProgram{};
        }
        if (last && std::holds_alternative<got::Spawned>(*last)) return check_start(seen);
        if (last && std::holds_alternative<got::Ok>(*last)) {
          started_pid_.reset();
          return check_start(seen);
        }
        const std::string e = last && std::holds_alternative<got::Failed>(*last)
                                  ? std::get<got::Failed>(*last).error
                                  : std::string("no outcome");
        // Refused with the old instance gone: nothing more comes of waiting, and the mark stays
        // owed for the next start.
        pending_ = restart_error(e);
        if (!first) return finish(std::unexpected(*pending_));
        note(fmt::format("F5: 服务管理器重启报错（{}），旧实例走后再起，等新实例答话再下结论\n", *pending_));
        return enter_wait(seen);
      }
      case Phase::Stopping: {
        if (last && std::holds_alternative<got::Failed>(*last)) {
          return finish(std::unexpected(ui_error("ui.err_kill_old", {{"err", std::get<got::Failed>(*last).error}})));
        }
        // Every instance there right after the stop is one it stopped (one still starting when it
        // first looked, too): its answer on the way out is not the new one's.
        note_old(seen);
        if (s_.user_autostart && !spawned_ && !seen.installing) {
          spawned_ = true;
          phase_ = Phase::Spawning;
          return act::SpawnProgram{};
        }
        return enter_wait(seen);
      }
      case Phase::Spawning:
        if (last && std::holds_alternative<got::Failed>(*last)) {
          return finish(std::unexpected(restart_error(std::get<got::Failed>(*last).error)));
        }
        any_start_ = start_sent_ = true;
        // A start made from the wait keeps the wait's deadline (a quit's shorter one too).
        if (start_tried_) {
          phase_ = Phase::Waiting;
          return wait_step(seen);
        }
        return enter_wait(seen);
      case Phase::Waiting:
        if (last && std::holds_alternative<got::Failed>(*last)) {
          note(fmt::format("F5: 放回「重启未完成」标记失败：{}\n", std::get<got::Failed>(*last).error));
        }
        return wait_step(seen);
      case Phase::Finished:
        break;
    }
    return act::WaitUntil{seen.now};
  }();
  check(seen, step);
  return step;
}

RestartStep RestartCore::give_back_and_finish(std::expected<nlohmann::json, std::string> r) {
  mark_given_back_ = true;
  final_ = std::move(r);
  return act::GiveBackMark{s_.earlier};
}

RestartStep RestartCore::supersede(const Sighting& seen, const std::optional<RestartGot>& last) {
  if (!superseded_) {
    superseded_ = true;
    note("F5: 用户在重启途中停了服务，重启不再拉起\n");
  }
  // A start this restart made (its host restart, its own start, or the program) is undone once:
  // the user's stop may have gone out before that instance came up.
  // A host restart that reported a failure may still have started its new instance (its stop ran
  // out, the manager started it all the same): one the host runs now that was not there before
  // counts as this restart's start.
  // The host's restart makes one instance: not once the user's stop saw another new one (that
  // stop came after this restart's start, and stopped it). One another start of the shell's made
  // (a restart nested in this one's host restart) is not this restart's: its host restart may
  // still start after it.
  const auto another_starts = [&](std::uint32_t pid) {
    return pid != started_pid_ && std::find(seen.own_pids.begin(), seen.own_pids.end(), pid) != seen.own_pids.end();
  };
  const auto saw_another = [&](const std::vector<std::uint32_t>& pids) {
    return std::any_of(pids.begin(), pids.end(),
                       [&](std::uint32_t pid) { return !is_old(pid) && pid != seen.host_pid && !another_starts(pid); });
  };
  const bool host_started_anyway = stop_sent_ && seen.host_pid && !is_old(seen.host_pid) &&
                                   !saw_another(seen.user_stop_saw);
  const bool started = start_sent_ || host_started_anyway ||
                       (last && (std::holds_alternative<got::Spawned>(*last) ||
                                 (std::holds_alternative<got::HostStarted>(*last) &&
                                  std::holds_alternative<std::uint32_t>(std::get<got::HostStarted>(*last).outcome))));
  undo_start_ = undo_start_ || started;
  // Only while the user's stop is still the last word: a start the user made since stands.
  if (undo_start_ && !superseded_stop_sent_ && seen.user_stopped) {
    // The service manager holds a stop while it starts the service: sent now, it would land after
    // a start of the user's made meanwhile (in any shell). It goes once that start is done.
    if (s_.service_mode && seen.run == HostRun::StartPending) {
      if (!undo_wait_until_) undo_wait_until_ = seen.now + s_.restart_wait;
      if (seen.now < *undo_wait_until_) return act::WaitUntil{std::min(*undo_wait_until_, seen.now + s_.restart_poll)};
    }
    superseded_stop_sent_ = true;
    start_sent_ = false;
    return act::StopProgram{};
  }
  return finish(std::unexpected(restart_error(kSuperseded)));
}

RestartStep RestartCore::host_restart(const Sighting& seen) {
  // Another restart of the app's own (two at once: the page's and the start-up's) settled the
  // mark after its own start: this one's stop is not to go out without its own mark.
  if (s_.registered && mark_written_ && !seen.restart_owed && !seen.quitting && !seen.installing &&
      !host_pending(seen)) {
    // That restart's start went out, and the host reports a clean stop since: a stop made outside
    // after this restart's decision, to which that restart yielded too.
    if (stopped_cleanly(seen)) return yield_to_manager_stop("另一次重启之后服务被正常停掉，以它为准，不起");
    note("F5: 重启标记已被另一次重启清掉，停之前重新落标记\n");
    phase_ = Phase::SteppingDown;
    step_down_deadline_ = seen.now;
    return act::WriteMark{owed_};
  }
  if (seen.quitting) {
    // The quit came first: nothing was stopped, and this restart owes nothing; what an earlier
    // one owed stands.
    if (!stop_sent_) return give_back_and_finish(std::unexpected(quit_cancelled("restart")));
    pending_ = restart_error(quit_cancelled("restart"));
    note(fmt::format("F5: 服务管理器重启报错（{}），旧实例走后再起，等新实例答话再下结论\n", *pending_));
    return enter_wait(seen);
  }
  if (seen.installing && !stop_sent_) {
    note("#1060: 更新安装中，不重启\n");
    return give_back_and_finish(std::unexpected(restart_error("an update is being installed")));
  }
  if (host_pending(seen)) {
    // The service manager took the service over meanwhile (a stop or a start from outside): its
    // decision stands, and this restart owes nothing.
    note(fmt::format("F5: 服务管理器正在{}服务，重启交给它，不停不起\n",
                     seen.run == HostRun::StopPending ? "停" : "起"));
    yielded_ = true;
    final_ = std::unexpected(restart_error(fmt::format("service manager: {}", host_run_text(seen.run))));
    return act::SettleMark{};
  }
  // The instance the first look found running was stopped cleanly before this restart's own stop
  // went out: that stop is the service manager's, made after the user's decision, and stands.
  // (A step-down of another instance, one the host did not run, is no stop of it.)
  if ((!stop_sent_ || stepped_down_ != found_hosted_) && found_hosted_ && stopped_cleanly(seen)) {
    return yield_to_manager_stop("服务管理器在重启发出停止之前停了服务，以它为准，不起");
  }
  if (seen.installing) {
    // An install began after this restart's step-down: the start waits for it.
    pending_ = restart_error("an update is being installed");
    return enter_wait(seen);
  }
  // Every instance seen before the host's restart is one it stops.
  note_old(seen);
  for (const auto pid : seen.answered_meanwhile) note_old(pid);
  stop_sent_ = true;
  phase_ = Phase::HostRestart;
  return act::HostStart{true};
}

RestartStep RestartCore::yield_to_manager_stop(std::string_view why) {
  note(fmt::format("F5: {}\n", why));
  yielded_ = true;
  final_ = std::unexpected(restart_error("service manager: stopped"));
  return act::SettleMark{};
}

RestartStep RestartCore::check_start(const Sighting& seen) {
  const bool first = phase_ == Phase::HostRestart;
  if (started_pid_ && old_pid_ && *started_pid_ == *old_pid_) {
    // The host found the old instance still running (it gave up waiting for it to go and took it
    // for the new one): nothing new was started.
    start_sent_ = false;
    note(fmt::format("F5: 服务管理器报的还是旧实例 pid={}，旧实例走后再起\n", *started_pid_));
  } else if ((old_pid_ && seen.host_pid == old_pid_) || (seen.holder_pid && seen.holder_pid != started_pid_)) {
    // The new instance (the host's or the shell's own) met another one still on the endpoint (the
    // old one, or one the host was still stopping), and went: the start is made again once every
    // instance is gone. The task still running the old one says so too.
    start_sent_ = false;
    note(fmt::format("F5: 旧实例 pid={} 还占着管道，新实例起不来，旧实例走后再起\n",
                     pid_text(seen.holder_pid ? seen.holder_pid : old_pid_)));
  } else if (start_came_to_nothing(seen)) {
    // It met the old instance there too, and the old one left before this look.
    start_sent_ = false;
    fizzled_ = true;
    note(fmt::format("F5: 新实例 pid={} 没答话就退出了，旧实例也已走，这次启动不算\n", pid_text(started_pid_)));
    started_pid_.reset();
  } else {
    // The start went out: nothing is owed any more, also should this shell quit before the new
    // instance answers (a later stop of it, by anyone, then stands).
    any_start_ = start_sent_ = true;
    pending_.reset();
    phase_ = Phase::Waiting;
    if (first) deadline_ = seen.now + s_.restart_wait;
    // (Not a mark another restart wrote over this one's while the host's call ran: that restart
    // stopped what this start made, and owes its own start.)
    if (s_.registered && seen.owed_mark && !(*seen.owed_mark == owed_)) return wait_step(seen);
    return act::SettleMark{};
  }
  if (!first) {
    phase_ = Phase::Waiting;
    return wait_step(seen);
  }
  return enter_wait(seen);
}

void RestartCore::check(const Sighting& seen, const RestartStep& step) {
  if (broken_) return;
  const auto fail = [&](std::string what) { broken_ = std::move(what); };
  const bool stop = std::holds_alternative<act::StepDown>(step) || std::holds_alternative<act::StopProgram>(step) ||
                    (std::holds_alternative<act::HostStart>(step) && std::get<act::HostStart>(step).restart);
  // The stop a superseded restart sends is the user's own.
  const bool users_stop = superseded_ && std::holds_alternative<act::StopProgram>(step);
  if (stop && !users_stop && s_.registered && !mark_written_) fail("a stop went out before the restart mark was written");
  if (stop && !users_stop && seen.quitting) fail("a stop went out after the shell began to quit");
  if (superseded_) {
    const bool start = std::holds_alternative<act::SpawnProgram>(step) ||
                       (std::holds_alternative<act::HostStart>(step) && !std::get<act::HostStart>(step).restart);
    if (start) fail("a start went out after the user's stop");
    if (std::holds_alternative<act::WriteMark>(step)) fail("the restart mark was written again after the user's stop");
    if (const auto* done = std::get_if<act::Done>(&step); done && done->result) {
      fail("a restart the user's stop superseded reported success");
    }
  }
  const bool any_start = std::holds_alternative<act::SpawnProgram>(step) || std::holds_alternative<act::HostStart>(step);
  if (any_start && seen.installing) fail("a start went out during an update's install");
  if (const auto* start = std::get_if<act::HostStart>(&step)) {
    if (host_pending(seen)) fail("a start went out while the service manager was starting or stopping the service");
    if (!start->restart && !every_instance_gone(seen)) fail("a start went out before the old instance was gone");
  }
  if (std::holds_alternative<act::SettleMark>(step) && !any_start_ && !answered_ && !yielded_) {
    fail("the restart mark was settled before a start went out or a new instance answered");
  }
  if (const auto* done = std::get_if<act::Done>(&step)) {
    if (done->result) {
      const bool still = done->result->value("still_starting", false);
      if (still && !start_sent_) fail("\"still_starting\" reported although no start went out");
      if (!still && !answered_) fail("success reported without a new instance's answer");
    }
    if (s_.registered && mark_written_ && !stop_sent_ && !mark_given_back_ && !yielded_ && !superseded_) {
      fail("a restart that stopped nothing did not give back the mark it found");
    }
  }
}
}  // namespace tolvane::shell
