/*
 * Converts Windows security identifiers between their text and binary forms and looks up those of
 * accounts. Parsing and formatting work on the bytes alone, without system calls, and refuse
 * malformed input by returning nothing. The service account's identifier is cached for the life of
 * the process after the first successful lookup.
 */
#include "platform/ipc/sid.h"

#include <mutex>

namespace tolvane::platform {

namespace {

// Checking the limit after each digit also prevents overflow: v is at most max before the next
// step, so with a 32-bit max v * 10 + 9 fits easily in 64 bits. "4294967296" fails on its last
// digit for UINT32_MAX.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

std::optional<std::uint64_t> parse_hex(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = 0;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
    if (v > max) return std::nullopt;
  }
  return v;
}

// Read by request threads that nobody joins and that may still run while the process exits: the
// cache and its lock are never destroyed.
std::mutex& g_service_sid_mutex = *new std::mutex;
std::optional<std::string>& g_service_sid = *new std::optional<std::string>;

}  // namespace

// Builds the revision, the count, a 6-byte big-endian authority and then little-endian 32-bit
// sub-authorities. "S-1-5-32-544" gives 01 02, 00 00 00 00 00 05, 20 00 00 00, 20 02 00 00. A
// doubled or trailing dash leaves an empty part, which the number parsers refuse.
std::optional<Sid> parse_sid_string(std::string_view text) {
  if (!text.starts_with("S-") && !text.starts_with("s-")) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 2;
  while (true) {
    const auto dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Revision, authority, then 1 to 15 sub-authorities.
  if (parts.size() < 3 || parts.size() > 2 + 15) return std::nullopt;
  const auto revision = parse_decimal(parts[0], 255);
  if (!revision || *revision != 1) return std::nullopt;
  constexpr std::uint64_t k48 = (std::uint64_t{1} << 48) - 1;
  const auto authority = parts[1].starts_with("0x") || parts[1].starts_with("0X") ? parse_hex(parts[1].substr(2), k48)
                                                                                  : parse_decimal(parts[1], UINT32_MAX);
  if (!authority) return std::nullopt;
  Sid sid;
  sid.bytes.push_back(1);
  sid.bytes.push_back(static_cast<std::uint8_t>(parts.size() - 2));
  for (int shift = 40; shift >= 0; shift -= 8) sid.bytes.push_back(static_cast<std::uint8_t>(*authority >> shift));
  for (size_t i = 2; i < parts.size(); ++i) {
    const auto sub = parse_decimal(parts[i], UINT32_MAX);
    if (!sub) return std::nullopt;
    for (int shift = 0; shift < 32; shift += 8) sid.bytes.push_back(static_cast<std::uint8_t>(*sub >> shift));
  }
  return sid;
}

std::optional<std::string> format_sid(const Sid& sid) {
  const auto& b = sid.bytes;
  // The exact size check, 8 bytes plus 4 for each sub-authority, is what keeps the indexing below
  // in bounds.
  if (b.size() < 8 || b[0] != 1 || b[1] > 15 || b.size() != 8 + std::size_t{b[1]} * 4) return std::nullopt;
  std::uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | b[i];
  std::string out = "S-1-";
  // Authorities above 32 bits are written as 12 hex digits, matching the parser, which takes
  // decimal only up to UINT32_MAX.
  if (authority > UINT32_MAX) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(authority));
    out += buf;
  } else {
    out += std::to_string(authority);
  }
  for (std::size_t i = 0; i < b[1]; ++i) {
    const std::size_t at = 8 + i * 4;
    // The top byte is widened to unsigned before the shift, since a value of 128 or more shifted
    // by 24 would not fit a signed int.
    const std::uint32_t sub = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
    out.append("-").append(std::to_string(sub));
  }
  return out;
}

Result<std::string> account_sid(std::string_view account) { return detail::account_sid_impl(account); }

Result<std::string> current_user_sid() { return detail::current_user_sid_impl(); }

// Lookups that fail are not cached, so the next call tries again. Two threads may both do the
// first lookup, but both return the value that was stored.
Result<std::string> service_account_sid() {
  {
    std::lock_guard lock(g_service_sid_mutex);
    if (g_service_sid) return *g_service_sid;
  }
  // Computed outside the lock; the first value stored wins.
  auto sid = account_sid(kServiceAccountName);
  if (!sid) return sid;
  std::lock_guard lock(g_service_sid_mutex);
  if (!g_service_sid) g_service_sid = *sid;
  return *g_service_sid;
}

}  // namespace tolvane::platform
