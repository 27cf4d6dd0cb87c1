#include "platform/ipc/sid.h"

#include <gtest/gtest.h>

#include "platform/service/service_host.h"
#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

TEST(SidHost, AccountsComeFromTheHostRoot) {
  testing::HostRoot root;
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
  ASSERT_TRUE(host::install_service("Tolvane", "/bin/true").has_value());
  EXPECT_EQ(account_sid("NT SERVICE\\Tolvane"), host::virtual_service_sid("Tolvane"));
  EXPECT_TRUE(string_to_sid(host::virtual_service_sid("Tolvane")).has_value());
}

TEST(SidHost, ServiceAccountSidIsCachedOnlyOnceFound) {
  testing::HostRoot root;
  // Not installed: fails, and nothing is cached.
  EXPECT_FALSE(service_account_sid().has_value());
  EXPECT_FALSE(service_account_sid().has_value());
  root.write("accounts/names/NT SERVICE/Tolvane", "S-1-5-80-1-2-3-4-5");
  EXPECT_EQ(service_account_sid(), "S-1-5-80-1-2-3-4-5");
  root.write("accounts/names/NT SERVICE/Tolvane", "S-1-5-80-9-9-9-9-9");
  EXPECT_EQ(service_account_sid(), "S-1-5-80-1-2-3-4-5") << "set once for the process";
}

}  // namespace
}  // namespace tolvane::platform
