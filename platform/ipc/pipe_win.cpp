/*
 * Carries byte streams over Windows named pipes with overlapped I/O, so that a waiting connect,
 * read or write can be ended by a deadline or from another thread. A listener holds one pipe
 * instance pending; accept waits for a client on it, moves the handle into a connection and
 * creates the successor. Reads and writes share one routine that waits for the operation and for
 * shutdown together. Closing and shutting down set a flag and then a manual-reset event, so a call
 * already waiting wakes and a later one is refused.
 */
#include "platform/ipc/pipe.h"

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <mutex>

#include "platform/ipc/pipe_backend.h"
#include "platform/ipc/sid.h"
#include "platform/win/win_handles.h"
#include "platform/win/win_strings.h"

namespace tolvane::platform {

namespace {

using win::UniqueFileHandle;
using win::UniqueHandle;

// Lets the server learn who the client is but not act under the client's identity. Without
// SECURITY_SQOS_PRESENT the level would be ignored.
constexpr DWORD kSecurityIdentification = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// Rounds up, so 0.3 ms left waits 1 ms instead of returning early. A passed deadline gives 0,
// which still polls once. The cap of INFINITE - 1 keeps a very distant deadline from turning into
// an endless wait.
DWORD wait_ms(std::optional<Deadline> deadline) {
  if (!deadline) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
}

}  // namespace

struct PipeConnection::State {
  UniqueFileHandle handle;
  End end = End::Client;
  std::string name;
  // Manual-reset, and nothing here resets it: once shutdown sets it, each later wait sees it too,
  // even one whose operation started just after the flag was checked.
  UniqueHandle shutdown_event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<bool> shut{false};

  // One overlapped operation, waited for until the deadline or shutdown; cancelled otherwise.
  Result<DWORD> run(const char* action, std::optional<Deadline> deadline, auto&& start) {
    if (shut) return fail_os(action, ERROR_OPERATION_ABORTED);
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD done = 0;
    if (start(&ov, &done)) return done;
    DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) return fail_os(action, static_cast<std::int32_t>(error));
    // The operation's event comes first because the lowest signalled index is reported: an
    // operation that finished wins over a shutdown at the same moment.
    HANDLE waits[2] = {event.get(), shutdown_event.get()};
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, wait_ms(deadline));
    if (w != WAIT_OBJECT_0) {
      // Cancelling only asks. The blocking GetOverlappedResult that follows must run before this
      // function returns, since the kernel may still write to ov, which is on this stack, and to
      // the caller's buffer.
      CancelIoEx(handle.get(), &ov);
      // An operation that completed before the cancel keeps its bytes.
      if (GetOverlappedResult(handle.get(), &ov, &done, TRUE)) return done;
      // Index 1 is the shutdown event and gives 995; a timeout (258) gives 121. The code of the
      // cancelled operation itself would not tell the two apart.
      return fail_os(action, w == WAIT_OBJECT_0 + 1 ? ERROR_OPERATION_ABORTED : ERROR_SEM_TIMEOUT);
    }
    if (!GetOverlappedResult(handle.get(), &ov, &done, FALSE)) {
      return fail_os(action, static_cast<std::int32_t>(GetLastError()));
    }
    return done;
  }
};

PipeConnection::PipeConnection() = default;
PipeConnection::PipeConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeConnection::PipeConnection(PipeConnection&&) noexcept = default;
PipeConnection& PipeConnection::operator=(PipeConnection&&) noexcept = default;
PipeConnection::~PipeConnection() = default;

PipeListener::PipeListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;

bool PipeConnection::is_open() const { return state_ && state_->handle.valid(); }
PipeConnection::End PipeConnection::end() const { return state_ ? state_->end : End::Client; }
const std::string& PipeConnection::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}
std::intptr_t PipeConnection::native_handle() const {
  return state_ ? reinterpret_cast<std::intptr_t>(state_->handle.get()) : 0;
}

Result<std::size_t> PipeConnection::read_some(std::span<char> buffer, std::optional<Deadline> deadline) {
  if (!is_open()) return fail_os("ReadFile", ERROR_INVALID_HANDLE);
  // The clamp keeps a size over 32 bits from being cut by the cast; a shorter read is allowed by
  // the contract of read_some.
  const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  auto n = state_->run("ReadFile", deadline, [&](OVERLAPPED* ov, DWORD* done) {
    return ReadFile(state_->handle.get(), buffer.data(), size, done, ov);
  });
  // The other end closing is the end of the stream, not a failure.
  if (!n && n.error().source() != nullptr && n.error().source()->code == ERROR_BROKEN_PIPE) return 0;
  if (!n) return std::unexpected(n.error());
  return *n;
}

