/*
 * Exercises pipe clients and listeners end to end inside one process: a listener is created under
 * a fresh name, a helper thread accepts, and the main thread opens the client side. Expected
 * failures are checked by the OS error code they carry, such as 121 for a passed deadline and 995
 * for a shutdown or close. Pipe calls carry a deadline, except one read and one accept that
 * another thread ends. Threads are joined before the plain variables they write are read.
 */
#include "platform/ipc/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_support.h"
#include "platform/win/win32_errors.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;

// The process id keeps test runs that overlap apart, and the counter keeps calls within one run
// apart. The first call with tag "echo" in process 4120 gives "tvx-test-echo-4120-0".
std::string unique_pipe_name(std::string_view tag) {
  static std::atomic<int> counter{0};
  return "tvx-test-" + std::string(tag) + "-" + std::to_string(testing::current_process_id()) + "-" +
         std::to_string(counter++);
}

struct Pair {
  PipeConnection client;
  PipeConnection server;
};

// One client connected to the listener, with both ends.
std::optional<Pair> connect_pair(PipeListener& listener, const std::string& name) {
  std::optional<PipeConnection> server_end;
  std::thread server([&] {
    auto c = listener.accept(testing::deadline_in(5s));
    if (c) server_end = std::move(*c);
  });
  auto client = open_pipe_client(name, testing::deadline_in(5s));
  // The join must come before server_end is read, since the thread writes it without a lock.
  server.join();
  if (!client || !server_end) return std::nullopt;
  return Pair{std::move(*client), std::move(*server_end)};
}

// Loops because a byte stream may deliver a message in pieces. It asks for no more than is still
// missing: for n = 300 the first request is 256 bytes and, if that is filled, the next is 44. An
// error or the end of the stream gives a short string, which the caller notices by comparing.
std::string read_exactly(PipeConnection& c, std::size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    auto got = c.read_some(std::span(buf, std::min(sizeof buf, n - out.size())), testing::deadline_in(5s));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

TEST(Pipe, ClientAndServerSeeEachOthersBytes) {
  testing::HostRoot root;
  const auto name = unique_pipe_name("echo");
  auto listener = PipeListener::create(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
  // The accepted connection is local to this thread, so its server end closes when the lambda
  // returns. The end-of-stream check after the join relies on that.
  std::thread server([&] {
    auto conn = listener->accept(testing::deadline_in(5s));
    ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
    EXPECT_EQ(conn->end(), PipeConnection::End::Server);
    const auto line = read_exactly(*conn, 6);
    EXPECT_EQ(line, "hello\n");
    EXPECT_TRUE(conn->write_all("world\n", testing::deadline_in(5s)).has_value());
  });
  auto client = connect_daemon_pipe(name, testing::deadline_in(5s));
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  EXPECT_EQ(client->end(), PipeConnection::End::Client);
  ASSERT_TRUE(client->write_all("hello\n", testing::deadline_in(5s)).has_value());
  EXPECT_EQ(read_exactly(*client, 6), "world\n");
  server.join();
  // The server hung up: the stream ends.
  char buf[8];
  const auto end = client->read_some(buf, testing::deadline_in(5s));
  ASSERT_TRUE(end.has_value()) << end.error().to_string();
  EXPECT_EQ(*end, 0u);
}

TEST(Pipe, OpenFailures) {
  testing::HostRoot root;
  const auto name = unique_pipe_name("missing");
  const auto missing = open_pipe_client(name, testing::deadline_in(1s));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().action(), "CreateFileW");
  EXPECT_EQ(testing::os_code(missing.error()), 2);

  // This listener must stay alive while the second one is tried: its instance makes the name
  // taken, so the second create fails with 5, access denied.
  auto first = PipeListener::create(name);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  if (testing::running_under_wine()) GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE";
  const auto second = PipeListener::create(name);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(testing::os_code(second.error()), 5);
}

TEST(Pipe, ReadsEndAtTheDeadlineOrOnShutdown) {
  testing::HostRoot root;
  const auto name = unique_pipe_name("quiet");
  auto listener = PipeListener::create(name);
  ASSERT_TRUE(listener.has_value());
  auto pair = connect_pair(*listener, name);
  ASSERT_TRUE(pair.has_value());
  auto* client = &pair->client;

  char buf[8];
  // A timeout cancels this one read and leaves the connection open, so the same client can read
  // again below.
  const auto timed_out = client->read_some(buf, testing::deadline_in(20ms));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(testing::os_code(timed_out.error()), 121);

  // The sleep lets the read below start waiting first. The result is 995 in either order, because
  // a read that starts after shutdown is refused with the same code.
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    client->shutdown();
  });
  const auto aborted = client->read_some(buf);  // no deadline: only shutdown ends it
  stopper.join();
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(testing::os_code(aborted.error()), 995);
}

