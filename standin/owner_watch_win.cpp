#include "standin/owner_watch.h"

#include <windows.h>

#include <cstdlib>

#include "platform/detached_thread.h"

namespace tolvane::standin {

void watch_owner() {
  const char* owner = std::getenv("TOLVANE_STANDIN_OWNER_PID");
  if (owner == nullptr) return;
  const auto pid = static_cast<DWORD>(std::atoll(owner));
  if (pid == 0) return;
  // The handle lives as long as this process: the thread waits on it to the end.
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return;
  platform::start_detached_thread([process] {
    if (::WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0) std::_Exit(0);
  });
}

}  // namespace tolvane::standin
