// The response's pixel format: 8-bit RGBA, grey spread to R, G and B, alpha 255 where none exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder/image.h"

namespace tolvane::decoder {

// 16-bit samples (alpha too) become (v + 128) / 257, the nearest 8-bit value.
[[nodiscard]] inline std::uint8_t to_8bit(std::uint8_t v) { return v; }
[[nodiscard]] inline std::uint8_t to_8bit(std::uint16_t v) {
  return static_cast<std::uint8_t>((std::uint32_t{v} + 128) / 257);
}

// `pixels` pixels of C samples of type S each. One loop per channel count, so that each vectorises.
template <class S, unsigned C>
void convert_pixels_to_rgba(const S* src, std::uint8_t* dst, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, src += C, dst += 4) {
    if constexpr (C <= 2) {
      dst[0] = dst[1] = dst[2] = to_8bit(src[0]);
      dst[3] = C == 2 ? to_8bit(src[1]) : 255;
    } else {
      dst[0] = to_8bit(src[0]);
      dst[1] = to_8bit(src[1]);
      dst[2] = to_8bit(src[2]);
      dst[3] = C == 4 ? to_8bit(src[3]) : 255;
    }
  }
}

[[nodiscard]] std::vector<std::uint8_t> convert_to_rgba(const DecodedImage& image);
[[nodiscard]] RgbaImage convert_to_rgba_image(const DecodedImage& image);

// The same conversion for `pixels` consecutive pixels of `type`.
void convert_row_to_rgba(const std::uint8_t* src, PixelType type, std::uint8_t* dst, std::size_t pixels);

// Converts each row as it comes and puts it where the orientation turns it, so the RGBA result is
// made without the decoded image in between.
class RgbaSink final : public RowSink {
 public:
  RgbaSink(std::uint32_t stored_width, std::uint32_t stored_height, PixelType type, std::uint8_t orientation);
  void put_row(std::uint32_t y, const std::uint8_t* row) override;
  // Orientations that keep a row's pixels in order (1 and 4) take rows in place.
  std::uint8_t* rgba_row_at(std::uint32_t y) override;
  // Of the turned image.
  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }
  // Call once, after every row was put.
  [[nodiscard]] ByteBuffer take() { return std::move(pixels_); }

 private:
  std::uint32_t stored_width_, stored_height_;
  PixelType type_;
  std::uint8_t orientation_;
  std::uint32_t width_, height_;
  ByteBuffer pixels_;
  ByteBuffer scratch_;  // one converted row, for orientations that do not keep a row's pixels in order
  [[nodiscard]] std::ptrdiff_t offset_of(std::uint32_t x, std::uint32_t y) const;
};

}  // namespace tolvane::decoder
