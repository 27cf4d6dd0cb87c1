/*
 * Makes the first start listen on a Unix stream socket and later starts pass their launch to it.
 * claim tries hand_over first; only when that fails does it bind the path and start a thread
 * running serve. The launcher sends its message and closes its sending half, serve reads up to
 * that end, parses, calls the handler on its own thread and replies '1'. That reply is what makes
 * the launcher's claim return null.
 */
#include "framework/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolvane::framework {

namespace {

constexpr int kHandOverTimeoutSeconds = 5;

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Strictly smaller, so that the terminating zero copied below fits too: where sun_path has 108
  // bytes, 107 characters pass and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The limit applies to each single send or receive, not to the whole exchange; a call that times
// out fails like any other error.
void set_timeouts(int fd) {
  timeval tv{kHandOverTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // A stream socket may take only part of the data, so the loop resumes at done. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Hands the launch to a listening instance; false when none answers.
bool hand_over(const std::string& path, const std::string& message) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  set_timeouts(fd);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && write_all(fd, message);
  // Closing only the sending half ends the listener's read loop while the reply can still arrive;
  // otherwise the listener would read on until its timeout.
  if (ok) {
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    ok = ::recv(fd, &ack, 1, 0) == 1 && ack == '1';
  }
  ::close(fd);
  return ok;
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
  // The user id keeps users apart in a shared folder: "/run/x", "app" and user 1000 give
  // "/run/x/app-1000.sock".
  const std::string path = base + "/" + identifier + "-" + std::to_string(::getuid()) + ".sock";
  const std::string message = hand_over_message(args, cwd);
  sockaddr_un addr;
  if (!make_address(path, addr)) return std::unexpected("single-instance socket path too long: " + path);

  for (int attempt = 0; attempt < 2; ++attempt) {
    // A null pointer is a success here: the launch was acknowledged elsewhere. An error means that
    // neither role was obtained.
    if (hand_over(path, message)) return nullptr;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    // Nobody answered: whatever file is there belongs to an ended instance.
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0) {
      ::chmod(path.c_str(), 0600);
      return std::unique_ptr<SingleInstance>(new SingleInstance(fd, path, std::move(on_second)));
    }
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    // Another first instance bound between our connect and our bind: hand over to it instead.
    if (err != EADDRINUSE) return std::unexpected("bind " + path + ": " + std::strerror(err));
  }
  return std::unexpected("single-instance socket busy: " + path);
}

SingleInstance::SingleInstance(std::intptr_t listener, std::string path, Handler handler)
    : listener_(listener), path_(std::move(path)), handler_(std::move(handler)) {
  // Started only once the listener, path and handler are set, since serve uses them from the new
  // thread.
  thread_ = std::thread([this] { serve(); });
}

// The shutdown makes a blocked accept4 fail, which ends serve. The descriptor is closed only after
// the join, so the thread cannot use a number already given to something else. A client being
// served is finished first, so the handler must not wait for the thread that destroys this object.
SingleInstance::~SingleInstance() {
  stopping_ = true;
  const int fd = static_cast<int>(listener_);
  ::shutdown(fd, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd);
  ::unlink(path_.c_str());
}

void SingleInstance::serve() {
  while (!stopping_) {
    const int client = ::accept4(static_cast<int>(listener_), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    set_timeouts(client);
    std::string data;
    char buffer[4096];
    // The size is tested before each receive, so data can pass 1 MiB by up to 4095 bytes.
    while (data.size() < (1u << 20)) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    if (auto message = parse_hand_over(data)) {
      // The handler only queues the work for the main thread, so the launcher waits briefly.
      if (handler_) handler_(std::move(message->args), std::move(message->cwd));
      (void)::send(client, "1", 1, MSG_NOSIGNAL);
    }
    ::close(client);
  }
}

}  // namespace tolvane::framework
