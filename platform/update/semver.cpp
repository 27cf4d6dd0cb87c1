/*
 * Parses semantic versions strictly and puts them in a total order. The parser moves one shared
 * position through the text: number and identifiers each consume their part and leave the position
 * on the first character they can't use, and parse decides whether that character may follow.
 * Identifiers stay as text, so build identifiers keep their leading zeros and printing gives back
 * what was read.
 */
#include "platform/update/semver.h"

#include <algorithm>

namespace tolvane::platform {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::string describe(std::string_view text, size_t pos) {
  if (pos >= text.size()) return "unexpected end of input";
  return "unexpected character '" + std::string(1, text[pos]) + "' at position " + std::to_string(pos);
}

std::expected<std::uint64_t, std::string> number(std::string_view text, size_t& pos, const char* what) {
  const size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  if (pos == start) return std::unexpected(describe(text, pos) + " while parsing " + what);
  // A single "0" is fine, while "01" is refused.
  if (pos - start > 1 && text[start] == '0') {
    return std::unexpected(std::string("invalid leading zero in ") + what);
  }
  std::uint64_t value = 0;
  for (size_t i = start; i < pos; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, so the sum can't wrap. With 1844674407370955161 read so far, a
    // final 5 gives exactly UINT64_MAX and passes, and a final 6 fails.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(std::string("value of ") + what + " is too large");
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::vector<std::string>, std::string> identifiers(std::string_view text, size_t& pos,
                                                                 bool numeric_rule, const char* what) {
  std::vector<std::string> out;
  while (true) {
    const size_t start = pos;
    while (pos < text.size() && is_ident_char(text[pos])) ++pos;
    const std::string_view id = text.substr(start, pos - start);
    // Catches "1.2.3-" and "a..b", and also a trailing dot, because a dot always leads to another
    // round that must find an identifier.
    if (id.empty()) return std::unexpected(std::string("empty identifier segment in ") + what);
    // Applies to purely numeric identifiers of the pre-release part: "01" fails, "0" and "0a"
    // pass. Build metadata turns the rule off.
    if (numeric_rule && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return std::unexpected(std::string("invalid leading zero in ") + what);
    }
    out.emplace_back(id);
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    return out;
  }
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    // Build identifiers may carry leading zeros; value first, then the longer text ranks higher.
    const auto strip = [](const std::string& s) {
      const auto p = s.find_first_not_of('0');
      // An identifier of zeros only becomes an empty view, which is shorter than any other number
      // and so ranks as the smallest.
      return p == std::string::npos ? std::string_view{} : std::string_view(s).substr(p);
    };
    const auto as = strip(a);
    const auto bs = strip(b);
    // Without leading zeros the longer number is the larger one, and equal lengths compare digit
    // by digit. Nothing is converted to an integer, so identifiers of any length compare without
    // overflow: "2" ranks below "11" by length alone.
    if (as.size() != bs.size()) return as.size() <=> bs.size();
    if (const auto c = as.compare(bs); c != 0) return c <=> 0;
    // The values are equal here, so only the zeros differ: "1" ranks below "001". Without this
    // step two different texts would compare as equal.
    return a.size() <=> b.size();
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const auto c = compare_identifiers(a[i], b[i]); c != 0) return c;
  }
  // All shared positions are equal, so the list with more identifiers wins: alpha is below
  // alpha.1, and an empty list is below any other.
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    // Testing the output for emptiness finds the first part only because parsed identifiers are
    // never empty.
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  size_t pos = 0;
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  auto major = number(text, pos, "major version number");
  if (!major) return std::unexpected(major.error());
  if (pos >= text.size() || text[pos] != '.') return std::unexpected(describe(text, pos) + " after major version number");
  ++pos;
  auto minor = number(text, pos, "minor version number");
  if (!minor) return std::unexpected(minor.error());
  if (pos >= text.size() || text[pos] != '.') return std::unexpected(describe(text, pos) + " after minor version number");
  ++pos;
  auto patch = number(text, pos, "patch version number");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major, v.minor = *minor, v.patch = *patch;
  // The pre-release part must be tried before the build part. A hyphen after "+" is an ordinary
  // identifier character, so "1.0.0+a-b" has a build part and no pre-release.
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    auto pre = identifiers(text, pos, true, "pre-release identifier");
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    auto build = identifiers(text, pos, false, "build metadata");
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
  }
  if (pos != text.size()) {
    const char* after = !v.build.empty() ? "build metadata" : !v.pre.empty() ? "pre-release identifier"
                                                                             : "patch version number";
    return std::unexpected(describe(text, pos) + " after " + after);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out.append("-").append(join(pre));
  if (!build.empty()) out.append("+").append(join(build));
  return out;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Either both lists are empty, which compares equal, or both hold identifiers, as the mixed case
  // has returned above.
  if (const auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  return compare_lists(a.build, b.build);
}

}  // namespace tolvane::platform
