// From payload to pixels: route by extension, the decoder's own size limits, orientation, and the
// shrink. decode_image is the plain path (whole image, then orientation); decode_to_fit streams
// decoded rows into the block sums and gives the same pixels as decode_image + shrink_to_fit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "decoder/image.h"

namespace tolvane::decoder {

inline constexpr std::uint64_t kMaxPixels = 120'000'000;
inline constexpr std::uint64_t kMaxDecodedBytes = 536'870'912;

[[nodiscard]] std::string pixel_limit_message(std::uint64_t w, std::uint64_t h);
[[nodiscard]] std::string size_limit_message(std::uint64_t w, std::uint64_t h, std::uint64_t bytes);

// The whole image in its own pixel type, orientation applied.
[[nodiscard]] DecodeResult<DecodedImage> decode_image(std::span<const std::uint8_t> payload, std::string_view ext);

// Same as decode_image, then shrink_to_fit when a side is larger than edge; the image-library
// route never holds the decoded image when it shrinks.
[[nodiscard]] DecodeResult<DecodedImage> decode_to_fit(std::span<const std::uint8_t> payload, std::string_view ext,
                                                       std::uint32_t edge);

// What the worker answers with: decode_to_fit, then convert_to_rgba. An image that needs no
// shrinking goes row by row from the decoder into the RGBA result. The reader, where given, reads
// the payload's bytes that a decoder passes over (make_format_decoder); the answer is the same.
[[nodiscard]] DecodeResult<RgbaImage> decode_to_rgba(std::span<const std::uint8_t> payload, std::string_view ext,
                                                     std::uint32_t edge, const PayloadReader* reader = nullptr);

}  // namespace tolvane::decoder
