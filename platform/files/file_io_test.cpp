#include "platform/files/file_io.h"

#include <gtest/gtest.h>

#include "platform/files/temp_tree_test_support.h"

namespace tolvane::platform {
namespace {

using testing::TempTree;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The tail of a log another process writes: its last bytes, the whole of a shorter file, and the
// system's code where there is no file to read.
TEST(FileTail, ReadsTheLastBytesOrTheWholeFile) {
  TempTree t;
  TempTree::write(t / "log", "0123456789");
  std::filesystem::create_directories(t / "folder");
  struct Case {
    std::string_view name;
    std::string file;
    std::uint64_t max;
    std::string want;  // "#" and the code when it fails
  } cases[] = {
      {"longer than the tail", "log", 4, "6789"},
      {"exactly the tail", "log", 10, "0123456789"},
      {"shorter than the tail", "log", 1000, "0123456789"},
      {"no tail at all", "log", 0, ""},
      {"missing", "missing", 4, "#2"},
      {"a folder", "folder", 4, "#5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_file_tail(t / c.file, c.max);
    EXPECT_EQ(got ? text_of(*got) : "#" + std::to_string(got.error()), c.want);
  }
  const auto whole = read_whole_file(t / "log");
  ASSERT_TRUE(whole);
  EXPECT_EQ(text_of(*whole), "0123456789");
}

// A folder is removed only when it is empty; one with something in it stays, with the system's code
// for that (ERROR_DIR_NOT_EMPTY), which callers show.
TEST(RemoveEmptyFolder, RemovesOnlyAnEmptyFolder) {
  TempTree t;
  std::filesystem::create_directories(t / "empty");
  TempTree::write(t / "full" / "kept", "x");
  EXPECT_EQ(remove_empty_folder(t / "empty"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(t / "empty"));
  EXPECT_EQ(remove_empty_folder(t / "full"), std::optional<std::int32_t>(kErrorDirNotEmpty));
  EXPECT_EQ(TempTree::read(t / "full" / "kept"), "x");
  EXPECT_EQ(remove_empty_folder(t / "missing"), std::optional<std::int32_t>(kErrorFileNotFound));
}

}  // namespace
}  // namespace tolvane::platform
