// Single-instance start: the first process of an application listens on a local socket (host) or a
// named pipe of the user's session (Windows) named by the application's identifier; a later start
// hands its arguments and working folder to it and ends. A socket left behind by a crashed first
// process is taken over; a pipe ends with its process.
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

  // How long a later start waits for the first instance to take its hand-over (5 s; Windows).
  [[nodiscard]] static std::chrono::milliseconds hand_over_deadline();
  static void set_hand_over_deadline_for_tests(std::chrono::milliseconds deadline);

 private:
  // `listener`: the listening socket (host) or pipe instance HANDLE (Windows).
  SingleInstance(std::intptr_t listener, std::string path, Handler handler);
  void serve();

  std::intptr_t listener_;
  std::string path_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tolvane::framework
