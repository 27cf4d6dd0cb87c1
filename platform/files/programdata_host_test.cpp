/*
 * Checks that data sealed under one account and host root cannot be unsealed under another, with
 * the entropy unchanged.
 */
#include "platform/files/programdata.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ProtectDataHost, BoundToTheAccountAndTheComputer) {
  const Bytes data = {1, 2, 3};
  const Bytes entropy = {'x'};
  struct Case {
    std::string_view name;
    bool other_account;
    bool other_computer;
  } cases[] = {{"another account", true, false}, {"another computer", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HostRoot root;
    const auto sealed = protect_data(true, data, entropy);
    ASSERT_TRUE(sealed.has_value());
    std::optional<testing::HostRoot> other;
    // The account changes only after sealing, so the unsealing alone runs under the other SID.
    if (c.other_account) root.write("accounts/user", "S-1-5-21-5-5-5-1005");
    if (c.other_computer) other.emplace();
    const auto r = protect_data(false, *sealed, entropy);
    ASSERT_FALSE(r.has_value());
    // 13 is ERROR_INVALID_DATA; both cases must fail with it.
    EXPECT_EQ(r.error().code, 13);
  }
}

}  // namespace
}  // namespace tolvane::platform
