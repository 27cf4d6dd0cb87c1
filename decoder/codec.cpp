/*
 * Picks the decoder for a detected format and holds the allocation limit check the decoders can
 * share.
 */
#include "decoder/codec.h"

namespace tolvane::decoder {

DecodeResult<void> check_allocation(std::uint64_t bytes) {
  // A request of exactly kMaxAllocation bytes still passes.
  if (bytes > kMaxAllocation) return decode_failed(kMemoryLimitText);
  return {};
}

std::unique_ptr<FormatDecoder> make_format_decoder(ImageFormat format, std::span<const std::uint8_t> payload,
                                                   const PayloadReader* reader) {
  switch (format) {
    case ImageFormat::Png: return make_png_decoder(payload);
    // Only the JPEG decoder receives the reader; the others work from the payload alone.
    case ImageFormat::Jpeg: return make_jpeg_decoder(payload, reader);
    case ImageFormat::Gif: return make_gif_decoder(payload);
    case ImageFormat::WebP: return make_webp_decoder(payload);
    case ImageFormat::Bmp: return make_bmp_decoder(payload);
    case ImageFormat::Ico: return make_ico_decoder(payload);
    // Callers must test for null before calling prepare().
    default: return nullptr;
  }
}

}  // namespace tolvane::decoder
