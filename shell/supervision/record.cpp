// The one supervision over the shell's life: the operations under way and the decisions between them.
#include "shell/supervision/supervisor.h"

#include <algorithm>

namespace tolvane::shell {

std::string_view ask_text(Ask ask) {
  switch (ask) {
    case Ask::Startup: return "start-up";
    case Ask::UserStart: return "user start";
    case Ask::UserStop: return "user stop";
    case Ask::Restart: return "restart";
    case Ask::Heal: return "self heal";
    case Ask::UpdatePause: return "update pause";
    case Ask::InstallFailed: return "install failed";
    case Ask::Resume: return "resume";
  }
  return "?";
}

namespace {

// The operations that would start the service, which the user's stop ends.
bool starts(Ask ask) {
  return ask == Ask::Startup || ask == Ask::UserStart || ask == Ask::Restart || ask == Ask::Heal ||
         ask == Ask::Resume || ask == Ask::InstallFailed;
}

}  // namespace

Supervision::Op Supervision::open(Ask ask) {
  for (auto& o : open_) {
    // A second start of the user's asks what the first already does: both go on.
    if ((ask == Ask::UserStop && starts(o.ask)) || (ask == Ask::UserStart && o.ask == Ask::UserStop)) {
      o.superseded = true;
    }
  }
  if (ask == Ask::Restart) {
    owed_start_made_ = false;
    if (!restart_open()) answered_during_restart_.clear();
  }
  if (ask == Ask::UpdatePause) {
    installing_ = true;
    install_during_host_start_ = host_start_calls_ > 0;
    for (auto& o : open_) o.install_came = true;
  }
  if (ask == Ask::InstallFailed) installing_ = false;
  open_.push_back(Operation{next_, ask, false, false, false, starts_, false});
  return next_++;
}

void Supervision::close(Op op) {
  std::erase_if(open_, [op](const Operation& o) { return o.id == op; });
}

const Supervision::Operation* Supervision::find(Op op) const {
  const auto it = std::find_if(open_.begin(), open_.end(), [op](const Operation& o) { return o.id == op; });
  return it == open_.end() ? nullptr : &*it;
}

Supervision::Operation* Supervision::find(Op op) {
  return const_cast<Operation*>(std::as_const(*this).find(op));
}

bool Supervision::superseded(Op op) const {
  const Operation* o = find(op);
  return o != nullptr && o->superseded;
}

void Supervision::stop_sent(Op op) {
  if (Operation* o = find(op)) o->stop_sent = true;
}

void Supervision::start_sent(Op op) {
  ++starts_;
  if (Operation* o = find(op)) {
    o->start_sent = true;
    o->starts_at_open = std::max(o->starts_at_open, starts_);
  }
  for (auto& o : open_) {
    if (o.id != op && o.install_came) o.started_since_install = true;
  }
}

bool Supervision::another_start_since(Op op) const {
  const Operation* o = find(op);
  return o != nullptr && starts_ > o->starts_at_open;
}

bool Supervision::restart_open() const {
  return std::any_of(open_.begin(), open_.end(), [](const Operation& o) { return o.ask == Ask::Restart; });
}

void Supervision::host_restart_asked(Op op, bool asked) {
  if (Operation* o = find(op)) o->host_restart = asked;
}

bool Supervision::user_start_under_way() const {
  return std::any_of(open_.begin(), open_.end(), [this](const Operation& o) {
    return o.ask == Ask::UserStart && !o.superseded && !o.start_sent && starts_ == o.starts_at_open;
  });
}

void Supervision::host_start_asked(Op op, bool asked) {
  if (Operation* o = find(op)) o->host_start = asked;
}

bool Supervision::host_restart_under_way() const {
  return std::any_of(open_.begin(), open_.end(), [](const Operation& o) {
    return o.ask == Ask::Restart && o.host_restart && !o.superseded;
  });
}

bool Supervision::own_restart_owes_start() const {
  return std::any_of(open_.begin(), open_.end(), [](const Operation& o) {
    return o.ask == Ask::Restart && o.stop_sent && !o.start_sent && !o.superseded;
  });
}

StartAsk Supervision::start_ask(Op op, StartAsk ask) const {
  if (superseded(op)) ask.wanted = false;
  ask.installing = ask.installing || installing_;
  // (The manager's stop of another instance than the mark names is its own, unless the host's
  // restart of this shell's is making it.)
  ask.restart_owes_start = (!ask.stops_another || host_restart_under_way()) &&
                           (ask.restart_owes_start || own_restart_owes_start());
  // A restart under way that has still to make its start makes it (it owns the restart mark
  // too); one whose start went out makes none again, so a start now is not another's (nor while
  // the host still answers that start: what it brought up may be gone already, an installer's
  // stop for one). The user's start under way makes its own; so does one the host has not yet
  // answered (its instance may come and go before the shell hears of it), unless an install came
  // since it was asked (the installer stopped what it brought up).
  ask.another_start = ask.another_start || (host_start_calls_ > 0 && !install_during_host_start_) ||
                      std::any_of(open_.begin(), open_.end(), [op](const Operation& o) {
    return o.id != op && !o.superseded &&
           ((o.ask == Ask::Restart && !o.start_sent && !o.host_start) || o.ask == Ask::UserStart);
  });
  return ask;
}

void Supervision::answer_seen(std::uint32_t pid) {
  if (restart_open() && std::find(answered_during_restart_.begin(), answered_during_restart_.end(), pid) ==
                            answered_during_restart_.end()) {
    answered_during_restart_.push_back(pid);
  }
}

void Supervision::restart_look(const Sighting& seen) {
  const bool stop_out = std::any_of(open_.begin(), open_.end(), [](const Operation& o) {
    return o.ask == Ask::Restart && o.stop_sent;
  });
  if (!stop_out) return;
  if (seen.answering_pid) answer_seen(*seen.answering_pid);
  // Also one the manager is stopping: it ran, and a restart's own old ones are known to it as old.
  if (seen.host_pid) answer_seen(*seen.host_pid);
}

Sighting Supervision::sighting(Op op, Sighting seen) const {
  seen.superseded = seen.superseded || superseded(op);
  seen.answered_meanwhile = answered_during_restart_;
  if (user_stop_seen_) seen.user_stop_saw = user_stopped_pids_;
  seen.own_pids = own_pids_;
  seen.owed_by_live_restart =
      seen.owed_by_live_restart || (seen.restart_owed && std::any_of(open_.begin(), open_.end(), [op](const Operation& o) {
                                      return o.id != op && o.ask == Ask::Restart;
                                    }));
  seen.installing = seen.installing || installing_;
  if (const Operation* o = find(op)) {
    seen.install_came = seen.install_came || o->install_came;
    seen.started_since_install = o->started_since_install;
    seen.stopped_in_host_restart = o->stopped_in_host_restart;
    seen.stopping_in_host_restart = o->stopping_in_host_restart;
  }
  return seen;
}

bool Supervision::own_restart_under_way() const {
  return std::any_of(open_.begin(), open_.end(),
                     [](const Operation& o) { return o.ask == Ask::Restart && o.stop_sent && !o.superseded; });
}

std::optional<LossReading> Supervision::loss_reading(HostRun run, bool mark_owes, bool restarter_live,
                                                     bool started_since_link) const {
  // During an install the manager's stop is the installer's, whatever an earlier restart left owed.
  // A live shell's mark still owes its start (the mark goes once the start went out).
  const bool live = restarter_live && !installing_;
  return loss_while_pending(run, (mark_owes && !installing_) || own_restart_owes_start() || live,
                            own_restart_under_way() || live || started_since_link);
}

void Supervision::user_stop_saw(std::vector<std::uint32_t> pids) {
  user_stopped_pids_ = std::move(pids);
  user_stop_seen_ = true;
  starts_at_user_stop_ = starts_;
  start_open_at_user_stop_ =
      std::any_of(open_.begin(), open_.end(), [](const Operation& o) { return o.ask != Ask::UserStop && starts(o.ask); });
}

void Supervision::own_instance(std::uint32_t pid) {
  if (std::find(own_pids_.begin(), own_pids_.end(), pid) == own_pids_.end()) own_pids_.push_back(pid);
}

bool Supervision::started_since_users_stop(std::optional<std::uint32_t> answering) const {
  if (!user_stop_seen_ || !answering || start_open_at_user_stop_ ||
      std::find(user_stopped_pids_.begin(), user_stopped_pids_.end(), *answering) != user_stopped_pids_.end() ||
      std::find(own_pids_.begin(), own_pids_.end(), *answering) != own_pids_.end()) {
    return false;
  }
  // What a restart the stop superseded started, and then stopped, is the shell's own.
  return open_.empty() && starts_ == starts_at_user_stop_;
}

std::vector<Ask> Supervision::open_asks() const {
  std::vector<Ask> asks;
  for (const auto& o : open_) asks.push_back(o.ask);
  return asks;
}
}  // namespace tolvane::shell
