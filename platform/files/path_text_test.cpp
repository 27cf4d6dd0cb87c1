#include "platform/files/path_text.h"

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

// Every script with case is lowered, not only the common ones; caseless text stays as it is.
TEST(UnicodeLower, EveryCasedScript) {
  struct Case {
    std::string_view name;
    std::string in, out;
  } cases[] = {
      {"Latin, Greek and Cyrillic", "ÄΣЖ", "äσж"},
      {"Latin Extended-B (African letters)", "\xC6\x81\xC6\x8A", "\xC9\x93\xC9\x97"},  // Ɓ Ɗ -> ɓ ɗ
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
      {"Cyrillic Extended-B", "\xEA\x99\x80", "\xEA\x99\x81"},                             // U+A640
      {"Coptic", "\xE2\xB2\x80", "\xE2\xB2\x81"},                                          // U+2C80
      {"Osage, outside the first plane", "\xF0\x90\x92\xB0", "\xF0\x90\x93\x98"},          // U+104B0
      {"Adlam", "\xF0\x9E\xA4\x80", "\xF0\x9E\xA4\xA2"},                                   // U+1E900
      {"capital I with dot above takes its full mapping", "\xC4\xB0", "i\xCC\x87"},
      {"title-case digraph", "\xC7\x85", "\xC7\x86"},                                      // ǅ -> ǆ
      {"caseless scripts stay", "照片 フォト ١٢٣", "照片 フォト ١٢٣"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicode_lower(c.in), c.out);
  }
}

}  // namespace
}  // namespace tolvane::platform
