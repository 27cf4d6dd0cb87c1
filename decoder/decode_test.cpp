/*
 * Tests the three decode functions against each other and against known pixels. decode_image is
 * checked against the fixtures first; decode_to_fit is then compared with it, and decode_to_rgba
 * with decode_to_fit, so a fault in an early step shows up in the later ones too. The remaining
 * tests cover JPEG metadata segments, size limits read from rewritten headers, cut files and the
 * choice of format, mostly by exact error text.
 */
#include "decoder/decode.h"

#include <gtest/gtest.h>

#include <cstring>

#include "decoder/convert.h"
#include "decoder/orientation.h"
#include "decoder/shrink.h"
#include "decoder/testing/compare.h"
#include "decoder/testing/encoders.h"
#include "decoder/testing/fixtures.h"

namespace tolvane::decoder {
namespace {

using testing::Bytes;
using testing::fixtures;

// The shape is compared before the samples, and each fixture brings its own tolerance.
TEST(DecodeImage, EveryFormatAndVariantDecodesToItsPixels) {
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const auto got = decode_image(f.file, f.ext);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(testing::shape(*got), testing::shape(f.want));
    EXPECT_LE(testing::max_difference(*got, f.want), f.tolerance);
  }
}

// The streaming path (rows straight into the block sums) against the plain path (whole image,
// then shrink), for every fixture and several edges, including the one-pixel edge.
TEST(DecodeToFit, StreamingEqualsDecodeThenShrink) {
  for (const auto& f : fixtures()) {
    // An edge of 1 squeezes the picture as far as it goes, odd edges give blocks of uneven size,
    // and 4096 leaves small pictures unshrunk.
    for (std::uint32_t edge : {1u, 3u, 5u, 8u, 11u, 4096u}) {
      SCOPED_TRACE(f.name + " edge " + std::to_string(edge));
      auto plain = decode_image(f.file, f.ext);
      ASSERT_TRUE(plain.has_value());
      // The condition repeats the one inside decode_to_fit, so shrink_to_fit is called only where
      // the streaming path shrinks as well.
      if (plain->width > edge || plain->height > edge) *plain = shrink_to_fit(*plain, edge);
      const auto streamed = decode_to_fit(f.file, f.ext, edge);
      ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
      // No tolerance is needed even for lossy formats, since both sides decode the same file and
      // must do the same sums.
      EXPECT_EQ(*streamed, *plain);
    }
  }
}

// The worker's path (rows straight into the RGBA answer when nothing shrinks) against
// decode_to_fit and convert_to_rgba: every fixture, every orientation, with and without shrinking,
// and the same failures.
TEST(DecodeToRgba, EqualsDecodeToFitThenConvert) {
  auto expect_same = [](const Bytes& file, const std::string& ext, std::uint32_t edge) {
    SCOPED_TRACE("edge " + std::to_string(edge));
    const auto want = decode_to_fit(file, ext, edge);
    const auto got = decode_to_rgba(file, ext, edge);
    // A failed ASSERT leaves only this lambda, so the loops go on with the next edge or file. It
    // also keeps the lines below from reading a value or an error that is not there.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().status, want.error().status);
      EXPECT_EQ(got.error().message, want.error().message);
      return;
    }
    EXPECT_EQ(got->width, want->width);
    EXPECT_EQ(got->height, want->height);
    const std::vector<std::uint8_t> rgba = convert_to_rgba(*want);
    // The form of std::equal with four iterators also fails when the lengths differ, and it does
    // not need both containers to be of one type.
    EXPECT_TRUE(std::equal(got->pixels.begin(), got->pixels.end(), rgba.begin(), rgba.end()));
  };
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    for (std::uint32_t edge : {1u, 5u, 4096u}) expect_same(f.file, f.ext, edge);
    // Half a file may fail or may still decode, depending on the format. Either is accepted here,
    // as long as both functions give the same outcome.
    expect_same(Bytes(f.file.begin(), f.file.begin() + static_cast<std::ptrdiff_t>(f.file.size() / 2)), f.ext, 4096);
  }
  // The sides 7 and 4 differ, so a width and height mixed up by a turning orientation would show.
  // Edges 1 and 3 take the shrinking path and 4096 the direct one, which handle orientation in
  // different sinks.
  for (PixelType t : {PixelType::L8, PixelType::La8, PixelType::Rgb8, PixelType::Rgba16}) {
    for (std::uint16_t o = 1; o <= 8; ++o) {
      SCOPED_TRACE(std::to_string(static_cast<int>(t)) + " orientation " + std::to_string(o));
      const Bytes png =
          testing::encode_png(testing::pattern(7, 4, t), {.exif = testing::exif_orientation(o, false, false)});
      for (std::uint32_t edge : {1u, 3u, 4096u}) expect_same(png, "png", edge);
      // JPEG writes RGBA rows in place where the orientation keeps them whole.
      if (t == PixelType::L8 || t == PixelType::Rgb8) {
        // Neither 19 nor 9 is a multiple of the 8-sample JPEG block, so the last blocks in both
        // directions are only partly used.
        const Bytes jpeg = testing::encode_jpeg(testing::pattern(19, 9, t), {.exif = testing::exif_orientation(o)});
        for (std::uint32_t edge : {3u, 4096u}) expect_same(jpeg, "jpg", edge);
      }
    }
  }
}

