// One decoder per image-library format. prepare() reads only the header; decode() then delivers
// every row of the image to a sink. Errors carry the text that becomes a status 1 message.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "decoder/format.h"
#include "decoder/image.h"

namespace tolvane::decoder {

struct ImageHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelType type = PixelType::Rgb8;
  std::uint8_t orientation = 1;  // EXIF value, 1 when absent or unreadable
};

// The library-side limits: the side lengths and the largest single allocation a decoder makes.
inline constexpr std::uint32_t kMaxSide = 65535;
inline constexpr std::uint64_t kMaxAllocation = 536'870'912;
inline constexpr char kMemoryLimitText[] = "Memory limit exceeded";

class FormatDecoder {
 public:
  virtual ~FormatDecoder() = default;
  [[nodiscard]] virtual DecodeResult<ImageHeader> prepare() = 0;
  // Only after a successful prepare(); the sink is sized from its header.
  [[nodiscard]] virtual DecodeResult<void> decode(RowSink& sink) = 0;
};

// The payload (and its reader, where given) must outlive the decoder. nullptr for formats without
// a decoder.
[[nodiscard]] std::unique_ptr<FormatDecoder> make_format_decoder(ImageFormat format,
                                                                 std::span<const std::uint8_t> payload,
                                                                 const PayloadReader* reader = nullptr);

[[nodiscard]] std::unique_ptr<FormatDecoder> make_png_decoder(std::span<const std::uint8_t> payload);
// The reader, where given, passes over runs of APP1 segments (an editor's XMP) without touching them.
[[nodiscard]] std::unique_ptr<FormatDecoder> make_jpeg_decoder(std::span<const std::uint8_t> payload,
                                                               const PayloadReader* reader = nullptr);
[[nodiscard]] std::unique_ptr<FormatDecoder> make_gif_decoder(std::span<const std::uint8_t> payload);
[[nodiscard]] std::unique_ptr<FormatDecoder> make_webp_decoder(std::span<const std::uint8_t> payload);
[[nodiscard]] std::unique_ptr<FormatDecoder> make_bmp_decoder(std::span<const std::uint8_t> payload);
[[nodiscard]] std::unique_ptr<FormatDecoder> make_ico_decoder(std::span<const std::uint8_t> payload);
// A DIB inside an ICO: no file header, doubled height, an AND mask after the colours.
[[nodiscard]] std::unique_ptr<FormatDecoder> make_ico_dib_decoder(std::span<const std::uint8_t> dib);

// Fails with "Memory limit exceeded" when a decoder's own buffer of `bytes` is over the limit.
[[nodiscard]] DecodeResult<void> check_allocation(std::uint64_t bytes);

}  // namespace tolvane::decoder
