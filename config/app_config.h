// The application configuration: identity, the one window, the page's security policy, the
// shipped programs, the updater, the permissions and the embedded page, all from constants.
#pragma once

#include <optional>
#include <string_view>

#include "framework/core/context.h"

namespace tolvane::config {

inline constexpr std::string_view kProductName = "Tolvane";
inline constexpr std::string_view kVersion = "0.11.1";
inline constexpr std::string_view kIdentifier = "com.quenby.tolvane.desktop";

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
};
// Strict semantic version ("1.2.3-rc.1+b5"): no leading zeros, no empty identifiers.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

// Assembles the record. Throws when a constant is invalid (the version does not parse, a window
// pattern is empty): start-up treats that as the build failing.
[[nodiscard]] framework::AppContext build_app_context(framework::AssetTable assets);
[[nodiscard]] framework::AppContext build_app_context(framework::AssetTable assets, std::string_view version);

// The body of the start-up thread that builds the record.
[[nodiscard]] framework::AppContext context_thread_body(framework::AssetTable assets);

}  // namespace tolvane::config
