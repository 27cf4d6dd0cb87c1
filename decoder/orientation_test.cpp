/*
 * Checks orientation through the decoder's entry points rather than by calling apply_orientation
 * directly. Both tests encode an in-memory picture with an orientation tag, decode it and compare
 * the result. The first compares the pixels of a tiny picture through PNG and WebP; the second
 * compares only the sizes of a large JPEG fitted to an edge.
 */
#include "decoder/orientation.h"

#include <gtest/gtest.h>

#include "decoder/decode.h"
#include "decoder/testing/encoders.h"

namespace tolvane::decoder {
namespace {

using testing::Bytes;
using testing::exif_orientation;

// Stored:  1 2 3
//          4 5 6
TEST(Orientation, EveryExifValueTurnsThePixelsAsTheStandardSays) {
  // The sides differ, so a missed swap shows in the size, and the six samples differ, so each
  // misplaced pixel shows. With value 6 the first stored column, 1 over 4, read from the bottom up
  // becomes the top row 4, 1.
  const DecodedImage stored{3, 2, PixelType::L8, {1, 2, 3, 4, 5, 6}};
  struct Case {
    std::uint16_t value;
    DecodedImage want;
  } cases[] = {
      {1, {3, 2, PixelType::L8, {1, 2, 3, 4, 5, 6}}},
      {2, {3, 2, PixelType::L8, {3, 2, 1, 6, 5, 4}}},
      {3, {3, 2, PixelType::L8, {6, 5, 4, 3, 2, 1}}},
      {4, {3, 2, PixelType::L8, {4, 5, 6, 1, 2, 3}}},
      {5, {2, 3, PixelType::L8, {1, 4, 2, 5, 3, 6}}},
      {6, {2, 3, PixelType::L8, {4, 1, 5, 2, 6, 3}}},
      {7, {2, 3, PixelType::L8, {6, 3, 5, 2, 4, 1}}},
      {8, {2, 3, PixelType::L8, {3, 6, 2, 5, 1, 4}}},
      {0, {3, 2, PixelType::L8, {1, 2, 3, 4, 5, 6}}},
      {9, {3, 2, PixelType::L8, {1, 2, 3, 4, 5, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Through the whole decode: the tag is read from the file, as a PNG eXIf chunk, little and big
    // endian, and as a lossless WebP EXIF chunk.
    for (bool big : {false, true}) {
      const Bytes png = testing::encode_png(stored, {.exif = exif_orientation(c.value, big, false)});
      const auto got = decode_image(png, "png");
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
    // The same picture in RGB, each sample repeated three times, so the first byte of decoded
    // pixel i, at i * 3, can be held against the single-channel expectation.
    const DecodedImage rgb{3, 2, PixelType::Rgb8, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6}};
    const auto webp = decode_image(testing::encode_webp(rgb, exif_orientation(c.value)), "webp");
    ASSERT_TRUE(webp.has_value()) << webp.error().message;
    EXPECT_EQ(webp->width, c.want.width);
    for (std::size_t i = 0; i < c.want.pixels.size(); ++i) EXPECT_EQ(webp->pixels[i * 3], c.want.pixels[i]);
  }
}

TEST(Orientation, JpegTagTurnsAndShrinksTheStoredPicture) {
  // 4000 × 3000 stored with orientation 6 is 3000 × 4000 upright; to a 1000 edge, 750 × 1000.
  const DecodedImage flat{4000, 3000, PixelType::L8, std::vector<std::uint8_t>(4000 * 3000, 90)};
  // An edge of 4096 is longer than the 4000 side, so nothing shrinks and only the tag shows.
  // Values 9 and 0 count as stored and keep the landscape shape.
  struct Case {
    std::uint16_t value;
    std::uint32_t edge;
    std::uint32_t w, h;
  } cases[] = {{6, 4096, 3000, 4000}, {6, 1000, 750, 1000}, {9, 1000, 1000, 750}, {0, 4096, 4000, 3000},
               {3, 1000, 1000, 750}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " edge " + std::to_string(c.edge));
    const Bytes jpeg = testing::encode_jpeg(flat, {.quality = 50, .exif = exif_orientation(c.value)});
    const auto got = decode_to_fit(jpeg, "jpg", c.edge);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->width, c.w);
    EXPECT_EQ(got->height, c.h);
  }
}

}  // namespace
}  // namespace tolvane::decoder
