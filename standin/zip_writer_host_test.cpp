/*
 * Writes a small archive to a directory named after the process id and has the unzip command test
 * and extract it.
 */
#include "standin/zip_writer.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace tolvane::standin {
namespace {

// The system's unzip is the independent reader of what we write.
TEST(ZipWriter, ArchiveOpensWithUnzip) {
  const auto dir = std::filesystem::temp_directory_path() / ("tolvane-zip-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ZipWriter zip;
  zip.add("manifest.json", R"({"app_version":"0.11.1"})");
  // 70,000 letters and a newline make the 70,001 bytes expected below.
  zip.add("logs/desktop.log", std::string(70'000, 'x') + "\n");
  zip.add("logs/空.txt", "");
  ASSERT_TRUE(zip.write_to(dir / "bundle.zip"));
  // The pipeline's status is that of wc, so the extracted length is checked separately.
  const auto cmd = "cd '" + dir.string() + "' && unzip -tq bundle.zip >/dev/null && unzip -p bundle.zip logs/desktop.log | wc -c > size";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "size");
  long size = 0;
  in >> size;
  EXPECT_EQ(size, 70'001);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvane::standin
