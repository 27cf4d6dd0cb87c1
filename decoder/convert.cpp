/*
 * Turns decoded pixels into 8-bit RGBA, either a whole image at once or row by row while a codec
 * is still decoding. Both ways go through convert_row_to_rgba, which picks the sample type, and
 * then convert, which picks the channel count. RgbaSink also applies the orientation: it allocates
 * the turned image up front, and offset_of maps a stored pixel to its byte position there. An
 * empty scratch_ marks rows that are converted directly into that image.
 */
#include "decoder/convert.h"

#include <cstring>

#include "decoder/orientation.h"

namespace tolvane::decoder {
namespace {

// Turns the runtime channel count into a template argument; counts other than 1 to 3 are taken as
// 4. bytes must be aligned for S.
template <class S>
void convert(const std::uint8_t* bytes, unsigned ch, std::uint8_t* dst, std::size_t pixels) {
  const S* src = reinterpret_cast<const S*>(bytes);
  switch (ch) {
    case 1: convert_pixels_to_rgba<S, 1>(src, dst, pixels); break;
    case 2: convert_pixels_to_rgba<S, 2>(src, dst, pixels); break;
    case 3: convert_pixels_to_rgba<S, 3>(src, dst, pixels); break;
    default: convert_pixels_to_rgba<S, 4>(src, dst, pixels); break;
  }
}

}  // namespace

void convert_row_to_rgba(const std::uint8_t* src, PixelType type, std::uint8_t* dst, std::size_t pixels) {
  if (is_16bit(type)) {
    convert<std::uint16_t>(src, channels(type), dst, pixels);
  } else {
    convert<std::uint8_t>(src, channels(type), dst, pixels);
  }
}

std::vector<std::uint8_t> convert_to_rgba(const DecodedImage& image) {
  const std::size_t pixels = std::size_t{image.width} * image.height;
  std::vector<std::uint8_t> out(pixels * 4);
  convert_row_to_rgba(image.pixels.data(), image.type, out.data(), pixels);
  return out;
}

RgbaImage convert_to_rgba_image(const DecodedImage& image) {
  const std::size_t pixels = std::size_t{image.width} * image.height;
  RgbaImage out{image.width, image.height, ByteBuffer(pixels * 4)};
  convert_row_to_rgba(image.pixels.data(), image.type, out.pixels.data(), pixels);
  return out;
}

// orientation_ is declared before width_ and height_, so it is already normalised when they are
// computed.
RgbaSink::RgbaSink(std::uint32_t stored_width, std::uint32_t stored_height, PixelType type, std::uint8_t orientation)
    : stored_width_(stored_width), stored_height_(stored_height), type_(type),
      orientation_(normalize_orientation(orientation)),
      width_(swaps_sides(orientation_) ? stored_height : stored_width),
      height_(swaps_sides(orientation_) ? stored_width : stored_height),
      pixels_(std::size_t{stored_width} * stored_height * 4) {
  if (orientation_ != 1 && orientation_ != 4) scratch_.resize(std::size_t{stored_width} * 4);
}

std::ptrdiff_t RgbaSink::offset_of(std::uint32_t x, std::uint32_t y) const {
  const Point p = orient_point(orientation_, stored_width_, stored_height_, x, y);
  return static_cast<std::ptrdiff_t>(std::size_t{p.y} * width_ + p.x) * 4;
}

std::uint8_t* RgbaSink::rgba_row_at(std::uint32_t y) {
  return scratch_.empty() && stored_width_ > 0 ? pixels_.data() + offset_of(0, y) : nullptr;
}

void RgbaSink::put_row(std::uint32_t y, const std::uint8_t* row) {
  if (row == nullptr || stored_width_ == 0) return;  // written in place, or no pixels
  std::uint8_t* first = pixels_.data() + offset_of(0, y);
  if (scratch_.empty()) {
    convert_row_to_rgba(row, type_, first, stored_width_);
    return;
  }
  // The other orientations lay a stored row out backwards or down a column: a fixed step apart.
  convert_row_to_rgba(row, type_, scratch_.data(), stored_width_);
  // With width_ 200, a row laid down a column steps 800 bytes, and one laid out backwards steps
  // -4, hence the signed type. A single-pixel row has no neighbour at x 1, so its step is 0.
  const std::ptrdiff_t step = stored_width_ > 1 ? offset_of(1, y) - offset_of(0, y) : 0;
  const std::uint8_t* src = scratch_.data();
  for (std::uint32_t x = 0; x < stored_width_; ++x, src += 4) std::memcpy(first + x * step, src, 4);
}

}  // namespace tolvane::decoder
