// Security identifiers: the string form ("S-1-5-21-..."), conversion both ways, and the SIDs the
// pipe checks compare: the current user's, an account's, the service account's. SIDs travel as
// their string form and compare as exact, case-sensitive text.
//
// Host backend: accounts come from the host root (see host_root.h); the conversions follow the
// Windows syntax (revision 1, a 48-bit authority in decimal or 0x-hex, at most 15 32-bit decimal
// sub-authorities) but know none of the two-letter aliases ("SY", "BA", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_error.h"

namespace tolvane::platform {

inline constexpr std::string_view kServiceAccountName = "NT SERVICE\\Tolvane";

// A SID in its binary layout (revision, count, 6-byte authority, little-endian sub-authorities).
struct Sid {
  std::vector<std::uint8_t> bytes;
};

// ConvertSidToStringSidW; "<unknown sid>" when the SID cannot be converted. Never fails.
[[nodiscard]] std::string sid_to_string(const Sid& sid);
// ConvertStringSidToSidW; Failed("ConvertStringSidToSidW", "SID 不合法：<text>") when refused.
[[nodiscard]] Result<Sid> string_to_sid(std::string_view text);
// LookupAccountNameW on the local system: the account's SID string.
[[nodiscard]] Result<std::string> account_sid(std::string_view account);
// The SID string of this process's user (OpenProcessToken + GetTokenInformation(TokenUser)).
[[nodiscard]] Result<std::string> current_user_sid();
// account_sid("NT SERVICE\Tolvane"), computed once per process; failures are not cached.
[[nodiscard]] Result<std::string> service_account_sid();

// The portable conversions, used by the host backend and tested against the OS under Wine.
[[nodiscard]] std::optional<Sid> parse_sid_string(std::string_view text);
[[nodiscard]] std::optional<std::string> format_sid(const Sid& sid);

namespace detail {
Result<std::string> account_sid_impl(std::string_view account);
Result<std::string> current_user_sid_impl();
}  // namespace detail

}  // namespace tolvane::platform
