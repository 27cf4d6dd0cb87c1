/*
 * Blocks SIGTERM so that threads started later inherit the mask, then takes it with sigwait on one
 * detached thread, which carries out the scripted stop and ends the whole process.
 */
#include "standin/stop_request.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "standin/service.h"

namespace tolvane::standin {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_requests() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void serve_stop_requests(const std::filesystem::path& control_dir, std::function<void()> close_pipe) {
  std::thread([control_dir, close_pipe = std::move(close_pipe)] {
    // The same set as was blocked: sigwait needs its signals blocked in the waiting thread.
    const sigset_t set = stop_signals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    const auto script = fault_for(control_dir, "service.stop").value_or(nlohmann::json::object());
    if (script.value("close", false)) close_pipe();
    std::ofstream(control_dir / "stopping").flush();
    if (script.value("hold", false)) {
      std::error_code ec;
      while (!std::filesystem::exists(control_dir / "stop-release", ec)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // _Exit runs no destructors or exit handlers, so buffered C output is flushed first.
    std::fflush(nullptr);
    std::_Exit(script.value("exit", 0));
  }).detach();
}

}  // namespace tolvane::standin
