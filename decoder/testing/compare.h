// Comparisons for the decoder's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "decoder/image.h"

namespace tolvane::decoder::testing {

// Largest absolute difference of two images of the same shape (16-bit samples compared as such).
inline int max_difference(const DecodedImage& a, const DecodedImage& b) {
  if (a.width != b.width || a.height != b.height || a.type != b.type) return 1 << 20;
  int worst = 0;
  if (is_16bit(a.type)) {
    for (std::size_t i = 0; i + 1 < a.pixels.size(); i += 2) {
      std::uint16_t x, y;
      std::memcpy(&x, a.pixels.data() + i, 2);
      std::memcpy(&y, b.pixels.data() + i, 2);
      worst = std::max(worst, std::abs(int{x} - int{y}));
    }
  } else {
    for (std::size_t i = 0; i < a.pixels.size(); ++i) worst = std::max(worst, std::abs(a.pixels[i] - b.pixels[i]));
  }
  return worst;
}

// Mean absolute difference of the 8-bit samples of two images of the same shape.
inline double mean_difference(const DecodedImage& a, const DecodedImage& b) {
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return sum / static_cast<double>(a.pixels.size());
}

inline std::string shape(const DecodedImage& img) {
  return std::to_string(img.width) + "x" + std::to_string(img.height) + " type " +
         std::to_string(static_cast<int>(img.type));
}

}  // namespace tolvane::decoder::testing
