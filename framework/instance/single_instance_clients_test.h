// Test support: clients of the single-instance listener that do what any process of the user may
// (connect and leave at once, leave in the middle of a message, say something else, stay silent,
// come back in a flood, hold a handle across the first instance's end), real launches among them,
// and the first instance's end at any moment.
// Shared by the client table, the seeded runs (both builds) and the model-based test (host build).
#pragma once

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <span>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "platform/ipc/pipe.h"
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

#include "framework/instance/single_instance.h"

namespace tolvane::framework::instance_testing {

// One connection to the listener, made at once; kept until close() or the end of its scope.
class RawClient {
 public:
  explicit RawClient(const std::string& listener_path) {
    if (listener_path.empty()) return;
#ifdef _WIN32
    // Bounded: a listener that stopped serving leaves its pipe busy, and this client is not the
    // launch whose deadline the test checks.
    const std::string prefix = platform::pipe_path("");
    auto pipe = platform::open_pipe_client(std::string_view(listener_path).substr(prefix.size()),
                                           std::chrono::steady_clock::now() + SingleInstance::hand_over_deadline());
    if (pipe) pipe_ = std::move(*pipe);
#else
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, listener_path.c_str(), listener_path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
#endif
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const {
#ifdef _WIN32
    return pipe_.is_open();
#else
    return fd_ >= 0;
#endif
  }
  void send(std::string_view bytes) {
#ifdef _WIN32
    if (pipe_.is_open()) (void)pipe_.write_all(bytes, std::chrono::steady_clock::now() + std::chrono::seconds(5));
#else
    if (fd_ >= 0) (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
  }
  // The end of the message: the host's listener reads to the half-close, the pipe's to the newline.
  void end_message() {
#ifndef _WIN32
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
#endif
  }
  void close() {
#ifdef _WIN32
    pipe_ = platform::PipeConnection();
#else
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
#endif
  }
  // What the listener answers by `deadline`: "1" when it acknowledged, empty when it ended the
  // connection without (or said nothing by then).
  std::string answer(std::chrono::steady_clock::time_point deadline) {
    char ack = 0;
#ifdef _WIN32
    if (!pipe_.is_open()) return {};
    const auto read = pipe_.read_some(std::span<char>(&ack, 1), deadline);
    return read && *read == 1 ? std::string(1, ack) : std::string();
#else
    if (fd_ < 0) return {};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) return {};
    return ::recv(fd_, &ack, 1, 0) == 1 ? std::string(1, ack) : std::string();
#endif
  }
  // Until the listener drops this client (or ends).
  void wait_until_dropped() {
    char buffer[64];
#ifdef _WIN32
    while (pipe_.is_open()) {
      const auto read = pipe_.read_some(buffer);
      if (!read || *read == 0) return;
    }
#else
    while (fd_ >= 0 && ::recv(fd_, buffer, sizeof buffer, 0) > 0) {
    }
#endif
  }

 private:
#ifdef _WIN32
  platform::PipeConnection pipe_;
#else
  int fd_ = -1;
#endif
};

// What the clients of the steps do.
// False when it found nobody listening (a listener that serves always has an instance free).
inline bool connect_and_close(const std::string& path) { return RawClient(path).connected(); }

// `count` clients connect and leave at the same moment, each on a thread of its own.
inline void connect_and_close_at_once(const std::string& path, int count) {
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < count) std::this_thread::yield();
      connect_and_close(path);
    });
  }
  for (auto& t : clients) t.join();
}

inline void close_mid_message(const std::string& path) {
  RawClient client(path);
  client.send(R"({"args":["half of a la)");
}

