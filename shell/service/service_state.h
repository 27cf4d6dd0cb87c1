// The shell's one shared record of the background service's state, and the service log
// "desktop.log" it writes. Every change of state is logged, then published as "service-state".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/link/event_sink.h"
#include "shell/link/timings.h"
#include "shell/supervision/supervisor.h"

namespace tolvane::shell {

[[nodiscard]] std::string_view service_state_name(ServiceState s);

// Wall time for records and a monotonic time for intervals; tests substitute their own.
class Clock {
 public:
  virtual ~Clock() = default;
  // Unix milliseconds; a clock before 1970 gives 0.
  [[nodiscard]] virtual std::int64_t unix_ms() const = 0;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};
[[nodiscard]] const Clock& system_clock();

// Single-line, at most 600 bytes plus one last character, "-" when empty.
[[nodiscard]] std::string sanitize_log_field(std::string_view text);

class ServiceStateManager {
 public:
  using Classified = std::pair<ServiceState, std::optional<std::string>>;

  // No log line, no event.
  [[nodiscard]] static std::shared_ptr<ServiceStateManager> create(ServiceState initial,
                                                                   std::filesystem::path log_path,
                                                                   const Timings& timings = Timings::standard(),
                                                                   const Clock& clock = system_clock());

  // Same state: nothing at all. Otherwise stores, logs, then emits "service-state"
  // ({"state","reason","at_ms","generation"}); events reach the sink in the order of the changes
  // even when several threads set the state at once.
  void set_state(EventSink& sink, ServiceState state, std::optional<std::string> reason);
  // Also begins a start that stays unsettled until `end_start`. `asked`: when the start was asked
  // for, where the host took a while over it (its grace counts from then); now when none.
  void mark_starting(EventSink& sink, std::string_view reason,
                     std::optional<std::chrono::steady_clock::time_point> asked = std::nullopt);
  // The settle step of a start is over (however it ended).
  void end_start();
  // The start began by `mark_starting` started nothing (the host's instance was already there): no
  // grace is owed to it, and a loss reads as it would have before it.
  void withdraw_start();

  // What a decision is based on: the state, a number that every change of state and every start
  // moves on, and whether a start is still settling.
  struct Seen {
    ServiceState state;
    std::uint64_t generation;
    bool start_unsettled;
  };
  [[nodiscard]] Seen seen() const;
  // set_state, unless the state changed or a start began since `generation` was seen: a decision
  // taken on an older reading is dropped (false) rather than written over a newer one.
  bool set_state_if_unchanged(EventSink& sink, std::uint64_t generation, ServiceState state,
                              std::optional<std::string> reason);
  // The state to show after the link was lost. Unless the state is not_configured or stopped, both
  // questions are asked, in this order, without the state lock.
  [[nodiscard]] Classified classify_disconnect(bool connected, bool within_grace,
                                               const std::function<bool()>& user_stopped,
                                               const std::function<bool()>& stopped_cleanly);
  // At most one line per error text within the connect-error window (monotonic clock).
  void record_connect_failed(std::string_view error);
  void record_call_failed(std::string_view method, std::string_view error);
  // {"generation":…,"reason":…,"since_ms":…,"state":…}: the generation is the one the event of
  // the latest change carried, or a later one (a start moves it on without a change), so that the
  // page can tell which of the two is newer.
  [[nodiscard]] nlohmann::json snapshot() const;
  // Appends one line, rotating at more than 2 MiB; failures are swallowed.
  void append_log(std::string_view line);

  // The monitor's and the lifecycle's own reads and writes, each under the state lock on its own.
  [[nodiscard]] ServiceState state() const;
  void set_connected(bool connected);
  [[nodiscard]] bool connected() const;
  // Whether a start less than the grace period ago has not been answered yet (whole seconds). A
  // manager that began in another state than starting has no start to wait for until one begins.
  [[nodiscard]] bool within_start_grace() const;
  // Set once by the monitor's start: true when it was already set.
  [[nodiscard]] bool exchange_monitor_started() { return monitor_started_.exchange(true); }

  [[nodiscard]] const std::filesystem::path& log_path() const { return log_path_; }
  [[nodiscard]] const Timings& timings() const { return timings_; }
  [[nodiscard]] const Clock& clock() const { return clock_; }

  ServiceStateManager(ServiceState initial, std::filesystem::path log_path, const Timings& timings,
                      const Clock& clock);

 private:
  const std::filesystem::path log_path_;
  const Timings timings_;
  const Clock& clock_;

  mutable std::mutex state_lock_;
  struct LastConnectError {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };
  std::optional<LastConnectError> last_connect_error_;
  std::optional<std::string> reason_;
  // When the last start began: the manager's creation when it begins in starting (the machine's own
  // start is under way), else the first `mark_starting`. None: no start to wait for.
  std::optional<std::chrono::steady_clock::time_point> starting_since_;
  // What each `mark_starting` under way found, for its `withdraw_start` (the innermost last: a
  // start nested in another is withdrawn and ended first).
  struct Before {
    std::optional<std::chrono::steady_clock::time_point> starting_since;
    bool connected = false;
  };
  std::vector<Before> befores_;
  bool connected_ = false;
  std::int64_t changed_at_ms_;
  ServiceState state_;
  std::uint64_t generation_ = 0;
  int starts_unsettled_ = 0;
  // Order of changes, handed out under the state lock; publishing waits for its turn.
  std::uint64_t next_change_ = 0;

  std::mutex publish_lock_;
  std::condition_variable publish_turn_;
  std::uint64_t published_ = 0;

  std::mutex log_lock_;
  std::atomic<bool> monitor_started_{false};

  bool change_state(EventSink& sink, const std::uint64_t* generation, ServiceState state,
                    std::optional<std::string> reason);
};

}  // namespace tolvane::shell
