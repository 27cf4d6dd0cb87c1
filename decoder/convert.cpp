#include "decoder/convert.h"

namespace tolvane::decoder {
namespace {

inline std::uint8_t to8(std::uint8_t v) { return v; }
inline std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((std::uint32_t{v} + 128) / 257); }

template <class S>
void convert(const S* src, std::uint8_t* dst, std::size_t pixels, unsigned ch) {
  for (std::size_t i = 0; i < pixels; ++i, src += ch, dst += 4) {
    switch (ch) {
      case 1: dst[0] = dst[1] = dst[2] = to8(src[0]); dst[3] = 255; break;
      case 2: dst[0] = dst[1] = dst[2] = to8(src[0]); dst[3] = to8(src[1]); break;
      case 3: dst[0] = to8(src[0]); dst[1] = to8(src[1]); dst[2] = to8(src[2]); dst[3] = 255; break;
      default: dst[0] = to8(src[0]); dst[1] = to8(src[1]); dst[2] = to8(src[2]); dst[3] = to8(src[3]); break;
    }
  }
}

}  // namespace

std::vector<std::uint8_t> convert_to_rgba(const DecodedImage& image) {
  const std::size_t pixels = std::size_t{image.width} * image.height;
  std::vector<std::uint8_t> out(pixels * 4);
  if (is_16bit(image.type)) {
    convert(reinterpret_cast<const std::uint16_t*>(image.pixels.data()), out.data(), pixels, channels(image.type));
  } else {
    convert(image.pixels.data(), out.data(), pixels, channels(image.type));
  }
  return out;
}

}  // namespace tolvane::decoder
