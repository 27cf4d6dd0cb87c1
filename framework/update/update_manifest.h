// The release manifest at an update endpoint: the common static shape
//   {"version", "notes", "pub_date", "platforms": {"<target>": {"url", "signature"}}}
// where `signature` is the package's minisign signature file in base64.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tolvane::framework {

struct UpdateOffer {
  std::string version;
  std::string notes;     // empty when absent
  std::string pub_date;  // empty when absent
  std::string url;       // the package; https only
  std::string signature;
};

// The platform entry this shell installs from.
inline constexpr std::string_view kUpdateTarget = "windows-x86_64";
// Longest manifest accepted; the transport stops reading past it.
inline constexpr std::size_t kManifestMaxBytes = 1 << 20;
// Deepest JSON nesting accepted (the shape needs 3).
inline constexpr int kManifestMaxDepth = 16;

// The offer for `target`, or what is wrong with the manifest.
[[nodiscard]] std::expected<UpdateOffer, std::string> parse_update_manifest(std::string_view text,
                                                                           std::string_view target = kUpdateTarget);

}  // namespace tolvane::framework
