#include "platform/files/data_dirs.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

using testing::HostRoot;
using testing::ScopedEnv;
namespace fs = std::filesystem;

TEST(DataDirsHost, VariablesThatAreNotUnicode) {
  HostRoot root;
  ScopedEnv appdata("APPDATA", "/tmp/\xff");
  ScopedEnv programdata("ProgramData", "/tmp/\xfe");
  EXPECT_EQ(legacy_data_dir(), fs::path(".") / "Tolvane");
  // ProgramData is taken raw.
  EXPECT_EQ(programdata_dir(), fs::path("/tmp/\xfe") / "Tolvane");
}

TEST(DataDirsHost, LanguageAndPicturesComeFromTheHostRoot) {
  struct Case {
    std::string_view name;
    std::optional<std::string> languages;
    std::optional<std::string> pictures;
    std::optional<std::string> expected_language;
    std::optional<fs::path> expected_pictures_rel;
  } cases[] = {
      {"one language, a Pictures folder", "zh-CN\n", "C:\\Users\\me\\Pictures", "zh-CN",
       fs::path("C/Users/me/Pictures")},
      {"first of several", "en-US\r\nzh-CN\r\n", "  C:\\Users\\me\\Pictures\n", "en-US",
       fs::path("C/Users/me/Pictures")},
      {"empty list, empty path", "", "", std::nullopt, std::nullopt},
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRoot root;
    if (c.languages) root.write("ui-languages", *c.languages);
    if (c.pictures) root.write("known-folders/Pictures", *c.pictures);
    EXPECT_EQ(preferred_ui_language(), c.expected_language);
    const auto pictures = pictures_dir();
    ASSERT_EQ(pictures.has_value(), c.expected_pictures_rel.has_value());
    if (pictures) {
      EXPECT_EQ(*pictures, root.path() / *c.expected_pictures_rel);
    }
  }
}

}  // namespace
}  // namespace tolvane::platform
