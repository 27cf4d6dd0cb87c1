// The download size guard of the update flow, and the tolerant version comparison and test-build
// test used around it.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tolvane::platform {

// Shared between the download command and its progress callback; fed with every received chunk so
// that a package over the limit is noticed while it streams in. It never stops the download itself.
class UpdateSizeGuard {
 public:
  [[nodiscard]] static std::shared_ptr<UpdateSizeGuard> create(std::uint64_t max_bytes);

  explicit UpdateSizeGuard(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

  // Marks the guard exceeded when the announced length, or the running total, is over the limit
  // (exactly the limit passes). Safe to call while another thread reads exceeded().
  void record_chunk(std::uint64_t chunk_length, std::optional<std::uint64_t> content_length);
  [[nodiscard]] bool exceeded() const { return exceeded_.load(); }
  [[nodiscard]] std::uint64_t downloaded() const { return downloaded_.load(); }
  [[nodiscard]] std::uint64_t max_bytes() const { return max_bytes_; }

 private:
  const std::uint64_t max_bytes_;
  std::atomic<std::uint64_t> downloaded_{0};
  std::atomic<bool> exceeded_{false};
};

// The package limit of the update download: 256 MiB.
inline constexpr std::uint64_t kUpdatePackageMaxBytes = 268'435'456;

// Compares the digit runs of two version texts: release before the first "-", pre-release after
// it; missing parts count as 0, a release ranks above any pre-release. Accepts any text.
[[nodiscard]] std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// True when the text contains "-test." anywhere.
[[nodiscard]] bool is_test_build_version(std::string_view version);

}  // namespace tolvane::platform
