/*
 * Keeps the background service's state under one lock and turns each real change into a log line
 * and then an event. set_state, set_state_if_unchanged and mark_starting all end in change_state,
 * which stores the new state and draws a turn number under state_lock_, then waits for that turn
 * before it logs and emits. A caller that decides on a reading takes seen() and hands its
 * generation back, so an overtaken decision is dropped. A start runs from mark_starting to
 * end_start, with withdraw_start in between when nothing was started.
 */
#include "shell/service/service_state.h"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "shell/process/shell_threads.h"

namespace tolvane::shell {

namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t unix_ms() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
  }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
};

// Compared with the size before the new line is added, so a file of exactly 2,097,152 bytes still
// takes one more line and the append after that rotates it.
constexpr std::uintmax_t kRotateAbove = 2u * 1024u * 1024u;
// Tested before a character is added, so a field can end slightly above it: 599 bytes plus a
// four-byte character make 603.
constexpr std::size_t kFieldBytes = 600;

// Length of the UTF-8 character starting with `lead`; a stray byte counts as a character of its own.
std::size_t char_length(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  if (lead >= 0xF0 && lead < 0xF8) n = 4;
  else if (lead >= 0xE0) n = 3;
  else if (lead >= 0xC0) n = 2;
  // A character cut off by the end of the text counts as a single byte, which keeps the index in
  // range and still moves the caller's loop on.
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    // Following bytes have the form 10xxxxxx. For C3 A9 the lead gives 2, and A9 & C0 is 80, so
    // the length stays 2.
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::string_view service_state_name(ServiceState s) {
  switch (s) {
    case ServiceState::NotConfigured: return "not_configured";
    case ServiceState::Stopped: return "stopped";
    case ServiceState::Starting: return "starting";
    case ServiceState::Running: return "running";
    case ServiceState::Unreachable: return "unreachable";
  }
  // Reached only by a value outside the cases above; without a default case a compiler can warn
  // when a new state is not named.
  return "unreachable";
}

std::string sanitize_log_field(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (out.size() >= kFieldBytes) break;
    const std::size_t n = char_length(text, i);
    if (n == 1 && (text[i] == '\r' || text[i] == '\n')) {
      out += ' ';
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  // The dash keeps a key=value pair in the log from ending up without a value.
  return out.empty() ? std::string("-") : out;
}

// make_shared calls the constructor from outside the class, so the constructor has to be public.
std::shared_ptr<ServiceStateManager> ServiceStateManager::create(ServiceState initial, std::filesystem::path log_path,
                                                                 const Timings& timings, const Clock& clock) {
  return std::make_shared<ServiceStateManager>(initial, std::move(log_path), timings, clock);
}

// The timings are copied but the clock is kept by reference, so the clock must outlive the
// manager.
ServiceStateManager::ServiceStateManager(ServiceState initial, std::filesystem::path log_path, const Timings& timings,
                                         const Clock& clock)
    : log_path_(std::move(log_path)),
      timings_(timings),
      clock_(clock),
      starting_since_(initial == ServiceState::Starting ? std::optional(clock.monotonic()) : std::nullopt),
      changed_at_ms_(clock.unix_ms()),
      state_(initial) {}

void ServiceStateManager::set_state(EventSink& sink, ServiceState state, std::optional<std::string> reason) {
  (void)change_state(sink, nullptr, state, std::move(reason));
}

bool ServiceStateManager::set_state_if_unchanged(EventSink& sink, std::uint64_t generation, ServiceState state,
                                                 std::optional<std::string> reason) {
  return change_state(sink, &generation, state, std::move(reason));
}

bool ServiceStateManager::change_state(EventSink& sink, const std::uint64_t* generation, ServiceState state,
                                       std::optional<std::string> reason) {
  ServiceState old;
  std::uint64_t turn;
  std::uint64_t changed_generation;
  {
    std::lock_guard lock(state_lock_);
    // Tested before the equal-state case, so an outdated decision gives false even when it asks
    // for the state already held.
    if (generation != nullptr && *generation != generation_) return false;
    // No turn is drawn here, and the reason passed in is dropped: the stored one stays that of the
    // change that led to this state.
    if (state == state_) return true;
    old = state_;
    state_ = state;
    reason_ = reason;
    changed_at_ms_ = clock_.unix_ms();
    changed_generation = ++generation_;
    // Drawn under the same lock as the store, so turns follow the order of the changes. The
    // generation can't serve as the turn, because mark_starting also moves it without publishing,
    // and a skipped turn would block all later ones.
    turn = next_change_++;
  }
  // Two changes racing here must not reach the page in reverse order, or the older state would
  // stay on screen: each change waits for the one before it to be logged and published. No lock is
  // held while the line is written or the event emitted.
  {
    std::unique_lock lock(publish_lock_);
    // published_ counts the finished changes: turn 2 goes ahead once turns 0 and 1 have been
    // passed on.
    publish_turn_.wait(lock, [&] { return published_ == turn; });
  }
  // The turn passes on however this change ends (a failed log write, a throwing sink, a bad
  // allocation), or every later change in every thread would wait for it for good.
  struct PassTurn {
    ServiceStateManager& m;
    ~PassTurn() {
      {
        std::lock_guard lock(m.publish_lock_);
        ++m.published_;
      }
      // Each waiter waits for a different turn, so waking just one could wake the wrong thread and
      // leave the right one asleep.
      m.publish_turn_.notify_all();
    }
  } pass_turn{*this};
  // Uses the states captured under the lock, since state_ may have moved on during the wait. The
  // time is read anew, so it can be later than the since_ms of the snapshot.
  append_log(fmt::format("at_ms={} event=state from={} to={} reason={}", clock_.unix_ms(), service_state_name(old),
                         service_state_name(state), reason ? sanitize_log_field(*reason) : std::string("-")));
  nlohmann::ordered_json payload;
  payload["state"] = service_state_name(state);
  payload["reason"] = reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json(nullptr);
  payload["at_ms"] = clock_.unix_ms();
  // The page orders this event against the state it asked for by this number, never by the wall
  // clock, which may step back between the two.
  payload["generation"] = changed_generation;
  // The change is already stored and logged, so a failing sink does not alter the result. The
  // replace handler keeps dump from throwing on a reason that is not valid UTF-8.
  try {
    sink.emit("service-state", payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } catch (...) {
  }
  return true;
}

void ServiceStateManager::mark_starting(EventSink& sink, std::string_view reason,
                                       std::optional<std::chrono::steady_clock::time_point> asked) {
  {
    std::lock_guard lock(state_lock_);
    befores_.push_back(Before{starting_since_, connected_});
    starting_since_ = asked.value_or(clock_.monotonic());
    connected_ = false;
    ++starts_unsettled_;
    // A decision read before this start is about the service as it was, even when the state was
    // already starting.
    ++generation_;
  }
  // Called after the lock is released, because change_state takes the same non-recursive mutex.
  // From Stopped at generation 2, the start makes it 3 and the event carries 4.
  set_state(sink, ServiceState::Starting, std::string(reason));
}

void ServiceStateManager::withdraw_start() {
  std::lock_guard lock(state_lock_);
  // A start that never read as one (none went out) has nothing to withdraw.
  if (starts_unsettled_ == 0 || befores_.empty()) return;
  // The record is read but not removed; end_start pops it. It must therefore run after this call,
  // or an enclosing start's record would be restored instead.
  starting_since_ = befores_.back().starting_since;
  // A link the monitor reported since the start began is kept.
  connected_ = connected_ || befores_.back().connected;
}

void ServiceStateManager::end_start() {
  std::lock_guard lock(state_lock_);
  if (starts_unsettled_ > 0) --starts_unsettled_;
  if (!befores_.empty()) befores_.pop_back();
}

ServiceStateManager::Seen ServiceStateManager::seen() const {
  std::lock_guard lock(state_lock_);
  // Read under one lock, so the generation belongs to this very state.
  return Seen{state_, generation_, starts_unsettled_ > 0};
}

ServiceStateManager::Classified ServiceStateManager::classify_disconnect(bool connected, bool within_grace,
                                                                         const std::function<bool()>& user_stopped,
                                                                         const std::function<bool()>& stopped_cleanly) {
  const ServiceState current = state();
  if (current == ServiceState::NotConfigured || current == ServiceState::Stopped) return {state(), std::nullopt};
  // Both questions are asked before either answer is used, and an empty function counts as no.
  const bool by_user = user_stopped && user_stopped();
  const bool cleanly = stopped_cleanly && stopped_cleanly();
  if (by_user) return {ServiceState::Stopped, "user stopped"};
  if (cleanly) return {ServiceState::Stopped, "stopped outside"};
  // Comes before the grace, since a link that was up and then lost is not a start still under way.
  if (connected) return {ServiceState::Unreachable, std::nullopt};
  if (within_grace) return {ServiceState::Starting, std::nullopt};
  return {ServiceState::Unreachable, std::nullopt};
}

void ServiceStateManager::record_connect_failed(std::string_view error) {
  const auto now = clock_.monotonic();
  {
    std::lock_guard lock(state_lock_);
    // Only the last logged text is remembered, and a skipped repeat does not move its time, so a
    // steady error is logged again once per window.
    if (last_connect_error_ && last_connect_error_->text == error &&
        now - last_connect_error_->at < timings_.real(timings_.connect_error_window)) {
      return;
    }
    last_connect_error_ = LastConnectError{now, std::string(error)};
  }
  append_log(fmt::format("at_ms={} event=connect_failed err={}", clock_.unix_ms(), sanitize_log_field(error)));
}

void ServiceStateManager::record_call_failed(std::string_view method, std::string_view error) {
  append_log(fmt::format("at_ms={} event=call_failed method={} err={}", clock_.unix_ms(), sanitize_log_field(method),
                         sanitize_log_field(error)));
}

nlohmann::json ServiceStateManager::snapshot() const {
  std::lock_guard lock(state_lock_);
  nlohmann::json out = nlohmann::json::object();
  out["generation"] = generation_;
  out["reason"] = reason_ ? nlohmann::json(*reason_) : nlohmann::json(nullptr);
  out["since_ms"] = changed_at_ms_;
  out["state"] = service_state_name(state_);
  return out;
}

void ServiceStateManager::append_log(std::string_view line) {
  std::lock_guard lock(log_lock_);
  const WholeWrite writing;
  std::error_code ec;
  std::filesystem::create_directories(log_path_.parent_path(), ec);
  // A missing file sets the error code, which skips the rotation.
  const auto size = std::filesystem::file_size(log_path_, ec);
  if (!ec && size > kRotateAbove) {
    auto older = log_path_;
    // Turns desktop.log into desktop.log.1; a single older copy is kept.
    older.replace_extension("log.1");
    std::filesystem::remove(older, ec);
    std::filesystem::rename(log_path_, older, ec);
  }
  std::ofstream out(log_path_, std::ios::binary | std::ios::app);
  if (!out) return;
  // The line and its newline go out in one write.
  std::string whole(line);
  whole += '\n';
  out.write(whole.data(), static_cast<std::streamsize>(whole.size()));
}

ServiceState ServiceStateManager::state() const {
  std::lock_guard lock(state_lock_);
  return state_;
}

void ServiceStateManager::set_connected(bool connected) {
  std::lock_guard lock(state_lock_);
  connected_ = connected;
}

bool ServiceStateManager::connected() const {
  std::lock_guard lock(state_lock_);
  return connected_;
}

bool ServiceStateManager::within_start_grace() const {
  const auto now = clock_.monotonic();
  std::lock_guard lock(state_lock_);
  if (connected_ || !starting_since_) return false;
  const auto since = *starting_since_;
  // The clock is read before the lock is taken, so another thread may have stored a later start;
  // that counts as no time elapsed.
  const auto elapsed = now < since ? std::chrono::steady_clock::duration::zero() : now - since;
  const auto grace = timings_.real(timings_.starting_grace);
  // Whole seconds: a start 15.9 s ago is still within the 15 s grace; a shortened grace below a
  // second compares exactly.
  if (grace >= std::chrono::seconds(1)) {
    // The cast cuts fractions off: with a grace of 15 s, 14.999 s counts as 14 and is inside,
    // 15.000 s counts as 15 and is outside.
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed) < grace;
  }
  return elapsed < grace;
}

}  // namespace tolvane::shell
