/*
 * Checks the host backend's account lookup and the process-wide cache of the service account's
 * SID. Each test builds its own host root and writes account records into it. The cache test runs
 * its steps in a child process and reports faults through that child's exit code and stderr,
 * because a cached SID cannot be cleared again.
 */
#include "platform/ipc/sid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/host/host_root.h"
#include "platform/service/service_host.h"
#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

TEST(SidHost, AccountsComeFromTheHostRoot) {
  testing::HostRoot root;
  // The record ends in a newline and the expected SID does not, so the lookup has to drop it.
  root.write("accounts/names/EXAMPLE/alice", "S-1-5-21-9-9-9-1001\n");
  struct Case {
    std::string_view account;
    std::optional<std::string> sid;
  } cases[] = {
      {"EXAMPLE\\alice", "S-1-5-21-9-9-9-1001"},
      {"EXAMPLE\\bob", std::nullopt},
      {"NT SERVICE\\Tolvane", std::nullopt},  // the service is not installed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    const auto sid = account_sid(c.account);
    ASSERT_EQ(sid.has_value(), c.sid.has_value());
    if (sid) {
      EXPECT_EQ(*sid, *c.sid);
    } else {
      EXPECT_EQ(sid.error().to_string(), "LookupAccountNameW: 查不到账户 " + std::string(c.account) + "（SID 长度 0）");
    }
  }
  // Installing the service is enough for the lookup to succeed: no name record is written for it.
  ASSERT_TRUE(host::install_service("Tolvane", "/bin/true").has_value());
  EXPECT_EQ(account_sid("NT SERVICE\\Tolvane"), host::virtual_service_sid("Tolvane"));
  EXPECT_TRUE(string_to_sid(host::virtual_service_sid("Tolvane")).has_value());
}

// The cache lives as long as the process, so the test runs in a fresh one (the "threadsafe" style
// starts the test program anew): what earlier tests left cached cannot decide it.
std::string service_account_sid_cache_faults() {
  testing::HostRoot root;
  std::string wrong;
  auto check = [&](bool ok, std::string_view what) {
    if (!ok) wrong.append(what).append("; ");
  };
  // Not installed: fails, and nothing is cached.
  check(!service_account_sid().has_value(), "found before it exists");
  // The second call must fail like the first, and the success expected below shows that neither
  // failure stuck.
  check(!service_account_sid().has_value(), "a failure was cached");
  root.write("accounts/names/NT SERVICE/Tolvane", "S-1-5-80-1-2-3-4-5");
  check(service_account_sid() == "S-1-5-80-1-2-3-4-5", "not found once it exists");
  root.write("accounts/names/NT SERVICE/Tolvane", "S-1-5-80-9-9-9-9-9");
  // The record now holds another SID, so getting the first one back proves the answer came from
  // the cache.
  check(service_account_sid() == "S-1-5-80-1-2-3-4-5", "not set once for the process");
  return wrong;
}

void service_account_sid_cache_in_a_fresh_process() {
  const std::string wrong = service_account_sid_cache_faults();
  // The parent expects empty stderr, so a fault shows up both as text and as exit code 1.
  std::fputs(wrong.c_str(), stderr);
  std::exit(wrong.empty() ? 0 : 1);
}

TEST(SidHost, ServiceAccountSidIsCachedOnlyOnceFound) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(service_account_sid_cache_in_a_fresh_process(), ::testing::ExitedWithCode(0), "^$");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace tolvane::platform
