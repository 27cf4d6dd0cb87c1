// HEIF and HEIC through libheif (HEVC via libde265): the primary image as packed 8-bit RGB, with
// libheif's own rotation, mirroring and cropping applied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "decoder/image.h"

namespace tolvane::decoder {

// The payload must stay alive and unchanged during the call (libheif reads it without a copy).
// With an edge that a side exceeds, the result is already shrunk to fit it (rows streamed from
// libheif's plane into the block sums, the same pixels as packing then shrink_to_fit).
[[nodiscard]] DecodeResult<DecodedImage> decode_heif(std::span<const std::uint8_t> payload,
                                                     std::optional<std::uint32_t> edge = std::nullopt);
// The same, converted to RGBA; when nothing shrinks, the rows go from libheif's plane straight into
// the RGBA result.
[[nodiscard]] DecodeResult<RgbaImage> decode_heif_rgba(std::span<const std::uint8_t> payload, std::uint32_t edge);

// "<code name> (<sub-code name>) <message>".
[[nodiscard]] std::string heif_error_text(int code, int subcode, std::string_view message);

// Drops the padding at the end of each stride. `plane_bytes` is stride × height.
[[nodiscard]] DecodeResult<DecodedImage> pack_rgb_plane(const std::uint8_t* plane, std::uint64_t plane_bytes,
                                                        std::int64_t stride, std::int64_t width,
                                                        std::int64_t height);

}  // namespace tolvane::decoder
