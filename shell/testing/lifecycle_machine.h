// The shell core on the host's machine, as the lifecycle's tests run it: the test's own copy of the
// stand-in as the service program, the host's registration, the quit flag every wait of the shell
// watches, and what a lifecycle call is made with.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <sstream>

#include "platform/service/autostart.h"
#include "shell/service/lifecycle.h"
#include "shell/testing/standin_fixture.h"

namespace tolvane::shell::testing {

class LifecycleMachine {
 public:
  explicit LifecycleMachine(Timings timings = fast_timings()) : f(timings) {
    ::setenv("USERDOMAIN", "HOST", 1);
    ::setenv("USERNAME", "me", 1);
    f.use_own_program_copy();
    // The registration is the host's own (its scheduled task, or its service).
    f.ctx->host.query_autostart_registered = [] { return platform::query_autostart_registered(); };
    // The host's own service manager and task, as the shell's wiring has them.
    f.ctx->host.resident_pid = default_service_host().resident_pid;
    f.ctx->stop = &quitting;
  }

  [[nodiscard]] Lifecycle lc() { return Lifecycle{*f.ctx, diag}; }
  // The machine as the bodies see it; a row replaces an entry to script it.
  [[nodiscard]] ServiceHost& host() { return f.ctx->host; }

  StandinFixture f;
  std::ostringstream diag;
  // The context's: what a row changes here, the bodies wait by.
  Timings& timings = f.ctx->timings;
  std::atomic<bool> quitting{false};
};

}  // namespace tolvane::shell::testing