// Reads the bytes it was made from, counting its reads; or fails every read.
class MemoryReader final : public PayloadReader {
 public:
  // Only a view of the bytes is kept, so the file must outlive the reader.
  MemoryReader(std::span<const std::uint8_t> bytes, bool fails) : bytes_(bytes), fails_(fails) {}
  bool read_at(std::size_t offset, std::uint8_t* out, std::size_t n) const override {
    // Failed reads are counted as well, which lets the test see that a failing reader was asked at
    // all.
    ++reads;
    // The offset is checked first so that the subtraction cannot wrap. A read is whole or refused:
    // with 10 bytes, offset 8 and n = 3, only 2 are left and nothing is copied.
    if (fails_ || offset > bytes_.size() || bytes_.size() - offset < n) return false;
    std::memcpy(out, bytes_.data() + offset, n);
    return true;
  }
  // Mutable because read_at is const in the interface.
  mutable int reads = 0;

 private:
  std::span<const std::uint8_t> bytes_;
  bool fails_;
};

// Editors write megabytes of XMP in many APP1 segments; only the first Exif one is read. With a
// payload reader (a mapped file has one) the segments that follow an APP1 directly are passed
// over through it: the answer is the same, also when every read fails.
TEST(DecodeImage, JpegTakesTheOrientationFromTheFirstExifSegment) {
  // One black and one white sample are enough to tell the outcomes apart: orientation 6 changes
  // the size to 1 x 2, and orientation 3 keeps 2 x 1 but puts the white sample first.
  const DecodedImage stored{2, 1, PixelType::L8, {0, 255}};
  const Bytes plain = testing::encode_jpeg(stored);
  auto app1 = [](const Bytes& body) { return testing::jpeg_segment(0xE1, body); };
  auto xmp = testing::jpeg_xmp_segment;
  auto with = [&](const std::vector<Bytes>& segments) { return testing::with_jpeg_segments(plain, segments); };
  const Bytes exif6 = app1(testing::exif_orientation(6));
  const Bytes exif3 = app1(testing::exif_orientation(3));
  const Bytes app2 = testing::jpeg_segment(0xE2, Bytes(40, 'i'));
  // The first segment with the Exif prefix decides even when nothing can be read from it, so a
  // bare prefix before exif6 leaves the image as stored. A JPEG length word counts its own two
  // bytes, so the value 1 is too short to be valid, and the search must still reach the segment
  // behind it.
  struct Case {
    const char* name;
    Bytes file;
    std::uint32_t w, h;  // turned size: 1 × 2 for orientation 6, 2 × 1 as stored or turned by 3
    std::uint8_t first;  // the first sample of the result
  } cases[] = {
      {"exif after large xmp segments", with({xmp(65000), xmp(65000), xmp(100), exif6, xmp(65000)}), 1, 2, 0},
      {"the first of two exif segments", with({exif3, exif6}), 2, 1, 255},
      {"an exif segment without a tiff header is as stored", with({app1({'E', 'x', 'i', 'f', 0, 0}), exif6}), 2, 1, 0},
      {"a too-short length word is passed over", with({{0xFF, 0xE1, 0, 1}, exif6}), 1, 2, 0},
      {"a too-short length word after xmp", with({xmp(100), {0xFF, 0xE1, 0, 1}, exif6}), 1, 2, 0},
      {"exif after a segment of another kind", with({xmp(100), app2, xmp(100), exif6}), 1, 2, 0},
      {"the first exif segment found after a chain of xmp", with({xmp(300), xmp(300), exif6, exif3}), 1, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_image(c.file, "jpg");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->width, c.w);
    EXPECT_EQ(got->height, c.h);
    // JPEG is lossy, so black and white may come back slightly off; 8 is far less than the
    // distance between the two.
    EXPECT_NEAR(got->pixels[0], c.first, 8);
    // The answer without a reader is the reference for both runs with one.
    const auto want = decode_to_rgba(c.file, "jpg", 4096);
    ASSERT_TRUE(want.has_value());
    for (const bool fails : {false, true}) {
      SCOPED_TRACE(fails ? "reader fails" : "reader");
      const MemoryReader reader(c.file, fails);
      const auto read = decode_to_rgba(c.file, "jpg", 4096, &reader);
      ASSERT_TRUE(read.has_value()) << read.error().message;
      // Without this check the comparisons below would also pass if the reader were never used.
      EXPECT_GT(reader.reads, 0);
      EXPECT_EQ(read->width, want->width);
      EXPECT_EQ(read->height, want->height);
      EXPECT_EQ(read->pixels, want->pixels);
    }
  }
  // A file that ends inside a segment is refused, as any file that ends early; also where the
  // segment is one of a chain.
  for (const Bytes& segments : {with({xmp(65000)}), with({xmp(100), xmp(65000)})}) {
    // At 5000 bytes the cut falls inside the 65000-byte segment in both files, since the 100-byte
    // one before it in the second file ends much earlier.
    const Bytes cut(segments.begin(), segments.begin() + 5000);
    const auto got = decode_image(cut, "jpg");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "Premature end of JPEG file");
    // Here the reads themselves work, but the reader ends where the file does, so passing over the
    // segment must not hide that its bytes are missing.
    const MemoryReader reader(cut, false);
    const auto read = decode_to_rgba(cut, "jpg", 4096, &reader);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "Premature end of JPEG file");
  }
}