inline void say_something_else(const std::string& path) {
  RawClient client(path);
  client.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

// What a launch came to.
enum class Launch { HandedOver, BecameFirst, Refused };

// The first instance of a test's own folder, the launches it was handed, the silent clients held
// on it and a flood in the background. A launch that finds no first instance becomes the first.
class World {
 public:
  explicit World(std::filesystem::path dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }
  ~World() {
    stop_flood();
    while (!silent_.empty()) release_silent();
    first_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  [[nodiscard]] bool running() const { return first_ != nullptr; }
  [[nodiscard]] std::string path() const {
    std::lock_guard lock(mutex_);
    return path_;
  }

  // A launch with its own argument; `why` says what went wrong, if anything did.
  Launch launch(std::string* why = nullptr) {
    const std::string arg = "launch-" + std::to_string(++launches_);
    auto claimed = SingleInstance::claim(dir_.string(), "app", {arg}, "/w", [this](auto args, auto, auto) {
      std::lock_guard lock(mutex_);
      handed_.insert(handed_.end(), args.begin(), args.end());
    });
    if (!claimed) {
      if (why) *why = claimed.error().text;
      return Launch::Refused;
    }
    if (*claimed == nullptr) {
      // The first instance acknowledges only after its handler took the launch.
      std::lock_guard lock(mutex_);
      if (handed_.empty() || handed_.back() != arg) {
        if (why) *why = "acknowledged but not handed: " + arg;
        return Launch::Refused;
      }
      return Launch::HandedOver;
    }
    if (first_ != nullptr) {
      if (why) *why = "a second first instance while the first runs";
      return Launch::Refused;
    }
    std::lock_guard lock(mutex_);
    path_ = (*claimed)->socket_path();
    first_ = std::move(*claimed);
    return Launch::BecameFirst;
  }

  void end_first() {
    keep_name_of_held_clients();
    first_.reset();
  }

  // A launch while the first instance ends: handed over to it before it stopped listening, or
  // taking its place once it did.
  Launch launch_during_end(std::string* why = nullptr) {
    keep_name_of_held_clients();
    auto ending = std::move(first_);
    auto launched = std::async(std::launch::async, [&] { return launch(why); });
    ending.reset();
    return launched.get();
  }

  void hold_silent() {
    auto client = std::make_unique<RawClient>(path());
    if (client->connected()) silent_.push_back({std::move(client), false});
  }
  void release_silent() {
    if (silent_.empty()) return;
#ifdef TOLVANE_TEST_HOOKS
    if (silent_.front().kept_name) SingleInstance::keep_name_for_tests(path(), -1);
#endif
    silent_.erase(silent_.begin());
  }
  [[nodiscard]] std::size_t silent() const { return silent_.size(); }

  // Clients that connect and leave in a loop, on two threads, until stop_flood().
  void start_flood() {
    if (!flood_.empty()) return;
    flooding_ = true;
    for (int i = 0; i < 2; ++i) {
      flood_.emplace_back([this] {
        while (flooding_) {
          if (!connect_and_close(path())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
  }
  void stop_flood() {
    flooding_ = false;
    for (auto& t : flood_) t.join();
    flood_.clear();
  }

 private:
  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::string path_;
  std::vector<std::string> handed_;
  int launches_ = 0;
  // Windows keeps the name of a pipe while a client holds a handle to it, past its server's end.
  void keep_name_of_held_clients() {
#ifdef TOLVANE_TEST_HOOKS
    for (auto& held : silent_) {
      if (held.kept_name) continue;
      SingleInstance::keep_name_for_tests(path(), 1);
      held.kept_name = true;
    }
#endif
  }

  struct Held {
    std::unique_ptr<RawClient> client;
    bool kept_name;  // it was held across a first instance's end
  };
  std::unique_ptr<SingleInstance> first_;
  std::vector<Held> silent_;
  std::atomic<bool> flooding_{false};
  std::vector<std::thread> flood_;
};

// The steps of the table, the seeded runs and the model, as they print.
enum class Step : std::uint8_t {
  Launch,
  ConnectAndClose,
  ManyAtOnce,  // connect and close, `count` at the same moment
  MidMessage,
  SomethingElse,
  Silent,
  SilentLeaves,
  FloodBegins,
  FloodEnds,
  End,
  LaunchDuringEnd,
  HeldAcrossEnd,  // a client connects and holds its handle while the first instance ends
};

inline std::string step_name(Step step, int count = 0) {
  switch (step) {
    case Step::Launch:
      return "launch";
    case Step::ConnectAndClose:
      return "connect and close";
    case Step::ManyAtOnce:
      return std::to_string(count) + " connect and close at once";
    case Step::MidMessage:
      return "close mid-message";
    case Step::SomethingElse:
      return "say something else";
    case Step::Silent:
      return "a client stays silent";
    case Step::SilentLeaves:
      return "a silent client leaves";
    case Step::FloodBegins:
      return "a flood begins";
    case Step::FloodEnds:
      return "the flood ends";
    case Step::End:
      return "the first instance ends";
    case Step::LaunchDuringEnd:
      return "a launch while the first instance ends";
    case Step::HeldAcrossEnd:
      return "a client holds its handle across the end";
  }
  return "?";
}

// Does `step` and then checks the invariant: while a first instance runs, a launch is handed over
// to it within its deadline; with none running, a launch becomes the first, whatever handles the
// clients still hold. Empty when it held,
// else what went wrong.
inline std::string do_step(World& world, Step step, int count = 8) {
  std::string why;
  const auto expect = [&](Launch got, Launch wanted) {
    if (got == wanted) return true;
    if (why.empty()) why = got == Launch::Refused ? "refused" : "a launch did not come to what it must";
    return false;
  };
  const auto launch = [&] {
    const Launch wanted = world.running() ? Launch::HandedOver : Launch::BecameFirst;
    return expect(world.launch(&why), wanted);
  };
  switch (step) {
    case Step::Launch:
      return launch() ? "" : why;
    case Step::ConnectAndClose:
      connect_and_close(world.path());
      break;
    case Step::ManyAtOnce:
      connect_and_close_at_once(world.path(), count);
      break;
    case Step::MidMessage:
      close_mid_message(world.path());
      break;
    case Step::SomethingElse:
      say_something_else(world.path());
      break;
    case Step::Silent:
      world.hold_silent();
      break;
    case Step::SilentLeaves:
      world.release_silent();
      break;
    case Step::FloodBegins:
      world.start_flood();
      break;
    case Step::FloodEnds:
      world.stop_flood();
      break;
    case Step::End:
      world.end_first();
      return "";
    case Step::HeldAcrossEnd:
      if (!world.running()) return "";
      world.hold_silent();
      world.end_first();
      return "";
    case Step::LaunchDuringEnd:
      // Handed over to the ending instance, or the first itself; a first instance runs after it.
      if (world.launch_during_end(&why) == Launch::Refused) return why;
      if (!world.running() && !launch()) return why;
      break;
  }
  if (!world.running()) return "";
  return launch() ? "" : "after \"" + step_name(step, count) + "\": " + why;
}

// A small generator of its own, the same on every platform and standard library, so that a seed
// names the same run in both builds.
class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  // 0 .. bound-1
  std::uint32_t below(std::uint32_t bound) {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<std::uint32_t>(z % bound);
  }

 private:
  std::uint64_t state_;
};

}  // namespace tolvane::framework::instance_testing
