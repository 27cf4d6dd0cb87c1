// Single-instance start: the first process of an application listens on a local socket (host) or a
// named pipe of the user's session (Windows) named by the application's identifier; a later start
// hands its arguments and working folder to it and ends. A socket left behind by a crashed first
// process is taken over; a pipe ends with its process. Only this user may connect (the socket's
// mode, the pipe's DACL), and a later start hands over only to a listener that runs as this user in
// this session: the name is predictable, so another account may hold it first. The listener reads
// its clients side by side, each until the read deadline and then dropped, so a client that
// connects and stays silent, however often it comes back, holds neither a later start nor the end
// of the listener. A later start lets the listener's process take the foreground before it hands
// over: the launch the user made is what may bring the running window to the front.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::framework {

class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The listening first instance, or nullptr when a running instance took the hand-over. `dir`
  // empty: $XDG_RUNTIME_DIR, else /tmp (Windows: the pipe namespace; `dir` then only prefixes the
  // pipe's name). An error text when neither works.
  [[nodiscard]] static std::expected<std::unique_ptr<SingleInstance>, std::string> claim(
      const std::string& dir, const std::string& identifier, const std::vector<std::string>& args,
      const std::string& cwd, Handler on_second);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  [[nodiscard]] const std::string& socket_path() const { return path_; }

  // The message a later start sends: its arguments and working folder, one JSON line.
  [[nodiscard]] static std::string hand_over_message(const std::vector<std::string>& args, const std::string& cwd);
  struct HandOver {
    std::vector<std::string> args;
    std::string cwd;
  };
  // Nothing when the bytes are not such a message.
  [[nodiscard]] static std::optional<HandOver> parse_hand_over(std::string_view data);

  // How long a later start waits for the first instance to take its hand-over (5 s). The listener
  // reads a client's message within half of it, so a silent client it drops leaves a later start
  // time for its own.
  [[nodiscard]] static std::chrono::milliseconds hand_over_deadline();
  [[nodiscard]] static std::chrono::milliseconds read_deadline() { return hand_over_deadline() / 2; }
  static void set_hand_over_deadline_for_tests(std::chrono::milliseconds deadline);

  // Who runs a process: its user (SID on Windows, uid on the host) and its session, or why either
  // is unknown.
  struct Identity {
    std::expected<std::string, std::string> user;
    std::expected<std::uint32_t, std::string> session;
  };
  // Whether a later start may hand over to the listener that answered: the listener runs as
  // `self` does, user and session; otherwise the text that refuses it.
  [[nodiscard]] static std::expected<void, std::string> check_listener(const Identity& listener,
                                                                       const Identity& self);

  // A later start's connection to a listener that answered, as the backend's socket or pipe gives it.
  struct ListenerLink {
    Identity listener;                     // who runs the listening process
    std::optional<std::uint32_t> process;  // and its id, when known
    std::function<bool(const std::string&)> send;  // the message, by the hand-over's deadline
    std::function<bool()> acknowledged;            // the listener's "1", by the same deadline
  };
  // Checks the listener (check_listener against `self`), lets its process take the foreground
  // (`allow_foreground` with its id; a process in the background may not otherwise, and the right
  // lasts until the user's next input) and then sends `message`. True when the listener took it,
  // false when it did not answer in time; the refusal's text when it is not to be handed to.
  [[nodiscard]] static std::expected<bool, std::string> hand_over_on(
      const ListenerLink& link, const Identity& self, const std::string& message,
      const std::function<void(std::uint32_t)>& allow_foreground);

  // What serving does when the listener handed out no client, by the Win32 error it gave (the host
  // backend maps its own). Any process of the user may connect and do anything, so no client's
  // doing ends serving: one that left, an accept cut short, a timeout, all go on with the next
  // client; a shortage of handles or memory, which a flood of clients can cause and which passes,
  // pauses first. Only the end does, or a listener that cannot make its pipe at all.
  enum class AfterAcceptFailure : std::uint8_t { NextClient, PauseThenNext, End };
  [[nodiscard]] static AfterAcceptFailure after_accept_failure(std::int32_t win32_error, bool stopping);

  // The most clients read at once; one past it ends the longest-waiting client that has not yet
  // said what it came for (a launch says it at once).
  static constexpr std::size_t kMostClients = 16;

  // One accepted connection (the backend's socket or pipe end), read on a thread of its own.
  class Client {
   public:
    virtual ~Client() = default;
    // What the client sent by `deadline`, up to the end of its line.
    virtual std::string read_message(std::chrono::steady_clock::time_point deadline) = 0;
    virtual void acknowledge(std::chrono::steady_clock::time_point deadline) = 0;
    // From any thread: ends the reading and the acknowledging.
    virtual void shutdown() = 0;
  };

 private:
  struct Listener;  // backend state: the listening socket or pipe
  struct Reader {
    std::shared_ptr<Client> client;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> said;  // the client's message arrived
    std::shared_ptr<std::atomic<bool>> ended;
  };

  SingleInstance(std::unique_ptr<Listener> listener, std::string path, Handler handler);
  // Backend: the next client, or nothing once the listener has ended.
  std::unique_ptr<Client> accept_client();
  // After the listener handed out no client: whether to go on (after the pause it calls for).
  bool go_on_after_accept_failure(std::int32_t win32_error);
  void serve();
  void read(const std::shared_ptr<Client>& client, const std::shared_ptr<std::atomic<bool>>& said);
  // After the listener stopped accepting: joins the accepting thread, ends every client and joins
  // its reader.
  void end_serving();

  // Invariant, from claim() until the end begins: the listener waits for the next client whenever
  // it is not handing one out, and every client it hands out is read on a thread of its own, so
  // every launch that reaches the pipe is handed over within its deadline, or, once the end has
  // begun, finds its connection closed and no listener (it then becomes the first itself). No
  // client's doing ends serving: the listener passes over a client that left, and serve() goes on
  // after any failure but the end's and a pipe that cannot be made (after_accept_failure).
  std::unique_ptr<Listener> listener_;
  std::string path_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex readers_mutex_;
  std::list<Reader> readers_;
};

}  // namespace tolvane::framework
