#include "platform/files/data_dirs.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

TEST(DataDirsWin, ProgramDataDefaultIsTheLiteralFolder) {
  testing::ScopedEnv programdata("ProgramData", std::nullopt);
  EXPECT_EQ(programdata_dir(), std::filesystem::path(L"C:\\ProgramData\\Tolvane"));
}

TEST(DataDirsWin, SystemAnswersLanguageAndPictures) {
  const auto language = preferred_ui_language();
  ASSERT_TRUE(language.has_value());
  EXPECT_FALSE(language->empty());
  const auto pictures = pictures_dir();
  ASSERT_TRUE(pictures.has_value());
  EXPECT_FALSE(pictures->empty());
}

}  // namespace
}  // namespace tolvane::platform