Result<void> PipeConnection::write_all(std::string_view data, std::optional<Deadline> deadline) {
  if (!is_open()) return fail_os("WriteFile", ERROR_INVALID_HANDLE);
  // A write may take fewer bytes than offered, and one call offers at most 1 GiB, so 2.5 GiB needs
  // at least three rounds. The deadline is a point in time shared by all rounds. On failure, part
  // of the data may already have been sent, and the caller is not told how much.
  while (!data.empty()) {
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    auto n = state_->run("WriteFile", deadline, [&](OVERLAPPED* ov, DWORD* done) {
      return WriteFile(state_->handle.get(), data.data(), size, done, ov);
    });
    if (!n) return std::unexpected(n.error());
    data.remove_prefix(*n);
  }
  return {};
}

void PipeConnection::shutdown() {
  if (!is_open()) return;
  // The flag refuses operations not yet started, the event wakes those waiting, and the cancel
  // ends those in flight. The handle stays open, because another thread may still be collecting
  // its result in run.
  state_->shut = true;
  SetEvent(state_->shutdown_event.get());
  CancelIoEx(state_->handle.get(), nullptr);
  // As a socket's shutdown does, the other end learns at once that nothing more comes (a client
  // whose launch was refused goes on instead of waiting out its deadline).
  if (end() == End::Server) DisconnectNamedPipe(state_->handle.get());
}

Result<std::uint32_t> PipeConnection::peer_process_id() const {
  ULONG pid = 0;
  const bool client = end() == End::Client;
  const BOOL ok = client ? GetNamedPipeServerProcessId(state_->handle.get(), &pid)
                         : GetNamedPipeClientProcessId(state_->handle.get(), &pid);
  if (!ok) {
    return fail_os(client ? "GetNamedPipeServerProcessId" : "GetNamedPipeClientProcessId",
                   static_cast<std::int32_t>(GetLastError()));
  }
  return static_cast<std::uint32_t>(pid);
}

namespace detail {

Result<PipeConnection> try_open_pipe(std::string_view name) {
  const std::wstring path = win::to_wide(pipe_path(name));
  // With no sharing of the handle by inheritance and FILE_FLAG_OVERLAPPED set, later reads and
  // writes can be waited for with a deadline. When all instances are taken this fails with
  // ERROR_PIPE_BUSY.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED | kSecurityIdentification, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_os("CreateFileW", static_cast<std::int32_t>(GetLastError()));
  auto state = std::make_unique<PipeConnection::State>();
  state->handle.reset(h);
  state->end = PipeConnection::End::Client;
  state->name = std::string(name);
  return PipeConnection(std::move(state));
}

// Success means "try again", not "an instance is free": a slice that ran out counts as success,
// and another client may take a free instance first. Other errors, such as a name that does not
// exist, are returned. The slice should be above zero, since WaitNamedPipeW takes 0 as the
// server's default timeout.
Result<void> wait_for_pipe(std::string_view name, std::chrono::milliseconds slice, Clock&) {
  const std::wstring path = win::to_wide(pipe_path(name));
  if (WaitNamedPipeW(path.c_str(), static_cast<DWORD>(slice.count()))) return {};
  const DWORD error = GetLastError();
  if (error == ERROR_SEM_TIMEOUT || error == ERROR_PIPE_BUSY) return {};
  return fail_os("WaitNamedPipeW", static_cast<std::int32_t>(error));
}

Result<void> check_byte_stream_client(const PipeConnection& connection) {
  DWORD flags = 0;
  if (!GetNamedPipeInfo(reinterpret_cast<HANDLE>(connection.native_handle()), &flags, nullptr, nullptr, nullptr) ||
      (flags & PIPE_SERVER_END) != 0) {
    return fail_plain("failed to determine if the pipe is server-side or not");
  }
  if ((flags & PIPE_TYPE_MESSAGE) != 0) {
    return fail_plain("the pipe does not preserve message boundaries");
  }
  return {};
}

}  // namespace detail

struct PipeListener::State {
  std::string name;
  std::wstring path;
  // Kept as long as the listener, because later instances are created with the same rules as the
  // first.
  win::UniqueLocalAlloc descriptor;  // explicit rules, or none: the system's default
  // Held by accept for its whole wait, so accepts run one at a time. For that reason close must
  // not take it and uses the flag and event instead.
  std::mutex mutex;
  UniqueFileHandle pending;  // the instance waiting for the next client
  UniqueHandle close_event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<bool> closed{false};
};

namespace {

HANDLE create_instance(const PipeListener::State& state, bool first) {
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  // Makes creation fail when the name already has an instance, so a listener does not silently
  // join a name held by another. Successor instances must leave it out, as the name is then still
  // in use.
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, state.descriptor.get(), FALSE};
  return CreateNamedPipeW(state.path.c_str(), open_mode,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0,
                          state.descriptor.valid() ? &attributes : nullptr);
}

