// Which decoder a payload goes to: content signatures first, then the extension.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tolvane::decoder {

enum class ImageFormat { Png, Jpeg, Gif, WebP, Pnm, Tiff, Tga, Dds, Bmp, Ico, Hdr, OpenExr, Farbfeld, Avif, Qoi };

// The name used in "The image format {name} is not supported".
[[nodiscard]] std::string_view format_name(ImageFormat f);

[[nodiscard]] std::optional<ImageFormat> format_from_content(std::span<const std::uint8_t> payload);
// ASCII case-insensitive; no leading dot.
[[nodiscard]] std::optional<ImageFormat> format_from_extension(std::string_view ext);

// The detected format, else the extension's.
[[nodiscard]] std::optional<ImageFormat> choose_format(std::span<const std::uint8_t> payload, std::string_view ext);

// True only for exactly "heic" or "heif".
[[nodiscard]] bool takes_heif_route(std::string_view ext);

}  // namespace tolvane::decoder
