/*
 * Makes, encodes, decodes, shrinks and base64-encodes small pictures, with the packed 8-bit buffer
 * of Rgb (top row first, no padding) as the common form between steps. A picture file goes through
 * decode_file to the decoder its first bytes select, and shrink_to_fit then reduces the result; a
 * synthetic picture goes from synthetic_photo to one of the encoders. Nothing is kept between
 * calls, so the functions depend only on their arguments and, for decode_file, the file.
 */
#include "standin/images.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <jpeglib.h>
#include <png.h>

namespace tolvane::standin {

namespace {

// `mgr` must stay the first member: libjpeg hands back a pointer to it, and jpeg_fail casts that
// pointer to the whole struct to reach `jump`.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires error_exit not to return, and its default ends the process; jumping back into
// decode_jpeg turns a bad file into an ordinary failure.
void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

std::optional<Rgb> decode_jpeg(const std::string& bytes) {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  // Set after jpeg_std_error, which fills in every handler and would overwrite this one.
  err.mgr.error_exit = jpeg_fail;
  Rgb out;
  // A fatal error in the libjpeg calls below resumes here with a nonzero value, so this must come
  // before them.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  // Must sit between reading the header, which picks a default, and starting the decompression,
  // which uses it. Grayscale files then also yield three bytes per pixel, as the buffer size
  // assumes.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
  // libjpeg advances output_scanline itself as rows are read, so the row pointer is worked out
  // anew on each pass.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + static_cast<size_t>(cinfo.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

std::optional<Rgb> decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // Chosen after the header is read and before PNG_IMAGE_SIZE, which depends on it; libpng
  // converts palette, gray and 16-bit files to this layout.
  image.format = PNG_FORMAT_RGB;
  Rgb out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  // Stride 0 means tightly packed rows. With no background given, transparent pixels are blended
  // onto the buffer, which resize filled with zeros, so they come out black.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace

Rgb synthetic_photo(int width, int height, std::uint32_t seed) {
  Rgb img{width, height, std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 3)};
  const double hue = (seed % 360) / 360.0 * 6.283;
  // Stays within 0.2 to 0.794 of the width and moves once every seven seeds: seed 7 gives 0.2 +
  // 0.6 * 1 / 100 = 0.206.
  const double sun_x = 0.2 + 0.6 * ((seed / 7) % 100) / 100.0;
  // Lies between 0.40 and 0.70; the two waves below add at most 0.12 either way, so the ridge
  // stays between 0.28 and 0.82 of the height.
  const double hill = 0.55 + 0.15 * std::sin(seed * 0.7);
  // Every service a test starts draws its demo library: what depends on the column alone (the ridge)
  // or on the seed alone is worked out once, not for every pixel, with the same values.
  const double sin_hue = std::sin(hue), cos_hue = std::cos(hue);
  std::vector<double> ridges(static_cast<size_t>(width));
  for (int x = 0; x < width; ++x) {
    const double u = static_cast<double>(x) / width;
    ridges[static_cast<size_t>(x)] = hill + 0.08 * std::sin(u * 9 + seed) + 0.04 * std::sin(u * 23 + hue);
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      double r, g, b;
      const double ridge = ridges[static_cast<size_t>(x)];
      // v grows downwards, so a value beyond the ridge is land; the sun is drawn only in the other
      // branch and so sets behind the hills.
      if (v > ridge) {
        const double shade = 0.5 + 0.5 * (1 - v);
        r = 60 * shade + 40 * sin_hue;
        g = 140 * shade;
        b = 70 * shade;
      } else {
        r = 90 + 120 * v + 30 * cos_hue;
        g = 150 + 80 * v;
        b = 235 - 30 * v;
        // Scaling by height / width measures both distances in picture widths, which keeps the sun
        // round: its radius is about 45 pixels at width 640.
        const double d = std::hypot(u - sun_x, (v - 0.25) * height / width);
        if (d < 0.07) r = 255, g = 230, b = 140;
      }
      auto* p = &img.pixels[(static_cast<size_t>(y) * width + x) * 3];
      // Red can leave the range: with seed 270 it nears 60 * 0.5 - 40 = -10 at the bottom edge,
      // and converting a negative double to an unsigned byte is undefined.
      p[0] = static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0));
      p[1] = static_cast<std::uint8_t>(std::clamp(g, 0.0, 255.0));
      p[2] = static_cast<std::uint8_t>(std::clamp(b, 0.0, 255.0));
    }
  }
  return img;
}

// Width and height must be at least 1: libjpeg treats an empty image as an error, and the default
// handler used here ends the process.
std::string encode_jpeg(const Rgb& image, int quality) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Given a null buffer, libjpeg allocates one with malloc and replaces it as the output grows;
  // the caller owns the result, hence the free below.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs the input colour space set first, and must precede jpeg_set_quality because it resets
  // the quality tables.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(image.pixels.data()) + static_cast<size_t>(cinfo.next_scanline) * image.width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // `buffer` and `size` hold their final values only after jpeg_finish_compress.
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

std::string encode_png(const Rgb& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no memory given, this pass only computes the size that the second call then writes into.
  // A failure of either gives an empty string.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

std::optional<Rgb> decode_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > 3 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8) {
    return decode_jpeg(bytes);
  }
  // Skips the signature's first byte, which is not text; the size check also keeps compare from
  // throwing on a short file.
  if (bytes.size() > 8 && bytes.compare(1, 3, "PNG") == 0) return decode_png(bytes);
  return std::nullopt;
}

Rgb shrink_to_fit(const Rgb& image, int edge) {
  const int longer = std::max(image.width, image.height);
  if (longer <= edge || edge <= 0) return image;
  // 640x480 with edge 256 gives 256 by 480 * 256 / 640 = 192. The minimum of 1 keeps very thin
  // pictures: 1000x2 would otherwise get height 0.
  const int w = std::max(1, image.width * edge / longer);
  const int h = std::max(1, image.height * edge / longer);
  Rgb out{w, h, std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (int y = 0; y < h; ++y) {
    // Neighbouring boxes share their bounds, so no source row is skipped or counted twice: from
    // 480 to 192 rows, the first two boxes are rows 0-1 and 2-4.
    const int y0 = y * image.height / h, y1 = std::max(y0 + 1, (y + 1) * image.height / h);
    for (int x = 0; x < w; ++x) {
      const int x0 = x * image.width / w, x1 = std::max(x0 + 1, (x + 1) * image.width / w);
      unsigned sum[3] = {0, 0, 0};
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          const auto* p = &image.pixels[(static_cast<size_t>(sy) * image.width + sx) * 3];
          for (int c = 0; c < 3; ++c) sum[c] += p[c];
        }
      }
      const unsigned n = static_cast<unsigned>((y1 - y0) * (x1 - x0));
      for (int c = 0; c < 3; ++c) out.pixels[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<std::uint8_t>(sum[c] / n);
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char stop bytes from 0x80 up from being sign-extended into the other
    // bits. "Man" becomes 0x4D616E, split into 19, 22, 5, 46, which is "TWFu".
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "=". The missing bytes
  // count as zero bits.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace tolvane::standin
