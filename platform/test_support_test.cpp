/*
 * Implements the helpers that need no platform calls of their own, building on set_env, get_env
 * and end_host_services. The scoped types act in their constructors and undo it in their
 * destructors, so member order matters.
 */
#include "platform/test_support.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace tolvane::platform::testing {

// The old value is read through the member name_, since the parameter has already been moved from;
// name_ must therefore stay declared before old_.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(get_env(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Relies on dir_ being declared before env_, so the folder exists when its path is published.
HostRoot::HostRoot() : env_("TOLVANE_HOST_ROOT", dir_.path().string()) {}

// Runs before the members go, while the pid files still exist; then the variable is restored, and
// the folder is removed last.
HostRoot::~HostRoot() { end_host_services(path()); }

void HostRoot::write(const std::string& relative, const std::string& content) const {
  const auto p = path() / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

void HostRoot::remove(const std::string& relative) const {
  std::error_code ec;
  std::filesystem::remove_all(path() / relative, ec);
}

std::optional<std::string> HostRoot::read(const std::string& relative) const {
  std::ifstream in(path() / relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> HostRoot::read_whole_line(const std::string& relative) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto text = read(relative);
  // The final newline marks a finished line. After the time limit the last text read is returned
  // as it is, possibly partial or none.
  while ((!text || !text->ends_with('\n')) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    text = read(relative);
  }
  return text;
}

Deadline FakeClock::now() {
  std::lock_guard lock(mutex_);
  // Time starts one hour after the clock's epoch, so a 10 s sleep gives one hour and 10 s.
  return Deadline{} + std::chrono::hours(1) + elapsed_;
}

void FakeClock::sleep_for(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  elapsed_ += duration;
}

std::chrono::milliseconds FakeClock::elapsed() {
  std::lock_guard lock(mutex_);
  return elapsed_;
}

Timings short_timings() {
  Timings t;
  t.poll_interval = std::chrono::milliseconds(10);
  t.service_wait = std::chrono::milliseconds(3000);
  t.task_wait = std::chrono::milliseconds(1500);
  t.process_exit_wait = std::chrono::milliseconds(1500);
  t.pipe_busy_slice = std::chrono::milliseconds(10);
  t.pipe_handshake = std::chrono::milliseconds(1000);
  return t;
}

}  // namespace tolvane::platform::testing
