#include "platform/ipc/sid.h"

#include "platform/host/host_root.h"
#include "platform/service/service_host.h"

namespace tolvane::platform {

namespace {

constexpr std::string_view kUnknownSid = "<unknown sid>";

// FNV-1a, seeded, over the upper-cased name: stable sub-authorities for a virtual account.
std::uint32_t name_hash(std::string_view name, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (char c : name) {
    const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    h = (h ^ static_cast<unsigned char>(u)) * 16777619u;
  }
  return h;
}

}  // namespace

std::string sid_to_string(const Sid& sid) { return format_sid(sid).value_or(std::string(kUnknownSid)); }

Result<Sid> string_to_sid(std::string_view text) {
  auto sid = parse_sid_string(text);
  if (!sid) return fail("ConvertStringSidToSidW", "SID 不合法：" + std::string(text));
  return *sid;
}

namespace host {

std::string virtual_service_sid(std::string_view service) {
  std::string out = "S-1-5-80";
  for (std::uint32_t i = 0; i < 5; ++i) out.append("-").append(std::to_string(name_hash(service, i * 0x9E3779B9u)));
  return out;
}

}  // namespace host

namespace detail {

Result<std::string> account_sid_impl(std::string_view account) {
  const auto slash = account.find('\\');
  const std::string domain = slash == std::string_view::npos ? std::string() : std::string(account.substr(0, slash));
  const std::string user = std::string(slash == std::string_view::npos ? account : account.substr(slash + 1));
  const std::string relative = "accounts/names/" + (domain.empty() ? user : domain + "/" + user);
  if (!user.empty()) {
    if (auto sid = host::read_setting(relative); sid && !sid->empty()) return *sid;
    // A service's virtual account exists while the service is installed.
    if (domain == "NT SERVICE" && host::has_file("services/" + user)) return host::virtual_service_sid(user);
  }
  return fail("LookupAccountNameW", "查不到账户 " + std::string(account) + "（SID 长度 0）");
}

Result<std::string> current_user_sid_impl() {
  auto identity = host::process_identity();
  if (!identity) return std::unexpected(identity.error());
  return identity->user_sid;
}

}  // namespace detail

}  // namespace tolvane::platform
