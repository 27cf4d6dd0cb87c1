#include "platform/detached_thread.h"

#include <windows.h>
#include <process.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

namespace tolvane::platform {

namespace {

unsigned __stdcall run_body(void* raw) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  try {
    (*body)();
  } catch (...) {
    std::terminate();
  }
  return 0;
}

}  // namespace

void start_detached_thread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  // _beginthreadex, not CreateThread: the C runtime sets up (and frees) its per-thread data.
  const auto handle = _beginthreadex(nullptr, 0, run_body, owned.get(), 0, nullptr);
  if (handle == 0) {
    const int error = errno != 0 ? errno : EAGAIN;
    throw std::system_error(error, std::generic_category(), "_beginthreadex");
  }
  owned.release();
  CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace tolvane::platform
