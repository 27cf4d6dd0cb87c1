/*
 * Answers SID questions on the host backend from files under the host root. The two conversions
 * wrap parse_sid_string and format_sid, and account lookup tries a name record first, then an
 * installed service's virtual account.
 */
#include "platform/ipc/sid.h"

#include "platform/host/host_root.h"

namespace tolvane::platform {

namespace {

constexpr std::string_view kUnknownSid = "<unknown sid>";

}  // namespace

std::string sid_to_string(const Sid& sid) { return format_sid(sid).value_or(std::string(kUnknownSid)); }

Result<Sid> string_to_sid(std::string_view text) {
  auto sid = parse_sid_string(text);
  if (!sid) return fail("ConvertStringSidToSidW", "SID 不合法：" + std::string(text));
  return *sid;
}

namespace detail {

Result<std::string> account_sid_impl(std::string_view account) {
  const auto slash = account.find('\\');
  const std::string domain = slash == std::string_view::npos ? std::string() : std::string(account.substr(0, slash));
  const std::string user = std::string(slash == std::string_view::npos ? account : account.substr(slash + 1));
  // "EXAMPLE\alice" reads accounts/names/EXAMPLE/alice; a name without a backslash has no domain
  // level and reads accounts/names/alice.
  const std::string relative = "accounts/names/" + (domain.empty() ? user : domain + "/" + user);
  // A name that ends at its backslash has no user part and goes straight to the failure.
  if (!user.empty()) {
    if (auto sid = host::read_setting(relative); sid && !sid->empty()) return *sid;
    // A service's virtual account exists while the service is installed.
    if (domain == "NT SERVICE" && host::has_file("services/" + user)) return host::virtual_service_sid(user);
  }
  // Same text as the Windows backend gives when the lookup reports no SID size.
  return fail("LookupAccountNameW", "查不到账户 " + std::string(account) + "（SID 长度 0）");
}

Result<std::string> current_user_sid_impl() {
  auto identity = host::process_identity();
  if (!identity) return std::unexpected(identity.error());
  return identity->user_sid;
}

}  // namespace detail

}  // namespace tolvane::platform
