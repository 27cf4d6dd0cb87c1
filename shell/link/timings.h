// Every deadline, poll interval, grace period and retry delay of the shell core, in one value.
// Fields hold the nominal durations (what error texts name); waits use `real()`, which a test build
// may shorten by a common factor so that process-level tests never sit through a real deadline.
#pragma once

#include <chrono>
#include <cstdint>

namespace tolvane::shell {

struct Timings {
  using ms = std::chrono::milliseconds;

  // Service requests.
  ms request_timeout{10'000};
  ms quick_probe_timeout{1'000};
  ms relocate_timeout{120'000};
  // A request thread whose caller gave up ends this long after the caller's deadline at the latest.
  ms request_io_grace{1'000};
  // Service monitor.
  ms monitor_retry{2'000};
  ms unsupported_probe_period{30'000};
  ms starting_grace{15'000};
  // How often the monitor looks up from an open stream (a stop request, a state to put right).
  ms monitor_wake{200};
  // Service log: one line per connection error text within this window.
  ms connect_error_window{30'000};
  // Service program runs.
  ms version_probe_timeout{5'000};
  ms diag_export_timeout{60'000};
  ms child_poll{50};
  ms sidecar_answer_timeout{10'000};
  ms sidecar_poll{100};
  ms sidecar_step_down_wait{2'000};
  ms sidecar_kill_wait{3'000};
  // The shell's threads end within this of a quit, else the process ends without them.
  ms quit_bound{2'000};
  // The supervision: the user's stop, a restart, the start-up's wait for the service.
  ms step_down_wait{5'000};
  ms step_down_poll{200};
  ms stop_wait{5'000};
  ms stop_poll{250};
  ms restart_wait{90'000};
  ms restart_poll{500};
  ms startup_wait{90'000};
  ms startup_poll{2'000};
  // How long a shell opened during an update's install waits for the installer to end before its
  // start-up goes on (every start still held while the installer runs).
  ms install_wait{600'000};
  // The longest a start of the start-up's takes once begun (the host's start, then the look for
  // its answer: 1.6-4 s measured): none begins later than this before the start-up's bound.
  ms start_takes{4'000};
  ms convergence_retry{10'000};
  // How often a settle step looks for a service it has just started (for at most the monitor's retry).
  ms settle_poll{100};

  // Real waits are nominal * scale_num / scale_den. Only a test build changes the factor.
  std::int64_t scale_num = 1;
  std::int64_t scale_den = 1;

  [[nodiscard]] ms real(ms nominal) const { return ms(nominal.count() * scale_num / scale_den); }
  // Whole seconds of a nominal duration, as the error texts name them.
  [[nodiscard]] static std::int64_t whole_seconds(ms nominal) {
    return std::chrono::duration_cast<std::chrono::seconds>(nominal).count();
  }

  // The defaults; in a test build the environment variable "TOLVANE_TEST_TIME_SCALE" ("1/50") may
  // shorten every real wait of the shipped program.
  [[nodiscard]] static Timings standard();
};

}  // namespace tolvane::shell
