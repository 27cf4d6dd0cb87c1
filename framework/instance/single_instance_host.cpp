#include "framework/instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/win/win32_errors.h"

namespace tolvane::framework {

// Invariant: one process at a time holds the claim's lock file (flock), and only its holder
// removes, makes or serves the socket file. The lock is held for the first instance's whole life
// and the system releases it when the process ends, however it ends: so at most one first instance
// exists, and a launch that finds nobody answering while the first is still ending waits for the
// lock instead of putting its socket in place of one that another launch may have made meanwhile.
struct SingleInstance::Listener {
  int fd = -1;
  int lock = -1;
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

// NoName: no socket file at the path (no first instance has made one, or its end removed it).
enum class Reached { Taken, NoListener, NoName, Refused };

// Connects by the deadline: a listener that stopped accepting (a stopped process) fills its
// backlog, and a blocking connect would then wait without end.
bool connect_by(int fd, const sockaddr_un& addr, Clock::time_point deadline, int& error) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = errno;
    return false;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  error = errno;
  // A Unix socket whose backlog is full answers EAGAIN at once; a later try may find room.
  while (error == EAGAIN || error == EINPROGRESS || error == EINTR) {
    if (error == EINPROGRESS) {
      if (!wait_ready(fd, POLLOUT, deadline)) return false;
      socklen_t len = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      return error == 0;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    error = errno;
  }
  return false;
}

// Hands the launch to a listening instance of this user by the deadline; NoListener when none
// takes it, Refused when the socket is there and refuses this process. The host's windows take
// the focus without a right handed over for it.
std::expected<Reached, std::string> hand_over(const std::string& path, const std::vector<std::string>& args,
                                              const std::string& cwd, Clock::time_point deadline) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return Reached::NoListener;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Reached::NoListener;
  std::expected<Reached, std::string> out = Reached::NoListener;
  int error = 0;
  if (connect_by(fd, addr, deadline, error)) {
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
    const auto message = SingleInstance::launch_message(args, cwd, deadline);
    const auto handed = SingleInstance::hand_over_on(link, self_identity(), message, nullptr);
    if (!handed) {
      out = std::unexpected(handed.error() + ": " + path);
    } else if (*handed) {
      out = Reached::Taken;
    }
  } else if (error == EACCES || error == EPERM) {
    out = Reached::Refused;
  } else if (error == ENOENT) {
    out = Reached::NoName;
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

std::expected<std::unique_ptr<SingleInstance>, SingleInstance::ClaimFailure> SingleInstance::claim(
    const std::string& dir, const std::string& identifier, const std::vector<std::string>& args,
    const std::string& cwd, Handler on_second) {
  using Kind = ClaimFailure::Kind;
  std::string base = dir;
  if (base.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    base = runtime && *runtime ? runtime : "/tmp";
  }
  const std::string path = base + "/" + identifier + "-" + std::to_string(::getuid()) + ".sock";
  sockaddr_un addr;
  if (!make_address(path, addr)) {
    return std::unexpected(ClaimFailure{Kind::PathTooLong, "single-instance socket path too long: " + path, path});
  }
  const auto folder_failure = [&](const std::string& what, int error) {
    return std::unexpected(ClaimFailure{
        Kind::Folder, "the folder " + base + " cannot hold the single-instance socket (" + what + ": " +
                          std::strerror(error) + ")",
        base});
  };

  const std::string lock_path = path + ".lock";
  const auto deadline = Clock::now() + hand_over_deadline();
  ClaimState state;
  while (true) {
    const auto handed = hand_over(path, args, cwd, deadline);
    if (!handed) return std::unexpected(ClaimFailure{Kind::Unreachable, handed.error(), {}});
    if (*handed == Reached::Taken) return nullptr;
    state.open_refused = *handed == Reached::Refused;
    state.name_seen = state.name_seen || *handed != Reached::NoName;
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return folder_failure("open " + lock_path, errno);
    state.arbiter_won = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    state.past_deadline = Clock::now() >= deadline;
    switch (claim_next(state)) {
      case ClaimNext::HandOverAgain:
        // The first instance is starting or ending: its lock goes with it.
        ::close(lock);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      case ClaimNext::NotResponding:
        ::close(lock);
        return std::unexpected(ClaimFailure{Kind::NotResponding, "single-instance socket busy: " + path, {}});
      case ClaimNext::NameHeld:
        ::close(lock);
        return std::unexpected(ClaimFailure{
            Kind::NameHeld, "single-instance lock " + lock_path + " is held by a process that does not listen", {}});
      case ClaimNext::Unreachable:
        ::close(lock);
        return std::unexpected(
            ClaimFailure{Kind::Unreachable, "single-instance socket refuses this process: " + path, {}});
      default:
        break;
    }
    // Nobody answered and nobody holds the lock: whatever file is there belongs to an ended instance.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      ::close(lock);
      return folder_failure("remove the old socket " + path, err);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0) {
      ::chmod(path.c_str(), 0600);
      auto listener = std::make_unique<Listener>();
      listener->fd = fd;
      listener->lock = lock;
      return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(listener), path, std::move(on_second)));
    }
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::close(lock);
    return folder_failure("bind " + path, err);
  }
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

// accept4's failures in the words of the Win32 pipe listener, for the one rule of both.
std::int32_t accept_failure_as_win32(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
      return platform::kErrorNoData;  // the client left, or the call was cut short
    case EMFILE:
    case ENFILE:
      return platform::kErrorTooManyOpenFiles;
    case ENOBUFS:
    case ENOMEM:
      return platform::kErrorNotEnoughMemory;
    default:
      return platform::kErrorInvalidHandle;
  }
}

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
  // Last: a launch waiting for the lock makes its socket only after this one's is gone.
  ::close(listener_->lock);
}

std::unique_ptr<SingleInstance::Client> SingleInstance::accept_client() {
  while (true) {
    const int client = ::accept4(listener_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return std::make_unique<SocketClient>(client);
    if (!go_on_after_accept_failure(accept_failure_as_win32(errno))) return nullptr;
  }
}

}  // namespace tolvane::framework
