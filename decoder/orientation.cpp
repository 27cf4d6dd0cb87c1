/*
 * Turns a decoded image by copying each stored pixel to its new place in a freshly allocated
 * result. apply_orientation picks the result's shape, and orient_point, which keeps no state,
 * works out where each pixel goes.
 */
#include "decoder/orientation.h"

#include <cstring>

namespace tolvane::decoder {

// Needs x < w and y < h, both stored sizes, because the subtractions are unsigned. With o = 6 and
// a 3 × 2 image, pixel (0, 0) lands at (1, 0).
Point orient_point(std::uint8_t o, std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y) {
  switch (o) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {h - 1 - y, x};
    case 7: return {h - 1 - y, w - 1 - x};
    case 8: return {y, w - 1 - x};
    default: return {x, y};
  }
}

DecodedImage apply_orientation(DecodedImage image, std::uint8_t orientation) {
  const std::uint8_t o = normalize_orientation(orientation);
  if (o == 1) return image;
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  const std::size_t bpp = bytes_per_pixel(image.type);
  DecodedImage out = swaps_sides(o) ? DecodedImage::blank(h, w, image.type) : DecodedImage::blank(w, h, image.type);
  const std::size_t out_row = out.row_bytes();
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* src = image.pixels.data() + std::size_t{y} * image.row_bytes();
    for (std::uint32_t x = 0; x < w; ++x) {
      const Point p = orient_point(o, w, h, x, y);
      std::memcpy(out.pixels.data() + std::size_t{p.y} * out_row + std::size_t{p.x} * bpp, src + std::size_t{x} * bpp,
                  bpp);
    }
  }
  return out;
}

}  // namespace tolvane::decoder