// An unknown name throws, so a renamed fixture fails the tests that use it instead of dropping out
// of them unnoticed.
const testing::Fixture& fixture(std::string_view name) {
  for (const auto& f : fixtures()) {
    if (f.name == name) return f;
  }
  throw std::runtime_error("no fixture " + std::string(name));
}

// The status is compared in each case; the text only where the test names one.
struct Outcome {
  DecodeStatus status;
  std::string message;  // empty: any non-empty text
};

void expect_outcome(const DecodeResult<DecodedImage>& got, const Outcome& want) {
  // ASSERT returns from this helper alone, before error() is read from a result that holds an
  // image. The calling loop carries on.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status, want.status);
  if (want.message.empty()) {
    EXPECT_FALSE(got.error().message.empty());
  } else {
    EXPECT_EQ(got.error().message, want.message);
  }
}

// The helpers change only the size a small file declares. A case past a limit must be refused with
// that limit's message, while a case within it goes on to decoding and fails there for lack of
// pixels, so the status and text show how far it got.
TEST(DecodeImage, LimitsAreCheckedFromTheHeader) {
  const Bytes png_rgb = testing::encode_png(testing::pattern(4, 4, PixelType::Rgb8));
  const Bytes png_rgba8 = testing::encode_png(testing::pattern(4, 4, PixelType::Rgba8));
  const Bytes png_rgba16 = testing::encode_png(testing::pattern(4, 4, PixelType::Rgba16));
  const Bytes gif = fixture("gif").file;
  const Bytes bmp = fixture("bmp 24-bit").file;
  const Bytes jpeg = fixture("jpeg grey").file;
  // At 10000 x 10000 this is 100000000 pixels and 300000000 bytes, within both limits of the
  // header check. The refusal therefore has to come from the decoder, which keeps the coefficients
  // of the whole picture for a progressive file, here with all three channels at full size.
  const Bytes progressive444 = testing::encode_jpeg(testing::pattern(16, 16, PixelType::Rgb8),
                                                    {.progressive = true, .full_chroma = true});
  // Used where the limits are passed: 12000 x 10000 is exactly 120000000 pixels, and only a larger
  // count is refused.
  const Outcome any_failure{DecodeStatus::DecodeFailed, ""};
  // Pairs sit on both sides of a limit: 8200 x 8200 needs 537920000 bytes at 8 bytes per pixel but
  // 268960000 at 4. The JPEG of 65501 x 1 is within the common side limit and fails in the
  // library. The negative BMP height means rows stored from the top, and the message shows it as
  // 11000.
  struct Case {
    const char* name;
    Bytes file;
    const char* ext;
    Outcome want;
  } cases[] = {
      {"12000x10000 passes the pixel limit", testing::png_with_size(png_rgb, 12000, 10000), "png", any_failure},
      {"12000x10001 does not", testing::png_with_size(png_rgb, 12000, 10001), "png",
       {DecodeStatus::TooLarge, "12000x10001 = 120012000 pixels exceeds the 120000000-pixel limit"}},
      {"16-bit rgba 8200x8200 is over the size limit", testing::png_with_size(png_rgba16, 8200, 8200), "png",
       {DecodeStatus::TooLarge, "8200x8200 needs 537920000 bytes, over the 536870912-byte limit"}},
      {"8-bit rgba 8200x8200 is not", testing::png_with_size(png_rgba8, 8200, 8200), "png", any_failure},
      {"png 70000 wide", testing::png_with_size(png_rgb, 70000, 1), "png",
       {DecodeStatus::DecodeFailed, "Image size exceeds limit"}},
      {"png 65536 high", testing::png_with_size(png_rgb, 1, 65536), "png",
       {DecodeStatus::DecodeFailed, "Image size exceeds limit"}},
      {"png 65535 high passes the side limit", testing::png_with_size(png_rgb, 1, 65535), "png", any_failure},
      {"jpeg 65500 square", testing::jpeg_with_size(jpeg, 65500, 65500), "jpg",
       {DecodeStatus::TooLarge, "65500x65500 = 4290250000 pixels exceeds the 120000000-pixel limit"}},
      {"jpeg past libjpeg's own side limit", testing::jpeg_with_size(jpeg, 65501, 1), "jpg",
       {DecodeStatus::DecodeFailed, "Maximum supported image dimension is 65500 pixels"}},
      {"progressive jpeg whose coefficients pass the allocation limit",
       testing::jpeg_with_size(progressive444, 10000, 10000), "jpg", {DecodeStatus::DecodeFailed, "Memory limit exceeded"}},
      {"gif screen 12000x10001", testing::gif_with_screen(gif, 12000, 10001), "gif",
       {DecodeStatus::TooLarge, "12000x10001 = 120012000 pixels exceeds the 120000000-pixel limit"}},
      {"bmp 70000 wide", testing::bmp_with_size(bmp, 70000, 2), "bmp",
       {DecodeStatus::DecodeFailed, "Image size exceeds limit"}},
      {"bmp 11000 square", testing::bmp_with_size(bmp, 11000, -11000), "bmp",
       {DecodeStatus::TooLarge, "11000x11000 = 121000000 pixels exceeds the 120000000-pixel limit"}},
      {"bmp within the limits but without its pixels", testing::bmp_with_size(bmp, 9000, 10000), "bmp",
       {DecodeStatus::DecodeFailed, "BMP pixel data is truncated"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The worker's path: pictures this large are only ever shrunk, never held whole.
    expect_outcome(decode_to_fit(c.file, c.ext, 64), c.want);
    // These are refused before any sink exists, so the whole-image function can be tried too. The
    // cases that pass the limits would go on to a sink for the full picture.
    if (c.want.status == DecodeStatus::TooLarge) expect_outcome(decode_image(c.file, c.ext), c.want);
  }
}

TEST(DecodeImage, TruncatedAndEmptyPayloadsFail) {
  // The list mixes plain, interlaced, progressive, run-length and masked files, because each
  // notices missing data at a different point.
  for (const char* name : {"png rgb", "png interlaced rgb", "jpeg grey", "jpeg progressive", "gif", "webp lossless rgb",
                           "webp lossy", "bmp 24-bit", "bmp rle8", "ico 8-bit with transparency mask"}) {
    const auto& f = fixture(name);
    // The cut at 30 bytes leaves the signature but little else, and min keeps it within a shorter
    // file. With 0 bytes there is no content to recognise, so the format can come only from the
    // extension.
    for (std::size_t keep : {f.file.size() / 2, f.file.size() / 3, std::min<std::size_t>(f.file.size(), 30), std::size_t{0}}) {
      SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(keep));
      const Bytes cut(f.file.begin(), f.file.begin() + static_cast<std::ptrdiff_t>(keep));
      const auto got = decode_image(cut, f.ext);
      expect_outcome(got, {DecodeStatus::DecodeFailed, ""});
    }
  }
}

// The content is tried before the extension, and the error text tells a format that was recognised
// but has no decoder from one that was not recognised. The signature bytes are enough for the
// former, as no header is read.
TEST(DecodeImage, RoutingAndUnsupportedFormats) {
  const Bytes png = fixture("png rgb").file;
  // This text matches no signature, so in the cases using it the extension alone decides.
  const Bytes unknown = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  const Bytes tiff = {'I', 'I', '*', 0, 8, 0, 0, 0, 0, 0};
  const Bytes tiff_be = {'M', 'M', 0, '*', 0, 0, 0, 8};
  const Bytes pnm = {'P', '6', '\n', '1', ' ', '1', '\n', '2', '5', '5', '\n', 0, 0, 0};
  // The fourth byte belongs to the box size and is not compared, so 0x1c there must not prevent
  // the match.
  const Bytes avif = {0, 0, 0, 0x1c, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0};
  const Bytes qoi = {'q', 'o', 'i', 'f', 0, 0, 0, 1, 0, 0, 0, 1, 3, 0};
  const Bytes hdr = {'#', '?', 'R', 'A', 'D', 'I', 'A', 'N', 'C', 'E', '\n'};
  // Differs from hdr only in the second byte. It would be taken for Hdr if the question mark in
  // that signature worked as a wildcard.
  const Bytes not_hdr = {'#', '!', 'R', 'A', 'D', 'I', 'A', 'N', 'C', 'E', '\n'};
  // HEIC in capitals misses the exact comparison of the HEIF route and is not in the extension
  // table either, so with unknown content no format is found. The same lookup finds nothing for
  // .png, since only letter case is changed before comparing.
  struct Case {
    const char* name;
    Bytes file;
    const char* ext;
    std::optional<Outcome> want;  // nullopt: decodes
  } cases[] = {
      {"content wins over the extension", png, "jpg", std::nullopt},
      {"no extension needed", png, "", std::nullopt},
      {"tiff content", tiff, "png", Outcome{DecodeStatus::DecodeFailed, "The image format Tiff is not supported"}},
      {"big-endian tiff content", tiff_be, "", Outcome{DecodeStatus::DecodeFailed, "The image format Tiff is not supported"}},
      {"unknown content with tiff extension", unknown, "tiff",
       Outcome{DecodeStatus::DecodeFailed, "The image format Tiff is not supported"}},
      {"extension compared without case", unknown, "TIF",
       Outcome{DecodeStatus::DecodeFailed, "The image format Tiff is not supported"}},
      {"pnm", pnm, "", Outcome{DecodeStatus::DecodeFailed, "The image format Pnm is not supported"}},
      {"avif", avif, "", Outcome{DecodeStatus::DecodeFailed, "The image format Avif is not supported"}},
      {"qoi", qoi, "", Outcome{DecodeStatus::DecodeFailed, "The image format Qoi is not supported"}},
      {"hdr", hdr, "", Outcome{DecodeStatus::DecodeFailed, "The image format Hdr is not supported"}},
      {"a question mark inside quotes is compared", not_hdr, "",
       Outcome{DecodeStatus::DecodeFailed, "The image format could not be determined"}},
      {"tga by extension", unknown, "tga", Outcome{DecodeStatus::DecodeFailed, "The image format Tga is not supported"}},
      {"farbfeld by extension", unknown, "ff",
       Outcome{DecodeStatus::DecodeFailed, "The image format Farbfeld is not supported"}},
      {"exr by extension", unknown, "exr",
       Outcome{DecodeStatus::DecodeFailed, "The image format OpenExr is not supported"}},
      {"dds by extension", unknown, "dds", Outcome{DecodeStatus::DecodeFailed, "The image format Dds is not supported"}},
      {"unknown content and extension", unknown, "xyz",
       Outcome{DecodeStatus::DecodeFailed, "The image format could not be determined"}},
      {"upper-case HEIC takes the image route", unknown, "HEIC",
       Outcome{DecodeStatus::DecodeFailed, "The image format could not be determined"}},
      {"a leading dot is not stripped", unknown, ".png",
       Outcome{DecodeStatus::DecodeFailed, "The image format could not be determined"}},
      {"empty payload, no extension", {}, "", Outcome{DecodeStatus::DecodeFailed, "The image format could not be determined"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_image(c.file, c.ext);
    if (!c.want) {
      EXPECT_TRUE(got.has_value());
    } else {
      expect_outcome(got, *c.want);
    }
  }
}

}  // namespace
}  // namespace tolvane::decoder
