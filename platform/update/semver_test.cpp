/*
 * Checks the parser on valid and invalid texts and the comparison on one ascending chain, using
 * the canonical text to show that nothing was lost in parsing.
 */
#include "platform/update/semver.h"

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

// Each canonical text equals its input, so parsing and printing must be exact inverses here. The
// last case is the largest 64-bit value, and the rejection list holds the number one above it.
TEST(SemVer, ParsesValidTextsToTheirCanonicalForm) {
  struct Case {
    std::string_view text;
    std::string canonical;
  } cases[] = {
      {"0.0.0", "0.0.0"},
      {"1.4.0", "1.4.0"},
      {"1.0.0-alpha.1", "1.0.0-alpha.1"},
      {"1.0.0-0.3.7", "1.0.0-0.3.7"},
      {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--"},
      {"1.0.0+20130313144700", "1.0.0+20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", "1.0.0-beta+exp.sha.5114f85"},
      {"1.0.0+001", "1.0.0+001"},  // build identifiers may have leading zeros
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = SemVer::parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->to_string(), c.canonical);
  }
}

TEST(SemVer, RejectsInvalidTexts) {
  const std::string_view cases[] = {
      "", "1", "1.2", "1.4.0.2", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
      "1.2.3+a..b", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.3-a_b", "18446744073709551616.0.0", "1.2.-3", "1..3",
  };
  for (const auto text : cases) {
    SCOPED_TRACE(text);
    const auto v = SemVer::parse(text);
    EXPECT_FALSE(v.has_value());
    // Reading error() from an expected that holds a value is undefined, hence the guard after a
    // non-fatal check.
    if (!v) {
      EXPECT_FALSE(v.error().empty());
    }
  }
}

TEST(SemVer, PrecedenceFollowsTheStandardThenBuild) {
  // Strictly increasing; the first eleven are the standard's own example chain.
  const std::string_view ordered[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1", "1.0.0", "1.0.0+1", "1.0.0+2", "1.0.0+10", "1.0.0+a", "1.0.1", "1.1.0", "2.0.0",
  };
  for (size_t i = 0; i < std::size(ordered); ++i) {
    // Compares each pair in both directions and each text with itself. The expected result is
    // simply the order of the two indexes, so a new version must be inserted at its exact rank.
    for (size_t j = 0; j < std::size(ordered); ++j) {
      SCOPED_TRACE(std::string(ordered[i]) + " vs " + std::string(ordered[j]));
      const auto a = SemVer::parse(ordered[i]);
      const auto b = SemVer::parse(ordered[j]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(compare(*a, *b), i <=> j);
    }
  }
}

}  // namespace
}  // namespace tolvane::platform
