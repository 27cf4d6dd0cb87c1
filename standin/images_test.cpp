/*
 * Takes one synthetic picture through both encoders, a file on disk, decoding and shrinking, then
 * checks base64 at each padding length.
 */
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "standin/images.h"

namespace tolvane::standin {
namespace {

TEST(Images, ThumbnailsDecodeBackFromBothFormats) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("tolvane-img-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto photo = synthetic_photo(640, 480, 7);
  struct Case {
    std::string_view name;
    std::string bytes;
  } cases[] = {{"jpeg", encode_jpeg(photo, 85)}, {"png", encode_png(photo)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / std::string(c.name);
    std::ofstream(file, std::ios::binary).write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    const auto decoded = decode_file(file);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, 640);
    const auto thumb = shrink_to_fit(*decoded, 256);
    EXPECT_EQ(thumb.width, 256);
    // The 4:3 shape survives: 480 * 256 / 640 = 192.
    EXPECT_EQ(thumb.height, 192);
  }
  std::filesystem::remove_all(dir);
  // Three, two and one input bytes cover the full group and both tail cases.
  EXPECT_EQ(base64("Man"), "TWFu");
  EXPECT_EQ(base64("Ma"), "TWE=");
  EXPECT_EQ(base64("M"), "TQ==");
}

}  // namespace
}  // namespace tolvane::standin
