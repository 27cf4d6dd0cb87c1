// One connection of the stand-in service: one request line, then one answer line (or, for the
// event subscription, the handshake and then event lines until either side closes), with the
// scripted fault of the method applied.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "standin/service.h"

namespace tolvane::standin {

class Connection {
 public:
  virtual ~Connection() = default;
  // One line with its line feed (the last may lack it); none at the end of the stream or on error.
  [[nodiscard]] virtual std::optional<std::string> read_line() = 0;
  virtual bool write(std::string_view bytes) = 0;
  // Blocks until the peer closes its end.
  virtual void wait_closed() = 0;
};

// Event subscribers; every event goes to all of them as one line.
class Subscribers {
 public:
  void add(Connection* c);
  void remove(Connection* c);
  // Writes `line` `repeat` times to each subscriber; how many subscribers there were.
  std::size_t broadcast(std::string_view line, int repeat = 1);

 private:
  std::mutex m_;
  std::set<Connection*> connections_;
};

// What "daemon.step_down" does: `retire` closes the pipe before the answer is written (so nobody
// reaches the service once it said yes), `end` ends the process after it.
struct StepDown {
  std::function<void()> retire;
  std::function<void()> end;
};

// Serves one connection to its end.
void serve_connection(StandinService& service, Connection& connection, Subscribers& subscribers,
                      const StepDown& step_down);

}  // namespace tolvane::standin
