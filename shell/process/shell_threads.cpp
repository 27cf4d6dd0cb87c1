/*
 * Keeps the shell's threads in one registry so that they can be joined at the end, and keeps the
 * process from ending during a file write. Spawning adds an entry and joins those whose body is
 * over; the two ending calls set `stopping` and `joining`, then join the rest. Nothing interrupts
 * a body, so the unbounded join lasts as long as the slowest one. Separately, writers share one
 * gate, which the process's end takes exclusively.
 */
#include "shell/process/shell_threads.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvane::shell {

namespace {

struct Entry {
  std::thread thread;
  // Shared with the thread's body, which sets it last, because the entry may move within the
  // vector while the body runs.
  std::shared_ptr<std::atomic<bool>> ended;
};

struct Registry {
  std::atomic<bool> stopping{false};
  // Set once the threads are being joined: the event loop has ended.
  std::atomic<bool> joining{false};
  std::atomic<int> live{0};
  std::mutex mutex;
  std::vector<Entry> threads;
};

// Never destroyed: a thread that is still being joined at exit must find it intact.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

const std::atomic<bool>& shell_stopping() { return registry().stopping; }

void open_shell_threads() {
  registry().joining = false;
  registry().stopping = false;
}

bool begin_shell_end() { return !registry().stopping.exchange(true); }

int live_shell_threads() { return registry().live.load(); }

void wait_for_shell_end() {
  while (!registry().joining.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void spawn_shell_thread(std::function<void()> body) {
  auto& r = registry();
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(r.mutex);
    std::erase_if(r.threads, [&](Entry& e) {
      if (!e.ended->load()) return false;
      finished.push_back(std::move(e.thread));
      return true;
    });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Counted before the thread starts, so that a short body cannot take the count below zero; the
    // catch takes it back when no thread came to be.
    r.live.fetch_add(1);
    try {
      r.threads.push_back(Entry{std::thread([body = std::move(body), ended, &r] {
                                  try {
                                    body();
                                  } catch (...) {
                                  }
                                  r.live.fetch_sub(1);
                                  ended->store(true);
                                }),
                                ended});
    } catch (...) {
      r.live.fetch_sub(1);
      for (auto& t : finished) t.join();
      throw;
    }
  }
  // Joined outside the lock: each has finished its body and is only leaving.
  for (auto& t : finished) t.join();
}

void end_shell_threads() {
  auto& r = registry();
  (void)begin_shell_end();
  r.joining = true;
  // A body still running may spawn another thread during the joins, so batches are taken until one
  // is empty. Joining outside the lock lets that spawn get the mutex.
  for (;;) {
    std::vector<Entry> batch;
    {
      std::lock_guard lock(r.mutex);
      batch.swap(r.threads);
    }
    if (batch.empty()) break;
    for (auto& e : batch) e.thread.join();
  }
}

bool end_shell_threads_within(std::chrono::milliseconds bound) {
  auto& r = registry();
  (void)begin_shell_end();
  r.joining = true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (r.live.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Each has finished its body and is only leaving.
  end_shell_threads();
  return true;
}

namespace {
std::shared_mutex& write_gate() {
  static auto* gate = new std::shared_mutex;
  return *gate;
}
}  // namespace

WholeWrite::WholeWrite() : lock_(write_gate()) {}

std::unique_lock<std::shared_mutex> end_whole_writes(const std::function<void()>& on_wait) {
  // Tried first, so that `on_wait` is called only when the gate was not free at once.
  std::unique_lock gate(write_gate(), std::try_to_lock);
  if (gate.owns_lock()) return gate;
  if (on_wait) on_wait();
  gate.lock();
  return gate;
}

void leave_process(int code) {
  // Never let go: the process ends holding it.
  (void)end_whole_writes().release();
  // _Exit runs no destructors or exit handlers and need not flush, so buffered output is written
  // out here.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void stop_process(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kStartFailedExitCode);
}

void spawn_shell_job(std::function<void()> body) {
  try {
    spawn_shell_thread(std::move(body));
  } catch (const std::system_error&) {
    stop_process("failed to spawn thread");
  }
}

}  // namespace tolvane::shell
