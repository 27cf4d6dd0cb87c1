// Small image files made with the formats' own encoders (BMP and ICO by hand), for the tests, the
// fuzz seeds and the benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/image.h"

namespace tolvane::decoder::testing {

using Bytes = std::vector<std::uint8_t>;

// A deterministic test picture: every pixel differs from its neighbours, alpha included.
[[nodiscard]] DecodedImage pattern(std::uint32_t w, std::uint32_t h, PixelType type, std::uint32_t seed = 1);
// A picture with at most `colors` distinct colours (for palette formats).
[[nodiscard]] DecodedImage few_colors(std::uint32_t w, std::uint32_t h, PixelType type, unsigned colors);

// A TIFF-structured EXIF block ("Exif\0\0" prefix when `with_prefix`) holding one Orientation tag.
[[nodiscard]] Bytes exif_orientation(std::uint16_t value, bool big_endian = false, bool with_prefix = true);

struct PngOptions {
  bool interlaced = false;
  bool palette = false;  // Rgb8/Rgba8 with at most 256 colours; alpha becomes tRNS
  int grey_bits = 8;     // 1, 2, 4 for packed grey (L8 input, values must be representable)
  std::optional<Bytes> exif;  // raw TIFF, written as eXIf before IDAT
};
[[nodiscard]] Bytes encode_png(const DecodedImage& img, const PngOptions& o = {});

struct JpegOptions {
  int quality = 100;
  bool progressive = false;
  bool full_chroma = false;  // 4:4:4 instead of 4:2:0
  std::optional<Bytes> exif;  // with the "Exif\0\0" prefix
};
// L8 or Rgb8.
[[nodiscard]] Bytes encode_jpeg(const DecodedImage& img, const JpegOptions& o = {});
// Four bytes per pixel, stored as given (libjpeg adds the Adobe marker, so values read inverted).
[[nodiscard]] Bytes encode_cmyk_jpeg(std::uint32_t w, std::uint32_t h, const Bytes& cmyk);
// A JPEG marker segment of the given kind (0xE1: APP1) around `body`.
[[nodiscard]] Bytes jpeg_segment(std::uint8_t marker, const Bytes& body);
// An XMP APP1 segment of `size` body bytes, as editors write them by the dozen: the namespace, then
// filler.
[[nodiscard]] Bytes jpeg_xmp_segment(std::size_t size);
// The file with the segments placed after SOI and the JFIF segment, in order.
[[nodiscard]] Bytes with_jpeg_segments(Bytes jpeg, const std::vector<Bytes>& segments);

struct GifFrame {
  DecodedImage image;  // Rgba8; alpha 0 becomes the transparent index
  std::uint32_t left = 0;
  std::uint32_t top = 0;
};
[[nodiscard]] Bytes encode_gif(std::uint32_t screen_w, std::uint32_t screen_h, const std::vector<GifFrame>& frames,
                               bool interlaced = false);

// Lossless, so pixels come back exactly. Rgb8 or Rgba8.
[[nodiscard]] Bytes encode_webp(const DecodedImage& img, std::optional<Bytes> exif = std::nullopt);
[[nodiscard]] Bytes encode_lossy_webp(const DecodedImage& img, float quality = 90);
// Frames of the canvas size, lossless.
[[nodiscard]] Bytes encode_animated_webp(const std::vector<DecodedImage>& frames);

struct BmpOptions {
  int bpp = 24;             // 1, 4, 8 (palette from the picture), 16 (5-5-5), 24, 32 (BGRA with alpha mask)
  bool top_down = false;
  bool rle = false;         // RLE8 for bpp 8, RLE4 for bpp 4
  bool core_header = false; // 12-byte header (bpp 1/4/8/24)
};
// Rgb8 or Rgba8 input.
[[nodiscard]] Bytes encode_bmp(const DecodedImage& img, const BmpOptions& o = {});
// The DIB of an ICO entry: 32-bit BGRA or 8-bit palette with an AND mask (alpha 0 is masked).
[[nodiscard]] Bytes encode_ico_dib(const DecodedImage& img, int bpp);

struct IcoEntry {
  Bytes data;  // a PNG or a DIB
  std::uint8_t dir_width;
  std::uint8_t dir_height;
  std::uint16_t dir_bpp;
};
[[nodiscard]] Bytes encode_ico(const std::vector<IcoEntry>& entries);

// HEVC-coded HEIC (lossy), or an empty result when no HEVC encoder is available. `orientation`
// (EXIF numbering) is stored as irot/imir transforms, which the reader applies.
[[nodiscard]] Bytes encode_heic(const DecodedImage& rgb8, int quality = 90, int orientation = 1);

}  // namespace tolvane::decoder::testing

namespace tolvane::decoder::testing {

// The same file with the size in its header changed (and the header's checksum fixed where the
// format has one); the pixel data stays as it was, so such files are tiny.
[[nodiscard]] Bytes png_with_size(Bytes png, std::uint32_t w, std::uint32_t h);
[[nodiscard]] Bytes jpeg_with_size(Bytes jpeg, std::uint16_t w, std::uint16_t h);
[[nodiscard]] Bytes gif_with_screen(Bytes gif, std::uint16_t w, std::uint16_t h);
[[nodiscard]] Bytes bmp_with_size(Bytes bmp, std::int32_t w, std::int32_t h);
// A HEIC from encode_heic whose primary image is a grid of one tile (as libheif writes a small
// picture): the grid's output size and its "ispe" both set to w × h.
[[nodiscard]] Bytes heic_grid_with_size(Bytes heic, std::uint16_t w, std::uint16_t h);

// A worker request for the payload; a negative declared length declares the payload's own.
[[nodiscard]] Bytes worker_request(std::uint32_t edge, std::string_view ext, const Bytes& payload,
                                   std::int64_t declared = -1, std::string_view magic = "TVDQ");

}  // namespace tolvane::decoder::testing
