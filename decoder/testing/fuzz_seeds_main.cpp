// Writes the fuzz targets' seed files: small, valid inputs of every kind the targets read.
//   decoder_fuzz_seeds <decoder/fuzz/seeds>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "decoder/protocol.h"
#include "decoder/testing/encoders.h"

using namespace tolvane::decoder;
using namespace tolvane::decoder::testing;

namespace {

// Creates missing parent folders too, and accepts ones that exist. An existing file of the same
// name is replaced, so a rerun refreshes the seeds.
void save(const std::filesystem::path& dir, const std::string& name, const Bytes& b) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                     static_cast<std::streamsize>(b.size()));
}

// `declared` stands in for the payload's length where a seed names more than it sends.
Bytes request(std::uint8_t edge, std::string_view ext, const Bytes& payload,
              std::optional<std::uint64_t> declared = std::nullopt) {
  // The extension's length goes into one byte, so it must not exceed 255. The edge fills the first
  // of four bytes, with the other three zero.
  Bytes b = {'T', 'V', 'D', 'Q', 1, 1, edge, 0, 0, 0, static_cast<std::uint8_t>(ext.size())};
  b.insert(b.end(), ext.begin(), ext.end());
  const std::uint64_t len = declared.value_or(payload.size());
  // Lowest byte first, whatever the host's byte order: 300 is written as 0x2C, 0x01 and six zeros.
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the seed root, is required; otherwise nothing is written.
  if (argc != 2) return 2;
  const std::filesystem::path root = argv[1];
  const auto rgb = pattern(5, 4, PixelType::Rgb8, 1);
  const auto rgba = pattern(4, 5, PixelType::Rgba8, 2);
  const auto pal = few_colors(6, 3, PixelType::Rgb8, 5);
  // Nine colours fit the 16 entries of a 4-bit palette, as RLE4 needs.
  const auto pal16 = few_colors(7, 3, PixelType::Rgb8, 9);
  // May be empty when there is no HEVC encoder. It is kept in a variable because the zero-size
  // variant below is made from the same bytes.
  const Bytes heic = encode_heic(pattern(16, 16, PixelType::Rgb8), 30);

  struct Named {
    std::string name;
    std::string ext;
    Bytes file;
  };
  // The EXIF blocks differ by container: PNG takes the bare TIFF data, JPEG the form with the
  // "Exif" prefix.
  const std::vector<Named> files = {
      {"png", "png", encode_png(rgb, {.exif = exif_orientation(6, false, false)})},
      {"png-interlaced-16", "png", encode_png(pattern(5, 5, PixelType::La16), {.interlaced = true})},
      {"png-palette", "png", encode_png(few_colors(4, 4, PixelType::Rgba8, 4), {.palette = true})},
      {"jpeg", "jpg", encode_jpeg(rgb, {.quality = 50, .exif = exif_orientation(3)})},
      {"jpeg-progressive", "jpg", encode_jpeg(pattern(9, 9, PixelType::L8), {.quality = 50, .progressive = true})},
      {"jpeg-cmyk", "jpg", encode_cmyk_jpeg(2, 2, Bytes(16, 100))},
      {"gif", "gif", encode_gif(6, 5, {{few_colors(4, 3, PixelType::Rgba8, 4), 1, 1}}, true)},
      {"webp", "webp", encode_webp(rgba, exif_orientation(8))},
      {"webp-lossy", "webp", encode_lossy_webp(rgb, 50)},
      {"webp-animated", "webp", encode_animated_webp({rgba, pattern(4, 5, PixelType::Rgba8, 3)})},
      {"bmp-24", "bmp", encode_bmp(rgb)},
      {"bmp-32", "bmp", encode_bmp(rgba, {.bpp = 32})},
      {"bmp-16", "bmp", encode_bmp(rgb, {.bpp = 16, .top_down = true})},
      {"bmp-1", "bmp", encode_bmp(few_colors(9, 2, PixelType::Rgb8, 2), {.bpp = 1})},
      {"bmp-core", "bmp", encode_bmp(pal, {.bpp = 8, .core_header = true})},
      {"bmp-rle8", "bmp", encode_bmp(pal, {.bpp = 8, .rle = true})},
      {"bmp-rle4", "bmp", encode_bmp(pal16, {.bpp = 4, .rle = true})},
      {"ico", "ico", encode_ico({{encode_ico_dib(few_colors(4, 4, PixelType::Rgba8, 5), 8), 4, 4, 8},
                                 {encode_ico_dib(rgba, 32), 4, 5, 32}})},
      {"ico-png", "ico", encode_ico({{encode_png(rgba), 4, 5, 32}})},
      {"heic", "heic", heic},
      // Its grid declares 0 × 0: libheif decodes that into a plane without pixels, which is refused.
      {"heic-no-pixels", "heic", heic.empty() ? Bytes{} : heic_grid_with_size(heic, 0, 0)},
  };
  // A position in this table becomes the first byte of a decode seed, so reordering it changes
  // which format existing seeds name.
  static constexpr const char* kExts[] = {"png", "jpg", "gif", "webp", "bmp", "ico", "heic", "tiff"};
  for (const auto& f : files) {
    // Skips both HEIC seeds when no encoder was available; the rest are still written.
    if (f.file.empty()) continue;
    // BMP and ICO files are also saved bare, without the two leading bytes or the request header
    // used below.
    if (f.ext == "bmp") save(root / "bmp", f.name, f.file);
    if (f.ext == "ico") save(root / "ico", f.name, f.file);
    // The search stops only at a match, so an extension used in the list above must also be in
    // kExts.
    std::uint8_t ext_index = 0;
    while (f.ext != kExts[ext_index]) ++ext_index;
    // Two bytes go before the file itself: a WebP seed starts with 3, 2.
    Bytes decode = {ext_index, 2};
    decode.insert(decode.end(), f.file.begin(), f.file.end());
    save(root / "decode", f.name, decode);
    // An edge of 3 is below the longer side of most of these pictures, such as 5 for the 5 × 4
    // one, so the shrink gets work too. The 2 × 2 CMYK picture already fits.
    save(root / "request", f.name, request(3, f.ext, f.file));
  }
  save(root / "request", "empty-payload", request(8, "png", {}));
  // Spelled out by hand because request() writes the right magic. It ends after a zero extension
  // length, with no payload length following.
  save(root / "request", "bad-magic", Bytes{'T', 'V', 'D', 'X', 1, 1, 8, 0, 0, 0, 0});
  // The largest payload a request may name, and one byte more, each followed by a few bytes only:
  // the worker's one buffer at its largest, and the rule that refuses the rest.
  const Bytes png_head = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The file stays at 30 bytes however large the limit is: 11 of fixed header, 3 of extension, 8
  // of length and 8 of payload.
  save(root / "request", "payload-at-limit", request(8, "png", png_head, kMaxPayload));
  save(root / "request", "payload-over-limit", request(8, "png", png_head, kMaxPayload + 1));
  // Between them the two seeds cover both byte orders, and a block with and without the prefix.
  save(root / "exif", "le", exif_orientation(6, false, true));
  save(root / "exif", "be", exif_orientation(3, true, false));
  return 0;
}
