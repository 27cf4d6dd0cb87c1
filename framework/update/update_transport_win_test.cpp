#include "framework/update/update_transport.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

namespace tolvane::framework {
namespace {

// A loopback listener that takes one connection, reads what the client sends first, writes
// `answer` (nothing, a part or a whole answer) and then says no more until it goes.
class StallingListener {
 public:
  explicit StallingListener(std::string answer) : answer_(std::move(answer)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listen_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingListener() {
    closesocket(listen_);
    if (const SOCKET c = client_.exchange(INVALID_SOCKET); c != INVALID_SOCKET) {
      shutdown(c, SD_BOTH);
      closesocket(c);
    }
    if (thread_.joinable()) thread_.join();
    WSACleanup();
  }
  StallingListener(const StallingListener&) = delete;
  StallingListener& operator=(const StallingListener&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool reached() const { return reached_; }

 private:
  void serve() {
    const SOCKET c = accept(listen_, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    client_ = c;
    char buffer[4096];
    if (recv(c, buffer, sizeof buffer, 0) > 0) reached_ = true;
    if (!answer_.empty()) send(c, answer_.data(), static_cast<int>(answer_.size()), 0);
    // Silent from here on: the client's end or the listener's own ends this.
    while (recv(c, buffer, sizeof buffer, 0) > 0) {
    }
  }

  std::string answer_;
  SOCKET listen_ = INVALID_SOCKET;
  std::atomic<SOCKET> client_{INVALID_SOCKET};
  std::atomic<bool> reached_{false};
  int port_ = 0;
  std::thread thread_;
};

// WinHTTP's own time-outs (30 s to receive) are far longer than a caller's deadline: the caller's
// deadline ends the call, wherever the server fell silent, as a dropped transfer (which the update
// flow reports as its time-out). A call that WinHTTP's time-out ended instead fails otherwise.
TEST(UpdateTransportWin, ASilentServerEndsTheCallAtTheCallersDeadline) {
  struct Case {
    std::string_view name;
    std::string_view scheme;
    std::string answer;
  } cases[] = {
      {"https: connected, the handshake never answered", "https", ""},
      {"the request sent, no answer", "http", ""},
      {"the headers answered, the body stalls", "http",
       "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingListener listener(c.answer);
    ASSERT_NE(listener.port(), 0);
    FetchRequest request;
    request.url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(listener.port()) + "/p.exe";
    request.plain_http_for_tests = c.scheme == "http";
    std::uint64_t received = 0;
    request.on_piece = [&](std::uint64_t piece, std::optional<std::uint64_t>) {
      received += piece;
      return true;
    };
    // The caller gives up 500 ms after the server heard from it: a loaded machine may take longer
    // than that only to connect, and the test is for what comes after.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    request.keep_waiting = [&] {
      if (!listener.reached()) return true;
      if (!deadline) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      return std::chrono::steady_clock::now() < *deadline;
    };
    const auto got = https_get(request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FetchFailure::Dropped) << got.error().text;
    EXPECT_TRUE(listener.reached()) << "the listener never heard from the client";
    EXPECT_LE(received, 10u);
  }
}

// Bytes of every value, CR and LF among them, in no repeating order: a byte lost, doubled, moved
// or changed anywhere shows.
std::string package_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t state = 2463534242u;
  for (auto& byte : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state >> 24);
  }
  return out;
}

std::string answer_200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Announces no length: the size is known only once the last piece has come.
std::string answer_200_chunked(const std::string& body, std::size_t chunk) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::size_t n = std::min(chunk, body.size() - at);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out += body.substr(at, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A whole answer arrives as sent, through several reads of the transport's buffer, with each piece
// counted against the announced length; past the size limit it is refused as too large: before
// any of it is read when the server announced the length, as the pieces grow past it otherwise.
TEST(UpdateTransportWin, AWholeBodyArrivesAsSentAndNoMoreThanTheLimit) {
  const std::string body = package_bytes(300'000);
  constexpr std::uint64_t kLimit = 300'000;
  const std::string over = package_bytes(kLimit + 1);
  struct Case {
    std::string_view name;
    std::string answer;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> announced;
    const std::string* expected;  // none: refused as too large
  } cases[] = {
      {"announced, no limit", answer_200(body), std::nullopt, body.size(), &body},
      {"announced, exactly the limit", answer_200(body), kLimit, body.size(), &body},
      {"not announced, exactly the limit", answer_200_chunked(body, 7'000), kLimit, std::nullopt, &body},
      {"announced one byte past the limit", answer_200(over), kLimit, over.size(), nullptr},
      {"not announced, one byte past the limit", answer_200_chunked(over, 7'000), kLimit, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingListener listener(c.answer);
    ASSERT_NE(listener.port(), 0);
    FetchRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/p.exe";
    request.plain_http_for_tests = true;
    request.max_body = c.limit;
    std::uint64_t received = 0;
    request.on_piece = [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
      received += piece;
      EXPECT_EQ(total, c.announced);
      return true;
    };
    // A bound on a failing test only: the answers are all sent at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    request.keep_waiting = [&] { return std::chrono::steady_clock::now() < deadline; };
    const auto got = https_get(request);
    if (c.expected == nullptr) {
      ASSERT_FALSE(got) << "the body over the limit was accepted, " << got->size() << " bytes";
      EXPECT_EQ(got.error().kind, FetchFailure::TooLarge) << got.error().text;
      if (c.announced) {
        EXPECT_EQ(received, 0u) << "an announced length past the limit was read before it was refused";
      } else {
        EXPECT_LE(received, kLimit);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), c.expected->size());
    EXPECT_TRUE(*got == *c.expected) << "the body differs from what was sent";
    EXPECT_EQ(received, c.expected->size());
  }
}

}  // namespace
}  // namespace tolvane::framework
