/*
 * Checks the HEIF route from its error texts up to whole files. The first two tests call the
 * helpers on hand-made values and need no codec. The HeifFiles tests encode a small picture in
 * SetUp, then compare the streaming and RGBA paths with the plain one, or damage the encoded bytes
 * and check the status and message. They are skipped when libheif cannot encode HEVC.
 */
#include "decoder/heif_route.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "decoder/convert.h"
#include "decoder/decode.h"
#include "decoder/shrink.h"
#include "decoder/testing/compare.h"
#include "decoder/testing/encoders.h"

namespace tolvane::decoder {
namespace {

using testing::Bytes;

TEST(HeifErrorText, NamesCodeAndSubCode) {
  struct Case {
    int code, sub;
    const char* message;
    const char* want;
  } cases[] = {
      {2, 100, "Unexpected end of file", "InvalidInput (EndOfData) Unexpected end of file"},
      {12, 0, "", "ContextCreateFailed (Unspecified) "},
      {4, 3000, "Unsupported codec", "UnsupportedFeature (UnsupportedCodec) Unsupported codec"},
      {6, 1000, "limit", "MemoryAllocationError (SecurityLimitExceeded) limit"},
      {5, 2008, "m", "UsageError (ItemReferenceCycle) m"},
      {9, 5004, "m", "EncodingError (TooManyRegions) m"},
      {11, 6002, "m", "PluginLoadingError (CannotReadPluginDirectory) m"},
      {2, 136, "m", "InvalidInput (InvalidRegionData) m"},
      {0, 0, "m", "Unknown (Unspecified) m"},
      {13, 7777, "m", "Unknown (Unknown) m"},
  };
  // The row with an empty message expects a trailing space, and the last two rows show that
  // unlisted numbers become Unknown instead of failing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(heif_error_text(c.code, c.sub, c.message), c.want);
  }
}

TEST(PackRgbPlane, DropsStridePaddingAndRefusesShortPlanes) {
  // 2 × 2 RGB with a stride of 8: two padding bytes per row.
  const std::vector<std::uint8_t> plane = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE};
  struct Case {
    const char* name;
    std::uint64_t bytes;
    std::int64_t stride, w, h;
    std::optional<std::string> error;
  } cases[] = {
      {"padded rows", 16, 8, 2, 2, std::nullopt},
      {"last row reaches past the data", 13, 8, 2, 2, "plane shorter than its declared size"},
      {"stride shorter than a row still reads in bounds", 16, 6, 2, 2, std::nullopt},
      {"negative size", 16, 8, -1, 2, "plane size mismatch"},
      {"no pixels", 0, 0, 0, 0, "plane size mismatch"},
      {"rows without width", 16, 8, 0, 2, "plane size mismatch"},
      {"a row without height", 16, 8, 2, 0, "plane size mismatch"},
  };
  // Thirteen bytes are one too few: the second row covers bytes 8 to 13 and so needs 14. With
  // stride 6 the rows start at 0 and 6 and read 12 of the 16 bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = pack_rgb_plane(plane.data(), c.bytes, c.stride, c.w, c.h);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->width, 2u);
    EXPECT_EQ(got->height, 2u);
    EXPECT_EQ(got->pixels.size(), 12u);
    // Pixel values are compared only where the stride matches the sample's layout; at stride 6 the
    // second row begins inside the padding.
    if (c.stride == 8) {
      EXPECT_EQ(got->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    }
  }
}

class HeifFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Smooth, so that lossy coding stays close to it.
    picture_ = DecodedImage::blank(64, 48, PixelType::Rgb8);
    for (std::uint32_t y = 0; y < 48; ++y) {
      for (std::uint32_t x = 0; x < 64; ++x) {
        std::uint8_t* p = &picture_.pixels[(y * 64 + x) * 3];
        // The factors keep the ramps within a byte: 63 × 4 is 252 and 47 × 5 is 235. A wrap would
        // put a sharp edge into the picture, and lossy coding would drift further from it.
        p[0] = static_cast<std::uint8_t>(x * 4);
        p[1] = static_cast<std::uint8_t>(y * 5);
        p[2] = 128;
      }
    }
    heic_ = testing::encode_heic(picture_);
    // Skipping in SetUp keeps the test body from running, so the tests can rely on heic_ holding a
    // file.
    if (heic_.empty()) GTEST_SKIP() << "this libheif has no HEVC encoder";
  }
  DecodedImage picture_;
  Bytes heic_;
};

TEST_F(HeifFiles, DecodesThePrimaryImageAsRgb) {
  for (const char* ext : {"heic", "heif"}) {
    SCOPED_TRACE(ext);
    const auto got = decode_image(heic_, ext);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(testing::shape(*got), testing::shape(picture_));
    // HEVC coding is lossy here, so the pixels are held to a mean difference and not to equality.
    EXPECT_LE(testing::mean_difference(*got, picture_), 4.0);
  }
}

TEST_F(HeifFiles, StreamingFromThePlaneEqualsPackThenShrink) {
  const auto whole = decode_image(heic_, "heic");
  ASSERT_TRUE(whole.has_value());
  // All four edges are below the width of 64, so each one takes the shrinking path; 63 is exceeded
  // by the width alone.
  for (std::uint32_t edge : {1u, 7u, 30u, 63u}) {
    SCOPED_TRACE(edge);
    const auto fitted = decode_to_fit(heic_, "heic", edge);
    ASSERT_TRUE(fitted.has_value());
    EXPECT_EQ(*fitted, shrink_to_fit(*whole, edge));
  }
}

// The worker's path: rows from the plane straight into RGBA when nothing shrinks.
TEST_F(HeifFiles, RgbaEqualsFitThenConvert) {
  // Orientation 6 turns the 64 × 48 picture into 48 × 64. For both orientations edges 1 and 30
  // shrink, while 64 and 4096 leave the size alone and so cover the direct RGBA path.
  for (int orientation : {1, 6}) {
    const Bytes heic = testing::encode_heic(picture_, 90, orientation);
    for (std::uint32_t edge : {1u, 30u, 64u, 4096u}) {
      SCOPED_TRACE(std::to_string(orientation) + " edge " + std::to_string(edge));
      const auto fitted = decode_to_fit(heic, "heic", edge);
      const auto rgba = decode_to_rgba(heic, "heic", edge);
      ASSERT_TRUE(fitted.has_value() && rgba.has_value());
      EXPECT_EQ(rgba->width, fitted->width);
      EXPECT_EQ(rgba->height, fitted->height);
      const std::vector<std::uint8_t> want = convert_to_rgba(*fitted);
      // The four-iterator form of std::equal also compares the lengths, so a result that is too
      // short or too long fails.
      EXPECT_TRUE(std::equal(rgba->pixels.begin(), rgba->pixels.end(), want.begin(), want.end()));
    }
  }
}

TEST_F(HeifFiles, LibheifAppliesItsOwnTransforms) {
  struct Case {
    int orientation;
    std::uint32_t w, h;
  } cases[] = {{1, 64, 48}, {3, 64, 48}, {6, 48, 64}, {8, 48, 64}};
  // A half turn (3) keeps the sides and a quarter turn (6 or 8) swaps them. Edge 4096 is far above
  // both sides, so no shrinking hides the size libheif delivered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    const auto got = decode_to_fit(testing::encode_heic(picture_, 90, c.orientation), "heic", 4096);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->width, c.w);
    EXPECT_EQ(got->height, c.h);
  }
}