// Full access for this process's user and nobody else: not other accounts of the machine, not
// the system's default grants to administrators and everyone's read access.
Result<void> restrict_to_current_user(PipeListener::State& state) {
  const auto user = current_user_sid();
  if (!user) return std::unexpected(user.error());
  // "D:P" is a protected access list that inherits nothing, and its one entry allows (A) all
  // access (GA) to the SID. For the user S-1-5-21-1-2-3-1001 the text is
  // "D:P(A;;GA;;;S-1-5-21-1-2-3-1001)".
  const std::wstring rules = win::to_wide("D:P(A;;GA;;;" + *user + ")");
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return fail_os("ConvertStringSecurityDescriptorToSecurityDescriptorW", static_cast<std::int32_t>(GetLastError()));
  }
  state.descriptor.reset(descriptor);
  return {};
}

}  // namespace

Result<PipeListener> PipeListener::create(std::string_view name, const Timings&, PipeAccess access,
                                          bool beside_existing) {
  auto state = std::make_unique<State>();
  state->name = std::string(name);
  state->path = win::to_wide(pipe_path(name));
  if (access == PipeAccess::CurrentUserOnly) {
    if (auto restricted = restrict_to_current_user(*state); !restricted) return std::unexpected(restricted.error());
  }
  // The access rules must be in place before this call, since the pipe can be opened as soon as
  // the instance exists.
  HANDLE h = create_instance(*state, !beside_existing);
  if (h == INVALID_HANDLE_VALUE) return fail_os("CreateNamedPipeW", static_cast<std::int32_t>(GetLastError()));
  state->pending.reset(h);
  return PipeListener(std::move(state));
}

PipeListener::~PipeListener() { close(); }

const std::string& PipeListener::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

void PipeListener::close() {
  if (!state_) return;
  state_->closed = true;
  SetEvent(state_->close_event.get());
}

Result<PipeConnection> PipeListener::accept(std::optional<Deadline> deadline) {
  if (!state_) return fail_os("ConnectNamedPipe", ERROR_INVALID_HANDLE);
  std::lock_guard lock(state_->mutex);
  while (true) {
    if (state_->closed) return fail_os("ConnectNamedPipe", ERROR_OPERATION_ABORTED);
    // Reached when an earlier accept handed out its client but could not create the successor;
    // creation is tried again here and its error now reported.
    if (!state_->pending.valid()) {
      HANDLE h = create_instance(*state_, false);
      if (h == INVALID_HANDLE_VALUE) return fail_os("CreateNamedPipeW", static_cast<std::int32_t>(GetLastError()));
      state_->pending.reset(h);
    }
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    HANDLE pipe = state_->pending.get();
    // A client may connect between creation of the instance and this call. That shows up as the
    // error ERROR_PIPE_CONNECTED, which client_arrival counts as Connected.
    DWORD code = ConnectNamedPipe(pipe, &ov) ? ERROR_SUCCESS : GetLastError();
    auto arrival = client_arrival(static_cast<std::int32_t>(code));
    if (arrival == ClientArrival::Pending) {
      HANDLE waits[2] = {event.get(), state_->close_event.get()};
      const DWORD w = WaitForMultipleObjects(2, waits, FALSE, wait_ms(deadline));
      if (w != WAIT_OBJECT_0) CancelIoEx(pipe, &ov);
      DWORD ignored = 0;
      // Waits for the end of the operation even after a cancel, since ov must not go out of scope
      // while it is in use. The result then decides: a cancelled connect reports
      // ERROR_OPERATION_ABORTED, which maps to Failed, while a client that got in first maps to
      // Connected.
      code = GetOverlappedResult(pipe, &ov, &ignored, TRUE) ? ERROR_SUCCESS : GetLastError();
      arrival = client_arrival(static_cast<std::int32_t>(code));
      // A client that connected before the cancel is still handed out.
      if (w != WAIT_OBJECT_0 && arrival == ClientArrival::Failed) {
        return fail_os("ConnectNamedPipe", w == WAIT_OBJECT_0 + 1 ? ERROR_OPERATION_ABORTED : ERROR_SEM_TIMEOUT);
      }
    }
    if (arrival == ClientArrival::Failed) return fail_os("ConnectNamedPipe", static_cast<std::int32_t>(code));
    // In the fallback the replacement instance is created before reset lets go of the old one, so
    // the name stays in use there too.
    if (arrival == ClientArrival::Gone) {
      // The instance is free again once disconnected. Were it closed instead, the name could
      // vanish with it for a moment, and a later start would take the vacant name for its own.
      if (!DisconnectNamedPipe(pipe)) state_->pending.reset(create_instance(*state_, false));
      continue;
    }
    auto connection = std::make_unique<PipeConnection::State>();
    connection->handle = std::move(state_->pending);
    connection->end = PipeConnection::End::Server;
    connection->name = state_->name;
    // The next instance keeps the name alive for the next client.
    HANDLE next = create_instance(*state_, false);
    // A failure here is not reported, so that the client just accepted is not lost; pending stays
    // empty and the next accept fills it.
    if (next != INVALID_HANDLE_VALUE) state_->pending.reset(next);
    return PipeConnection(std::move(connection));
  }
}

}  // namespace tolvane::platform
