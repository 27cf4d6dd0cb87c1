/*
 * The system-independent half of ChildProcess: moving ownership, noting the exit, and drain(),
 * which puts a time limit on the backend's read_outputs(). The backend reports back through
 * note_exit() and keep_tail().
 */
#include "shell/process/child_process.h"

#include <utility>

namespace tolvane::shell {

std::string ChildExit::to_string() const {
  return code ? "exit code: " + std::to_string(*code) : std::string("signal");
}

// The source is left with closed handles and no pid, so its destructor has nothing to close twice.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), process_(std::exchange(o.process_, kClosed)),
      out_pipe_(std::exchange(o.out_pipe_, kClosed)), err_pipe_(std::exchange(o.err_pipe_, kClosed)),
      killed_(o.killed_), exit_(o.exit_), ended_at_(o.ended_at_), out_(std::move(o.out_)), err_(std::move(o.err_)),
      read_error_(std::move(o.read_error_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    close_all();
    pid_ = std::exchange(o.pid_, -1);
    process_ = std::exchange(o.process_, kClosed);
    out_pipe_ = std::exchange(o.out_pipe_, kClosed);
    err_pipe_ = std::exchange(o.err_pipe_, kClosed);
    killed_ = o.killed_;
    exit_ = o.exit_;
    ended_at_ = o.ended_at_;
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    read_error_ = std::move(o.read_error_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { close_all(); }

// The waits return early once exit_ is set, so the grace is counted from the first sighting of the
// end.
void ChildProcess::note_exit(ChildExit exit) {
  exit_ = exit;
  ended_at_ = std::chrono::steady_clock::now();
}

bool ChildProcess::drain(std::chrono::milliseconds slice) {
  if (!read_outputs(slice)) return false;
  // A caller that only drains never waits, so the end must be noticed here or the grace would not
  // start.
  if (!exit_ && pid_ > 0) (void)try_wait();
  if (exit_ && std::chrono::steady_clock::now() - ended_at_ >= kChildOutputGrace) {
    close_outputs();
    return false;
  }
  return true;
}

void ChildProcess::keep_tail(std::string& output, const char* data, std::size_t size) {
  if (size >= kChildOutputKept) {
    output.assign(data + (size - kChildOutputKept), kChildOutputKept);
    return;
  }
  // With 60000 bytes held and 8192 arriving, the sum of 68192 exceeds 65536 by 2656, so that many
  // are dropped from the front.
  const std::size_t excess = output.size() + size > kChildOutputKept ? output.size() + size - kChildOutputKept : 0;
  output.erase(0, excess);
  output.append(data, size);
}

}  // namespace tolvane::shell
