// Single-instance start: the first process of an application listens on a local socket named by
// the application's identifier; a later start hands its arguments and working folder to it and
// ends. A socket left behind by a crashed first process is taken over.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::framework {

class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The listening first instance, or nullptr when a running instance took the hand-over. `dir`
  // empty: $XDG_RUNTIME_DIR, else /tmp. An error text when neither works.
  [[nodiscard]] static std::expected<std::unique_ptr<SingleInstance>, std::string> claim(
      const std::string& dir, const std::string& identifier, const std::vector<std::string>& args,
      const std::string& cwd, Handler on_second);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  [[nodiscard]] const std::string& socket_path() const { return path_; }

 private:
  SingleInstance(int fd, std::string path, Handler handler);
  void serve();

  int fd_;
  std::string path_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tolvane::framework
