/*
 * Converts between UTF-8 and UTF-16 without the OS, and builds trimming, language choice and a
 * JSON depth check beside that. Two decoders, next_utf16 and next_utf8, carry the conversions:
 * each reads one code point at an index, moves the index past it and returns none for ill-formed
 * input. The callers decide what none means: a replacement character, a failed conversion or the
 * end of trimming. Both decoders need an index inside the text, so the loops test it first.
 */
#include "platform/text.h"

#include <cstdint>

namespace tolvane::platform {

namespace {

// The range of cp picks one to four bytes, and nothing here rejects surrogates or values above
// U+10FFFF; the callers pass decoded code points. U+20AC takes the three-byte branch and gives E2
// 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-16 code point at i; none for an unpaired surrogate (i then moves by one unit).
std::optional<char32_t> next_utf16(std::u16string_view s, size_t& i) {
  const char16_t u = s[i++];
  if (u < 0xD800 || u > 0xDFFF) return u;
  // When no low surrogate follows, i already stands on the next unit, which is then decoded on its
  // own and not lost.
  if (u <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
    const char16_t low = s[i++];
    // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
  }
  return std::nullopt;
}

// Decodes one UTF-8 code point at i; none for an ill-formed sequence (i then moves by one byte).
std::optional<char32_t> next_utf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length; anything below it is an overlong form.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  // A sequence cut off by the end of the text fails before its missing bytes are read.
  if (i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 AF, for instance, decodes to 0x2F, below the two-byte minimum of 0x80, and is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) append_utf8(out, next_utf16(text, i).value_or(U'\uFFFD'));
  return out;
}

std::optional<std::string> utf16_to_utf8_strict(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto cp = next_utf16(text, i);
    if (!cp) return std::nullopt;
    append_utf8(out, *cp);
  }
  return out;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto cp = next_utf8(text, i);
    if (!cp) return std::nullopt;
    if (*cp < 0x10000) {
      out += static_cast<char16_t>(*cp);
    } else {
      // The reverse of the pair decoding: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
      // give D83D and lower ten bits 0x200 give DE00.
      out += static_cast<char16_t>(0xD800 + ((*cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((*cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (!next_utf8(text, i)) return false;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    // Decoding moves a copy of the index, so begin advances only once the code point has proved to
    // be a space.
    size_t next = begin;
    const auto cp = next_utf8(text, next);
    if (!cp || !is_unicode_space(*cp)) break;
    begin = next;
  }
  // Backwards from the end, so that a long text (an answer line of megabytes) costs only its
  // trailing space. Every byte that is not a continuation byte starts a unit of the forward reading
  // (an ill-formed byte is a unit of its own), so the last code point is found from its lead byte.
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t next = start;
    const auto cp = next_utf8(text, next);
    // The code point must end exactly at end. With "x" and a stray 0x80, the scan steps back to
    // "x", which decodes to one byte and leaves the stray byte uncovered, so trimming stops.
    if (!cp || next != end || !is_unicode_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ui_language_of(std::optional<std::string_view> tag) {
  if (!tag) return "en";
  std::string_view t = *tag;
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  // Trailing blanks need no trimming, since only the first two characters are compared; the size
  // test makes "z" fall to "en".
  return t.size() >= 2 && equals_ignore_ascii_case(t.substr(0, 2), "zh") ? "zh" : "en";
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, independent of the locale; bytes of multi-byte UTF-8 characters must
    // match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool json_nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // The limit itself is allowed: with a limit of 2, "[[1]]" passes and the third bracket of
        // "[[[" fails.
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  // Only depth is judged, so unclosed brackets or text that is not JSON also end here with true.
  return true;
}

}  // namespace tolvane::platform
