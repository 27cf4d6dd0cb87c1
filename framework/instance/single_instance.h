// Single-instance start: the first process of an application listens on a local socket (host) or a
// named pipe of the user's session (Windows) named by the application's identifier; a later start
// hands its arguments and working folder to it and ends. Who is first is decided by something that
// dies with its owner, held for the first instance's whole life: a lock file (host) or a mutex of
// the session (Windows). A socket or pipe name that outlives its instance (a socket file left by a
// crash; a pipe kept by any process of the user that still holds a client handle) is an orphan the
// next first instance takes over. Only this user may connect (the socket's mode, the pipe's DACL),
// and a later start hands over only to a listener that runs as this user in this session: the name
// is predictable, so another account may hold it first. The listener reads its clients side by
// side, each until the read deadline and then dropped, so a client that connects and stays silent,
// however often it comes back, holds neither a later start nor the end of the listener. A later
// start lets the listener's process take the foreground before it hands over: the launch the user
// made is what may bring the running window to the front.
//
// Invariant: whatever any process of this user holds open, a launch either is handed to a first
// instance that will act on it, or becomes the first itself, or tells the user why, within its
// deadline. A first instance acts on a hand-over only while its sender still waits (the message
// says until when, and the handler refuses once nothing will act on it), so a launch told that it
// failed never opens anything later.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <cstdint>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::framework {

class SingleInstance {
 public:
  // Takes a launch's arguments and folder by `take_by`, the moment its sender stops waiting for the
  // answer less the answer's way back; throws when nothing took them by then (the launch is then
  // neither acknowledged nor acted on).
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd,
                                     std::chrono::steady_clock::time_point take_by)>;

  // Why a launch neither handed over nor became the first, in the terms the user is told.
  struct ClaimFailure {
    enum class Kind : std::uint8_t {
      NotResponding,  // a first instance lives and did not take the launch by its deadline
      Unreachable,    // a first instance lives that this process may not open (elevated, another account)
      Folder,         // the socket's folder cannot be written
      NameHeld,       // another program holds the name by which the first instance is known
      Other,
    };
    Kind kind = Kind::Other;
    std::string text;    // for the log
    std::string folder;  // Folder: which
  };

  // The listening first instance, or nullptr when a running instance took the hand-over. `dir`
  // empty: a folder of the user's own that temporary-file cleaners do not reach, <identifier> in
  // $XDG_RUNTIME_DIR, else in $XDG_CACHE_HOME or ~/.cache, made with mode 0700; on the host the
  // folder's path may be of any length (Windows: the pipe namespace; `dir` then only prefixes the
  // pipe's and the mutex's names). Why not, when neither happened by the hand-over's deadline.
  [[nodiscard]] static std::expected<std::unique_ptr<SingleInstance>, ClaimFailure> claim(
      const std::string& dir, const std::string& identifier, const std::vector<std::string>& args,
      const std::string& cwd, Handler on_second);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  [[nodiscard]] const std::string& socket_path() const { return path_; }

  // The message a later start sends: its arguments, working folder and the moment (Unix ms) after
  // which it no longer waits for an answer, one JSON line.
  [[nodiscard]] static std::string hand_over_message(const std::vector<std::string>& args, const std::string& cwd,
                                                     std::optional<std::int64_t> until_unix_ms = std::nullopt);
  struct HandOver {
    std::vector<std::string> args;
    std::string cwd;
    std::optional<std::int64_t> until_unix_ms;
  };
  // Nothing when the bytes are not such a message.
  [[nodiscard]] static std::optional<HandOver> parse_hand_over(std::string_view data);
  // Whether the sender still waits at `now_unix_ms`: a first instance that was stopped reads the
  // launches queued meanwhile, whose senders told the user they failed. A message without the
  // moment (an older launcher) is acted on.
  [[nodiscard]] static bool sender_waits(const HandOver& message, std::int64_t now_unix_ms);
  // The moment a launch whose deadline is `left` from `now_unix_ms` puts in its message: a little
  // before its own, so that the acknowledgement reaches it in time.
  [[nodiscard]] static std::int64_t until_for(std::int64_t now_unix_ms, std::chrono::milliseconds left);
  // The moment on this process's steady clock by which the first instance takes `message` or
  // refuses it: its sender's moment when it names one, read at `now_unix_ms` / `now`; else the
  // read deadline from `now`.
  [[nodiscard]] static std::chrono::steady_clock::time_point take_by(const HandOver& message,
                                                                     std::int64_t now_unix_ms,
                                                                     std::chrono::steady_clock::time_point now);
  // The message of a launch that waits for its answer until `deadline`, its moment read from the
  // system clock: both backends send it.
  [[nodiscard]] static std::string launch_message(const std::vector<std::string>& args, const std::string& cwd,
                                                  std::chrono::steady_clock::time_point deadline);

  // What a launch that found no listener to take it does next. `arbiter_won`: it holds the lock
  // file or mutex, so no first instance lives; `open_refused`: the name exists and refused this
  // process (a higher integrity level or another account); `first_create_error`: the Win32 error
  // of making the listener as the name's first instance, once tried (0: made); likewise
  // `orphan_create_error`, for an instance added beside a name that outlived its first instance;
  // `name_seen`: the listener's name existed at some try of this launch (a first instance makes it
  // as soon as it holds the arbiter and keeps it until just before it lets go); `holder_is_instance`:
  // the arbiter's holder is known to be a running process of this program and user, whose name may
  // have been removed from under it (host: by a cleaner of the folder).
  struct ClaimState {
    bool arbiter_won = false;
    bool open_refused = false;
    bool past_deadline = false;
    std::optional<std::int32_t> first_create_error;
    std::optional<std::int32_t> orphan_create_error;
    bool name_seen = false;
    bool holder_is_instance = false;
  };
  enum class ClaimNext : std::uint8_t {
    HandOverAgain,   // a first instance lives: it may be starting, or ending
    CreateFirst,
    CreateBesideOrphan,
    Listen,          // the listener is made
    NotResponding,   // the deadline passed with a first instance alive
    NameHeld,        // the deadline passed with the arbiter held and never a listener's name
    Unreachable,     // a first instance lives that refuses this process
    Fail,            // the listener cannot be made: the create's error
  };
  [[nodiscard]] static ClaimNext claim_next(const ClaimState& state);
  // The Win32 error that refuses a create as a name's first instance while the name exists.
  [[nodiscard]] static bool name_exists_error(std::int32_t win32_error);

#ifdef TOLVANE_TEST_HOOKS
  // Windows keeps a pipe's name while any handle to it is open, and refuses a create as its first
  // instance meanwhile; Wine drops the name with the server's end. A test that holds a client
  // handle across a first instance's end counts it here (+1, and -1 when it lets go), and the
  // Windows backend then refuses that create as Windows does.
  static void keep_name_for_tests(const std::string& listener_path, int delta);
  [[nodiscard]] static bool name_kept_for_tests(const std::string& listener_path);
  // While a kept name has no listening instance of this process beside it, Windows answers its open
  // with ERROR_PIPE_BUSY (and waiting for it waits out the open's deadline); the backend then does
  // so under Wine too. Listeners count themselves (+1 as they listen, -1 as their pipe closes).
  static void count_listener_for_tests(const std::string& listener_path, int delta);
  [[nodiscard]] static bool open_busy_for_tests(const std::string& listener_path);
#endif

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

  // From claim() until the end begins: the listener waits for the next client whenever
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

inline std::ostream& operator<<(std::ostream& os, const SingleInstance::ClaimFailure& failure) {
  return os << failure.text;
}

}  // namespace tolvane::framework
