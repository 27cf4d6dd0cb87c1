/*
 * Checks pipe behaviour that needs the Win32 API itself: waiting for a busy pipe, refusing a
 * message pipe, and the access rules of a pipe meant for one user. The first two tests create the
 * server with CreateNamedPipeW to get a shape that PipeListener does not produce, while the last
 * reads the rules back from a listener's pipe. Names include the process id so that parallel runs
 * do not meet.
 */
#include "platform/ipc/pipe.h"

#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <map>

#include <thread>

#include "platform/ipc/sid.h"
#include "platform/test_support.h"
#include "platform/win/win_handles.h"
#include "platform/win/win_strings.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;

// A pipe with a single instance is busy while one client holds it.
TEST(PipeWin, BusyPipeIsWaitedForUntilTheDeadlineThenFreed) {
  const std::string name = "tvx-test-busy-" + std::to_string(GetCurrentProcessId());
  const std::wstring path = win::to_wide(pipe_path(name));
  // The limit of one instance makes the pipe busy as soon as the first client is in. That client
  // can connect although the server has not called ConnectNamedPipe.
  win::UniqueFileHandle server(CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                                4096, 0, nullptr));
  ASSERT_TRUE(server.valid());
  auto first = open_pipe_client(name, testing::deadline_in(2s));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();

  Timings t;
  // Short slices keep one wait for a free instance well under the 100 ms deadline tested below.
  t.pipe_busy_slice = 10ms;
  const auto started = std::chrono::steady_clock::now();
  const auto busy = open_pipe_client(name, testing::deadline_in(100ms), real_clock(), t);
  ASSERT_FALSE(busy.has_value());
  ASSERT_NE(busy.error().source(), nullptr);
  EXPECT_EQ(busy.error().source()->code, ERROR_PIPE_BUSY);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "bounded by the deadline";

  std::thread freer([&] {
    std::this_thread::sleep_for(50ms);
    *first = PipeConnection();
    // The order matters: the client end is closed, the disconnect frees the instance, and only
    // ConnectNamedPipe makes it available again. This handle is not overlapped, so that call
    // blocks until the second client arrives.
    DisconnectNamedPipe(server.get());
    ConnectNamedPipe(server.get(), nullptr);
  });
  const auto second = open_pipe_client(name, testing::deadline_in(5s), real_clock(), t);
  freer.join();
  EXPECT_TRUE(second.has_value()) << second.error().to_string();
}

// The service's pipe carries a byte stream; a message pipe under its name is refused, and the
// refusal is the reason alone.
TEST(PipeWin, AMessagePipeIsRefusedWithTheReasonAlone) {
  const std::string name = "tvx-test-message-" + std::to_string(GetCurrentProcessId());
  const std::wstring path = win::to_wide(pipe_path(name));
  win::UniqueFileHandle server(CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
                                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0,
                                                nullptr));
  ASSERT_TRUE(server.valid());
  const auto client = connect_daemon_pipe(name, testing::deadline_in(2s));
  ASSERT_FALSE(client.has_value());
  // The text equals the one check_byte_stream_client gives for PIPE_TYPE_MESSAGE, with no name of
  // a system call in front.
  EXPECT_EQ(client.error().to_string(), "the pipe does not preserve message boundaries");
}

// A pipe for this user alone carries one rule, full access for the user: no other account, no
// administrators, no read access for everyone as the default rules give.
TEST(PipeWin, APipeForTheCurrentUserAdmitsThatUserAlone) {
  const std::string name = "tvx-test-own-" + std::to_string(GetCurrentProcessId());
  auto listener = PipeListener::create(name, default_timings(), PipeAccess::CurrentUserOnly);
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
  auto client = open_pipe_client(name, testing::deadline_in(5s));
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(reinterpret_cast<HANDLE>(client->native_handle()), SE_KERNEL_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  // The access list points into this descriptor, so the owner must live until the grants have been
  // read.
  win::UniqueLocalAlloc owned(descriptor);
  if (dacl == nullptr && testing::running_under_wine()) {
    GTEST_SKIP() << "Wine keeps no access rules on a pipe; the rules are checked on Windows";
  }
  // A null list is not an empty one: null lets everyone in, while an empty list admits nobody.
  ASSERT_NE(dacl, nullptr) << "no DACL: everyone may open the pipe";
  const auto grants = testing::acl_grants(dacl);
  const auto user = current_user_sid();
  ASSERT_TRUE(user.has_value()) << user.error().to_string();
  // The size check comes first, so that begin() below is valid and no second account can hide
  // behind the first.
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants.begin()->first, *user) << "not an allow rule for this user alone";
}

}  // namespace
}  // namespace tolvane::platform
