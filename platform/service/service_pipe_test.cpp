/*
 * Covers the pipe's trust rules at two levels. The table tests feed ready-made facts to the pure
 * checks for server and client and compare the exact role or refusal text, so they need no pipe.
 * Others read owner records from a temporary file and check the pipe's name. The last test
 * connects two real ends, each verifying the other, and skips the parts that Wine does not
 * provide.
 */
#include "platform/service/service_pipe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/ipc/sid.h"
#include "platform/service/service_pipe_test_support.h"
#include "platform/test_support.h"

namespace tolvane::platform {

namespace {

using namespace std::chrono_literals;
using R = PeerRole;
using Roles = std::vector<PeerRole>;

// Three distinct SIDs stand for the current user, the service account and a stranger, so an
// accepted row needs the right one in both the owner and the expected place.
constexpr std::string_view kUser = "S-1-5-21-1-2-3-1001";
constexpr std::string_view kService = "S-1-5-80-1-2-3-4-5";
constexpr std::string_view kOther = "S-1-5-21-9-9-9-1002";

// Gives the rows a short form; the order is actual owner, server session, service mode, expected
// owner.
PipeServerFacts facts(std::expected<std::string, std::string> owner, std::expected<std::uint32_t, OsError> session,
                      bool service_mode, Result<std::string> expected) {
  return {std::move(owner), std::move(session), service_mode, std::move(expected)};
}

// The session number matters in service mode only: a per-user pipe passes from session 3, while
// the service account is refused from session 2. An unreadable session is refused even for a
// per-user pipe.
TEST(PipeServerCheck, OwnerSessionAndRoles) {
  // One error serves in two forms: as text where the owner is unreadable, and as an OsError where
  // the session is.
  const auto denied = os_error_from_code(5);
  struct Case {
    std::string_view name;
    Roles roles;
    PipeServerFacts facts;
    std::expected<PeerRole, std::string> expected;
  } cases[] = {
      {"per-user, owned by the user, any session", {R::Daemon}, facts(std::string(kUser), 3u, false, std::string(kUser)),
       R::Daemon},
      {"service mode, service account in session 0", {R::Daemon},
       facts(std::string(kService), 0u, true, std::string(kService)), R::Daemon},
      {"roles without Daemon", {R::Shell}, facts(std::string(kUser), 1u, false, std::string(kUser)),
       std::unexpected("客户端只接受 daemon 作为服务端")},
      {"no roles at all", {}, facts(std::string(kUser), 1u, false, std::string(kUser)),
       std::unexpected("客户端只接受 daemon 作为服务端")},
      {"owner unreadable", {R::Daemon}, facts(std::unexpected(denied.to_string()), 1u, false, std::string(kUser)),
       std::unexpected("读不出管道属主：" + denied.to_string())},
      {"no owner", {R::Daemon}, facts(std::unexpected("管道没有属主"), 1u, false, std::string(kUser)),
       std::unexpected("读不出管道属主：管道没有属主")},
      {"session unknown", {R::Daemon}, facts(std::string(kUser), std::unexpected(denied), false, std::string(kUser)),
       std::unexpected("读不出服务端会话：" + denied.to_string())},
      {"expected owner unknown", {R::Daemon},
       facts(std::string(kService), 0u, true, std::unexpected(PlatformError::failed("LookupAccountNameW", "x"))),
       std::unexpected("算不出期望的服务端：LookupAccountNameW: x")},
      {"another user squats the per-user name", {R::Daemon},
       facts(std::string(kOther), 1u, false, std::string(kUser)),
       std::unexpected("管道属主是 " + std::string(kOther) + "，不是 Tolvane 后台服务（应为 " + std::string(kUser) +
                       "）——可能被别的程序抢注")},
      {"the user squats the service name", {R::Daemon}, facts(std::string(kUser), 0u, true, std::string(kService)),
       std::unexpected("管道属主是 " + std::string(kUser) + "，不是 Tolvane 后台服务（应为 " + std::string(kService) +
                       "）——可能被别的程序抢注")},
      {"service account outside session 0", {R::Daemon},
       facts(std::string(kService), 2u, true, std::string(kService)),
       std::unexpected("服务端在会话 2，Tolvane 后台服务只在会话 0——可能被别的程序抢注")},
      {"SIDs compare case-sensitively", {R::Daemon}, facts("s-1-5-21-1-2-3-1001", 1u, false, std::string(kUser)),
       std::unexpected("管道属主是 s-1-5-21-1-2-3-1001，不是 Tolvane 后台服务（应为 " + std::string(kUser) +
                       "）——可能被别的程序抢注")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are std::expected, so the comparison covers the refusal's exact wording as well
    // as the role.
    EXPECT_EQ(check_pipe_server(c.roles, c.facts), c.expected);
  }
}

// The roles act as a set with a preference, not as an ordered list: {Daemon, Shell} gives Shell
// although Daemon comes first. With no roles, the refusal names Daemon. A failed lookup of either
// SID refuses the client, even where Shell is allowed.
TEST(PipeClientCheck, SameUserAndRoles) {
  struct Case {
    std::string_view name;
    Roles roles;
    std::expected<std::string, std::string> client;
    Result<std::string> user;
    std::expected<PeerRole, std::string> expected;
  } cases[] = {
      {"shell allowed", {R::Shell}, std::string(kUser), std::string(kUser), R::Shell},
      {"shell first", {R::Daemon, R::Shell}, std::string(kUser), std::string(kUser), R::Shell},
      {"daemon only", {R::Daemon}, std::string(kUser), std::string(kUser), R::Daemon},
      {"no role", {}, std::string(kUser), std::string(kUser),
       std::unexpected(std::string(kUser) + " 不能以 Daemon 身份连接")},
      {"another user", {R::Shell}, std::string(kOther), std::string(kUser),
       std::unexpected(std::string(kOther) + " 不是运行 daemon 的用户 " + std::string(kUser))},
      {"client unknown", {R::Shell}, std::unexpected("Access is denied. (os error 5)"), std::string(kUser),
       std::unexpected("取不到客户端身份：Access is denied. (os error 5)")},
      {"policy unknown", {R::Shell}, std::string(kUser),
       std::unexpected(PlatformError::io_code("OpenProcessToken", 5)),
       std::unexpected("读不出管道访问策略：OpenProcessToken: " + os_error_from_code(5).to_string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_pipe_client(c.roles, c.client, c.user), c.expected);
  }
}

// A missing file is a success without a SID, while an empty or blank one is an error. "S-1-" gets
// past the prefix check and fails only in the conversion, which is why its error names a different
// action from that of "owner=S-1-5-18".
TEST(OwnerRecord, TrimmedAndValidated) {
  testing::TempDir t;
  const auto p = t.path() / "owner";
  struct Case {
    std::string_view name;
    // With none, the file is not created at all, which differs from creating it empty.
    std::optional<std::string> content;
    std::optional<std::string> sid;
    std::string error;  // "action: detail" when it fails
  } cases[] = {
      {"blanks and a line end", "  S-1-5-21-1-2-3-1001 \r\n", "S-1-5-21-1-2-3-1001", ""},
      {"missing", std::nullopt, std::nullopt, ""},
      {"only the prefix", "S-1-", std::nullopt, "ConvertStringSidToSidW: SID 不合法：S-1-"},
      {"not a SID", "owner=S-1-5-18", std::nullopt, "validate_sid: 不是 SID：owner=S-1-5-18"},
      {"empty", "", std::nullopt, "validate_sid: 不是 SID："},
      {"all blank", " \n\t", std::nullopt, "validate_sid: 不是 SID："},
      {"not UTF-8", "S-1-5-18\xff", std::nullopt, "read_owner: 主人记录不是 UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one path, so the "missing" row would otherwise find the record of the row
    // before it.
    std::filesystem::remove(p);
    // Binary mode keeps "\r\n" and the 0xff byte exactly as given. The temporary stream closes at
    // the end of the statement, so the content is on file before read_owner opens it.
    if (c.content) std::ofstream(p, std::ios::binary) << *c.content;
    const auto r = read_owner(p);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      // Compares two optionals, so the missing file's row matches none with none.
      EXPECT_EQ(*r, c.sid);
    }
  }
}

TEST(ServicePipe, PerUserNameCarriesTheUserSid) {
  testing::HostRoot root;  // no service installed
  const auto sid = current_user_sid();
  ASSERT_TRUE(sid.has_value());
  // Per-user mode joins "tvx-" and the SID, so two users get different pipe names.
  EXPECT_EQ(daemon_pipe_name(), "tvx-" + *sid);
  EXPECT_EQ(daemon_endpoint(), DaemonEndpoint(PipeEndpoint{"tvx-" + *sid}));
  EXPECT_EQ(peer_role_text(PeerRole::Shell), "Shell");
  EXPECT_EQ(peer_role_text(PeerRole::Daemon), "Daemon");
}

TEST(ServicePipe, BothEndsAcceptEachOtherOnALivePipe) {
  testing::HostRoot root;
  const auto name = daemon_pipe_name();
  ASSERT_TRUE(name.has_value());
  auto listener = PipeListener::create(*name);
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
  // Starts as a refusal, so an accept that fails shows up in the final comparison as "not run".
  // The server thread writes it, and the test reads it only after the join.
  std::expected<PeerRole, std::string> server_view = std::unexpected("not run");
  std::thread server([&] {
    auto conn = listener->accept(std::chrono::steady_clock::now() + 5s);
    if (conn) server_view = verify_pipe_peer(*conn, Roles{R::Shell});
  });
  auto client = connect_daemon_pipe(*name, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  // Probed before the full check, so that a Wine without this call leads to a skip. On any other
  // system the test goes on, and the check itself reports the failure.
  const auto session = detail::pipe_server_session(*client);
  if (!session && testing::running_under_wine()) {
    // The thread refers to locals of this test, so it has to finish before the skip returns.
    server.join();
    GTEST_SKIP() << "Wine does not implement GetNamedPipeServerSessionId: " << session.error().to_string();
  }
  const auto client_view = verify_pipe_peer(*client, Roles{R::Daemon});
  // The client stays connected until here, so the server can finish verifying it.
  server.join();
  EXPECT_EQ(server_view, PeerRole::Shell);
  // The server's result has already been compared above, so this skip gives up only the client's
  // direction.
  if (testing::running_under_wine() && client_view == std::unexpected("读不出管道属主：管道没有属主")) {
    GTEST_SKIP() << "Wine keeps no owner on a named pipe (GetSecurityInfo gives none); the server side passed";
  }
  EXPECT_EQ(client_view, PeerRole::Daemon);
}

}  // namespace
}  // namespace tolvane::platform
