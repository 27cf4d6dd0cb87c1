// A child process of the service program, started without a console window, with standard input
// null and its outputs either piped to us or null. Owned: the destructor kills nothing but closes
// every handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_error.h"

namespace tolvane::shell {

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
};

enum class ChildOutput { Piped, Null };

// What is kept of each piped output: its last 64 KiB. The shell parses a short answer on standard
// output and quotes the last line of an error; a child that writes on for a minute costs no more.
inline constexpr std::size_t kChildOutputKept = 64 * 1024;

// How long the outputs are still read once the child is known to have ended. What the child wrote
// is in the pipes by then; a process that inherited them (a grandchild, or the console host Wine
// starts beside a console program, which may outlive it) holds the reader no longer than this.
inline constexpr std::chrono::milliseconds kChildOutputGrace{500};

// How a child ended: its exit code, or none when it was ended by a signal (host) or by kill()
// (Windows, where a terminated process carries whatever code its killer chose).
struct ChildExit {
  std::optional<std::int32_t> code;
  // "exit code: <n>" or the signal that ended it.
  [[nodiscard]] std::string to_string() const;
};

class ChildProcess {
 public:
  [[nodiscard]] static platform::Result<ChildProcess> spawn(const Command& command, ChildOutput output);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  // Without blocking: the exit when the child has ended (reaped once; later calls repeat it).
  [[nodiscard]] platform::Result<std::optional<ChildExit>> try_wait();
  void kill();
  // Blocks until the child has ended.
  platform::Result<ChildExit> wait();
  // Reads what the piped outputs hold now, waiting at most `slice` for something to arrive, and
  // keeps the last `kChildOutputKept` bytes of each. Returns false once both outputs reached their
  // end (or failed: see read_error()), or once `kChildOutputGrace` has passed since the child was
  // seen to end (by this call, try_wait() or wait()): the outputs are then closed.
  bool drain(std::chrono::milliseconds slice);
  // The first failed read of an output, as the system's text; empty when none failed.
  [[nodiscard]] const std::string& read_error() const { return read_error_; }
  [[nodiscard]] std::string& out() { return out_; }
  [[nodiscard]] std::string& err() { return err_; }
  [[nodiscard]] std::int64_t pid() const { return pid_; }

 private:
  ChildProcess() = default;
  void close_all();
  // Backend: drain() without the grace.
  bool read_outputs(std::chrono::milliseconds slice);
  void close_outputs();
  void note_exit(ChildExit exit);
  // Appends what was read to an output, dropping its oldest bytes beyond what is kept.
  static void keep_tail(std::string& output, const char* data, std::size_t size);

  // File descriptors (host) or HANDLEs (Windows), held as integers so that this header names
  // neither system; -1 when closed. The process handle is Windows's only: the host waits by pid.
  using NativeHandle = std::intptr_t;
  static constexpr NativeHandle kClosed = -1;

  std::int64_t pid_ = -1;
  NativeHandle process_ = kClosed;
  NativeHandle out_pipe_ = kClosed;
  NativeHandle err_pipe_ = kClosed;
  bool killed_ = false;
  std::optional<ChildExit> exit_;
  // When exit_ was learnt: the outputs' grace runs from here.
  std::chrono::steady_clock::time_point ended_at_;
  std::string out_;
  std::string err_;
  std::string read_error_;
};

}  // namespace tolvane::shell
