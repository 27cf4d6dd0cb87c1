// Reads the Orientation tag (0x0112) from IFD0 of an EXIF block. Bounded: every offset is checked
// against the block, and only IFD0 is read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tolvane::decoder {

// `exif` is the TIFF structure, optionally preceded by "Exif\0\0". The tag's raw value when IFD0
// holds it as one SHORT (or LONG); nullopt when the block cannot be read or has no such tag.
[[nodiscard]] std::optional<std::uint32_t> read_exif_orientation(std::span<const std::uint8_t> exif);

}  // namespace tolvane::decoder
