// The start-up's decisions: the owed start, the settle and the automatic restart.
#include "shell/supervision/supervisor.h"

#include <utility>

#include <fmt/format.h>

#include "shell/supervision/core_text.h"

namespace tolvane::shell {

using core_text::pid_text;

std::vector<std::string> StartupCore::take_diag() { return std::exchange(diag_, {}); }

StartupStep StartupCore::next(const Sighting& seen) {
  if (first_) {
    first_ = false;
    owed_open_ = s_.owed.has_value();
  }
  StartupStep step = [&]() -> StartupStep {
    if (done_) return up::Done{};
    // A probe cut short by a quit says nothing: the mark stays for the next start.
    if (seen.quitting) {
      done_ = true;
      return up::Done{};
    }
    if (owed_open_) return owed_step(seen);
    return next_after_owed(seen);
  }();
  if (!broken_) {
    if (std::holds_alternative<up::Start>(step) && host_pending(seen)) {
      broken_ = "the start-up started the service while its manager was starting or stopping it";
    }
    if (std::holds_alternative<up::SettleMark>(step) && !settle_ok_) {
      broken_ = "the start-up settled the restart mark without a new instance's answer";
    }
  }
  settle_ok_ = false;
  return step;
}

StartupStep StartupCore::owed_step(const Sighting& seen) {
  const RestartOwed& owed = *s_.owed;
  if (const auto r = std::exchange(got_, std::nullopt)) {
    switch (*r) {
      case StartupGot::Started:
        // The mark goes once the new instance answers: a start that comes to nothing, or a shell
        // that ends before the answer, leaves it owed.
        note("F5: 新壳启动，已把常驻服务拉回，等它答话\n");
        started_ = true;
        break;
      case StartupGot::NotWanted:
        // Not wanted (the user stopped it, or it is not set up): nothing is owed any more.
        note("F5: 新壳启动，按判据不拉\n");
        owed_open_ = false;
        settle_ok_ = true;
        return up::SettleMark{};
      case StartupGot::Failed:
        owed_open_ = false;
        return next_after_owed(seen);
      case StartupGot::HeldBack:
        // The service manager took it over between the look and the start: waited out.
        tried_ = false;
        break;
    }
  }
  if (seen.answers && !(owed.stopped_pid && seen.answering_pid == owed.stopped_pid)) {
    owed_open_ = false;
    settle_ok_ = true;
    return up::SettleMark{};
  }
  // The instance this start-up started was stopped cleanly before it answered: someone's stop,
  // made after the start, which stands; nothing is owed any more (the scheduler's End too).
  if (started_ && !seen.answers && stopped_cleanly(seen)) {
    note("F5: 新壳拉起的实例没答话就在服务管理器里被正常停掉，以它为准，清标记\n");
    owed_open_ = false;
    settle_ok_ = true;
    return up::SettleMark{};
  }
  // The service manager stops another instance than the one the mark names: someone's stop, made
  // after the restart's, which stands; nothing is owed any more. (Not during an install: its
  // installer stops the service.)
  if (seen.run == HostRun::StopPending && seen.host_pid && seen.host_pid != owed.stopped_pid && !seen.installing &&
      !seen.install_came) {
    note(fmt::format("F5: 新壳启动，服务管理器在停另一个实例 pid={}，以它为准，清标记\n", *seen.host_pid));
    owed_open_ = false;
    settle_ok_ = true;
    return up::SettleMark{};
  }
  // A stop the service manager still makes is waited out: a start now would be refused, or would
  // undo it; the stopped instance still answering or holding the endpoint is waited out too.
  // A start is begun only while it can end within the bound: the bound holds the actions too.
  if (!tried_ && every_instance_gone(seen) && !seen.installing && seen.now + s_.start_takes <= deadline_) {
    tried_ = true;
    return up::Start{};
  }
  if (seen.now >= deadline_) {
    note(fmt::format("F5: 新壳启动，重启欠下的启动在时限内没有等到新实例（pid={} 的实例{}），标记留给下次\n",
                     pid_text(owed.stopped_pid), tried_ ? "已走，已拉起" : "还没走"));
    owed_open_ = false;
    // The start left to the next shell is not made past the bound by the give-up's start either.
    if (!tried_ && !seen.answers) {
      done_ = true;
      return up::Done{};
    }
    return next_after_owed(seen);
  }
  return up::WaitUntil{std::min(deadline_, seen.now + s_.poll)};
}

StartupStep StartupCore::next_after_owed(const Sighting& seen) {
  if (seen.answers) {
    done_ = true;
    return up::Converge{};
  }
  if (seen.now >= deadline_) {
    note("#1046: 启动对账等内核答话超时\n");
    done_ = true;
    return up::GiveUp{};
  }
  return up::WaitUntil{std::min(deadline_, seen.now + s_.poll)};
}

}  // namespace tolvane::shell
