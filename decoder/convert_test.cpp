/*
 * Checks convert_to_rgba on one-pixel images, each set against four hand-worked bytes. Types of 8
 * bits are written out as bytes, while one16 packs 16-bit samples into the byte buffer.
 */
#include "decoder/convert.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tolvane::decoder {
namespace {

// The samples are copied in the host's byte order. Pass exactly one sample per channel of t,
// because the copy length comes from the vector and not from the image.
DecodedImage one16(PixelType t, std::vector<std::uint16_t> samples) {
  DecodedImage img = DecodedImage::blank(1, 1, t);
  std::memcpy(img.pixels.data(), samples.data(), samples.size() * 2);
  return img;
}

TEST(ConvertToRgba, EveryPixelTypeBecomesFourBytes) {
  using V = std::vector<std::uint8_t>;
  // A 16-bit sample becomes the nearest multiple of 257: 32896 / 257 is 128, 128 / 257 is just
  // under a half and gives 0, and 129 gives 1.
  struct Case {
    const char* name;
    DecodedImage in;
    V want;
  } cases[] = {
      {"grey", {1, 1, PixelType::L8, {7}}, {7, 7, 7, 255}},
      {"grey with alpha", {1, 1, PixelType::La8, {7, 9}}, {7, 7, 7, 9}},
      {"rgb", {1, 1, PixelType::Rgb8, {1, 2, 3}}, {1, 2, 3, 255}},
      {"rgba", {1, 1, PixelType::Rgba8, {1, 2, 3, 4}}, {1, 2, 3, 4}},
      {"grey 16 full", one16(PixelType::L16, {65535}), {255, 255, 255, 255}},
      {"grey 16 rounds to 128", one16(PixelType::L16, {32896}), {128, 128, 128, 255}},
      {"grey 16 small rounds to 0", one16(PixelType::L16, {128}), {0, 0, 0, 255}},
      {"grey 16 just past half", one16(PixelType::L16, {129}), {1, 1, 1, 255}},
      {"grey alpha 16", one16(PixelType::La16, {257, 32896}), {1, 1, 1, 128}},
      {"rgb 16", one16(PixelType::Rgb16, {0, 257 * 200, 65535}), {0, 200, 255, 255}},
      {"rgba 16 alpha too", one16(PixelType::Rgba16, {65535, 0, 514, 128}), {255, 0, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert_to_rgba(c.in), c.want);
  }
}

}  // namespace
}  // namespace tolvane::decoder
