/*
 * Simulates named pipes with Unix stream sockets in the host root's pipes folder. A listener takes
 * the name's lock, writes the owner and session files, then binds and listens; a client checks the
 * marker files, connects and sends one identity line, which accept consumes before it hands out
 * the server end. From then on both ends run the same PipeConnection code, which polls first and
 * then makes a non-blocking call, so that a deadline or a shutdown can end it. A closing listener
 * removes the name only while the socket file is still the one it bound.
 */
#include "platform/ipc/pipe.h"
#include "platform/win/win32_errors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "platform/host/host_root.h"
#include "platform/host/host_util.h"
#include "platform/ipc/pipe_backend.h"
#include "platform/ipc/pipe_host.h"

namespace tolvane::platform {

namespace {

using host::UniqueFd;
namespace fs = std::filesystem;

// First word of the line a client sends on connecting, as in "TVHOSTPIPE1 S-1-5-21-7-7-7-1001 3";
// accept drops a client whose line starts otherwise.
constexpr std::string_view kPreamble = "TVHOSTPIPE1";

std::optional<fs::path> pipe_file(std::string_view name, std::string_view suffix = {}) {
  auto dir = host::file("pipes");
  if (!dir) return std::nullopt;
  return *dir / (std::string(name) + std::string(suffix));
}

bool exists(const std::optional<fs::path>& p) {
  std::error_code ec;
  return p && fs::exists(*p, ec);
}

// Milliseconds left until the deadline for poll(): -1 without one, 0 once it has passed.
int poll_timeout(std::optional<Deadline> deadline) {
  if (!deadline) return -1;
  // Rounding up keeps a wait from ending early: 0.3 ms left becomes 1, where truncation would give
  // 0 and a timeout before the deadline. The cap keeps the cast to int in range.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits for `events` on fd; false with the Win32 code on timeout or failure.
std::optional<std::int32_t> wait_fd(int fd, short events, std::optional<Deadline> deadline) {
  pollfd p{fd, events, 0};
  while (true) {
    // The timeout is worked out anew on each pass, so signals that interrupt poll do not stretch
    // the wait beyond the deadline.
    const int n = ::poll(&p, 1, poll_timeout(deadline));
    // An empty result means ready. That includes a hang-up or a socket error, which poll reports
    // unasked; the recv or send that follows finds out which it is.
    if (n > 0) return std::nullopt;
    if (n == 0) return kErrorSemTimeout;
    if (errno != EINTR) return host::win32_from_errno(errno);
  }
}

std::string session_text(std::uint32_t session) { return std::to_string(session); }

// Holds the pipe name's lock file (taken by servers only) for the scope; an invalid descriptor
// when it cannot be opened. Released with the descriptor, also when its process dies.
UniqueFd lock_name(const fs::path& lock_file, [[maybe_unused]] std::string_view name) {
  UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return fd;
  // The non-blocking try lets the hook report that another server holds the name before the
  // blocking call waits for it. The lock file is left in place by close as well: if it were
  // deleted, one server could hold a lock on the old file while another locks a new one.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
#ifdef TOLVANE_TEST_HOOKS
    if (host::on_pipe_name_busy) host::on_pipe_name_busy(name);
#endif
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  return fd;
}

}  // namespace

struct PipeConnection::State {
  UniqueFd fd;
  End end = End::Client;
  std::string name;
  // Atomic because shutdown may set it from another thread while a read or write is in its loop.
  std::atomic<bool> shut{false};
  std::optional<host::Identity> client;  // server end: who connected
};

// These members are defaulted here, after State is defined, because unique_ptr needs the complete
// type to delete it.
PipeConnection::PipeConnection() = default;
PipeConnection::PipeConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeConnection::PipeConnection(PipeConnection&&) noexcept = default;
PipeConnection& PipeConnection::operator=(PipeConnection&&) noexcept = default;
PipeConnection::~PipeConnection() = default;

PipeListener::PipeListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;

// A default-constructed or moved-from connection has no state; the accessors then answer closed,
// Client, an empty name and -1 instead of dereferencing it.
bool PipeConnection::is_open() const { return state_ && state_->fd.valid(); }
PipeConnection::End PipeConnection::end() const { return state_ ? state_->end : End::Client; }
const std::string& PipeConnection::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}
std::intptr_t PipeConnection::native_handle() const { return state_ ? state_->fd.get() : -1; }

Result<std::size_t> PipeConnection::read_some(std::span<char> buffer, std::optional<Deadline> deadline) {
  if (!is_open()) return fail_os("ReadFile", 6);
  while (true) {
    if (state_->shut) return fail_os("ReadFile", kErrorOperationAborted);
    if (auto e = wait_fd(state_->fd.get(), POLLIN, deadline)) return fail_os("ReadFile", *e);
    // Tested again after the wait: shutdown wakes poll, and recv could then return 0, which a
    // caller would take for the other end having closed.
    if (state_->shut) return fail_os("ReadFile", kErrorOperationAborted);
    // Readiness from poll is only a hint. If the data is gone by now, MSG_DONTWAIT gives EAGAIN
    // and the loop waits again under the same deadline, where a blocking recv could outlast it.
    const ssize_t n = ::recv(state_->fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EINTR) continue;
    return fail_os("ReadFile", host::win32_from_errno(errno));
  }
}

Result<void> PipeConnection::write_all(std::string_view data, std::optional<Deadline> deadline) {
  if (!is_open()) return fail_os("WriteFile", 6);
  // Empty data succeeds on an open connection without touching the socket, even past the deadline.
  // When a later pass fails, the bytes of earlier passes have already been sent.
  while (!data.empty()) {
    if (state_->shut) return fail_os("WriteFile", kErrorOperationAborted);
    if (auto e = wait_fd(state_->fd.get(), POLLOUT, deadline)) return fail_os("WriteFile", *e);
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE, reported as 109, instead of
    // raising SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(state_->fd.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EAGAIN || errno == EINTR) continue;
    return fail_os("WriteFile", host::win32_from_errno(errno));
  }
  return {};
}

void PipeConnection::shutdown() {
  if (!is_open()) return;
  // The flag goes first, so a reader woken by the socket call already sees it and reports the
  // abort. The descriptor stays open until the connection is destroyed, so its number cannot be
  // reused under a thread that is still in a read or write.
  state_->shut = true;
  ::shutdown(state_->fd.get(), SHUT_RDWR);
}

Result<std::uint32_t> PipeConnection::peer_process_id() const {
  if (!is_open()) return fail_os("GetNamedPipeServerProcessId", 6);
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel records these credentials when the connection is set up: a client gets the process
  // that called listen, a server the one that called connect.
  if (::getsockopt(state_->fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail_os(end() == End::Client ? "GetNamedPipeServerProcessId" : "GetNamedPipeClientProcessId",
                   host::win32_from_errno(errno));
  }
  return static_cast<std::uint32_t>(cred.pid);
}

namespace host {

std::optional<Identity> pipe_client_identity(const PipeConnection& connection) {
  if (connection.state() == nullptr) return std::nullopt;
  return connection.state()->client;
}

std::optional<fs::path> pipe_socket_path(std::string_view name) { return pipe_file(name); }

}  // namespace host

namespace detail {

Result<PipeConnection> try_open_pipe(std::string_view name) {
  const auto path = pipe_file(name);
  if (!path) return fail_os("CreateFileW", kErrorFileNotFound);
  // The markers are looked up on each attempt, so a client notices a removed .busy on its next
  // retry. When both exist .deny wins and ends the retries, since only the busy code is waited
  // for.
  if (exists(pipe_file(name, ".deny"))) return fail_os("CreateFileW", kErrorAccessDenied);
  if (exists(pipe_file(name, ".busy"))) return fail_os("CreateFileW", kErrorPipeBusy);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail_os("CreateFileW", host::win32_from_errno(errno));
  sockaddr_un address{};
  UniqueFd dir;
  if (!host::socket_address(*path, address, dir)) return fail_os("CreateFileW", kErrorFileNotFound);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail_os("CreateFileW", host::win32_from_errno(errno));
  }
  // Who is connecting, as the server's impersonation would learn it.
  const auto identity = host::process_identity();
  // Without an identity the line is "TVHOSTPIPE1 - 0": accept still admits the client by its first
  // word but leaves its identity empty.
  const std::string line = std::string(kPreamble) + " " + (identity ? identity->user_sid : std::string("-")) + " " +
                           (identity ? session_text(identity->session) : std::string("0")) + "\n";
  auto state = std::make_unique<PipeConnection::State>();
  state->fd = std::move(fd);
  state->end = PipeConnection::End::Client;
  state->name = std::string(name);
  PipeConnection connection(std::move(state));
  // Sending has its own limit of five seconds, apart from the caller's deadline. It is measured on
  // the steady clock because poll_timeout compares against that one, not against an injected
  // clock.
  if (auto sent = connection.write_all(line, std::chrono::steady_clock::now() + std::chrono::seconds(5)); !sent) {
    return fail_os("CreateFileW", sent.error().source() ? sent.error().source()->code : 109);
  }
  return connection;
}

Result<void> wait_for_pipe(std::string_view name, std::chrono::milliseconds slice, Clock& clock) {
  if (!pipe_file(name)) return fail_os("WaitNamedPipeW", kErrorFileNotFound);
  // Nothing signals a freed pipe here, so the wait is a plain sleep and the caller's next attempt
  // finds out. Sleeping on the given clock lets a fake one run the retry loop in simulated time.
  clock.sleep_for(slice);
  return {};
}

Result<void> check_byte_stream_client(const PipeConnection& connection) {
  int type = 0;
  socklen_t len = sizeof type;
  // The open check comes first so that getsockopt is not asked about descriptor -1.
  if (!connection.is_open() ||
      ::getsockopt(static_cast<int>(connection.native_handle()), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      connection.end() != PipeConnection::End::Client) {
    return fail_plain("failed to determine if the pipe is server-side or not");
  }
  if (type != SOCK_STREAM) return fail_plain("the pipe does not preserve message boundaries");
  return {};
}

}  // namespace detail

struct PipeListener::State {
  UniqueFd fd;
  // close writes a byte to wake_write, and accept polls wake_read beside the socket, so a waiting
  // accept returns at once. The byte is not read back, which leaves the pipe readable for later
  // polls.
  UniqueFd wake_read, wake_write;
  std::string name;
  fs::path path;
  std::chrono::milliseconds handshake{2000};
  std::atomic<bool> closed{false};
  // Limits the removal to one run per listener. The destructor calls close again, and by then a
  // new server may have bound the name, perhaps with a reused inode number.
  std::once_flag removed;
  std::pair<dev_t, ino_t> socket_file{};  // the socket's file as bound: the name is ours while it is there
};

Result<PipeListener> PipeListener::create(std::string_view name, const Timings& timings, PipeAccess, bool) {
  const auto path = pipe_file(name);
  if (!path) return fail_os("CreateNamedPipeW", kErrorPathNotFound);
  std::error_code ec;
  // The folder has to exist before socket_address runs, which opens it when the path is too long
  // for sun_path.
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail_os("CreateNamedPipeW", host::win32_from_errno(ec.value()));
  const auto identity = host::process_identity();
  if (!identity) return std::unexpected(identity.error());

  sockaddr_un address{};
  UniqueFd dir;
  if (!host::socket_address(*path, address, dir)) return fail_os("CreateNamedPipeW", kErrorPathNotFound);
  // The check, the take-over and the bind are one step, as a first pipe instance's creation is on
  // Windows: of two servers starting at once, the second finds the first listening.
  const auto name_lock = lock_name(*pipe_file(name, ".lock"), name);
  if (!name_lock.valid()) return fail_os("CreateNamedPipeW", host::win32_from_errno(errno));
  if (fs::exists(*path, ec)) {
    // A live server keeps the name; a socket left behind by a dead one is taken over.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A successful connect proves that a server listens, since a leftover socket file refuses it.
    // The probe closes without sending a line, so the live server's accept drops it and goes on
    // waiting.
    if (probe.valid() && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      return fail_os("CreateNamedPipeW", kErrorAccessDenied);
    }
#ifdef TOLVANE_TEST_HOOKS
    if (host::on_pipe_taking_over) host::on_pipe_taking_over(name);
#endif
    fs::remove(*path, ec);
  }
  // The owner and the session are written before the socket exists: a client that connects the
  // moment it can must find them (a Windows pipe carries them from its creation).
  if (auto w = host::write_text(*pipe_file(name, ".owner"), identity->user_sid); !w) return std::unexpected(w.error());
  if (auto w = host::write_text(*pipe_file(name, ".session"), session_text(identity->session)); !w) {
    return std::unexpected(w.error());
  }
  auto state = std::make_unique<State>();
  state->fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->fd.valid()) return fail_os("CreateNamedPipeW", host::win32_from_errno(errno));
  if (::bind(state->fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state->fd.get(), 64) != 0) {
    return fail_os("CreateNamedPipeW", host::win32_from_errno(errno));
  }
  struct stat bound {};
  // Device and inode tell this file from one that another server later binds at the same path;
  // close compares them before it removes anything.
  if (::stat(path->c_str(), &bound) == 0) state->socket_file = {bound.st_dev, bound.st_ino};
#ifdef TOLVANE_TEST_HOOKS
  if (host::on_pipe_listening) host::on_pipe_listening(name);
#endif
  int wake[2];
  // Non-blocking, so that repeated calls of close cannot stall on a full wake pipe.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail_os("CreateNamedPipeW", host::win32_from_errno(errno));
  state->wake_read.reset(wake[0]);
  state->wake_write.reset(wake[1]);
  state->name = std::string(name);
  state->path = *path;
  state->handshake = timings.pipe_handshake;
  return PipeListener(std::move(state));
}

PipeListener::~PipeListener() { close(); }

const std::string& PipeListener::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

void PipeListener::close() {
  if (!state_) return;
  // Set before the byte is written, so that an accept woken by it finds the flag already true.
  state_->closed = true;
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(state_->wake_write.get(), &byte, 1);
  std::call_once(state_->removed, [&] {
    // Only while the name is still this listener's: a server that took it over since keeps it.
    const auto name_lock = lock_name(fs::path(state_->path) += ".lock", state_->name);
    struct stat now {};
    if (::stat(state_->path.c_str(), &now) != 0 || std::pair(now.st_dev, now.st_ino) != state_->socket_file) return;
    std::error_code ec;
    fs::remove(state_->path, ec);
    fs::remove(fs::path(state_->path) += ".owner", ec);
    fs::remove(fs::path(state_->path) += ".session", ec);
  });
}

Result<PipeConnection> PipeListener::accept(std::optional<Deadline> deadline) {
  if (!state_) return fail_os("ConnectNamedPipe", 6);
  while (true) {
    if (state_->closed) return fail_os("ConnectNamedPipe", kErrorOperationAborted);
    pollfd fds[2] = {{state_->fd.get(), POLLIN, 0}, {state_->wake_read.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, poll_timeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_os("ConnectNamedPipe", host::win32_from_errno(errno));
    // Checked before the timeout, so a close that coincides with the deadline is reported as an
    // abort.
    if (state_->closed) return fail_os("ConnectNamedPipe", kErrorOperationAborted);
    if (n == 0) return fail_os("ConnectNamedPipe", kErrorSemTimeout);
    UniqueFd client(::accept4(state_->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    // The identity line, byte by byte so that nothing after it is consumed here.
    std::string line;
    // One time limit covers the whole line rather than each byte, so a client that sends slowly
    // cannot renew it. Clients that connect meanwhile wait in the listen queue.
    const auto until = std::chrono::steady_clock::now() + state_->handshake;
    bool ok = false;
    // The newline must come within the first 256 bytes, so the text before it has at most 255
    // characters; a longer line leaves ok false and the client is dropped.
    while (line.size() < 256) {
      if (wait_fd(client.get(), POLLIN, until)) break;
      char c = 0;
      if (::recv(client.get(), &c, 1, 0) != 1) break;
      if (c == '\n') {
        ok = true;
        break;
      }
      line += c;
    }
    if (!ok || !line.starts_with(kPreamble)) continue;  // not one of our clients: drop it
    auto state = std::make_unique<PipeConnection::State>();
    state->fd = std::move(client);
    state->end = PipeConnection::End::Server;
    state->name = state_->name;
    // In "TVHOSTPIPE1 S-1-5-21-7-7-7-1001 3" the first word has 11 characters, so the SID begins
    // at 12; the next space is at 31 and the session is the text from 32 on.
    const auto sid_begin = kPreamble.size() + 1;
    const auto sid_end = line.find(' ', sid_begin);
    if (sid_begin < line.size() && sid_end != std::string::npos && line.substr(sid_begin, sid_end - sid_begin) != "-") {
      host::Identity id;
      id.user_sid = line.substr(sid_begin, sid_end - sid_begin);
      // A session that is not a valid number becomes 0, while the SID is still kept.
      id.session = host::parse_u32(line.substr(sid_end + 1)).value_or(0);
      state->client = id;
    }
    return PipeConnection(std::move(state));
  }
}

}  // namespace tolvane::platform
