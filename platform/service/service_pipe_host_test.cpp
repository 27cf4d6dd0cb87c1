/*
 * Runs the pipe's peer checks against real listeners in temporary host roots. The tests steer the
 * outcome by writing files into the root: a denied token, an installed service, or replaced owner
 * and session records. One test looks at the server from the client's end, and another looks at a
 * client that announces a different user.
 */
#include "platform/service/service_pipe.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/host/host_root.h"
#include "platform/host/host_util.h"
#include "platform/ipc/pipe_host.h"
#include "platform/service/service_host.h"
#include "platform/service/service_pipe_test_support.h"
#include "platform/test_support.h"

namespace tolvane::platform {

namespace {

using namespace std::chrono_literals;
using Roles = std::vector<PeerRole>;

// Connects to the pipe and returns the client's view of the server.
std::expected<PeerRole, std::string> client_view(PipeListener& listener, const std::string& name) {
  // Accepting runs on its own thread so that both ends can make progress together. The join comes
  // before any return, because destroying a std::thread that is still joinable ends the process.
  std::thread server([&] { auto c = listener.accept(testing::deadline_in(5s)); });
  auto client = connect_daemon_pipe(name, testing::deadline_in(5s));
  server.join();
  if (!client) return std::unexpected(client.error().to_string());
  return verify_pipe_peer(*client, Roles{PeerRole::Daemon});
}

TEST(ServicePipeHost, ServiceModeNameAndOwner) {
  testing::HostRoot root;
  // With this file present the user SID lookup fails, which the OpenProcessToken error below
  // shows.
  root.write("accounts/token-denied", "");
  EXPECT_EQ(daemon_endpoint(), DaemonEndpoint(PipeEndpoint{"tvx-svc"})) << "user SID unknown: falls back";
  ASSERT_FALSE(daemon_pipe_name().has_value()) << "per-user: the SID error is passed on";
  EXPECT_EQ(daemon_pipe_name().error().action(), "OpenProcessToken");
  // The denied token is still in place, so the name that follows can only come from service mode.
  ASSERT_TRUE(host::install_service("Tolvane", "/bin/true").has_value());
  EXPECT_EQ(daemon_pipe_name(), "tvx-svc") << "service mode needs no SID";
}

TEST(ServicePipeHost, ClientRefusesSquattersAndAcceptsTheService) {
  const std::string service_sid = host::virtual_service_sid("Tolvane");
  struct Case {
    std::string_view name;
    bool service_mode;
    std::string owner;  // written over the listener's own record; empty: keep it
    // Replaces the session record in the same way; empty keeps it. The last row writes "-", which
    // is no number, so the session lookup fails with code 50.
    std::string session;
    std::expected<PeerRole, std::string> expected;
  } cases[] = {
      {"per-user pipe of the user", false, "", "", PeerRole::Daemon},
      {"per-user pipe of another user", false, "S-1-5-21-9-9-9-1002", "",
       std::unexpected("管道属主是 S-1-5-21-9-9-9-1002，不是 Tolvane 后台服务（应为 " + std::string(host::kDefaultUserSid) +
                       "）——可能被别的程序抢注")},
      {"service pipe of the service account in session 0", true, service_sid, "0", PeerRole::Daemon},
      {"service pipe of the service account in session 1", true, service_sid, "1",
       std::unexpected("服务端在会话 1，Tolvane 后台服务只在会话 0——可能被别的程序抢注")},
      {"service pipe of the user", true, "", "0",
       std::unexpected("管道属主是 " + std::string(host::kDefaultUserSid) + "，不是 Tolvane 后台服务（应为 " +
                       service_sid + "）——可能被别的程序抢注")},
      {"no session known", false, "", "-", std::unexpected("读不出服务端会话：" + os_error_from_code(50).to_string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each row keeps an installed service or a replaced record from reaching the
    // next one.
    testing::HostRoot root;
    if (c.service_mode) {
      ASSERT_TRUE(host::install_service("Tolvane", "/bin/true").has_value());
    }
    // Asked for after the installation, since service mode changes the name.
    const auto name = daemon_pipe_name();
    ASSERT_TRUE(name.has_value());
    auto listener = PipeListener::create(*name);
    ASSERT_TRUE(listener.has_value());
    // The records are replaced after the listener exists and before the client connects and reads
    // them.
    if (!c.owner.empty()) root.write("pipes/" + *name + ".owner", c.owner);
    if (!c.session.empty()) root.write("pipes/" + *name + ".session", c.session);
    EXPECT_EQ(client_view(*listener, *name), c.expected);
  }
}

TEST(ServicePipeHost, ServerRefusesAForeignClient) {
  testing::HostRoot root;
  auto listener = PipeListener::create("tvx-svc");
  ASSERT_TRUE(listener.has_value());
  // Speaks to the socket directly, so that the greeting line can carry a SID other than the
  // current user's.
  std::thread client([&] {
    host::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    host::UniqueFd dir;
    if (!host::socket_address(*host::pipe_socket_path("tvx-svc"), address, dir)) return;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string line = "TVHOSTPIPE1 S-1-5-21-9-9-9-1002 1\n";
    [[maybe_unused]] auto n = ::send(fd.get(), line.data(), line.size(), 0);
    // Keeps the socket open a little longer; it closes when the lambda returns.
    std::this_thread::sleep_for(50ms);
  });
  auto conn = listener->accept(testing::deadline_in(5s));
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(verify_pipe_peer(*conn, Roles{PeerRole::Shell}),
            std::unexpected("S-1-5-21-9-9-9-1002 不是运行 daemon 的用户 " + std::string(host::kDefaultUserSid)));
  client.join();
}

}  // namespace
}  // namespace tolvane::platform
