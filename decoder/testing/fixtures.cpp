/*
 * Builds a table of small image files in memory, each paired with the pixels that decoding it must
 * give. build() draws pictures with pattern and few_colors, passes them to the encoders and, where
 * the format keeps samples exactly, stores the same picture as the expected result. Where a format
 * rounds samples, changes the pixel type or sets a frame on a larger screen, the expected pixels
 * are worked out separately. Lossy entries also carry a tolerance. fixtures() is the way in: the
 * first call runs build(), and later calls return the same table.
 */
#include "decoder/testing/fixtures.h"

#include <cstring>

namespace tolvane::decoder::testing {
namespace {

// Grey values a packed grey PNG of `bits` can hold exactly.
DecodedImage packed_grey(std::uint32_t w, std::uint32_t h, int bits) {
  DecodedImage img = DecodedImage::blank(w, h, PixelType::L8);
  const unsigned max = (1u << bits) - 1;
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    // 255 / max divides evenly for 1, 2 and 4 bits (steps of 255, 85 and 17), so each sample packs
    // without loss. With 2 bits, i = 1 gives 7 % 4 = 3, then 3 × 85 = 255.
    img.pixels[i] = static_cast<std::uint8_t>((i * 7 + i / 5) % (max + 1) * (255 / max));
  }
  return img;
}

// GIF has one transparent index, so every transparent pixel reads back as 0, 0, 0, 0.
DecodedImage gif_picture(std::uint32_t w, std::uint32_t h, unsigned colors, std::uint32_t seed = 0) {
  DecodedImage img = few_colors(w, h, PixelType::Rgba8, colors);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    if (img.pixels[i + 3] == 0) {
      std::memset(&img.pixels[i], 0, 4);
    } else {
      // Only red moves, wrapping at 256. Visible pixels all get the same shift, so the number of
      // colours does not grow and the palette still suffices.
      img.pixels[i] = static_cast<std::uint8_t>(img.pixels[i] + seed);
    }
  }
  return img;
}

// Only alpha 0 changes, to 1; nothing is made opaque. The adjusted picture has to be both the
// encoder's input and the expected result, or the two would differ.
DecodedImage opaque_alpha_floor(DecodedImage img) {
  // The lossless WebP encoder may rewrite the colour of fully transparent pixels.
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = std::max<std::uint8_t>(img.pixels[i], 1);
  return img;
}

// Needs three bytes per pixel as input. It serves the RLE bitmaps, whose expected pixels have four
// channels although the source picture has three.
DecodedImage with_alpha(const DecodedImage& rgb, std::uint8_t a) {
  DecodedImage out = DecodedImage::blank(rgb.width, rgb.height, PixelType::Rgba8);
  for (std::size_t i = 0; i < std::size_t{rgb.width} * rgb.height; ++i) {
    std::memcpy(&out.pixels[i * 4], &rgb.pixels[i * 3], 3);
    out.pixels[i * 4 + 3] = a;
  }
  return out;
}

DecodedImage bmp555(const DecodedImage& rgb) {
  DecodedImage out = rgb;
  // Keeps the top five bits and scales 0..31 back to 0..255 with rounding: 100 becomes 12, then
  // (3060 + 15) / 31 = 99, while 255 stays 255.
  for (auto& v : out.pixels) v = static_cast<std::uint8_t>(((v >> 3) * 255 + 15) / 31);
  return out;
}

