/*
 * Decodes a payload into an image in its own pixel type or into RGBA, whole or shrunk. The
 * extensions heic and heif go to the HEIF functions; for the rest prepare_library picks a decoder,
 * reads the header and checks the limits before a row is decoded. decode_rows then pushes the rows
 * into a sink, and the choice of sink decides whether they are stored, summed into a smaller image
 * or written as RGBA.
 */
#include "decoder/decode.h"

#include <optional>

#include "decoder/codec.h"
#include "decoder/convert.h"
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
  // Handing out a row for writing in place does not count it; a row counts once put_row is called.
  std::uint8_t* rgba_row_at(std::uint32_t y) override { return inner_.rgba_row_at(y); }
  [[nodiscard]] std::uint64_t rows() const { return rows_; }

 private:
  RowSink& inner_;
  std::uint64_t rows_ = 0;
};

// The decoder's own error goes first, and the row count is looked at only after a decode that
// reported success. The height is the stored one, before any turning, because rows arrive in
// stored order.
DecodeResult<void> decode_rows(FormatDecoder& dec, RowSink& sink, std::uint32_t height) {
  CountingSink counting(sink);
  if (auto ok = dec.decode(counting); !ok) return ok;
  if (counting.rows() < height) return decode_failed("The Image's dimensions are either too small or too large");
  return {};
}

// A side equal to the edge still fits, so 4096 x 4096 with edge 4096 stays as it is.
bool needs_shrink(std::uint32_t w, std::uint32_t h, std::uint32_t edge) { return w > edge || h > edge; }

// A decoder whose header passed every limit, and the image's turned size.
struct Prepared {
  std::unique_ptr<FormatDecoder> decoder;
  // The header keeps the stored size, which the sinks need; width and height below are the size
  // after turning, which is compared with the edge.
  ImageHeader header;
  std::uint8_t orientation = 1;
  std::uint32_t width = 0, height = 0;
};

DecodeResult<Prepared> prepare_library(std::span<const std::uint8_t> payload, std::string_view ext,
                                       const PayloadReader* reader = nullptr) {
  const auto format = choose_format(payload, ext);
  if (!format) return decode_failed("The image format could not be determined");
  auto dec = make_format_decoder(*format, payload, reader);
  if (!dec) return decode_failed("The image format " + std::string(format_name(*format)) + " is not supported");
  // The header has to be read before decode runs, and an error found here keeps the decoder's own
  // message.
  auto header = dec->prepare();
  if (!header) return std::unexpected(std::move(header.error()));
  const ImageHeader& h = *header;
  // The side check comes before the pixel count, so 70000 x 2 fails here as DecodeFailed although
  // it has only 140000 pixels.
  if (h.width > kMaxSide || h.height > kMaxSide) return decode_failed("Image size exceeds limit");
  const std::uint64_t pixels = std::uint64_t{h.width} * h.height;
  if (pixels > kMaxPixels) {
    return std::unexpected(DecodeError{DecodeStatus::TooLarge, pixel_limit_message(h.width, h.height)});
  }
  // This limit matters for types above four bytes per pixel: 8200 x 8200 is 67240000 pixels and
  // passes the first limit, but at 8 bytes each it needs 537920000 bytes and is refused.
  const std::uint64_t bytes = pixels * bytes_per_pixel(h.type);
  if (bytes > kMaxDecodedBytes) {
    return std::unexpected(DecodeError{DecodeStatus::TooLarge, size_limit_message(h.width, h.height, bytes)});
  }
  const std::uint8_t o = normalize_orientation(h.orientation);
  // A stored 2 x 1 image with orientation 6 comes out as 1 x 2.
  const std::uint32_t ow = swaps_sides(o) ? h.height : h.width;
  const std::uint32_t oh = swaps_sides(o) ? h.width : h.height;
  return Prepared{std::move(dec), h, o, ow, oh};
}

// The sink gets the stored size and the orientation together, so no turning follows. finish is
// called only once decode_rows has seen all the rows.
DecodeResult<DecodedImage> shrink_rows(Prepared& p, std::uint32_t edge) {
  ShrinkSink sink(p.header.width, p.header.height, p.header.type, p.orientation, edge);
  if (auto ok = decode_rows(*p.decoder, sink, p.header.height); !ok) return std::unexpected(std::move(ok.error()));
  return sink.finish();
}

// The cells become RGBA as they are finished: no shrunk image and no conversion pass after it.
DecodeResult<RgbaImage> shrink_rows_to_rgba(Prepared& p, std::uint32_t edge) {
  ShrinkSink sink(p.header.width, p.header.height, p.header.type, p.orientation, edge, ShrinkOutput::Rgba);
  if (auto ok = decode_rows(*p.decoder, sink, p.header.height); !ok) return std::unexpected(std::move(ok.error()));
  return sink.finish_rgba();
}

DecodeResult<DecodedImage> library_route(std::span<const std::uint8_t> payload, std::string_view ext,
                                         std::optional<std::uint32_t> edge) {
  auto p = prepare_library(payload, ext);
  if (!p) return std::unexpected(std::move(p.error()));
  // Leaving here, before the BufferSink is made, keeps the full-size image out of memory.
  if (edge && needs_shrink(p->width, p->height, *edge)) return shrink_rows(*p, *edge);
  BufferSink sink(p->header.width, p->header.height, p->header.type);
  if (auto ok = decode_rows(*p->decoder, sink, p->header.height); !ok) return std::unexpected(std::move(ok.error()));
  // The decoder is done, so what it holds is released before the image is turned.
  p->decoder.reset();
  return apply_orientation(sink.take(), p->orientation);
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

DecodeResult<RgbaImage> decode_to_rgba(std::span<const std::uint8_t> payload, std::string_view ext,
                                       std::uint32_t edge, const PayloadReader* reader) {
  if (takes_heif_route(ext)) return decode_heif_rgba(payload, edge);
  auto p = prepare_library(payload, ext, reader);
  if (!p) return std::unexpected(std::move(p.error()));
  if (needs_shrink(p->width, p->height, edge)) return shrink_rows_to_rgba(*p, edge);
  // This sink takes the orientation itself, so its width and height are the turned ones and
  // apply_orientation is not needed.
  RgbaSink sink(p->header.width, p->header.height, p->header.type, p->orientation);
  if (auto ok = decode_rows(*p->decoder, sink, p->header.height); !ok) return std::unexpected(std::move(ok.error()));
  // Braced values are evaluated left to right, so both sizes are read before take() is called.
  return RgbaImage{sink.width(), sink.height(), sink.take()};
}

}  // namespace tolvane::decoder
