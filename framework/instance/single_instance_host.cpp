#include "framework/instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/win/win32_errors.h"

namespace tolvane::framework {

// Invariant: one process at a time holds the claim's locks (flock on the claim's folder and on its
// lock file), and only their holder removes, makes or serves the socket file. The locks are held
// for the first instance's whole life and the system releases them when the process ends, however
// it ends: so at most one first instance exists, and a launch that finds nobody answering while
// the first is still ending waits for the locks instead of putting its socket in place of one that
// another launch may have made meanwhile. The folder's lock outlives the removal of any file in
// it: a launch that finds the socket or the lock file gone while the first instance runs still
// finds the folder held, and its holder then tells it a running instance from another program.
struct SingleInstance::Listener {
  int fd = -1;
  int lock = -1;
  int folder = -1;
  std::string name;  // the socket's, in the folder
};

namespace {

using Clock = std::chrono::steady_clock;

// The address of the socket `name` in the folder this process holds open as `folder`. A socket
// address holds about a hundred bytes, which a folder under a long home path alone passes: the
// address goes through the folder's descriptor, so its length is the name's, whatever the folder's
// path, and it reaches the very folder this process opened and locks, whatever is renamed or put in
// place of a folder on the way meanwhile. False when the name itself is too long.
bool make_address(int folder, const std::string& name, sockaddr_un& addr) {
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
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

// Hands the launch to a listening instance of this user at `addr` (the socket `path`) by the
// deadline; NoListener when none takes it, Refused when the socket is there and refuses this
// process. The host's windows take the focus without a right handed over for it.
std::expected<Reached, std::string> hand_over(const sockaddr_un& addr, const std::string& path,
                                              const std::vector<std::string>& args, const std::string& cwd,
                                              Clock::time_point deadline) {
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

// The folder that holds the claim when the caller names none: a folder of the user's own, which
// the cleaners of the shared temporary folder do not reach (a first instance whose socket they
// removed could not be told from another program holding its lock). What GLib takes for the
// runtime folder when the session has none.
std::string default_claim_folder(const std::string& identifier) {
  const auto env = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value && *value == '/' ? value : "";
  };
  std::string base = env("XDG_RUNTIME_DIR");
  if (base.empty()) base = env("XDG_CACHE_HOME");
  if (base.empty() && !env("HOME").empty()) base = env("HOME") + "/.cache";
  if (base.empty()) return "/tmp/" + identifier + "-" + std::to_string(::getuid());
  return base + "/" + identifier;
}

// Makes the default folder, the user's alone: an existing one must be a folder of this user, and
// keeps no access for anyone else. The error number, or 0.
int make_own_folder(const std::string& folder) {
  const auto parent = folder.substr(0, folder.rfind('/'));
  if (!parent.empty() && ::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return EPERM;
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return errno;
  return 0;
}

// The pid of the process that holds a flock on the file `fd` opens, from the system's list of
// locks; nothing when none does or the list cannot be read.
std::optional<pid_t> flock_holder(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return std::nullopt;
  std::optional<pid_t> holder;
  char line[256];
  while (!holder && std::fgets(line, sizeof line, locks) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after the number.
    char kind[16];
    char mode[16];
    char access[16];
    int pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%lu", kind, mode, access, &pid, &major, &minor, &inode) != 7) {
      continue;
    }
    if (std::strcmp(kind, "FLOCK") == 0 && inode == st.st_ino && major == ::major(st.st_dev) &&
        minor == ::minor(st.st_dev) && pid > 0) {
      holder = pid;
    }
  }
  std::fclose(locks);
  return holder;
}

// Whether process `pid` runs this program as this user.
bool runs_this_program(pid_t pid) {
  const auto exe_of = [](const std::string& link) {
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
  };
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st{};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  const std::string theirs = exe_of(proc + "/exe");
  return !theirs.empty() && theirs == exe_of("/proc/self/exe");
}

}  // namespace

std::expected<std::unique_ptr<SingleInstance>, SingleInstance::ClaimFailure> SingleInstance::claim(
    const std::string& dir, const std::string& identifier, const std::vector<std::string>& args,
    const std::string& cwd, Handler on_second) {
  using Kind = ClaimFailure::Kind;
  const std::string base = dir.empty() ? default_claim_folder(identifier) : dir;
  const std::string name = identifier + "-" + std::to_string(::getuid()) + ".sock";
  const std::string path = base + "/" + name;
  const auto folder_failure = [&](const std::string& what, int error) {
    return std::unexpected(ClaimFailure{
        Kind::Folder, "the folder " + base + " cannot hold the single-instance socket (" + what + ": " +
                          std::strerror(error) + ")",
        base});
  };
  if (dir.empty()) {
    if (const int error = make_own_folder(base); error != 0) return folder_failure("mkdir " + base, error);
  }
  const int folder = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return folder_failure("open " + base, errno);
  sockaddr_un addr;
  if (!make_address(folder, name, addr)) {
    ::close(folder);
    return std::unexpected(ClaimFailure{Kind::Other, "single-instance socket name too long: " + name, {}});
  }

  const std::string lock_name = name + ".lock";
  const std::string lock_path = base + "/" + lock_name;
  const auto deadline = Clock::now() + hand_over_deadline();
  ClaimState state;
  const auto give_up = [&](int lock, ClaimFailure failure) {
    ::close(lock);
    ::close(folder);
    return std::unexpected(std::move(failure));
  };
  while (true) {
    const auto handed = hand_over(addr, path, args, cwd, deadline);
    if (!handed) return give_up(-1, ClaimFailure{Kind::Unreachable, handed.error(), {}});
    if (*handed == Reached::Taken) {
      ::close(folder);
      return nullptr;
    }
    state.open_refused = *handed == Reached::Refused;
    state.name_seen = state.name_seen || *handed != Reached::NoName;
    const int lock = ::openat(folder, lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return give_up(-1, folder_failure("open " + lock_path, errno).error());
    const bool folder_won = ::flock(folder, LOCK_EX | LOCK_NB) == 0;
    state.arbiter_won = folder_won && ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    if (folder_won && !state.arbiter_won) ::flock(folder, LOCK_UN);
    state.past_deadline = Clock::now() >= deadline;
    if (!state.arbiter_won && state.past_deadline && !state.name_seen) {
      const auto holder = flock_holder(folder);
      state.holder_is_instance = holder && runs_this_program(*holder);
    }
    switch (claim_next(state)) {
      case ClaimNext::HandOverAgain:
        // The first instance is starting or ending: its locks go with it.
        ::close(lock);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      case ClaimNext::NotResponding:
        return give_up(lock, ClaimFailure{Kind::NotResponding, "single-instance socket busy or gone: " + path, {}});
      case ClaimNext::NameHeld:
        return give_up(lock, ClaimFailure{Kind::NameHeld,
                                          "single-instance lock " + lock_path +
                                              " is held by a process that does not listen",
                                          {}});
      case ClaimNext::Unreachable:
        return give_up(lock, ClaimFailure{Kind::Unreachable, "single-instance socket refuses this process: " + path, {}});
      default:
        break;
    }
    // Nobody answered and nobody holds the locks: whatever file is there belongs to an ended instance.
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
      const int err = errno;
      return give_up(lock, folder_failure("remove the old socket " + path, err).error());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0) {
      ::fchmodat(folder, name.c_str(), 0600, 0);
      auto listener = std::make_unique<Listener>();
      listener->fd = fd;
      listener->lock = lock;
      listener->folder = folder;
      listener->name = name;
      return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(listener), path, std::move(on_second)));
    }
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return give_up(lock, folder_failure("bind " + path, err).error());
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
  ::unlinkat(listener_->folder, listener_->name.c_str(), 0);
  // Last: a launch waiting for the locks makes its socket only after this one's is gone.
  ::close(listener_->lock);
  ::close(listener_->folder);
}

std::unique_ptr<SingleInstance::Client> SingleInstance::accept_client() {
  while (true) {
    const int client = ::accept4(listener_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return std::make_unique<SocketClient>(client);
    if (!go_on_after_accept_failure(accept_failure_as_win32(errno))) return nullptr;
  }
}

}  // namespace tolvane::framework
