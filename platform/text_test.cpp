/*
 * Checks the text helpers with tables of named cases, covering trimming, the language choice and
 * the UTF-16 and UTF-8 conversions. The trimming and conversion loops trace the case name, so a
 * failure shows which row broke. Ill-formed input gets as much room as good input, because the
 * helpers differ mainly in how they treat it.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

// The cut-sequence rows pin where the backward scan stops: of a, E3 80, E3 80 80 only the last
// three bytes, a whole U+3000, may go.
TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view name, text, expected;
  } cases[] = {
      {"ascii blanks and line end", " \trunning\r\n", "running"},
      {"ideographic space and NBSP", "\u3000\u00a0stopped\u2003", "stopped"},
      {"inner space kept", " a b ", "a b"},
      {"only space", " \n\u3000", ""},
      {"ill-formed byte is not space", "\xff ", "\xff"},
      {"zero width space is not white space", "\u200bx", "\u200bx"},
      {"two-byte space at the end", "x\u0085", "x"},
      {"stray continuation byte before a space", "a\x80 ", "a\x80"},
      {"cut sequence before a space", "a\xe3\x80 ", "a\xe3\x80"},
      {"cut sequence, then a whole space", "a\xe3\x80\xe3\x80\x80", "a\xe3\x80"},
      {"overlong space is not space", "a\xc0\xa0", "a\xc0\xa0"},
      {"continuation bytes only", "\x80\x80", "\x80\x80"},
      {"space, then a four-byte letter", " \U0001F600", "\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode_space(c.text), c.expected);
  }
}

TEST(Text, TheInterfaceLanguageIsChineseOnlyForAZhTag) {
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {"zh-CN", "zh"}, {"ZH-tw", "zh"}, {"zh", "zh"},    {"zh-Hans-CN", "zh"}, {" ZH ", "zh"}, {"\tzh\n", "zh"},
      {"z", "en"},     {"en-US", "en"}, {"fr", "en"},    {"", "en"},           {"  ", "en"},   {std::nullopt, "en"},
      {"xzh", "en"},
  };
  for (const auto& [tag, language] : cases) {
    EXPECT_EQ(ui_language_of(tag), language) << (tag ? std::string(*tag) : "(none)");
  }
}

// The lone surrogates are built from char16_t values because a string literal cannot spell them as
// universal character names.
TEST(Text, DecodesUtf16StrictlyOrWithReplacement) {
  struct Case {
    std::string_view name;
    std::u16string units;
    std::optional<std::string> strict;
    std::string lossy;
  } cases[] = {
      {"ascii", u"zh-CN", "zh-CN", "zh-CN"},
      {"BMP and a pair", u"\u4e2d\U0001F600", "\u4e2d\U0001F600", "\u4e2d\U0001F600"},
      {"lone high surrogate", std::u16string(1, char16_t(0xD800)) + u"a", std::nullopt, "\uFFFDa"},
      {"lone low surrogate", u"a" + std::u16string(1, char16_t(0xDC00)), std::nullopt, "a\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16_to_utf8_strict(c.units), c.strict);
    EXPECT_EQ(utf16_to_utf8_lossy(c.units), c.lossy);
    // Only well-formed rows can make the round trip; the lossy text of the others holds U+FFFD in
    // place of the original unit.
    if (c.strict) {
      EXPECT_EQ(utf8_to_utf16(*c.strict), c.units);
    }
  }
  EXPECT_FALSE(utf8_to_utf16("\xc0\xaf").has_value()) << "overlong form";
  // ED A0 80 has the right bit pattern for three bytes but decodes to 0xD800, so only the
  // surrogate range check refuses it.
  EXPECT_FALSE(utf8_to_utf16("\xed\xa0\x80").has_value()) << "encoded surrogate";
}

}  // namespace
}  // namespace tolvane::platform
