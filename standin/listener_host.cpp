/*
 * Provides the same service over a Unix domain socket whose path is derived from the pipe name. It
 * binds and listens, then hands each accepted descriptor to a detached thread running
 * serve_connection. Stepping down sets a shared flag, removes the socket file and closes the
 * listener; the accept loop uses that flag to tell an intended stop from a real failure, which
 * returns 1.
 */
#include "standin/listener.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <memory>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "standin/host_paths.h"
#include "standin/server.h"

namespace tolvane::standin {

int run_service(StandinService& service, const std::string& name) {
  const auto path = pipe_socket_path(name);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // bind fails when the path already exists, as it does after a process that ended without
  // removing its socket.
  std::filesystem::remove(path, ec);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto text = path.string();
  // `>=` keeps one byte of sun_path for the terminating zero that the copy below includes.
  if (listener < 0 || text.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "cannot create the pipe %s\n", text.c_str());
    return 1;
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    std::fprintf(stderr, "cannot listen on %s: %s\n", text.c_str(), std::strerror(errno));
    return 1;
  }
  Subscribers subscribers;
  // Shared ownership lets each thread's copy of step_down set the same flag that the accept loop
  // reads.
  auto retired = std::make_shared<std::atomic<bool>>(false);
  const StepDown step_down{[path, listener, retired] {
                             *retired = true;
                             std::error_code e;
                             std::filesystem::remove(path, e);
                             ::close(listener);
                           },
                           [] {
                             std::fflush(nullptr);
                             std::_Exit(0);
                           }};
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal or a client that gave up before being accepted says nothing about the listener,
      // so accepting goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Stepping down closed the pipe; the answering thread ends the process.
      while (*retired) ::pause();
      return 1;
    }
    // step_down is copied, but the service and subscribers are references: run_service must not
    // return while such threads run, which is why a retired loop pauses.
    std::thread([&service, &subscribers, step_down, fd] {
      FdConnection connection(fd);
      serve_connection(service, connection, subscribers, step_down);
    }).detach();
  }
}

}  // namespace tolvane::standin
