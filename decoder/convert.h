// The response's pixel format: 8-bit RGBA, grey spread to R, G and B, alpha 255 where none exists.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/image.h"

namespace tolvane::decoder {

// 16-bit samples (alpha too) become (v + 128) / 257, the nearest 8-bit value.
[[nodiscard]] std::vector<std::uint8_t> convert_to_rgba(const DecodedImage& image);

}  // namespace tolvane::decoder
