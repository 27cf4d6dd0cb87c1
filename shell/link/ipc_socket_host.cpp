// The two endpoint shapes that Windows never produces (a local-socket name, a socket path with a
// token), as Unix domain sockets; reads and writes wait with poll() until the deadline.
#include "shell/link/ipc.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/platform_error.h"
#include "shell/link/ui_error.h"
#include "platform/win/win32_errors.h"

namespace tolvane::shell {

namespace {

using platform::kErrorAccessDenied;
using platform::kErrorFileNotFound;
using platform::kErrorPipeBusy;
using platform::kErrorSemTimeout;

int poll_ms(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30));
}

std::string os_text(int code) { return platform::os_error_from_code(code).to_string(); }

class FdStream final : public IpcStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override { ::close(fd_); }

  std::optional<std::uint32_t> server_pid() const override {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(cred.pid);
  }

  std::expected<void, StreamError> write_all(std::string_view bytes, Deadline deadline) override {
    while (!bytes.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      const int r = ::poll(&p, 1, poll_ms(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return std::unexpected(StreamError{StreamError::Kind::TimedOut, os_text(kErrorSemTimeout)});
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return std::unexpected(StreamError{StreamError::Kind::Other, os_text(errno == EPIPE ? 232 : 109)});
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 protected:
  std::expected<std::size_t, StreamError> read_some_impl(std::span<char> buffer, Deadline deadline) override {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, poll_ms(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return std::unexpected(StreamError{StreamError::Kind::TimedOut, os_text(kErrorSemTimeout)});
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A server that closed with our request unread resets the connection: the end of the stream.
      if (n < 0 && errno == ECONNRESET) return 0;
      if (n < 0) return std::unexpected(StreamError{StreamError::Kind::Other, os_text(109)});
      return static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

// Connects a Unix socket by address, retrying a full backlog (a busy pipe) until the deadline.
std::expected<int, int> connect_socket(const sockaddr_un& addr, socklen_t len, Deadline deadline) {
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(kErrorAccessDenied);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return fd;
    const int e = errno;
    ::close(fd);
    if (e == EACCES || e == EPERM) return std::unexpected(kErrorAccessDenied);
    if (e != EAGAIN) return std::unexpected(kErrorFileNotFound);
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(kErrorPipeBusy);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool fill_path(sockaddr_un& addr, socklen_t& len, const std::string& path, bool abstract) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  if (path.empty() || path.size() + offset >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  return true;
}

}  // namespace

std::expected<std::unique_ptr<IpcStream>, std::string> connect_local_socket(const DaemonEndpoint& endpoint,
                                                                             Deadline deadline) {
  sockaddr_un addr{};
  socklen_t len = 0;
  const bool local = std::holds_alternative<LocalNameEndpoint>(endpoint);
  const std::string name = endpoint_text(endpoint);
  if (!fill_path(addr, len, name, local)) {
    return std::unexpected(ui_error("ui.err_socket_name", {{"err", "invalid socket name"}}));
  }
  auto fd = connect_socket(addr, len, deadline);
  if (!fd) return std::unexpected(ui_error("ui.err_connect", {{"err", os_text(fd.error())}}));
  return std::make_unique<FdStream>(*fd);
}

}  // namespace tolvane::shell
