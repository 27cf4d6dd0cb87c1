/*
 * Runs the host pipes end to end over real Unix sockets, each test under its own
 * testing::HostRoot. Server and client share one process, so accept usually runs on a second
 * thread while the test opens the client end. The tests that need a precise moment inside
 * PipeListener::create use the hooks of TOLVANE_TEST_HOOKS; these are global and capture locals,
 * so they are cleared before the first assertion that could leave the test.
 */
#include "platform/ipc/pipe.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/host/host_util.h"
#include "platform/ipc/pipe_host.h"
#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(PipeHost, ScriptedBusyAndDeniedPipes) {
  testing::HostRoot root;
  auto listener = PipeListener::create("tvx-svc");
  ASSERT_TRUE(listener.has_value());

  root.write("pipes/tvx-svc.deny", "");
  const auto denied = open_pipe_client("tvx-svc", testing::deadline_in(1s));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(testing::os_code(denied.error()), 5);
  root.remove("pipes/tvx-svc.deny");

  // Busy until the deadline: the wait is bounded, in slices, on the injected clock.
  root.write("pipes/tvx-svc.busy", "");
  testing::FakeClock clock;
  // An elapsed time of exactly 2 s shows both that the loop slept only on the injected clock and
  // that the last slice was cut to what was left.
  const auto busy = open_pipe_client("tvx-svc", clock.now() + 2s, clock);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(testing::os_code(busy.error()), 231);
  EXPECT_EQ(clock.elapsed(), 2s);

  // Busy, then free while the client waits.
  std::thread freer([&] {
    std::this_thread::sleep_for(30ms);
    root.remove("pipes/tvx-svc.busy");
  });
  std::optional<PipeConnection> server_end;
  std::thread server([&] {
    auto c = listener->accept(testing::deadline_in(5s));
    if (c) server_end = std::move(*c);
  });
  Timings t;
  // With slices of 5 ms the client retries soon after the marker goes at about 30 ms, far inside
  // its five-second deadline.
  t.pipe_busy_slice = 5ms;
  const auto freed = open_pipe_client("tvx-svc", testing::deadline_in(5s), real_clock(), t);
  // Both threads are joined before the assertions, because a failing ASSERT returns from the test
  // and destroying a joinable std::thread ends the process.
  freer.join();
  server.join();
  ASSERT_TRUE(freed.has_value()) << freed.error().to_string();
  ASSERT_TRUE(server_end.has_value());
}

TEST(PipeHost, ListenerRecordsOwnerAndSessionAndClientIdentity) {
  testing::HostRoot root;
  // Written before create, which reads the identity. Both ends run in this process, so the owner
  // file and the SID the client announces must be the same.
  root.write("accounts/user", "S-1-5-21-7-7-7-1001");
  root.write("accounts/session", "3");
  auto listener = PipeListener::create("tvx-S-1-5-21-7-7-7-1001");
  ASSERT_TRUE(listener.has_value());
  EXPECT_EQ(root.read("pipes/tvx-S-1-5-21-7-7-7-1001.owner"), "S-1-5-21-7-7-7-1001");
  EXPECT_EQ(root.read("pipes/tvx-S-1-5-21-7-7-7-1001.session"), "3");

  std::optional<PipeConnection> server_end;
  std::thread server([&] {
    auto c = listener->accept(testing::deadline_in(5s));
    if (c) server_end = std::move(*c);
  });
  auto client = open_pipe_client("tvx-S-1-5-21-7-7-7-1001", testing::deadline_in(5s));
  server.join();
  ASSERT_TRUE(client.has_value() && server_end.has_value());
  const auto who = host::pipe_client_identity(*server_end);
  ASSERT_TRUE(who.has_value());
  EXPECT_EQ(who->user_sid, "S-1-5-21-7-7-7-1001");
  EXPECT_EQ(who->session, 3u);

  // The listener is still alive here, so it is close and not the destructor that has to remove the
  // owner file.
  listener->close();
  EXPECT_FALSE(root.read("pipes/tvx-S-1-5-21-7-7-7-1001.owner").has_value());
}

#ifdef TOLVANE_TEST_HOOKS
// A client may connect the moment the socket accepts, before its server has done anything else;
// what it reads then about who is at the other end must already be there.
TEST(PipeHost, TheOwnerAndSessionAreThereWhenTheSocketFirstAccepts) {
  testing::HostRoot root;
  root.write("accounts/user", "S-1-5-21-7-7-7-1001");
  root.write("accounts/session", "3");
  std::optional<std::string> owner, session;
  bool called = false;
  // The hook runs inside create on this same thread, after listen and before create returns, so
  // the plain locals it fills need no synchronization.
  host::on_pipe_listening = [&](std::string_view name) {
    called = true;
    owner = root.read("pipes/" + std::string(name) + ".owner");
    session = root.read("pipes/" + std::string(name) + ".session");
  };
  auto listener = PipeListener::create("tvx-svc");
  host::on_pipe_listening = nullptr;
  ASSERT_TRUE(listener.has_value());
  ASSERT_TRUE(called);
  EXPECT_EQ(owner, "S-1-5-21-7-7-7-1001");
  EXPECT_EQ(session, "3");
}
#endif

