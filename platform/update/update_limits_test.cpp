/*
 * Drives the size guard and the two version helpers through tables of cases, with one threaded
 * test beside them. In the guard tables a fresh guard takes a row's chunks in order, and the flag
 * is compared after each one. The threaded test checks that concurrent calls lose no bytes. The
 * version tables run each pair in both orders, and the test-build table checks plain substring
 * matching.
 */
#include "platform/update/update_limits.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tolvane::platform {
namespace {

TEST(UpdateSizeGuard, ExceededOnlyPastTheLimit) {
  struct Chunk {
    std::uint64_t length;
    std::optional<std::uint64_t> content_length;
    bool exceeded_after;
  };
  // In the wrapping row UINT64_MAX + 2 comes to 1 in 64 bits, which is under the limit of 100, so
  // the flag must not be worked out afresh from the total alone.
  struct Case {
    std::string_view name;
    std::uint64_t limit;
    std::vector<Chunk> chunks;
  } cases[] = {
      {"exactly the limit passes, one byte more does not", 100, {{60, std::nullopt, false}, {40, std::nullopt, false},
                                                                 {1, std::nullopt, true}}},
      {"announced length over the limit, before any byte", 100, {{0, 101, true}}},
      {"announced length equal to the limit", 100, {{0, 100, false}, {100, 100, false}}},
      {"once exceeded it stays exceeded", 100, {{0, 500, true}, {1, 1, true}}},
      {"a single oversized chunk", 100, {{101, std::nullopt, true}}},
      {"the package limit itself", kUpdatePackageMaxBytes, {{kUpdatePackageMaxBytes, kUpdatePackageMaxBytes, false},
                                                            {1, std::nullopt, true}}},
      {"totals never wrap back under the limit", 100, {{UINT64_MAX, std::nullopt, true}, {2, std::nullopt, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto guard = UpdateSizeGuard::create(c.limit);
    EXPECT_FALSE(guard->exceeded());
    // Checking inside the loop pins down the chunk that crosses the limit: 60 and 40 add up to 100
    // and pass, and the next single byte makes 101.
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      guard->record_chunk(c.chunks[i].length, c.chunks[i].content_length);
      EXPECT_EQ(guard->exceeded(), c.chunks[i].exceeded_after) << "after chunk " << i;
    }
  }
}

TEST(UpdateSizeGuard, CountsEveryChunkFromSeveralThreads) {
  // The limit is exactly what the threads send, 8 x 1000 one-byte chunks, so the flag must stay
  // clear until the extra byte below makes 8001.
  const auto guard = UpdateSizeGuard::create(8 * 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) guard->record_chunk(1, std::nullopt);
    });
  }
  // All threads must end before the total is read, and before `guard`, which they capture by
  // reference, goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(guard->downloaded(), 8000u);
  EXPECT_FALSE(guard->exceeded());
  guard->record_chunk(1, std::nullopt);
  EXPECT_TRUE(guard->exceeded());
}

TEST(CompareVersions, DigitRunsWithPreReleaseBelowRelease) {
  using O = std::strong_ordering;
  struct Case {
    std::string_view a, b;
    // The answer for a against b; the loop mirrors it for b against a, so greater becomes less and
    // equal stays equal.
    O expected;
  } cases[] = {
      {"1.10.0", "1.9.9", O::greater},
      {"2.0.0", "2.0.0-rc.1", O::greater},
      {"2.0.0-rc.2", "2.0.0-rc.1", O::greater},
      {"1.2", "1.2.0", O::equal},
      {"1.0.0-beta", "1.0.0-rc", O::equal},      // letters-only pre-releases have no digits
      {"v1.2.3", "1.2.3", O::equal},             // a leading letter is not a digit run
      {"1.2.3+build5", "1.2.3", O::greater},     // build metadata is not set apart
      {"1.2.3+build5", "1.2.3.5", O::equal},
      {"99999999999999999999.0", "0.0", O::equal},  // a run too large for 64 bits counts as 0
      {"", "0.0.0", O::equal},
      {"1.0.0-rc.1", "1.0.0-", O::greater},
      {"0.11.1", "0.12.0-test.3", O::less},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected);
    // The opposite order gives the opposite answer.
    EXPECT_EQ(compare_versions(c.b, c.a), 0 <=> (c.expected <=> 0));
  }
}

// The match needs the final dot and lower case, but no digits around it: "x-test." passes,
// "-testing" and "-TEST." do not.
TEST(IsTestBuildVersion, NeedsTheDashTestDot) {
  struct Case {
    std::string_view version;
    bool expected;
  } cases[] = {
      {"0.12.0-test.3", true}, {"0.12.0-testing", false}, {"0.12.0", false}, {"x-test.", true}, {"0.12.0-TEST.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(is_test_build_version(c.version), c.expected);
  }
}

}  // namespace
}  // namespace tolvane::platform
