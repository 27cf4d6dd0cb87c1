// Single-instance start: the first process of an application listens on a local socket (host) or a
// named pipe of the user's session (Windows) named by the application's identifier; a later start
// hands its arguments and working folder to it and ends. A socket left behind by a crashed first
// process is taken over; a pipe ends with its process. Only this user may connect (the socket's
// mode, the pipe's DACL), and a later start hands over only to a listener that runs as this user in
// this session: the name is predictable, so another account may hold it first. The listener gives
// each client until the read deadline to say what it came for and then drops it, so a client that
// connects and stays silent holds neither later starts nor the end of the listener.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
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

 private:
  struct Listener;  // backend state: the listening socket or pipe, the client being served
  SingleInstance(std::unique_ptr<Listener> listener, std::string path, Handler handler);
  void serve();

  std::unique_ptr<Listener> listener_;
  std::string path_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tolvane::framework
