/*
 * Keeps a running count of downloaded bytes against a limit, and compares version texts leniently
 * by the numbers in them. Unlike the strict semantic-version parser, the comparison here accepts
 * any text and has no failure result.
 */
#include "platform/update/update_limits.h"

#include <string>
#include <vector>

namespace tolvane::platform {

namespace {

// Any non-digit only separates numbers, so "v1.4.0" gives 1, 4, 0 and a text without digits gives
// an empty list.
std::vector<std::uint64_t> digit_runs(std::string_view text) {
  std::vector<std::uint64_t> runs;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
      if (value > (UINT64_MAX - digit) / 10) overflow = true;
      // After an overflow the loop still consumes the remaining digits, so an oversized number
      // stays one run and later runs keep their positions.
      if (!overflow) value = value * 10 + digit;
    }
    runs.push_back(overflow ? 0 : value);
  }
  return runs;
}

std::strong_ordering compare_runs(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
    // A missing run counts as zero, which makes "1.4" equal to "1.4.0".
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

}  // namespace

std::shared_ptr<UpdateSizeGuard> UpdateSizeGuard::create(std::uint64_t max_bytes) {
  // Not make_shared: its type_info comparison clashes with libstdc++.a under mingw-w64 in C++23.
  return std::shared_ptr<UpdateSizeGuard>(new UpdateSizeGuard(max_bytes));
}

void UpdateSizeGuard::record_chunk(std::uint64_t chunk_length, std::optional<std::uint64_t> content_length) {
  // A declared length above the limit sets the flag at once, whatever has arrived so far.
  if (content_length && *content_length > max_bytes_) exceeded_.store(true);
  // Saturating, so that no run of chunks can wrap the total back under the limit.
  std::uint64_t total = downloaded_.load();
  std::uint64_t next = 0;
  do {
    // A failed exchange reloads total with the current value, so next has to be computed again
    // inside the loop or another thread's bytes would be lost.
    next = total > UINT64_MAX - chunk_length ? UINT64_MAX : total + chunk_length;
  } while (!downloaded_.compare_exchange_weak(total, next));
  // Reaching the limit exactly is still allowed.
  if (next > max_bytes_) exceeded_.store(true);
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto split = [](std::string_view v) {
    // Splits at the first hyphen, so further hyphens stay in the pre-release part.
    const auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::pair{v, std::optional<std::string_view>{}};
    return std::pair{v.substr(0, dash), std::optional<std::string_view>{v.substr(dash + 1)}};
  };
  const auto [a_release, a_pre] = split(a);
  const auto [b_release, b_pre] = split(b);
  if (const auto c = compare_runs(digit_runs(a_release), digit_runs(b_release)); c != 0) return c;
  if (!a_pre && !b_pre) return std::strong_ordering::equal;
  if (!a_pre) return std::strong_ordering::greater;
  if (!b_pre) return std::strong_ordering::less;
  return compare_runs(digit_runs(*a_pre), digit_runs(*b_pre));
}

bool is_test_build_version(std::string_view version) {
  // The dot is required: "1.4.0-test.3" matches and "1.4.0-test" does not.
  return version.find("-test.") != std::string_view::npos;
}

}  // namespace tolvane::platform
