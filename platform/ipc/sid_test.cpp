/*
 * Pins down the SID conversions and lookups that both backends must answer alike. One table drives
 * text through string_to_sid and back through sid_to_string, another feeds malformed bytes to
 * sid_to_string, and the last two tests ask for a real and a missing account. Cases where Wine is
 * laxer than Windows are skipped there.
 */
#include "platform/ipc/sid.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

// Run on both backends: under Wine the system's own parser answers, on the host our own does.
TEST(Sid, StringSyntaxAsTheSystemChecksIt) {
  struct Case {
    std::string_view text;
    std::optional<std::string> canonical;  // none: refused
    bool wine_accepts = false;             // Wine's parser is laxer here than Windows
  } cases[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"S-1-5-21-1004336348-1177238915-682003330-1001", "S-1-5-21-1004336348-1177238915-682003330-1001"},
      {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
       "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
      {"S-1-0-0", "S-1-0-0"},
      {"S-1-5-4294967295", "S-1-5-4294967295"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
      {"S-1-", std::nullopt},
      {"S-1", std::nullopt},
      {"", std::nullopt, true},
      {"S-2-5-18", std::nullopt},
      {"S-1-5-4294967296", std::nullopt, true},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", std::nullopt, true},
      {"S-1-5-x", std::nullopt},
      {"S-1-5--18", std::nullopt, true},
      {"S-1-5-18-", std::nullopt, true},
      {"X-1-5-18", std::nullopt},
      {" S-1-5-18", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The flag matters only under Wine; the same row is still checked on the host and on Windows.
    if (c.wine_accepts && testing::running_under_wine()) {
      std::printf("skipped under Wine (its parser accepts it): \"%.*s\"\n", static_cast<int>(c.text.size()), c.text.data());
      continue;
    }
    const auto sid = string_to_sid(c.text);
    EXPECT_EQ(sid.has_value(), c.canonical.has_value());
    // A mismatch is already recorded, and going on would read a canonical text or an error that is
    // not there.
    if (sid.has_value() != c.canonical.has_value()) continue;
    if (sid) {
      EXPECT_EQ(sid_to_string(*sid), *c.canonical);
    } else {
      EXPECT_EQ(sid.error().to_string(), "ConvertStringSidToSidW: SID 不合法：" + std::string(c.text));
    }
  }
}

TEST(Sid, InvalidBinaryIsUnknown) {
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"wrong revision", {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
      {"count beyond the bytes", {1, 2, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
      {"too many sub-authorities", std::vector<std::uint8_t>(8 + 16 * 4, 0)},
  };
  // The 72 bytes hold the 8-byte header and 16 sub-authorities of 4 bytes each. With revision 1
  // and a matching count, the one thing wrong is that 16 exceeds the limit of 15.
  cases[3].bytes[0] = 1, cases[3].bytes[1] = 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bad bytes give the placeholder text, not an error, because sid_to_string has no failure
    // result.
    EXPECT_EQ(sid_to_string(Sid{c.bytes}), "<unknown sid>");
  }
}

TEST(Sid, CurrentUserHasAWellFormedSid) {
  const auto sid = current_user_sid();
  ASSERT_TRUE(sid.has_value()) << sid.error().to_string();
  // The user differs from machine to machine, so the test checks the prefix and that the text
  // parses, not a fixed SID.
  EXPECT_TRUE(sid->starts_with("S-1-5-")) << *sid;
  EXPECT_TRUE(string_to_sid(*sid).has_value());
}

TEST(Sid, AccountsThatDoNotExist) {
  const auto sid = account_sid("NT SERVICE\\TolvaneNoSuchService");
  ASSERT_FALSE(sid.has_value());
  // Only the action is compared: the detail may differ, since the Windows backend can fail at
  // either of its two lookup calls.
  EXPECT_EQ(sid.error().action(), "LookupAccountNameW");
}

}  // namespace
}  // namespace tolvane::platform