std::vector<Fixture> build() {
  std::vector<Fixture> f;
  // Width and height differ in these pictures, so swapped axes would show. The widths also
  // exercise row padding: 17 Rgb8 pixels take 51 bytes, which a BMP row fills up to 52.
  const auto grey = pattern(13, 7, PixelType::L8, 1);
  const auto grey_a = pattern(11, 9, PixelType::La8, 2);
  const auto rgb = pattern(17, 10, PixelType::Rgb8, 3);
  const auto rgba = pattern(10, 17, PixelType::Rgba8, 4);
  const auto pal = few_colors(15, 9, PixelType::Rgb8, 40);
  const auto pal_a = few_colors(9, 15, PixelType::Rgba8, 30);

  // PNG
  f.push_back({"png grey", "png", encode_png(grey), grey});
  for (int bits : {1, 2, 4}) {
    // 19 pixels do not fill whole bytes at any of these depths; at 1 bit a row takes 3 bytes with
    // 5 bits left over.
    const auto g = packed_grey(19, 5, bits);
    f.push_back({"png grey " + std::to_string(bits) + "-bit", "png", encode_png(g, {.grey_bits = bits}), g});
  }
  f.push_back({"png grey+alpha", "png", encode_png(grey_a), grey_a});
  f.push_back({"png rgb", "png", encode_png(rgb), rgb});
  f.push_back({"png rgba", "png", encode_png(rgba), rgba});
  f.push_back({"png palette", "png", encode_png(pal, {.palette = true}), pal});
  f.push_back({"png palette with tRNS", "png", encode_png(pal_a, {.palette = true}), pal_a});
  for (PixelType t : {PixelType::L16, PixelType::La16, PixelType::Rgb16, PixelType::Rgba16}) {
    const auto img = pattern(9, 6, t, 5);
    f.push_back({"png 16-bit " + std::to_string(channels(t)) + " channels", "png", encode_png(img), img});
  }
  f.push_back({"png interlaced rgb", "png", encode_png(rgb, {.interlaced = true}), rgb});
  const auto rgba16 = pattern(12, 11, PixelType::Rgba16, 6);
  f.push_back({"png interlaced 16-bit rgba", "png", encode_png(rgba16, {.interlaced = true}), rgba16});
  f.push_back({"png interlaced palette", "png", encode_png(pal_a, {.interlaced = true, .palette = true}), pal_a});

  // JPEG (lossy: compared with a tolerance)
  f.push_back({"jpeg grey", "jpg", encode_jpeg(grey), grey, 8});
  // Full chroma keeps the tolerance small: 4:2:0 would share colour between neighbouring pixels,
  // which differ in this pattern.
  f.push_back({"jpeg rgb 4:4:4", "jpg", encode_jpeg(rgb, {.full_chroma = true}), rgb, 10});
  f.push_back({"jpeg progressive", "jpeg", encode_jpeg(rgb, {.progressive = true, .full_chroma = true}), rgb, 10});
  {
    // Stored inverted, as Adobe writers do: R = C × K / 255.
    const auto cmyk = pattern(16, 8, PixelType::Rgba8, 7);
    DecodedImage want = DecodedImage::blank(16, 8, PixelType::Rgb8);
    for (std::size_t i = 0; i < 16 * 8; ++i) {
      for (int c = 0; c < 3; ++c) {
        // Adding 127 rounds to nearest: C = 200 and K = 100 give 20127 / 255 = 78.
        want.pixels[i * 3 + c] =
            static_cast<std::uint8_t>((cmyk.pixels[i * 4 + c] * unsigned{cmyk.pixels[i * 4 + 3]} + 127) / 255);
      }
    }
    f.push_back({"jpeg cmyk", "jpg", encode_cmyk_jpeg(16, 8, cmyk.pixels), want, 12});
  }

  // GIF
  const auto g1 = gif_picture(14, 9, 20);
  f.push_back({"gif", "gif", encode_gif(14, 9, {{g1}}), g1});
  f.push_back({"gif interlaced", "gif", encode_gif(14, 9, {{g1}}, true), g1});
  // The second frame has its red shifted by 99, so returning the wrong frame changes the pixels.
  f.push_back({"gif animated gives its first frame", "gif", encode_gif(14, 9, {{g1}, {gif_picture(14, 9, 20, 99)}}), g1});
  {
    const auto small = gif_picture(5, 4, 6);
    DecodedImage want = DecodedImage::blank(9, 7, PixelType::Rgba8);
    for (std::uint32_t y = 0; y < 4; ++y) {
      // The frame sits at left 2, top 1, so its first row starts at byte (1 × 9 + 2) × 4 = 44 of
      // the screen. Pixels outside the frame stay as blank() made them.
      std::memcpy(&want.pixels[((y + 1) * 9 + 2) * 4], &small.pixels[y * 5 * 4], 5 * 4);
    }
    f.push_back({"gif frame inside a larger screen", "gif", encode_gif(9, 7, {{small, 2, 1}}), want});
  }

  // WebP
  f.push_back({"webp lossless rgb", "webp", encode_webp(rgb), rgb});
  const auto rgba_w = opaque_alpha_floor(rgba);
  f.push_back({"webp lossless rgba", "webp", encode_webp(rgba_w), rgba_w});
  // Lossy WebP stores colour at half resolution in both directions, so single samples of this busy
  // pattern can land far off; hence the much wider tolerance than for JPEG.
  f.push_back({"webp lossy", "webp", encode_lossy_webp(rgb, 95), rgb, 160});
  f.push_back({"webp animated gives its first frame", "webp",
               encode_animated_webp({rgba_w, opaque_alpha_floor(pattern(10, 17, PixelType::Rgba8, 40))}), rgba_w});

  // BMP
  f.push_back({"bmp 1-bit", "bmp", encode_bmp(few_colors(21, 5, PixelType::Rgb8, 2), {.bpp = 1}),
               few_colors(21, 5, PixelType::Rgb8, 2)});
  const auto pal16 = few_colors(13, 6, PixelType::Rgb8, 16);
  f.push_back({"bmp 4-bit", "bmp", encode_bmp(pal16, {.bpp = 4}), pal16});
  f.push_back({"bmp 8-bit", "bmp", encode_bmp(pal, {.bpp = 8}), pal});
  f.push_back({"bmp 16-bit 5-5-5", "bmp", encode_bmp(rgb, {.bpp = 16}), bmp555(rgb)});
  f.push_back({"bmp 24-bit", "bmp", encode_bmp(rgb), rgb});
  f.push_back({"bmp 24-bit top-down", "bmp", encode_bmp(rgb, {.top_down = true}), rgb});
  f.push_back({"bmp 32-bit bit fields with alpha", "bmp", encode_bmp(rgba, {.bpp = 32}), rgba});
  f.push_back({"bmp core header 8-bit", "bmp", encode_bmp(pal, {.bpp = 8, .core_header = true}), pal});
  f.push_back({"bmp core header 24-bit", "bmp", encode_bmp(rgb, {.core_header = true}), rgb});
  f.push_back({"bmp rle8", "bmp", encode_bmp(pal, {.bpp = 8, .rle = true}), with_alpha(pal, 255)});
  f.push_back({"bmp rle4", "bmp", encode_bmp(pal16, {.bpp = 4, .rle = true}), with_alpha(pal16, 255)});

  // ICO
  {
    const auto big8 = few_colors(16, 16, PixelType::Rgba8, 12);
    const auto small32 = pattern(8, 8, PixelType::Rgba8, 8);
    const auto png32 = pattern(12, 12, PixelType::Rgba8, 9);
    // The 16 × 16 entry is largest but loses on depth (8 against 32); of the two 32-bit ones, 12 ×
    // 12 beats 8 × 8. The winner is in the middle, so picking by position fails.
    f.push_back({"ico several entries: highest depth, then largest", "ico",
                 encode_ico({{encode_ico_dib(big8, 8), 16, 16, 8},
                             {encode_png(png32), 12, 12, 32},
                             {encode_ico_dib(small32, 32), 8, 8, 32}}),
                 png32});
    const auto last = pattern(8, 8, PixelType::Rgba8, 10);
    f.push_back({"ico equal entries: the last wins", "ico",
                 encode_ico({{encode_ico_dib(small32, 32), 8, 8, 32}, {encode_ico_dib(last, 32), 8, 8, 32}}), last});
    // Both DIBs are really 8 × 8, so only the directory sizes can decide. Read as plain 0, the
    // second entry would lose to 100; read as 256, it wins.
    f.push_back({"ico stored size 0 means 256", "ico",
                 encode_ico({{encode_ico_dib(small32, 32), 100, 100, 32}, {encode_ico_dib(last, 32), 0, 0, 32}}),
                 last});
    f.push_back({"ico 8-bit with transparency mask", "ico", encode_ico({{encode_ico_dib(big8, 8), 16, 16, 8}}),
                 big8});
    const auto png16 = pattern(6, 5, PixelType::Rgba16, 11);
    // Four channels of 16 bits make the directory depth 64, and the expected picture stays Rgba16.
    f.push_back({"ico holding a 16-bit png", "ico", encode_ico({{encode_png(png16), 6, 5, 64}}), png16});
  }
  return f;
}

}  // namespace

const std::vector<Fixture>& fixtures() {
  // Built on first use and kept until the program ends, so callers may hold references to entries.
  static const std::vector<Fixture> all = build();
  return all;
}

}  // namespace tolvane::decoder::testing
