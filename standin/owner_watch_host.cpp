#include "standin/owner_watch.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace tolvane::standin {

void watch_owner() {
  const char* owner = std::getenv("TOLVANE_STANDIN_OWNER_PID");
  if (owner == nullptr) return;
  const auto pid = static_cast<pid_t>(std::atoll(owner));
  if (pid <= 0) return;
  std::thread([pid] {
    for (;;) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) std::_Exit(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }).detach();
}

}  // namespace tolvane::standin