// A server that died: its socket file is left, nobody listens.
void leave_stale_socket(testing::HostRoot& root, const std::string& name) {
  std::filesystem::create_directories(root.path() / "pipes");
  host::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  host::UniqueFd dir;
  ASSERT_TRUE(host::socket_address(root.path() / "pipes" / name, address, dir));
  // Bound without ever listening. The descriptor closes on return but the file stays, since
  // closing a Unix socket does not unlink its path, and later connects to it are refused.
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

#ifdef TOLVANE_TEST_HOOKS
// Two servers start at once on a name a dead server left, the second while the first takes it
// over: the second finds the first listening (as the first instance of a Windows pipe is created
// in one step), and the name leads to the one that listens.
TEST(PipeHost, OfTwoServersStartingAtOnceOnlyOneListens) {
  testing::HostRoot root;
  ASSERT_NO_FATAL_FAILURE(leave_stale_socket(root, "tvx-svc"));
  std::atomic<bool> second_started{false}, second_waits{false}, second_done{false};
  std::optional<Result<PipeListener>> second;
  std::thread second_server;
  host::on_pipe_name_busy = [&](std::string_view) { second_waits = true; };
  host::on_pipe_taking_over = [&](std::string_view) {
    // Should the second server reach the take-over too, it must not start a third one or assign
    // second_server while its thread is running.
    if (second_started.exchange(true)) return;
    // The first server holds the name lock at this moment, so the second blocks in lock_name after
    // reporting the busy name. The loop below also ends when the second has finished, so the test
    // does not hang if no lock held it back.
    second_server = std::thread([&] {
      second = PipeListener::create("tvx-svc");
      second_done = true;
    });
    while (!second_waits && !second_done) std::this_thread::yield();
  };
  auto first = PipeListener::create("tvx-svc");
  // The join has to wait until create has returned and released the lock; inside the hook it would
  // deadlock.
  if (second_server.joinable()) second_server.join();
  host::on_pipe_name_busy = nullptr;
  host::on_pipe_taking_over = nullptr;
  ASSERT_TRUE(second_started.load() && second.has_value());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_FALSE(second->has_value()) << "both servers listen";
  EXPECT_EQ(testing::os_code(second->error()), 5);

  std::optional<PipeConnection> server_end;
  std::thread server([&] {
    auto c = first->accept(testing::deadline_in(5s));
    if (c) server_end = std::move(*c);
  });
  auto client = open_pipe_client("tvx-svc", testing::deadline_in(5s));
  server.join();
  EXPECT_TRUE(client.has_value() && server_end.has_value()) << "the name does not lead to the server that listens";
}
#endif

TEST(PipeHost, StaleSocketIsNotFoundAndTakenOver) {
  testing::HostRoot root;
  ASSERT_NO_FATAL_FAILURE(leave_stale_socket(root, "tvx-svc"));
  const auto stale = open_pipe_client("tvx-svc", testing::deadline_in(1s));
  ASSERT_FALSE(stale.has_value());
  // The refused connect maps to 2, which is not the busy code, so the client gives up at once
  // instead of using its deadline.
  EXPECT_EQ(testing::os_code(stale.error()), 2);
  EXPECT_TRUE(PipeListener::create("tvx-svc").has_value());
}

TEST(PipeHost, AClientWithoutIdentityIsDropped) {
  testing::HostRoot root;
  Timings t;
  t.pipe_handshake = 50ms;
  auto listener = PipeListener::create("tvx-svc", t);
  ASSERT_TRUE(listener.has_value());
  host::UniqueFd raw(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  host::UniqueFd dir;
  ASSERT_TRUE(host::socket_address(*host::pipe_socket_path("tvx-svc"), address, dir));
  // The raw client connects before the real one's thread starts, so it is first in the queue and
  // accept must pass over it to reach the other.
  ASSERT_EQ(::connect(raw.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The six bytes include the newline, so the line is complete: the wrong first word gets this
  // client dropped, not the handshake limit.
  ASSERT_EQ(::send(raw.get(), "GET /\n", 6, 0), 6);
  std::thread client([&] { auto c = open_pipe_client("tvx-svc", testing::deadline_in(5s)); });
  auto accepted = listener->accept(testing::deadline_in(5s));
  client.join();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(host::pipe_client_identity(*accepted).has_value()) << "the real client, not the raw one";
}

TEST(PipeHost, LongHostRootPathsStillWork) {
  testing::HostRoot root;
  // A folder name of 120 characters is by itself longer than sun_path, so both bind and connect
  // have to use the /proc/self/fd form of the address.
  const auto deep = root.path() / std::string(120, 'd');
  std::filesystem::create_directories(deep);
  testing::ScopedEnv env("TOLVANE_HOST_ROOT", deep.string());
  auto listener = PipeListener::create("tvx-svc");
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
  std::thread server([&] { auto c = listener->accept(testing::deadline_in(5s)); });
  const auto client = open_pipe_client("tvx-svc", testing::deadline_in(5s));
  server.join();
  EXPECT_TRUE(client.has_value());
}

}  // namespace
}  // namespace tolvane::platform
