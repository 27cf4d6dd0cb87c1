#include "shell/process/shell_threads.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvane::shell {

namespace {

struct Registry {
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::vector<std::thread> threads;
};

// Never destroyed: a thread that is still being joined at exit must find it intact.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

const std::atomic<bool>& shell_stopping() { return registry().stopping; }

void spawn_shell_thread(std::function<void()> body) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.threads.emplace_back([body = std::move(body)] {
    try {
      body();
    } catch (...) {
    }
  });
}

void end_shell_threads() {
  auto& r = registry();
  r.stopping = true;
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(r.mutex);
      batch.swap(r.threads);
    }
    if (batch.empty()) break;
    for (auto& t : batch) t.join();
  }
  r.stopping = false;
}

void stop_process(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kStartFailedExitCode);
}

void spawn_detached(std::function<void()> body) {
  try {
    spawn_shell_thread(std::move(body));
  } catch (const std::system_error&) {
    stop_process("failed to spawn thread");
  }
}

}  // namespace tolvane::shell