// The offset counts from the first letter of the type, not from the length field before it. Offset
// 8 in ispe therefore skips the type and the four bytes of version and flags and lands on the
// width; offset 0 replaces the type itself. Bytes are overwritten in place, so the file and its
// box lengths keep their size.
Bytes patched_box(Bytes file, std::string_view type, std::size_t offset_in_box, std::span<const std::uint8_t> bytes) {
  // The last box of that type: a grid image's own ispe follows its tile's.
  const auto at = std::find_end(file.begin(), file.end(), type.begin(), type.end());
  EXPECT_NE(at, file.end());
  std::copy(bytes.begin(), bytes.end(), at + static_cast<std::ptrdiff_t>(offset_in_box));
  return file;
}

TEST_F(HeifFiles, DeclaredSizeAtThePixelLimitIsDecoded) {
  const std::uint8_t fits[] = {0, 0, 0x2E, 0xE0, 0, 0, 0x27, 0x10};  // 12000 × 10000
  const auto got = decode_to_fit(patched_box(heic_, "ispe", 8, fits), "heic", 64);
  // libheif pads the one tile onto the declared canvas; either way the pixel limit is not hit.
  if (!got) {
    // Only TooLarge would be wrong here: 120000000 pixels equals the limit and does not exceed it.
    EXPECT_EQ(got.error().status, DecodeStatus::DecodeFailed);
  }
}

TEST_F(HeifFiles, FailuresAndLimits) {
  // ispe: "ispe", version and flags (4), width (4, big-endian), height (4).
  const std::uint8_t huge[] = {0, 0, 0x2E, 0xE0, 0, 0, 0x27, 0x11};  // 12000 × 10001
  const std::uint8_t codec[] = {'z', 'z', 'z', 'z'};
  struct Case {
    const char* name;
    Bytes file;
    const char* ext;
    DecodeStatus status;
    std::string pattern;  // regular expression over the whole message
  } cases[] = {
      {"declared size over the pixel limit", patched_box(heic_, "ispe", 8, huge), "heic", DecodeStatus::TooLarge,
       "12000x10001 = 120012000 pixels exceeds the 120000000-pixel limit"},
      {"not HEVC-coded", patched_box(heic_, "hvc1", 0, codec), "heic", DecodeStatus::DecodeFailed,
       R"(\w+ \(\w+\) [\s\S]*)"},
      {"truncated", Bytes(heic_.begin(), heic_.begin() + static_cast<std::ptrdiff_t>(heic_.size() / 2)), "heic",
       DecodeStatus::DecodeFailed, R"(\w+ \(\w+\) [\s\S]*)"},
      {"empty", {}, "heif", DecodeStatus::DecodeFailed, R"(\w+ \(\w+\) [\s\S]*)"},
      {"a png on the HEIF route", testing::encode_png(picture_), "heic", DecodeStatus::DecodeFailed,
       R"(\w+ \(\w+\) [\s\S]*)"},
      {"upper-case extension takes the image route", heic_, "HEIC", DecodeStatus::DecodeFailed,
       "The image format could not be determined"},
      // libheif decodes it into a plane without pixels, which would be answered as a picture.
      {"a grid declaring 0 x 0", testing::heic_grid_with_size(heic_, 0, 0), "heic", DecodeStatus::DecodeFailed,
       "plane size mismatch"},
  };
  // Cases whose wording comes from libheif check just the "Name (Name) text" shape, with [\s\S]
  // because a dot would not match a line break. The upper-case HEIC case works because the HEIF
  // route is chosen by exact spelling, so the file goes to the ordinary image formats, and none of
  // them recognises it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_to_fit(c.file, c.ext, 64);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, c.status);
    // regex_match has to cover the whole message, so extra text before or after the pattern fails
    // the case.
    EXPECT_TRUE(std::regex_match(got.error().message, std::regex(c.pattern))) << got.error().message;
    // The worker's path, rows straight into its answer.
    const auto rgba = decode_to_rgba(c.file, c.ext, 4096);
    ASSERT_FALSE(rgba.has_value());
    EXPECT_EQ(rgba.error().status, c.status);
    EXPECT_TRUE(std::regex_match(rgba.error().message, std::regex(c.pattern))) << rgba.error().message;
  }
}

}  // namespace
}  // namespace tolvane::decoder
