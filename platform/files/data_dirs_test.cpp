#include "platform/files/data_dirs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(DataDirs, FoldersFollowTheEnvironment) {
  TempDir t;
  const auto roaming = t.path() / "roaming";
  const auto local = t.path() / "local";
  enum class Legacy { Missing, Directory, PlainFile };
  struct Case {
    std::string_view name;
    std::optional<std::string> appdata;
    std::optional<std::string> localappdata;
    Legacy legacy;
    fs::path expected_legacy;
    fs::path expected_local;
    bool shell_is_legacy;
  } cases[] = {
      {"legacy folder exists", roaming.string(), local.string(), Legacy::Directory, roaming / "Tolvane",
       local / "com.quenby.tolvane.desktop", true},
      {"no legacy folder", roaming.string(), local.string(), Legacy::Missing, roaming / "Tolvane",
       local / "com.quenby.tolvane.desktop", false},
      {"legacy is a plain file", roaming.string(), local.string(), Legacy::PlainFile, roaming / "Tolvane",
       local / "com.quenby.tolvane.desktop", false},
      {"APPDATA unset", std::nullopt, local.string(), Legacy::Missing, fs::path(".") / "Tolvane",
       local / "com.quenby.tolvane.desktop", false},
      {"APPDATA empty", "", local.string(), Legacy::Missing, fs::path("Tolvane"), local / "com.quenby.tolvane.desktop",
       false},
      {"LOCALAPPDATA unset", roaming.string(), std::nullopt, Legacy::Missing, roaming / "Tolvane",
       fs::path(".") / "com.quenby.tolvane.desktop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(roaming);
    fs::create_directories(roaming);
    if (c.legacy == Legacy::Directory) fs::create_directories(roaming / "Tolvane");
    if (c.legacy == Legacy::PlainFile) std::ofstream(roaming / "Tolvane") << "x";
    ScopedEnv appdata("APPDATA", c.appdata);
    ScopedEnv localappdata("LOCALAPPDATA", c.localappdata);
    EXPECT_EQ(legacy_data_dir(), c.expected_legacy);
    EXPECT_EQ(local_data_dir(), c.expected_local);
    EXPECT_EQ(shell_data_dir(), c.shell_is_legacy ? c.expected_legacy : c.expected_local);
  }
}

TEST(DataDirs, ShellFolderMovesOnOnceTheLegacyFolderIsGone) {
  TempDir t;
  ScopedEnv appdata("APPDATA", t.path().string());
  ScopedEnv localappdata("LOCALAPPDATA", (t.path() / "local").string());
  fs::create_directories(t.path() / "Tolvane");
  EXPECT_EQ(shell_data_dir(), t.path() / "Tolvane");
  fs::remove(t.path() / "Tolvane");
  EXPECT_EQ(shell_data_dir(), t.path() / "local" / "com.quenby.tolvane.desktop");
}

TEST(DataDirs, ProgramDataFollowsItsVariable) {
  TempDir t;
  ScopedEnv programdata("ProgramData", (t.path() / "pd").string());
  EXPECT_EQ(programdata_dir(), t.path() / "pd" / "Tolvane");
}

TEST(DataDirs, DaemonLogFilesAreTwoPathsInLogs) {
  const auto files = daemon_log_files(fs::path("data"));
  EXPECT_EQ(files.log_file, fs::path("data") / "logs" / "daemon.log");
  EXPECT_EQ(files.error_file, fs::path("data") / "logs" / "daemon.err");
  EXPECT_FALSE(files.extra.has_value());
  EXPECT_FALSE(files.flag);
}

TEST(SmallHelpers, FileLockedErrors) {
  struct Case {
    std::int32_t code;
    bool locked;
  } cases[] = {{5, true}, {32, true}, {0, false}, {2, false}, {33, false}, {-5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(is_file_locked_error(c.code), c.locked);
  }
}

TEST(SmallHelpers, JunkFileNames) {
  struct Case {
    fs::path name;
    bool junk;
  } cases[] = {
      {".DS_Store", true}, {"._", true},          {"._IMG_0001.HEIC", true}, {".DS_Store2", false},
      {"a._b", false},     {".", false},          {"IMG_0001.HEIC", false},  {"_.", false},
      {".ds_store", false}, {fs::path(u8"._\u4e2d"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.string());
    EXPECT_EQ(is_junk_file_name(c.name), c.junk);
  }
}

TEST(SmallHelpers, FirstLanguageOfTheSystemList) {
  struct Case {
    std::string_view name;
    std::u16string buffer;
    std::optional<std::string> expected;
  } cases[] = {
      {"one language", std::u16string(u"zh-CN\0\0", 7), "zh-CN"},
      {"two languages", std::u16string(u"en-US\0zh-CN\0\0", 13), "en-US"},
      {"empty list", std::u16string(u"\0", 1), std::nullopt},
      {"no NUL at all", u"de-DE", "de-DE"},
      {"unpaired surrogate", std::u16string(1, char16_t(0xD800)) + std::u16string(u"\0\0", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_language_name(c.buffer), c.expected);
  }
}

}  // namespace
}  // namespace tolvane::platform
