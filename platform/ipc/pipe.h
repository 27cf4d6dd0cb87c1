// Named pipes: the client end (with a bounded wait for a busy pipe), the server end (a listener
// that hands out one connection per client), and byte-stream I/O with deadlines on either end.
//
// Windows: "\\.\pipe\<name>" through CreateFileW / CreateNamedPipeW with overlapped I/O.
// Host backend: a Unix domain socket at <host root>/pipes/<name>. The files beside it describe and
// script the pipe (see pipe_host.cpp):
//   <name>.owner    the SID that owns the pipe (written by the listener: the server's identity)
//   <name>.session  the server's session number (written by the listener)
//   <name>.busy     while present, clients get ERROR_PIPE_BUSY (231)
//   <name>.deny     while present, clients get ERROR_ACCESS_DENIED (5)
// A host client sends its identity (SID and session) as the first line on the socket; the host
// listener consumes that line before handing the connection over, so both ends see only the bytes
// the other end wrote.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform_error.h"
#include "platform/timings.h"

namespace tolvane::platform {

// "\\.\pipe\" + name.
[[nodiscard]] std::string pipe_path(std::string_view name);

class PipeConnection {
 public:
  enum class End { Client, Server };
  struct State;  // backend state

  PipeConnection();
  explicit PipeConnection(std::unique_ptr<State> state);
  PipeConnection(PipeConnection&&) noexcept;
  PipeConnection& operator=(PipeConnection&&) noexcept;
  ~PipeConnection();

  [[nodiscard]] bool is_open() const;
  [[nodiscard]] End end() const;
  // The pipe's name (last component of its path).
  [[nodiscard]] const std::string& name() const;

  // Reads what is there, up to buffer.size() bytes; 0 means the other end closed. Without a
  // deadline it waits for data without limit; past the deadline it fails with ERROR_SEM_TIMEOUT
  // (121). After shutdown() it fails with ERROR_OPERATION_ABORTED (995).
  [[nodiscard]] Result<std::size_t> read_some(std::span<char> buffer, std::optional<Deadline> deadline = {});
  // Writes every byte, or fails (same deadline and shutdown rules).
  [[nodiscard]] Result<void> write_all(std::string_view data, std::optional<Deadline> deadline = {});
  // From any thread: ends pending and later reads and writes on this connection; a server's end
  // also disconnects its client, whose reads then fail (a socket's peer reads its end).
  void shutdown();

  // The process id at the other end (GetNamedPipeServerProcessId / ...ClientProcessId; host:
  // SO_PEERCRED).
  [[nodiscard]] Result<std::uint32_t> peer_process_id() const;

  // The backend's raw handle (HANDLE or file descriptor), for the peer checks.
  [[nodiscard]] std::intptr_t native_handle() const;
  [[nodiscard]] State* state() const { return state_.get(); }

 private:
  std::unique_ptr<State> state_;
};

// Opens the client end. A busy pipe is waited for in slices of timings.pipe_busy_slice and retried
// until `deadline` (read on `clock`); then it fails with ERROR_PIPE_BUSY (231). Other failures are
// the OS error of the open: ERROR_FILE_NOT_FOUND (2) when no server listens, ERROR_ACCESS_DENIED
// (5) when the pipe's access rules exclude this user. The action is "CreateFileW" (the wait's
// own failure: "WaitNamedPipeW"). Once `stop` is set, a busy pipe is waited for no longer
// (`stopped_waiting("CreateFileW")`).
[[nodiscard]] Result<PipeConnection> open_pipe_client(std::string_view name, Deadline deadline,
                                                      Clock& clock = real_clock(),
                                                      const Timings& timings = default_timings(),
                                                      StopFlag stop = nullptr);

// open_pipe_client, then a check that the handle is the client end of a byte-stream pipe.
[[nodiscard]] Result<PipeConnection> connect_daemon_pipe(std::string_view name, Deadline deadline,
                                                         Clock& clock = real_clock(),
                                                         const Timings& timings = default_timings(),
                                                         StopFlag stop = nullptr);

// Who may open a pipe: whom the system's default rules admit, or the user the server runs as
// alone (an explicit DACL; the host backend's pipes are this account's files either way).
enum class PipeAccess : std::uint8_t { SystemDefault, CurrentUserOnly };

// What the server end's wait for a client came to, from the OS error of ConnectNamedPipe or of its
// completion (0: it succeeded). Any process of the user may connect and leave at any moment, so a
// client that left is never the listener's failure.
enum class ClientArrival : std::uint8_t {
  Connected,  // a client holds this instance (ERROR_PIPE_CONNECTED: it came before the call)
  Pending,    // ERROR_IO_PENDING: wait for the completion
  Gone,       // it came and left (ERROR_NO_DATA, ERROR_BROKEN_PIPE, ERROR_PIPE_NOT_CONNECTED): the
              // instance is disconnected and waits for the next client
  Failed,     // the listener cannot go on: the error is the caller's
};
[[nodiscard]] ClientArrival client_arrival(std::int32_t os_error);

// The server side: creates the pipe and hands out one connection per client.
class PipeListener {
 public:
  struct State;

  // Fails when another live server already holds the name (ERROR_ACCESS_DENIED, as a first pipe
  // instance does on Windows). Action "CreateNamedPipeW". `beside_existing`: the first instance is
  // added to a name that exists (Windows: without FILE_FLAG_FIRST_PIPE_INSTANCE), for a name that
  // outlived its server because a client still holds it; the host backend has no such names.
  [[nodiscard]] static Result<PipeListener> create(std::string_view name, const Timings& timings = default_timings(),
                                                   PipeAccess access = PipeAccess::SystemDefault,
                                                   bool beside_existing = false);

  PipeListener(PipeListener&&) noexcept;
  PipeListener& operator=(PipeListener&&) noexcept;
  ~PipeListener();

  // Waits for the next client; Cancelled-free: after close() it fails with
  // ERROR_OPERATION_ABORTED (995). With a deadline, fails with ERROR_SEM_TIMEOUT (121) when none came.
  // A client that connects and leaves before it is handed out is passed over: the wait goes on.
  [[nodiscard]] Result<PipeConnection> accept(std::optional<Deadline> deadline = {});
  // From any thread: stops accept() and removes the pipe.
  void close();
  [[nodiscard]] const std::string& name() const;

 private:
  explicit PipeListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tolvane::platform
