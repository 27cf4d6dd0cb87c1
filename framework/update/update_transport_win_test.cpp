#include "framework/update/update_transport.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tolvane::framework {
namespace {

// A loopback listener that takes one connection, reads what the client sends first, writes
// `answer` (possibly nothing) and then says no more until it goes.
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    request.keep_waiting = [&] { return std::chrono::steady_clock::now() < deadline; };
    const auto got = https_get(request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FetchFailure::Dropped) << got.error().text;
    EXPECT_TRUE(listener.reached()) << "the listener never heard from the client";
    EXPECT_LE(received, 10u);
  }
}

}  // namespace
}  // namespace tolvane::framework
