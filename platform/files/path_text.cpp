#include "platform/files/path_text.h"

#include "platform/text.h"

namespace tolvane::platform {

namespace {


struct Range {
  char32_t first, last;
  int delta;
  // 0: every code point in the range; 1: only those of the same parity as `first` (pairs).
  int pairs;
};

// Simple lower-case mappings of the cased scripts a path name is likely to hold.
constexpr Range kLower[] = {
    {0x41, 0x5A, 32, 0},       {0xC0, 0xD6, 32, 0},       {0xD8, 0xDE, 32, 0},
    {0x100, 0x12E, 1, 1},      {0x132, 0x136, 1, 1},      {0x139, 0x147, 1, 1},
    {0x14A, 0x176, 1, 1},      {0x178, 0x178, -121, 0},   {0x179, 0x17D, 1, 1},
    {0x1CD, 0x1DB, 1, 1},      {0x1DE, 0x1EE, 1, 1},      {0x1F8, 0x21E, 1, 1},
    {0x222, 0x232, 1, 1},      {0x246, 0x24E, 1, 1},      {0x386, 0x386, 38, 0},
    {0x388, 0x38A, 37, 0},     {0x38C, 0x38C, 64, 0},     {0x38E, 0x38F, 63, 0},
    {0x391, 0x3A1, 32, 0},     {0x3A3, 0x3AB, 32, 0},     {0x3D8, 0x3EE, 1, 1},
    {0x400, 0x40F, 80, 0},     {0x410, 0x42F, 32, 0},     {0x460, 0x480, 1, 1},
    {0x48A, 0x4BE, 1, 1},      {0x4C0, 0x4C0, 15, 0},     {0x4C1, 0x4CD, 1, 1},
    {0x4D0, 0x52E, 1, 1},      {0x531, 0x556, 48, 0},     {0x10A0, 0x10C5, 7264, 0},
    {0x10C7, 0x10C7, 7264, 0}, {0x10CD, 0x10CD, 7264, 0}, {0x13A0, 0x13EF, 38864, 0},
    {0x13F0, 0x13F5, 8, 0},    {0x1C90, 0x1CBA, -3008, 0}, {0x1CBD, 0x1CBF, -3008, 0},
    {0x1E00, 0x1E94, 1, 1},    {0x1E9E, 0x1E9E, -7615, 0}, {0x1EA0, 0x1EFE, 1, 1},
    {0x1F08, 0x1F0F, -8, 0},   {0x1F18, 0x1F1D, -8, 0},   {0x1F28, 0x1F2F, -8, 0},
    {0x1F38, 0x1F3F, -8, 0},   {0x1F48, 0x1F4D, -8, 0},   {0x1F59, 0x1F5F, -8, 1},
    {0x1F68, 0x1F6F, -8, 0},   {0x2126, 0x2126, -7517, 0}, {0x212A, 0x212A, -8383, 0},
    {0x212B, 0x212B, -8262, 0}, {0x2160, 0x216F, 16, 0},   {0x24B6, 0x24CF, 26, 0},
    {0x2C00, 0x2C2F, 48, 0},   {0xFF21, 0xFF3A, 32, 0},   {0x10400, 0x10427, 40, 0},
};

char32_t lower(char32_t cp) {
  for (const auto& r : kLower) {
    if (cp < r.first || cp > r.last) continue;
    if (r.pairs != 0 && ((cp - r.first) & 1) != 0) return cp;
    return static_cast<char32_t>(static_cast<int>(cp) + r.delta);
  }
  return cp;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    // The shortest well-formed sequence starting here; a byte that starts none is replaced.
    size_t n = 1;
    while (n <= 4 && i + n <= bytes.size() && !is_valid_utf8(bytes.substr(i, n))) ++n;
    if (n <= 4 && i + n <= bytes.size()) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

namespace {

// Overloads on the native string type: exactly one of each pair is used by a given platform.
[[maybe_unused]] std::string native_display(const std::wstring& w) {
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}
[[maybe_unused]] std::string native_display(const std::string& s) { return utf8_lossy(s); }

[[maybe_unused]] std::optional<std::string> native_utf8(const std::wstring& w) {
  return utf16_to_utf8_strict(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}
[[maybe_unused]] std::optional<std::string> native_utf8(const std::string& s) {
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

template <class Char>
std::basic_string<Char> native_from_utf8(std::string_view text) {
  if constexpr (sizeof(Char) == 1) {
    return std::basic_string<Char>(text.begin(), text.end());
  } else {
    const auto w = utf8_to_utf16(utf8_lossy(text)).value_or(std::u16string());
    return std::basic_string<Char>(w.begin(), w.end());
  }
}

}  // namespace

std::string path_display(const std::filesystem::path& p) { return native_display(p.native()); }

std::optional<std::string> path_utf8(const std::filesystem::path& p) { return native_utf8(p.native()); }

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(native_from_utf8<std::filesystem::path::value_type>(text));
}

std::string unicode_lower(std::string_view utf8) {
  const auto units = utf8_to_utf16(utf8_lossy(utf8)).value_or(std::u16string());
  std::u16string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    // The one full mapping that is longer than its source: capital I with dot above.
    if (cp == 0x130) {
      out += u"i\u0307";
      continue;
    }
    cp = lower(cp);
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return utf16_to_utf8_lossy(out);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string normalize_path_text(std::string_view utf8) {
  std::string s(utf8);
  for (auto& c : s) {
    if (c == '/') c = '\\';
  }
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return unicode_lower(s);
}

}  // namespace tolvane::platform
