// The EXIF Orientation tag's eight transforms, applied to a whole image or mapped per pixel.
#pragma once

#include <cstdint>

#include "decoder/image.h"

namespace tolvane::decoder {

// 1 is "as stored"; 2..8 are the EXIF transforms. Any other tag value is treated as 1.
[[nodiscard]] constexpr std::uint8_t normalize_orientation(unsigned value) {
  return value >= 1 && value <= 8 ? static_cast<std::uint8_t>(value) : 1;
}
// Orientations 5 to 8 swap the sides.
[[nodiscard]] constexpr bool swaps_sides(std::uint8_t o) { return o >= 5 && o <= 8; }

// Where the stored pixel (x, y) of a w × h image lands in the turned image.
struct Point {
  std::uint32_t x;
  std::uint32_t y;
};
[[nodiscard]] Point orient_point(std::uint8_t o, std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y);

// The turned image; width and height are those of the result.
[[nodiscard]] DecodedImage apply_orientation(DecodedImage image, std::uint8_t orientation);

}  // namespace tolvane::decoder
