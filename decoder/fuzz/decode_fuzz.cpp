// The whole decode path, differential: the streaming shrink, and the worker's RGBA path (rows
// straight into the answer when nothing shrinks), must give exactly what the plain path (decode the
// whole image, orient, shrink, convert) gives, and all must fail alike.
// Input: byte 0 picks the extension, byte 1 the edge, the rest is the payload.
#include <algorithm>

#include "decoder/codec.h"
#include "decoder/convert.h"
#include "decoder/decode.h"
#include "decoder/format.h"
#include "decoder/fuzz/fuzz_support.h"
#include "decoder/shrink.h"

using namespace tolvane::decoder;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr const char* kExts[] = {"png", "jpg", "gif", "webp", "bmp", "ico", "heic", "tiff"};
  if (size < 2) return 0;
  const char* ext = kExts[data[0] % std::size(kExts)];
  const std::uint32_t edge = 1u + data[1] % 64;
  const std::span<const std::uint8_t> payload(data + 2, size - 2);

  // Keep each run short: skip pictures whose header declares many pixels.
  if (!takes_heif_route(ext)) {
    if (auto f = choose_format(payload, ext)) {
      if (auto dec = make_format_decoder(*f, payload)) {
        if (auto h = dec->prepare(); h && std::uint64_t{h->width} * h->height > (1u << 20)) return 0;
      }
    }
  } else {
    // The HEIF route has no streaming path to compare, and libde265 does not promise the same
    // pixels twice for a corrupt stream; it only has to survive.
    if (payload.size() <= 4096) {
      (void)decode_to_fit(payload, ext, edge);
      (void)decode_to_rgba(payload, ext, edge);
    }
    return 0;
  }

  auto plain = decode_image(payload, ext);
  auto fitted = decode_to_fit(payload, ext, edge);
  auto rgba = decode_to_rgba(payload, ext, edge);
  require(plain.has_value() == fitted.has_value() && plain.has_value() == rgba.has_value(),
          "all paths succeed or fail together");
  if (!plain) {
    require(plain.error().status == fitted.error().status && plain.error().message == fitted.error().message,
            "same error on the plain and streaming paths");
    require(plain.error().status == rgba.error().status && plain.error().message == rgba.error().message,
            "same error on the plain and RGBA paths");
    return 0;
  }
  DecodedImage expected = std::move(*plain);
  if (expected.width > edge || expected.height > edge) expected = shrink_to_fit(expected, edge);
  require(expected == *fitted, "streaming shrink equals the plain path");
  const std::vector<std::uint8_t> want = convert_to_rgba(expected);
  require(rgba->width == expected.width && rgba->height == expected.height &&
              std::equal(rgba->pixels.begin(), rgba->pixels.end(), want.begin(), want.end()),
          "RGBA path equals the plain path converted");
  return 0;
}
