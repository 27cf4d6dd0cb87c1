// A semantic version (2.0.0) and its precedence, for the installer check.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build identifiers

  // Strict: major.minor.patch without leading zeros, optional "-pre" and "+build" with non-empty
  // identifiers of [0-9A-Za-z-]. The error text says what was wrong and where.
  [[nodiscard]] static std::expected<SemVer, std::string> parse(std::string_view text);
  // The canonical text, e.g. "1.4.0-rc.1+build.5".
  [[nodiscard]] std::string to_string() const;
};

// Precedence (major, minor, patch, pre-release as the standard orders it), then build metadata as a
// tie-break so that the order is total: no build < any build; identifiers compare numerically when
// both are numeric, numeric < alphanumeric, else by bytes; fewer identifiers rank lower.
[[nodiscard]] std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace tolvane::platform