TEST(Pipe, ListenerStopsAcceptingWhenClosed) {
  testing::HostRoot root;
  auto listener = PipeListener::create(unique_pipe_name("close"));
  ASSERT_TRUE(listener.has_value());
  // Running out of time does not use up the listener: its instance stays pending and serves the
  // accept below.
  const auto none = listener->accept(testing::deadline_in(10ms));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(testing::os_code(none.error()), 121);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    listener->close();
  });
  const auto closed = listener->accept();
  closer.join();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(testing::os_code(closed.error()), 995);
}

TEST(Pipe, PeerProcessIdIsThisProcess) {
  testing::HostRoot root;
  const auto name = unique_pipe_name("pid");
  auto listener = PipeListener::create(name);
  ASSERT_TRUE(listener.has_value());
  auto pair = connect_pair(*listener, name);
  ASSERT_TRUE(pair.has_value());
  // Both ends live in this process, so the client asking for its server and the server asking for
  // its client must get the same id.
  const auto server_pid = pair->client.peer_process_id();
  ASSERT_TRUE(server_pid.has_value()) << server_pid.error().to_string();
  EXPECT_EQ(*server_pid, testing::current_process_id());
  const auto client_pid = pair->server.peer_process_id();
  ASSERT_TRUE(client_pid.has_value()) << client_pid.error().to_string();
  EXPECT_EQ(*client_pid, testing::current_process_id());
}

// A client that came and left is the client's business: the listener waits for the next one.
TEST(Pipe, ClientArrivalTellsAClientThatLeftFromAListenerThatFailed) {
  // The three final outcomes steer accept: Connected is handed out, Gone frees the instance and
  // waits again, Failed ends the call. If ERROR_NO_DATA counted as Failed, one client that left
  // early would end an accept that others still need.
  struct Case {
    std::string_view name;
    std::int32_t error;
    ClientArrival arrival;
  } cases[] = {
      {"connected while the call waited", 0, ClientArrival::Connected},
      {"connected before the call (ERROR_PIPE_CONNECTED)", kErrorPipeConnected, ClientArrival::Connected},
      {"waiting (ERROR_IO_PENDING)", kErrorIoPending, ClientArrival::Pending},
      {"connected and closed before the call (ERROR_NO_DATA)", kErrorNoData, ClientArrival::Gone},
      {"broken pipe", kErrorBrokenPipe, ClientArrival::Gone},
      {"not connected", kErrorPipeNotConnected, ClientArrival::Gone},
      {"cancelled", kErrorOperationAborted, ClientArrival::Failed},
      {"an invalid handle", kErrorInvalidHandle, ClientArrival::Failed},
      {"access denied", kErrorAccessDenied, ClientArrival::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_arrival(c.error), c.arrival);
  }
}

// Programs that check a pipe open it and close it at once, often several together. None of them
// ends the listener: the client that comes after them with something to say is handed out.
TEST(Pipe, ClientsThatConnectAndCloseAtOnceDoNotEndTheListener) {
  testing::HostRoot root;
  const auto name = unique_pipe_name("leaving");
  auto listener = PipeListener::create(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
  std::atomic<bool> heard{false};
  // Written by the server thread alone and read after its join, so it needs no lock, unlike the
  // flag.
  std::string failure;
  std::thread server([&] {
    while (!heard) {
      auto c = listener->accept(testing::deadline_in(30s));
      if (!c) {
        failure = c.error().to_string();
        return;
      }
      char buf[8];
      const auto got = c->read_some(buf, testing::deadline_in(5s));
      if (got && *got > 0 && buf[0] == 'x') heard = true;
    }
  });
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> leaving;
    for (int i = 0; i < 16; ++i) {
      // The outcome is dropped on purpose: with 16 clients at once, some may find no free
      // instance, and that is not what is tested.
      leaving.emplace_back([&] { (void)open_pipe_client(name, testing::deadline_in(2s)); });
    }
    for (auto& t : leaving) t.join();
  }
  auto client = open_pipe_client(name, testing::deadline_in(10s));
  if (client) (void)client->write_all("x", testing::deadline_in(5s));
  // If the last client failed to open, nobody sends the "x"; the server thread then ends at its 30
  // second accept deadline and this join still returns. The assertion on the client waits until
  // here because returning with an unjoined thread would terminate the process.
  server.join();
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace tolvane::platform
