// The service manager's stop as the stand-in takes it: on the host, the SIGTERM that the host's
// service manager sends. What the stop does is scripted in faults.json (read when it comes):
//   "service.stop": {"close": bool, "hold": bool, "exit": n}
//     close  the pipe closes as the stop begins (as services commonly do), instead of answering on
//            until the process ends
//     hold   the stop lasts until "<control>/stop-release" exists (the service manager then reports
//            it stop pending)
//     exit   the exit code it ends with (default 0: stopped cleanly; another one is a stop that
//            crashes, which the service manager records as ended unexpectedly)
// "<control>/stopping" appears once the stop has begun (after the pipe closed, when it does).
// Windows: the stand-in runs as a plain program there; nothing is done.
#pragma once

#include <filesystem>
#include <functional>

namespace tolvane::standin {

// Called first, before any thread starts: stop requests then wait for serve_stop_requests.
void block_stop_requests();
// Takes the stop requests from now on on a thread of its own; `close_pipe` closes the listener.
void serve_stop_requests(const std::filesystem::path& control_dir, std::function<void()> close_pipe);

}  // namespace tolvane::standin
