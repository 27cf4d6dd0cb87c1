/*
 * Serves the pipe by accepting in a loop and giving each connection a detached thread, which
 * checks the client and then runs serve_connection. Those threads share the service, the
 * subscribers, the step-down actions and the set of open connections, all by reference. After a
 * successful start run_service therefore never returns: once accepting fails it sleeps, and the
 * process ends from another thread.
 */
#include "standin/listener.h"

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/detached_thread.h"
#include "platform/ipc/pipe.h"
#include "standin/server.h"
#include "standin/stop_request.h"

namespace tolvane::standin {

namespace {

// Turns the pipe's byte stream into lines; buffer_ holds bytes received beyond the line last
// returned.
class PipeConn final : public Connection {
 public:
  explicit PipeConn(platform::PipeConnection c) : c_(std::move(c)) {}

  // Returns a line with its newline. Text left unterminated when the stream ends or fails is
  // returned once: "a\nb" yields "a\n", then "b", then nothing.
  std::optional<std::string> read_line() override {
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
        return line;
      }
      std::array<char, 8192> chunk;
      auto n = c_.read_some(chunk);
      if (!n || *n == 0) {
        if (buffer_.empty()) return std::nullopt;
        return std::exchange(buffer_, {});
      }
      buffer_.append(chunk.data(), *n);
    }
  }
  bool write(std::string_view bytes) override { return c_.write_all(bytes).has_value(); }
  // Blocks until the peer closes or reading fails, discarding whatever arrives, so no read_line
  // should be expected to see those bytes.
  void wait_closed() override {
    std::array<char, 512> chunk;
    for (;;) {
      auto n = c_.read_some(chunk);
      if (!n || *n == 0) return;
    }
  }
  platform::PipeConnection& pipe() { return c_; }

 private:
  platform::PipeConnection c_;
  std::string buffer_;
};

}  // namespace

int run_service(StandinService& service, const std::string& name) {
  auto listener = platform::PipeListener::create(name);
  if (!listener) {
    std::fprintf(stderr, "cannot create the pipe %s: %s\n", name.c_str(), listener.error().to_string().c_str());
    return 1;
  }
  // The connections being served: a stop that closes the pipe ends them too, as a service's
  // closing pipe ends every instance of it.
  std::mutex open_mutex;
  // Points at connections living on the serving threads' stacks; entries are added, removed and
  // used only under open_mutex.
  std::set<platform::PipeConnection*> open;
  serve_stop_requests(service.config().control_dir, [&] {
    listener->close();
    std::lock_guard lock(open_mutex);
    for (auto* c : open) c->shutdown();
  });
  Subscribers subscribers;
  // The first action gives up the pipe, the second ends the process. _Exit runs no destructors,
  // which other threads may still depend on, and does not flush, hence the fflush.
  const StepDown step_down{[&listener] { listener->close(); },
                           [] {
                             std::fflush(nullptr);
                             std::_Exit(0);
                           }};
  for (;;) {
    auto connection = listener->accept();
    if (!connection) {
      // Stepping down closed the pipe; the answering thread ends the process.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    platform::start_detached_thread([&service, &subscribers, &step_down, &open_mutex, &open,
                                     c = std::make_shared<platform::PipeConnection>(std::move(*connection))] {
      PipeConn conn(std::move(*c));
      {
        std::lock_guard lock(open_mutex);
        open.insert(&conn.pipe());
      }
      // A client that fails the check gets no answer; its connection is simply dropped at the end
      // of the thread.
      if (check_client(conn.pipe())) serve_connection(service, conn, subscribers, step_down);
      // The erase happens before `conn` is destroyed, so a stop request never reaches a dead
      // connection through the set.
      std::lock_guard lock(open_mutex);
      open.erase(&conn.pipe());
    });
  }
}

}  // namespace tolvane::standin
