/*
 * Pins the language choice, the key lookup with its fallback, and the agreement of the two
 * compiled-in catalogs. The first test replaces a shared platform hook for a moment and puts it
 * back. The catalog test compares keys, then placeholders, then raw bytes, so a key added to one
 * catalog must be added at the same place in the other.
 */
#include "shell/window/language.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <set>

#include "shell/app/app_seams.h"

namespace tolvane::shell {
namespace {

TEST(Language, FollowsTheFirstPreferredLanguageByPrefix) {
  struct Case {
    std::optional<std::string> preferred;
    std::string expected;
  } cases[] = {
      {"zh-TW", "zh"}, {"ZH-cn", "zh"}, {"zh", "zh"}, {"zh-Hans-CN", "zh"}, {"z", "en"},
      {"en-US", "en"}, {"fr", "en"},    {"", "en"},   {std::nullopt, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred.value_or("(none)"));
    EXPECT_EQ(ui_language_for(c.preferred), c.expected);
  }
  // ui_language() is checked through this hook, which is restored below so that later tests see
  // the original. EXPECT_EQ does not leave the test on a mismatch, so the restoring line is still
  // reached.
  auto saved = startup_platform().preferred_ui_language;
  startup_platform().preferred_ui_language = [] { return std::optional<std::string>("ZH-cn"); };
  EXPECT_EQ(ui_language(), "zh");
  startup_platform().preferred_ui_language = saved;
}

// The "zh-CN" and "ZH" rows get English on purpose: prefix and case are handled when the language
// is chosen, not here.
TEST(Language, LooksUpTextsWithTheKeyAsFallback) {
  struct Case {
    std::string_view language;
    std::string_view key;
    std::string expected;
  } cases[] = {
      {"zh", "ui.tray_quit", "退出 App"},
      {"zh-CN", "ui.tray_quit", "Quit App"},
      {"ZH", "ui.tray_open", "Open Tolvane"},
      {"", "ui.tray_open", "Open Tolvane"},
      {"en", "ui.install_location_required_title", "Tolvane needs to be installed"},
      {"zh", "ui.install_location_required_title", "Tolvane 需要先安装"},
      {"zh", "ui.library_missing_title", "找不到照片库"},
      {"en", "ui.no_such_key", "ui.no_such_key"},
      {"en", "ui", "ui"},  // a key is never split at its dots
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + std::string(c.key));
    EXPECT_EQ(lookup_text(c.language, c.key), c.expected);
  }
}

// Collects the names without their braces, from capture group 1. As a set it ignores order and
// repeats, so a translation may move a placeholder within its sentence.
std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> out;
  static const std::regex kPlaceholder(R"(\{([A-Za-z_][A-Za-z0-9_]*)\})");
  for (std::sregex_iterator it(text.begin(), text.end(), kPlaceholder), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

TEST(Catalogs, HoldTheSameKeysAndPlaceholdersInBothLanguages) {
  // ordered_json keeps the order of the document, so comparing the key lists below also demands
  // the same order in both catalogs.
  const auto en = nlohmann::ordered_json::parse(catalog_en());
  const auto zh = nlohmann::ordered_json::parse(catalog_zh());
  ASSERT_TRUE(en.is_object());
  ASSERT_TRUE(zh.is_object());
  std::vector<std::string> en_keys, zh_keys;
  for (const auto& [k, v] : en.items()) en_keys.push_back(k);
  for (const auto& [k, v] : zh.items()) zh_keys.push_back(k);
  EXPECT_EQ(en_keys, zh_keys);
  // The catalogs compiled in are the page's own, whole: 359 keys of the shell and the page ("ui.")
  // and the one diagnostic key. Two catalogs that lost the same keys still agree with each other.
  EXPECT_EQ(en_keys.size(), 360u);
  EXPECT_EQ(std::count_if(en_keys.begin(), en_keys.end(), [](const std::string& k) { return k.starts_with("ui."); }),
            359);
  EXPECT_EQ(std::count(en_keys.begin(), en_keys.end(), "diag.desktop.pairing"), 1);
  for (const auto& [key, text] : en.items()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(text.is_string());
    // contains() comes first because zh is const, and operator[] on a const object must not be
    // given a missing key.
    ASSERT_TRUE(zh.contains(key) && zh[key].is_string());
    EXPECT_EQ(placeholders(text.get<std::string>()), placeholders(zh[key].get<std::string>()));
  }
  // These checks need the raw text: the parser skips a leading byte-order mark and treats either
  // line ending as white space, so parsing would not notice them.
  for (std::string_view doc : {catalog_en(), catalog_zh()}) {
    EXPECT_TRUE(doc.ends_with("}\r\n"));
    EXPECT_FALSE(doc.starts_with("\xEF\xBB\xBF"));
    for (std::size_t i = 0; i < doc.size(); ++i) {
      if (doc[i] == '\n') {
        ASSERT_TRUE(i > 0 && doc[i - 1] == '\r') << "bare line feed at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tolvane::shell
