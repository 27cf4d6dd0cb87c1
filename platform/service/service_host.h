// Host backend only: the simulated service manager. A service is the folder
// <host root>/services/<name>/ with these files (decimal numbers, text as Windows would report it):
//   binary_path    the configured command line; the program may be a Windows path (mapped into the
//                  host root) or a POSIX path, optionally in double quotes, followed by arguments
//   start_type     2 auto, 3 demand (default), 4 disabled
//   state          the raw current state: 1 stopped (default), 2 start pending, 3 stop pending,
//                  4 running, 7 paused, ...
//   pid            the process id while it runs
//   exit_code      the Win32 exit code of the last run (0: stopped cleanly, 1067: ended by itself
//                  with a failure)
//   stderr.log     the program's standard error (its other streams are null)
// Faults a test scripts by creating a file:
//   access-denied  OpenServiceW fails with ERROR_ACCESS_DENIED
//   start-error    StartServiceW fails with the Win32 code written in it
//   ignore-stop    the stop request is accepted but the program is not signalled (stays stop pending)
//   hang-start     the start request is accepted but nothing is started (stays start pending)
//   hold-start-pending  a start starts the program, which stays start pending (its pid known, a
//                  stop refused, as the service manager refuses one) until the test removes the file
// <host root>/scm-access-denied makes OpenSCManagerW fail with ERROR_ACCESS_DENIED;
// <host root>/faults/service-calls-hang holds StartServiceW and ControlService (and the Task
// Scheduler's calls) for as long as it exists (host_root.h).
//
// Starting spawns the program under a small supervisor process that records its pid and, when it
// ends, the stopped state and its exit code. The program runs as the service's virtual account
// (TOLVANE_HOST_USER_SID = virtual_service_sid(name) of host_root.h, session 0) in the same host
// root. A stop request sends SIGTERM (the stop control: a program may handle it, and go on answering
// or close its endpoint while it stops). An exit with status 0, or by that SIGTERM when the program
// has no handler of its own, leaves exit code 0; any other end, also during a stop (a stop that
// crashes), leaves 1067, as the service manager records a service process that ended without
// reporting its stop.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform_error.h"

namespace tolvane::platform::host {

// Installs (or reconfigures) a service: writes binary_path and start_type, state stopped.
[[nodiscard]] Result<void> install_service(std::string_view name, std::string_view binary_path,
                                           std::uint32_t start_type = 3);
// Removes the service's folder (a running program is not stopped).
void delete_service(std::string_view name);

}  // namespace tolvane::platform::host
