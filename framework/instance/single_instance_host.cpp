#include "framework/instance/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tolvane::framework {

struct SingleInstance::Listener {
  int fd = -1;
};

namespace {

using Clock = std::chrono::steady_clock;

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Waits until `fd` is ready for `events` or the deadline passed (false).
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

SingleInstance::Identity self_identity() { return {std::to_string(::getuid()), 0u}; }

// Who runs the process at the other end of `fd`, and its id.
std::pair<SingleInstance::Identity, std::optional<std::uint32_t>> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    const std::string why = std::string("SO_PEERCRED: ") + std::strerror(errno);
    return {{std::unexpected(why), std::unexpected(why)}, std::nullopt};
  }
  // The host has no sessions of its own: one user's processes share the one.
  return {{std::to_string(cred.uid), 0u}, static_cast<std::uint32_t>(cred.pid)};
}

enum class Reached { Taken, NoListener };

// Hands the launch to a listening instance of this user; NoListener when none answers by the
// deadline. The host's windows take the focus without a right handed over for it.
std::expected<Reached, std::string> hand_over(const std::string& path, const std::string& message) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return Reached::NoListener;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Reached::NoListener;
  const auto deadline = Clock::now() + SingleInstance::hand_over_deadline();
  std::expected<Reached, std::string> out = Reached::NoListener;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    auto [listener, process] = peer_of(fd);
    const SingleInstance::ListenerLink link{
        std::move(listener), process,
        [&](const std::string& text) {
          if (!write_all(fd, text, deadline)) return false;
          ::shutdown(fd, SHUT_WR);
          return true;
        },
        [&] {
          char ack = 0;
          return wait_ready(fd, POLLIN, deadline) && ::recv(fd, &ack, 1, MSG_DONTWAIT) == 1 && ack == '1';
        }};
    const auto handed = SingleInstance::hand_over_on(link, self_identity(), message, nullptr);
    if (!handed) {
      out = std::unexpected(handed.error() + ": " + path);
    } else if (*handed) {
      out = Reached::Taken;
    }
  }
  ::close(fd);
  return out;
}

// Until the client's end of its message, the size cap or the deadline: what came by then is all
// there is.
std::string read_message(int client, Clock::time_point deadline) {
  std::string data;
  char buffer[4096];
  while (data.size() < (1u << 20) && wait_ready(client, POLLIN, deadline)) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(
    const std::string& dir, const std::string& identifier, const std::vector<std::string>& args,
    const std::string& cwd, Handler on_second) {
  std::string base = dir;
  if (base.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    base = runtime && *runtime ? runtime : "/tmp";
  }
  const std::string path = base + "/" + identifier + "-" + std::to_string(::getuid()) + ".sock";
  const std::string message = hand_over_message(args, cwd);
  sockaddr_un addr;
  if (!make_address(path, addr)) return std::unexpected("single-instance socket path too long: " + path);

  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto handed = hand_over(path, message);
    if (!handed) return std::unexpected(handed.error());
    if (*handed == Reached::Taken) return nullptr;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    // Nobody answered: whatever file is there belongs to an ended instance.
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0) {
      ::chmod(path.c_str(), 0600);
      auto listener = std::make_unique<Listener>();
      listener->fd = fd;
      return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(listener), path, std::move(on_second)));
    }
    const int err = errno;
    ::close(fd);
    // Another first instance bound between our connect and our bind: hand over to it instead.
    if (err != EADDRINUSE) return std::unexpected("bind " + path + ": " + std::strerror(err));
  }
  return std::unexpected("single-instance socket busy: " + path);
}

namespace {

class SocketClient final : public SingleInstance::Client {
 public:
  explicit SocketClient(int fd) : fd_(fd) {}
  ~SocketClient() override { ::close(fd_); }
  std::string read_message(Clock::time_point deadline) override { return tolvane::framework::read_message(fd_, deadline); }
  void acknowledge(Clock::time_point deadline) override { (void)write_all(fd_, "1", deadline); }
  void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

}  // namespace

SingleInstance::SingleInstance(std::unique_ptr<Listener> listener, std::string path, Handler handler)
    : listener_(std::move(listener)), path_(std::move(path)), handler_(std::move(handler)) {
  thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
  stopping_ = true;
  ::shutdown(listener_->fd, SHUT_RDWR);
  end_serving();
  ::close(listener_->fd);
  ::unlink(path_.c_str());
}

std::unique_ptr<SingleInstance::Client> SingleInstance::accept_client() {
  while (!stopping_) {
    const int client = ::accept4(listener_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return std::make_unique<SocketClient>(client);
    if (errno != EINTR && errno != ECONNABORTED) return nullptr;
  }
  return nullptr;
}

}  // namespace tolvane::framework
