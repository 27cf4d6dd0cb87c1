#include "platform/files/data_dirs.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

using testing::HostRoot;
using testing::ScopedEnv;
namespace fs = std::filesystem;

TEST(DataDirsHost, ServiceModeUsesTheMachineFolders) {
  struct Case {
    std::string_view name;
    std::vector<std::string> files;
    std::optional<std::string> programdata;
    bool installed;
    fs::path programdata_rel;  // below the root
  } cases[] = {
      {"service installed", {"services/Tolvane/binary_path"}, std::nullopt, true, "C/ProgramData/Tolvane"},
      {"ProgramData on another drive", {"services/Tolvane/binary_path"}, "D:\\Data", true, "D/Data/Tolvane"},
      {"not installed", {}, std::nullopt, false, "C/ProgramData/Tolvane"},
      {"service manager refuses", {"services/Tolvane/binary_path", "scm-access-denied"}, std::nullopt, false,
       "C/ProgramData/Tolvane"},
      {"service refuses the query", {"services/Tolvane/access-denied"}, std::nullopt, false, "C/ProgramData/Tolvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRoot root;
    for (const auto& f : c.files) root.write(f, "");
    ScopedEnv programdata("ProgramData", c.programdata);
    ScopedEnv localappdata("LOCALAPPDATA", (root.path() / "local").string());
    EXPECT_EQ(windows_service_installed(), c.installed);
    EXPECT_EQ(programdata_dir(), root.path() / c.programdata_rel);
    if (c.installed) {
      EXPECT_EQ(service_data_dir(), programdata_dir());
      // The literal folder, whatever ProgramData says.
      EXPECT_EQ(wanted_state_path(), root.path() / "C" / "ProgramData" / "Tolvane" / "wanted-state");
    } else {
      EXPECT_EQ(service_data_dir(), shell_data_dir());
      EXPECT_EQ(wanted_state_path(), std::nullopt);
    }
  }
}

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
    std::optional<std::string> profile;
    std::optional<fs::path> expected_profile_rel;
  } cases[] = {
      {"one language, a Pictures folder", "zh-CN\n", "C:\\Users\\me\\Pictures", "zh-CN", fs::path("C/Users/me/Pictures"),
       "C:\\Users\\me", fs::path("C/Users/me")},
      {"first of several", "en-US\r\nzh-CN\r\n", "  C:\\Users\\me\\Pictures\n", "en-US",
       fs::path("C/Users/me/Pictures")},
      {"a profile without a Pictures folder", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "C:\\Users\\ann\n", fs::path("C/Users/ann")},
      {"empty list, empty path", "", "", std::nullopt, std::nullopt, "", std::nullopt},
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRoot root;
    if (c.languages) root.write("ui-languages", *c.languages);
    if (c.pictures) root.write("known-folders/Pictures", *c.pictures);
    if (c.profile) root.write("known-folders/Profile", *c.profile);
    EXPECT_EQ(preferred_ui_language(), c.expected_language);
    const auto pictures = pictures_dir();
    ASSERT_EQ(pictures.has_value(), c.expected_pictures_rel.has_value());
    if (pictures) {
      EXPECT_EQ(*pictures, root.path() / *c.expected_pictures_rel);
    }
    const auto profile = user_profile_dir();
    ASSERT_EQ(profile.has_value(), c.expected_profile_rel.has_value());
    if (profile) {
      EXPECT_EQ(*profile, root.path() / *c.expected_profile_rel);
    }
  }
}

}  // namespace
}  // namespace tolvane::platform
