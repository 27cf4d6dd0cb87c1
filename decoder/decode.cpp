#include "decoder/decode.h"

#include <optional>

#include "decoder/codec.h"
#include "decoder/format.h"
#include "decoder/heif_route.h"
#include "decoder/orientation.h"
#include "decoder/shrink.h"

namespace tolvane::decoder {
namespace {

// Counts rows so that a decoder which stops short is an error rather than a half-black picture.
class CountingSink final : public RowSink {
 public:
  explicit CountingSink(RowSink& inner) : inner_(inner) {}
  void put_row(std::uint32_t y, const std::uint8_t* row) override {
    inner_.put_row(y, row);
    ++rows_;
  }
  [[nodiscard]] std::uint64_t rows() const { return rows_; }

 private:
  RowSink& inner_;
  std::uint64_t rows_ = 0;
};

DecodeResult<void> decode_rows(FormatDecoder& dec, RowSink& sink, std::uint32_t height) {
  CountingSink counting(sink);
  if (auto ok = dec.decode(counting); !ok) return ok;
  if (counting.rows() < height) return decode_failed("The Image's dimensions are either too small or too large");
  return {};
}

bool needs_shrink(std::uint32_t w, std::uint32_t h, std::uint32_t edge) { return w > edge || h > edge; }

DecodeResult<DecodedImage> library_route(std::span<const std::uint8_t> payload, std::string_view ext,
                                         std::optional<std::uint32_t> edge) {
  const auto format = choose_format(payload, ext);
  if (!format) return decode_failed("The image format could not be determined");
  auto dec = make_format_decoder(*format, payload);
  if (!dec) return decode_failed("The image format " + std::string(format_name(*format)) + " is not supported");
  auto header = dec->prepare();
  if (!header) return std::unexpected(std::move(header.error()));
  const ImageHeader& h = *header;
  if (h.width > kMaxSide || h.height > kMaxSide) return decode_failed("Image size exceeds limit");
  const std::uint64_t pixels = std::uint64_t{h.width} * h.height;
  if (pixels > kMaxPixels) {
    return std::unexpected(DecodeError{DecodeStatus::TooLarge, pixel_limit_message(h.width, h.height)});
  }
  const std::uint64_t bytes = pixels * bytes_per_pixel(h.type);
  if (bytes > kMaxDecodedBytes) {
    return std::unexpected(DecodeError{DecodeStatus::TooLarge, size_limit_message(h.width, h.height, bytes)});
  }

  const std::uint8_t o = normalize_orientation(h.orientation);
  const std::uint32_t ow = swaps_sides(o) ? h.height : h.width;
  const std::uint32_t oh = swaps_sides(o) ? h.width : h.height;
  if (edge && needs_shrink(ow, oh, *edge)) {
    ShrinkSink sink(h.width, h.height, h.type, o, *edge);
    if (auto ok = decode_rows(*dec, sink, h.height); !ok) return std::unexpected(std::move(ok.error()));
    return sink.finish();
  }
  BufferSink sink(h.width, h.height, h.type);
  if (auto ok = decode_rows(*dec, sink, h.height); !ok) return std::unexpected(std::move(ok.error()));
  dec.reset();
  return apply_orientation(sink.take(), o);
}

}  // namespace

std::string pixel_limit_message(std::uint64_t w, std::uint64_t h) {
  return std::to_string(w) + "x" + std::to_string(h) + " = " + std::to_string(w * h) + " pixels exceeds the " +
         std::to_string(kMaxPixels) + "-pixel limit";
}

std::string size_limit_message(std::uint64_t w, std::uint64_t h, std::uint64_t bytes) {
  return std::to_string(w) + "x" + std::to_string(h) + " needs " + std::to_string(bytes) + " bytes, over the " +
         std::to_string(kMaxDecodedBytes) + "-byte limit";
}

DecodeResult<DecodedImage> decode_image(std::span<const std::uint8_t> payload, std::string_view ext) {
  if (takes_heif_route(ext)) return decode_heif(payload);
  return library_route(payload, ext, std::nullopt);
}

DecodeResult<DecodedImage> decode_to_fit(std::span<const std::uint8_t> payload, std::string_view ext,
                                         std::uint32_t edge) {
  if (!takes_heif_route(ext)) return library_route(payload, ext, edge);
  return decode_heif(payload, edge);
}

}  // namespace tolvane::decoder
