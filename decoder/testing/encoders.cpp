/*
 * Makes synthetic pictures and turns them into image files held in memory, for tests to feed to
 * the decoder. A picture from pattern or few_colors goes through an encode function, which returns
 * the finished file as Bytes: PNG, JPEG, GIF, WebP and HEIC come from their libraries, BMP and ICO
 * are laid out byte by byte. The indexed formats share palette_of, which turns pixels into palette
 * indices. The functions near the end rewrite the size a finished file declares without touching
 * its pixel data, and worker_request wraps a payload in a request. Nothing is kept between calls,
 * and the generated pictures depend on their arguments alone.
 */
#include "decoder/testing/encoders.h"

#include <cstdio>
#include <gif_lib.h>
#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

namespace tolvane::decoder::testing {
namespace {

// Low byte first, with bits above the sixteenth dropped: 0x0112 is appended as 12 01. The BMP and
// ICO writers and the little-endian Exif block rely on this order.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// A fixed integer hash, so the same input gives the same noise on every run. Each step can be
// undone, so two different inputs never share a full 32-bit result; they can once the callers mask
// or reduce it.
std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}

// The colours of an Rgb8/Rgba8 picture as RGBA keys, in first-seen order.
std::vector<std::uint32_t> palette_of(const DecodedImage& img, std::vector<std::uint8_t>& indices) {
  // Three or four bytes are read per pixel, so a grey picture must not come here: p[1] and p[2]
  // would belong to later pixels. A 16-bit one would be split wrongly too.
  const unsigned ch = channels(img.type);
  std::map<std::uint32_t, std::uint8_t> seen;
  std::vector<std::uint32_t> colors;
  indices.clear();
  for (std::size_t i = 0; i < std::size_t{img.width} * img.height; ++i) {
    const std::uint8_t* p = img.pixels.data() + i * ch;
    // Red sits in the lowest byte and alpha in the highest, so opaque red is 0xFF0000FF. Callers
    // unpack the keys in this order. Without an alpha channel the pixel counts as opaque.
    const std::uint32_t key = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(ch == 4 ? p[3] : 255) << 24;
    // A colour already seen keeps its first index. For a 257th colour the cast wraps to 0, but the
    // check below throws before that index is used.
    auto [it, added] = seen.emplace(key, static_cast<std::uint8_t>(colors.size()));
    if (added) {
      if (colors.size() == 256) throw std::runtime_error("more than 256 colours");
      colors.push_back(key);
    }
    indices.push_back(it->second);
  }
  return colors;
}

}  // namespace

// Gives the same picture for the same arguments, so expected pixels can be rebuilt instead of
// stored. Works for 8-bit and 16-bit types with up to four channels.
DecodedImage pattern(std::uint32_t w, std::uint32_t h, PixelType type, std::uint32_t seed) {
  DecodedImage img = DecodedImage::blank(w, h, type);
  const unsigned ch = channels(type);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (unsigned c = 0; c < ch; ++c) {
        // A smooth gradient plus noise, so that lossy encoders keep it close and shrinking has work.
        const std::uint32_t base = (x * 255 / std::max(w, 1u) + y * 97 / std::max(h, 1u) + c * 60) & 0xFF;
        // Noise from 0 to 31. The pixel number is multiplied by 4 to leave room for channels 0 to
        // 3, so that neighbouring samples do not share a hash input.
        const std::uint32_t noise = mix(seed * 2654435761u + (y * w + x) * 4 + c) & 0x1F;
        // The sum wraps instead of saturating: base 250 with noise 10 gives 4, so the gradient has
        // some sharp edges.
        const std::uint32_t v8 = (base + noise) & 0xFF;
        const std::size_t i = (std::size_t{y} * w + x) * ch + c;
        if (is_16bit(type)) {
          // The 8-bit value becomes the high byte and separate noise fills the low one, so
          // dropping the low byte gives back the 8-bit pattern. Here i counts samples, hence the
          // doubled byte offset below.
          const std::uint16_t v16 = static_cast<std::uint16_t>(v8 << 8 | (mix(seed + static_cast<std::uint32_t>(i)) & 0xFF));
          std::memcpy(img.pixels.data() + i * 2, &v16, 2);
        } else {
          img.pixels[i] = static_cast<std::uint8_t>(v8);
        }
      }
    }
  }
  return img;
}

// Scatters at most the given number of colours over the picture, few enough for a palette. The
// type must have 8-bit samples, since one byte is written per sample, and colors must not be zero,
// as it is a divisor.
DecodedImage few_colors(std::uint32_t w, std::uint32_t h, PixelType type, unsigned colors) {
  DecodedImage img = DecodedImage::blank(w, h, type);
  const unsigned ch = channels(type);
  for (std::uint32_t i = 0; i < w * h; ++i) {
    const std::uint32_t k = mix(i * 7 + 3) % colors;
    for (unsigned c = 0; c < ch; ++c) {
      img.pixels[std::size_t{i} * ch + c] = static_cast<std::uint8_t>(mix(k * 5 + c + 11) & 0xFF);
    }
    // Replaces the hashed alpha, so that it is either 0 or 255: colours 0, 3, 6 and so on are
    // fully transparent and the others opaque. The colour bytes under a transparent pixel stay as
    // hashed.
    if (ch == 4) img.pixels[std::size_t{i} * ch + 3] = k % 3 == 0 ? 0 : 255;
  }
  return img;
}

// Builds a small TIFF block whose directory holds an orientation entry, in either byte order. The
// value is written unchecked, so numbers outside the valid 1 to 8 can be produced as well. The
// prefix is what a JPEG APP1 segment needs in front of the block.
Bytes exif_orientation(std::uint16_t value, bool big_endian, bool with_prefix) {
  Bytes b;
  if (with_prefix) b = {'E', 'x', 'i', 'f', 0, 0};
  auto p16 = [&](std::uint32_t v) {
    if (big_endian) {
      b.push_back(static_cast<std::uint8_t>(v >> 8));
      b.push_back(static_cast<std::uint8_t>(v));
    } else {
      put16(b, v);
    }
  };
  auto p32 = [&](std::uint32_t v) {
    if (big_endian) {
      p16(v >> 16);
      p16(v & 0xFFFF);
    } else {
      put32(b, v);
    }
  };
  b.push_back(big_endian ? 'M' : 'I');
  b.push_back(big_endian ? 'M' : 'I');
  p16(42);
  // Offset of the first directory, which follows this 8-byte header directly. It counts from the
  // byte-order mark, so it stays 8 when the prefix is present.
  p32(8);
  p16(2);  // two entries: a neighbour tag first, so the reader has to walk
  // A text entry of four bytes, terminating zero included. Four bytes fit in the entry's value
  // field, so they stand there directly instead of an offset.
  p16(0x010F);
  p16(2);
  p32(4);
  b.insert(b.end(), {'T', 'v', 'x', 0});
  p16(0x0112);
  p16(3);
  p32(1);
  // A 16-bit value stands at the start of its four-byte field in both byte orders. Writing it as
  // one 32-bit number would move it to the last two bytes in the big-endian case.
  p16(value);
  p16(0);
  // A zero offset ends the chain: no second directory follows.
  p32(0);
  return b;
}

// ---- PNG ----

Bytes encode_png(const DecodedImage& img, const PngOptions& o) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png encode failed");
  }
  // libpng delivers the file in pieces, and each is appended to out through the io pointer. The
  // null flush function is enough because nothing is buffered here.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* o2 = static_cast<Bytes*>(png_get_io_ptr(p));
        o2->insert(o2->end(), d, d + n);
      },
      nullptr);
  const bool wide = is_16bit(img.type);
  int color = PNG_COLOR_TYPE_GRAY;
  switch (channels(img.type)) {
    case 2: color = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case 3: color = PNG_COLOR_TYPE_RGB; break;
    case 4: color = PNG_COLOR_TYPE_RGB_ALPHA; break;
    default: break;
  }
  int depth = wide ? 16 : 8;
  std::vector<std::uint8_t> indices;
  std::vector<Bytes> rows(img.height);
  // Needs an Rgb8 or Rgba8 picture, as palette_of does. Indices take a full byte each however few
  // colours there are, and grey_bits has no effect on this branch.
  if (o.palette) {
    const auto colors = palette_of(img, indices);
    std::vector<png_color> pal;
    std::vector<png_byte> trns;
    for (std::uint32_t c : colors) {
      pal.push_back({static_cast<png_byte>(c), static_cast<png_byte>(c >> 8), static_cast<png_byte>(c >> 16)});
      trns.push_back(static_cast<png_byte>(c >> 24));
    }
    png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_PALETTE,
                 o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, pal.data(), static_cast<int>(pal.size()));
    // The alpha list is written for four-channel pictures; for three channels every entry would be
    // 255, which is what a missing tRNS chunk means.
    if (channels(img.type) == 4) png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
    for (std::uint32_t y = 0; y < img.height; ++y) {
      rows[y].assign(indices.begin() + std::ptrdiff_t{y} * img.width, indices.begin() + std::ptrdiff_t{y + 1} * img.width);
    }
  } else {
    // PNG allows depths below 8 for grey and palette images, so a smaller grey_bits belongs with a
    // one-channel 8-bit picture. A value of 8 or more leaves the depth at 8 or 16.
    if (o.grey_bits < 8) depth = o.grey_bits;
    png_set_IHDR(png, info, img.width, img.height, depth, color,
                 o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    for (std::uint32_t y = 0; y < img.height; ++y) {
      const std::uint8_t* src = img.pixels.data() + y * img.row_bytes();
      if (depth < 8) {
        // Rows are rounded up to whole bytes: 10 pixels at 2 bits make 20 bits, so 3 bytes. They
        // start at zero because pixels are merged in with OR.
        Bytes packed((img.width * depth + 7) / 8, 0);
        const unsigned max = (1u << depth) - 1;
        for (std::uint32_t x = 0; x < img.width; ++x) {
          // Scales 0 to 255 down to the depth's range, rounding down. At 2 bits a sample of 200
          // gives 200 * 3 / 255 = 2; as pixel 1 it is shifted left by 4, since the leftmost pixel
          // takes the highest bits.
          const unsigned v = src[x] * max / 255;
          packed[x * depth / 8] |= static_cast<std::uint8_t>(v << (8 - depth - (x * depth) % 8));
        }
        rows[y] = std::move(packed);
      } else if (wide) {
        // PNG stores 16-bit samples high byte first, while the picture holds them in host order.
        // The swap therefore expects a little-endian host.
        Bytes be(img.row_bytes());
        for (std::size_t i = 0; i < be.size(); i += 2) {
          be[i] = src[i + 1];
          be[i + 1] = src[i];
        }
        rows[y] = std::move(be);
      } else {
        rows[y].assign(src, src + img.row_bytes());
      }
    }
  }
  // Stored as given. An eXIf chunk starts with the byte-order mark, so a block from
  // exif_orientation belongs here without its prefix.
  if (o.exif) png_set_eXIf_1(png, info, static_cast<png_uint_32>(o.exif->size()), const_cast<png_bytep>(o.exif->data()));
  std::vector<png_bytep> ptrs;
  // libpng is given pointers to the rows, not copies, so rows and ptrs must both stay unchanged
  // until png_write_png returns. Rows are passed whole and in order even for an interlaced file,
  // which libpng splits into passes itself.
  for (auto& r : rows) ptrs.push_back(r.data());
  png_set_rows(png, info, ptrs.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// ---- JPEG ----

namespace {

// Shared by the grey, RGB and CMYK encoders. The pixels must be h rows of w * comps bytes with no
// padding between them.
Bytes jpeg_compress(std::uint32_t w, std::uint32_t h, int comps, J_COLOR_SPACE space, const std::uint8_t* pixels,
                    const JpegOptions& o) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // The library allocates the output buffer and may replace it as it grows. mem and size are final
  // after jpeg_finish_compress, and the buffer is then ours to free.
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = comps;
  c.in_color_space = space;
  // The defaults are derived from the input colour space and component count, so those come first.
  // Quality, sampling and progression come after, because this call would reset them.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.quality, TRUE);
  // Equal sampling factors keep colour at full resolution. The defaults for colour images store it
  // at half the width and height.
  if (o.full_chroma && comps == 3) {
    for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  }
  if (o.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  // An extra marker has to go between starting the compressor and writing the first line. The body
  // is written as given, so an Exif block needs its prefix here.
  if (o.exif) jpeg_write_marker(&c, JPEG_APP0 + 1, o.exif->data(), static_cast<unsigned>(o.exif->size()));
  while (c.next_scanline < h) {
    // The library advances next_scanline with each line written, which both selects the row and
    // ends the loop.
    JSAMPROW row = const_cast<JSAMPROW>(pixels + std::size_t{c.next_scanline} * w * comps);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(mem, mem + size);
  std::free(mem);
  return out;
}

}  // namespace

// Any type but L8 is read as three bytes per pixel, so the picture must be L8 or Rgb8; a fourth
// channel would shift every pixel after the first.
Bytes encode_jpeg(const DecodedImage& img, const JpegOptions& o) {
  const bool grey = img.type == PixelType::L8;
  return jpeg_compress(img.width, img.height, grey ? 1 : 3, grey ? JCS_GRAYSCALE : JCS_RGB, img.pixels.data(), o);
}

// Expects w * h * 4 bytes. The samples are compressed as CMYK without conversion or inversion, at
// the default options.
Bytes encode_cmyk_jpeg(std::uint32_t w, std::uint32_t h, const Bytes& cmyk) {
  return jpeg_compress(w, h, 4, JCS_CMYK, cmyk.data(), JpegOptions{});
}

// The length field counts its own two bytes but not the marker: a body of 3 bytes is declared as
// 5. As the field has 16 bits, the body can be at most 65533 bytes.
Bytes jpeg_segment(std::uint8_t marker, const Bytes& body) {
  const std::size_t len = body.size() + 2;
  Bytes seg(4 + body.size());
  seg[0] = 0xFF;
  seg[1] = marker;
  seg[2] = static_cast<std::uint8_t>(len >> 8);
  seg[3] = static_cast<std::uint8_t>(len);
  std::copy(body.begin(), body.end(), seg.begin() + 4);
  return seg;
}

// size is the length of the whole body, namespace included; a smaller size cuts the namespace
// short. The rest is filler, not real XMP.
Bytes jpeg_xmp_segment(std::size_t size) {
  static constexpr char kNs[] = "http://ns.adobe.com/xap/1.0/";
  Bytes body(size, 'x');
  // sizeof includes the terminating zero, which is needed to separate the namespace from the
  // packet.
  std::copy_n(kNs, std::min(size, sizeof kNs), body.begin());
  return jpeg_segment(0xE1, body);
}

Bytes with_jpeg_segments(Bytes jpeg, const std::vector<Bytes>& segments) {
  // Position just after the file's first segment: two bytes of start marker, two of segment
  // marker, then the declared length. A 16-byte JFIF segment gives 20. The JFIF header thus stays
  // first, where readers expect it.
  std::size_t at = 2 + 2 + (std::size_t{jpeg[4]} << 8 | jpeg[5]);
  for (const Bytes& s : segments) {
    jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), s.begin(), s.end());
    // Moving past the inserted segment keeps the segments in the order of the list.
    at += s.size();
  }
  return jpeg;
}

// ---- GIF ----

Bytes encode_gif(std::uint32_t screen_w, std::uint32_t screen_h, const std::vector<GifFrame>& frames,
                 bool interlaced) {
  Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* d, int n) {
        auto* o2 = static_cast<Bytes*>(g->UserData);
        o2->insert(o2->end(), d, d + n);
        return n;
      },
      &err);
  // The 89a version is needed for the graphics control extension written before each frame.
  EGifSetGifVersion(gif, true);
  // No global colour map is given, so every frame brings its own and the 256-colour limit applies
  // per frame.
  EGifPutScreenDesc(gif, static_cast<int>(screen_w), static_cast<int>(screen_h), 8, 0, nullptr);
  for (const GifFrame& f : frames) {
    std::vector<std::uint8_t> idx;
    auto colors = palette_of(f.image, idx);
    int transparent = NO_TRANSPARENT_COLOR;
    for (std::size_t i = 0; i < colors.size(); ++i) {
      // GIF can mark one index per frame as transparent; if several colours have alpha 0, the last
      // one is marked. Partly transparent colours are stored as opaque.
      if ((colors[i] >> 24) == 0) transparent = static_cast<int>(i);
    }
    // giflib accepts colour maps whose size is a power of two, so the count is rounded up: 5
    // colours get a map of 8.
    int size = 2;
    while (size < static_cast<int>(colors.size())) size *= 2;
    ColorMapObject* map = GifMakeMapObject(size, nullptr);
    for (std::size_t i = 0; i < colors.size(); ++i) {
      map->Colors[i] = {static_cast<GifByteType>(colors[i]), static_cast<GifByteType>(colors[i] >> 8),
                        static_cast<GifByteType>(colors[i] >> 16)};
    }
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = transparent;
    gcb.DelayTime = 10;
    GifByteType ext[4];
    // The extension applies to the image that follows it, so it must be written before the image
    // descriptor.
    const size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    EGifPutImageDesc(gif, static_cast<int>(f.left), static_cast<int>(f.top), static_cast<int>(f.image.width),
                     static_cast<int>(f.image.height), interlaced, map);
    std::vector<std::uint32_t> order;
    // The interlaced flag changes just the header, so the lines have to be sent in pass order
    // here. For a height of 10 that is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
    if (interlaced) {
      for (std::uint32_t y = 0; y < f.image.height; y += 8) order.push_back(y);
      for (std::uint32_t y = 4; y < f.image.height; y += 8) order.push_back(y);
      for (std::uint32_t y = 2; y < f.image.height; y += 4) order.push_back(y);
      for (std::uint32_t y = 1; y < f.image.height; y += 2) order.push_back(y);
    } else {
      for (std::uint32_t y = 0; y < f.image.height; ++y) order.push_back(y);
    }
    for (std::uint32_t y : order) {
      EGifPutLine(gif, idx.data() + std::size_t{y} * f.image.width, static_cast<int>(f.image.width));
    }
    GifFreeMapObject(map);
  }
  // Closing writes the trailer, so out is a complete file only after this call.
  EGifCloseFile(gif, &err);
  return out;
}

// ---- WebP ----

Bytes encode_webp(const DecodedImage& img, std::optional<Bytes> exif) {
  std::uint8_t* data = nullptr;
  const int stride = static_cast<int>(img.row_bytes());
  // Types other than Rgba8 are read as three bytes per pixel. Pixels survive exactly, except that
  // the default lossless settings may change the colour under fully transparent ones.
  const std::size_t n = img.type == PixelType::Rgba8
                            ? WebPEncodeLosslessRGBA(img.pixels.data(), static_cast<int>(img.width),
                                                     static_cast<int>(img.height), stride, &data)
                            : WebPEncodeLosslessRGB(img.pixels.data(), static_cast<int>(img.width),
                                                    static_cast<int>(img.height), stride, &data);
  // The encoder returns 0 on failure, which makes the result empty.
  Bytes out(data, data + n);
  WebPFree(data);
  if (!exif) return out;
  // Metadata needs the extended container, so the finished file is taken apart and reassembled
  // with an EXIF chunk. The assembled buffer belongs to the library and is copied before it is
  // cleared.
  WebPMux* mux = WebPMuxNew();
  const WebPData image{out.data(), out.size()};
  WebPMuxSetImage(mux, &image, 1);
  const WebPData chunk{exif->data(), exif->size()};
  WebPMuxSetChunk(mux, "EXIF", &chunk, 1);
  WebPData assembled{};
  WebPMuxAssemble(mux, &assembled);
  Bytes with(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return with;
}

// Same input rules as encode_webp, but the pixels come back only approximately. Quality runs from
// 0 to 100, and a failed encode gives an empty result.
Bytes encode_lossy_webp(const DecodedImage& img, float quality) {
  std::uint8_t* data = nullptr;
  const int stride = static_cast<int>(img.row_bytes());
  const std::size_t n =
      img.type == PixelType::Rgba8
          ? WebPEncodeRGBA(img.pixels.data(), static_cast<int>(img.width), static_cast<int>(img.height), stride,
                           quality, &data)
          : WebPEncodeRGB(img.pixels.data(), static_cast<int>(img.width), static_cast<int>(img.height), stride,
                          quality, &data);
  Bytes out(data, data + n);
  WebPFree(data);
  return out;
}

// Needs at least one frame, and all frames must have the size of the first, since that size is
// used to import each of them.
Bytes encode_animated_webp(const std::vector<DecodedImage>& frames) {
  WebPAnimEncoderOptions opts;
  WebPAnimEncoderOptionsInit(&opts);
  opts.allow_mixed = 0;
  const int w = static_cast<int>(frames.front().width), h = static_cast<int>(frames.front().height);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(w, h, &opts);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int t = 0;
  for (const DecodedImage& f : frames) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    // Lossless coding works on ARGB pixels, so this must be set before the import; otherwise the
    // picture would be converted to YUV and lose detail.
    pic.use_argb = 1;
    pic.width = w;
    pic.height = h;
    if (f.type == PixelType::Rgba8) {
      WebPPictureImportRGBA(&pic, f.pixels.data(), static_cast<int>(f.row_bytes()));
    } else {
      WebPPictureImportRGB(&pic, f.pixels.data(), static_cast<int>(f.row_bytes()));
    }
    // t is the frame's start time in milliseconds: 0, 100, 200 and so on.
    WebPAnimEncoderAdd(enc, &pic, t, &config);
    WebPPictureFree(&pic);
    t += 100;
  }
  // The null frame marks the end of the animation and so gives the last frame its duration. With
  // three frames it comes at 300.
  WebPAnimEncoderAdd(enc, nullptr, t, nullptr);
  WebPData data{};
  WebPAnimEncoderAssemble(enc, &data);
  Bytes out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return out;
}

// ---- BMP and ICO (by hand, following the published layout) ----

namespace {

// Pixel rows bottom-up (or top-down), each padded to 4 bytes.
Bytes bmp_rows(const DecodedImage& img, int bpp, bool top_down, const std::vector<std::uint8_t>& idx) {
  const unsigned ch = channels(img.type);
  // Rounds the row's bits up to a multiple of 32: 5 pixels at 24 bits are 120 bits, so 16 bytes.
  const std::size_t stride = (std::size_t{img.width} * static_cast<unsigned>(bpp) + 31) / 32 * 4;
  Bytes out;
  for (std::uint32_t i = 0; i < img.height; ++i) {
    const std::uint32_t y = top_down ? i : img.height - 1 - i;
    Bytes row(stride, 0);
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const std::uint8_t* p = img.pixels.data() + (std::size_t{y} * img.width + x) * ch;
      const std::uint8_t a = ch == 4 ? p[3] : 255;
      const std::size_t k = std::size_t{y} * img.width + x;
      switch (bpp) {
        // The leftmost pixel takes the highest bits. Indices must be below 1 << bpp, or their
        // extra bits would run into neighbouring pixels or be lost.
        case 1: row[x / 8] |= static_cast<std::uint8_t>(idx[k] << (7 - x % 8)); break;
        case 4: row[x / 2] |= static_cast<std::uint8_t>(idx[k] << (x % 2 == 0 ? 4 : 0)); break;
        case 8: row[x] = idx[k]; break;
        case 16: {
          // Five bits per channel with red on top and the highest bit unused: (255, 128, 8)
          // becomes 31, 16 and 1, so 0x7E01, stored as 01 7E.
          const std::uint32_t v = (p[0] >> 3) << 10 | (p[1] >> 3) << 5 | (p[2] >> 3);
          row[2 * x] = static_cast<std::uint8_t>(v);
          row[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
          break;
        }
        case 24:
          row[3 * x] = p[2], row[3 * x + 1] = p[1], row[3 * x + 2] = p[0];
          break;
        default:
          // Blue comes first in memory. The fourth byte is real alpha, or 255 if the picture has
          // no alpha channel.
          row[4 * x] = p[2], row[4 * x + 1] = p[1], row[4 * x + 2] = p[0], row[4 * x + 3] = a;
          break;
      }
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// RLE8/RLE4, one line at a time, mixing encoded runs and absolute stretches so that both are read.
Bytes bmp_rle(const DecodedImage& img, int bpp, const std::vector<std::uint8_t>& idx) {
  Bytes out;
  for (std::uint32_t i = 0; i < img.height; ++i) {
    // Lines are taken bottom-up, the order compressed bitmaps use.
    const std::uint8_t* line = idx.data() + std::size_t{img.height - 1 - i} * img.width;
    std::uint32_t x = 0;
    bool literal = false;
    while (x < img.width) {
      const std::uint32_t left = img.width - x;
      // An absolute stretch needs three pixels or more, because counts 0, 1 and 2 after a zero
      // byte are escape codes. Shorter remainders go out as runs.
      if (literal && left >= 3) {
        const std::uint32_t n = std::min<std::uint32_t>(left, 5);
        out.push_back(0);
        out.push_back(static_cast<std::uint8_t>(n));
        Bytes data;
        for (std::uint32_t k = 0; k < n; ++k) {
          if (bpp == 8) {
            data.push_back(line[x + k]);
          } else if (k % 2 == 0) {
            data.push_back(static_cast<std::uint8_t>(line[x + k] << 4));
          } else {
            data.back() |= line[x + k];
          }
        }
        // Absolute data is padded to an even length: five pixels take 5 bytes plus one at 8 bits,
        // and 3 bytes plus one at 4 bits.
        if (data.size() % 2 != 0) data.push_back(0);
        out.insert(out.end(), data.begin(), data.end());
        x += n;
      } else if (bpp == 8) {
        // The run stops at 255, the most its one-byte count can hold.
        std::uint32_t n = 1;
        while (x + n < img.width && n < 255 && line[x + n] == line[x]) ++n;
        out.push_back(static_cast<std::uint8_t>(n));
        out.push_back(line[x]);
        x += n;
      } else {
        // An RLE4 run alternates between two indices, so any two neighbouring pixels can form one
        // without being equal.
        const std::uint32_t n = std::min<std::uint32_t>(left, 2);
        out.push_back(static_cast<std::uint8_t>(n));
        out.push_back(static_cast<std::uint8_t>(line[x] << 4 | (n == 2 ? line[x + 1] : 0)));
        x += n;
      }
      // Switches between the two forms. A 4-bit line of 8 pixels becomes a run of 2, an absolute
      // stretch of 5 and a run of 1.
      literal = !literal;
    }
    // Zero, zero ends the line; the zero, one after the loop ends the bitmap.
    out.push_back(0);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(1);
  return out;
}

}  // namespace

Bytes encode_bmp(const DecodedImage& img, const BmpOptions& o) {
  std::vector<std::uint8_t> idx;
  std::vector<std::uint32_t> colors;
  if (o.bpp <= 8) colors = palette_of(img, idx);
  const bool bitfields = o.bpp == 32;
  // bmp_rle takes no row order and writes bottom-up, so rle must not be combined with top_down. It
  // handles 4 and 8 bits per pixel.
  Bytes pixels = o.rle ? bmp_rle(img, o.bpp, idx) : bmp_rows(img, o.bpp, o.top_down, idx);
  const std::uint32_t header = o.core_header ? 12 : (bitfields ? 56 : 40);
  const std::uint32_t entry = o.core_header ? 3 : 4;
  // The table has its full size however few colours are used. At 4 bits with the 40-byte header it
  // takes 64 bytes, so the pixels start at 14 + 40 + 64 = 118.
  const std::uint32_t palette = o.bpp <= 8 ? (1u << o.bpp) * entry : 0;
  const std::uint32_t offset = 14 + header + palette;
  Bytes b = {'B', 'M'};
  put32(b, offset + static_cast<std::uint32_t>(pixels.size()));
  put32(b, 0);
  put32(b, offset);
  put32(b, header);
  if (o.core_header) {
    // The core header holds 16-bit sizes, so larger ones are cut, and it has no field for
    // compression or row order.
    put16(b, img.width);
    put16(b, img.height);
    put16(b, 1);
    put16(b, static_cast<std::uint32_t>(o.bpp));
  } else {
    put32(b, img.width);
    // A negative height marks rows stored from the top: 3 is written as 0xFFFFFFFD.
    put32(b, o.top_down ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(img.height)) : img.height);
    put16(b, 1);
    put16(b, static_cast<std::uint32_t>(o.bpp));
    put32(b, o.rle ? (o.bpp == 8 ? 1 : 2) : (bitfields ? 3 : 0));
    put32(b, static_cast<std::uint32_t>(pixels.size()));
    put32(b, 2835);
    put32(b, 2835);
    // Zero colours used means the full table of 1 << bpp entries, matching what is written below.
    put32(b, 0);
    put32(b, 0);
    if (bitfields) {
      // Masks for red, green, blue and alpha, matching the blue-first byte order that bmp_rows
      // writes at 32 bits.
      put32(b, 0x00FF0000);
      put32(b, 0x0000FF00);
      put32(b, 0x000000FF);
      put32(b, 0xFF000000);
    }
  }
  for (std::uint32_t i = 0; i < palette / entry; ++i) {
    // Entries past the last colour are black. Keys have red lowest, while the table wants blue
    // first, hence the reversed shifts.
    const std::uint32_t c = i < colors.size() ? colors[i] : 0;
    b.push_back(static_cast<std::uint8_t>(c >> 16));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
    b.push_back(static_cast<std::uint8_t>(c));
    if (entry == 4) b.push_back(0);
  }
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

// The bitmap as an icon holds it: no file header, then colour rows and a transparency mask. The
// result is meant as the data of an entry for encode_ico.
Bytes encode_ico_dib(const DecodedImage& img, int bpp) {
  std::vector<std::uint8_t> idx;
  std::vector<std::uint32_t> colors;
  if (bpp <= 8) colors = palette_of(img, idx);
  Bytes b;
  put32(b, 40);
  put32(b, img.width);
  // The declared height covers the colour rows and the mask together, so a 16-line icon says 32.
  put32(b, img.height * 2);
  put16(b, 1);
  put16(b, static_cast<std::uint32_t>(bpp));
  for (int i = 0; i < 6; ++i) put32(b, 0);
  if (bpp <= 8) {
    for (std::uint32_t i = 0; i < (1u << bpp); ++i) {
      const std::uint32_t c = i < colors.size() ? colors[i] : 0;
      b.insert(b.end(), {static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                         static_cast<std::uint8_t>(c), 0});
    }
  }
  const Bytes rows = bmp_rows(img, bpp, false, idx);
  b.insert(b.end(), rows.begin(), rows.end());
  // The mask has one bit per pixel with rows padded to 4 bytes: a width of 33 takes 8. Like the
  // colour rows, it runs bottom-up.
  const std::size_t mask_stride = (std::size_t{img.width} + 31) / 32 * 4;
  const unsigned ch = channels(img.type);
  for (std::uint32_t i = 0; i < img.height; ++i) {
    const std::uint32_t y = img.height - 1 - i;
    Bytes m(mask_stride, 0);
    for (std::uint32_t x = 0; x < img.width; ++x) {
      // A set bit means transparent, and just alpha 0 counts. A picture without alpha gets an
      // all-zero mask, which leaves it fully opaque.
      const bool clear = ch == 4 && img.pixels[(std::size_t{y} * img.width + x) * 4 + 3] == 0;
      if (clear) m[x / 8] |= static_cast<std::uint8_t>(1u << (7 - x % 8));
    }
    b.insert(b.end(), m.begin(), m.end());
  }
  return b;
}

Bytes encode_ico(const std::vector<IcoEntry>& entries) {
  Bytes b;
  put16(b, 0);
  put16(b, 1);
  put16(b, static_cast<std::uint32_t>(entries.size()));
  // Data starts after the 6-byte header and 16 bytes per entry. With two entries the first is at
  // 38; if it is 100 bytes long, the second is at 138.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
  for (const IcoEntry& e : entries) {
    // The directory's sizes and depth are copied from the entry without checking them against its
    // data, so the two can be made to disagree.
    b.push_back(e.dir_width);
    b.push_back(e.dir_height);
    b.push_back(0);
    b.push_back(0);
    put16(b, 1);
    put16(b, e.dir_bpp);
    put32(b, static_cast<std::uint32_t>(e.data.size()));
    put32(b, offset);
    offset += static_cast<std::uint32_t>(e.data.size());
  }
  // Must follow the order of the directory loop, on which the offsets depend.
  for (const IcoEntry& e : entries) b.insert(b.end(), e.data.begin(), e.data.end());
  return b;
}

// ---- HEIC ----

Bytes encode_heic(const DecodedImage& rgb8, int quality, int orientation) {
  // Without an HEVC encoder in libheif the result is empty, so callers have to tell that apart
  // from a real file.
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) return {};
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc);
  heif_encoder_set_lossy_quality(enc, quality);
  heif_encoder_set_parameter_string(enc, "preset", "ultrafast");
  heif_image* img = nullptr;
  heif_image_create(static_cast<int>(rgb8.width), static_cast<int>(rgb8.height), heif_colorspace_RGB,
                    heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, static_cast<int>(rgb8.width), static_cast<int>(rgb8.height), 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (std::uint32_t y = 0; y < rgb8.height; ++y) {
    // libheif chooses its own stride, which may exceed the row's length, so rows are copied one at
    // a time. The picture must have three 8-bit channels.
    std::memcpy(plane + std::size_t{y} * static_cast<std::size_t>(stride), rgb8.pixels.data() + y * rgb8.row_bytes(),
                rgb8.row_bytes());
  }
  heif_encoding_options* opts = heif_encoding_options_alloc();
  // libheif numbers orientations as Exif does, 1 to 8, so the number passes straight through.
  opts->image_orientation = static_cast<heif_orientation>(orientation);
  heif_context_encode_image(ctx, img, enc, opts, nullptr);
  heif_encoding_options_free(opts);
  Bytes out;
  heif_writer writer{};
  writer.writer_api_version = 1;
  // libheif hands over the finished file through this callback; user is the out vector passed to
  // heif_context_write.
  writer.write = [](heif_context*, const void* data, size_t size, void* user) {
    auto* o = static_cast<Bytes*>(user);
    o->insert(o->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
  };
  heif_context_write(ctx, &writer, &out);
  heif_image_release(img);
  heif_encoder_release(enc);
  heif_context_free(ctx);
  return out;
}

}  // namespace tolvane::decoder::testing

#include <zlib.h>

namespace tolvane::decoder::testing {

namespace {
// Overwrites four bytes in place, high byte first. The checked access throws if the file is too
// short, instead of writing past its end.
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// Overwrites the n lowest bytes of v, low byte first, with the same bounds check.
void put_le(Bytes& b, std::size_t at, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

Bytes png_with_size(Bytes png, std::uint32_t w, std::uint32_t h) {
  // Signature (8), IHDR length (4), "IHDR" (4), width at 16, height at 20, CRC at 29.
  put_be32(png, 16, w);
  put_be32(png, 20, h);
  // The checksum covers the chunk type and its 13 data bytes, 17 in all, so it has to be computed
  // after both sizes are in place. A stale one would make readers reject the header before looking
  // at the size.
  put_be32(png, 29, static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17)));
  return png;
}

Bytes jpeg_with_size(Bytes jpeg, std::uint16_t w, std::uint16_t h) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    // Finds the first baseline, extended or progressive frame header. The search goes byte by
    // byte, not by segment, so earlier segments must not contain such a pair.
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC1 || jpeg[i + 1] == 0xC2)) {
      // The marker and length take four bytes and the precision one, then height comes before
      // width, high bytes first.
      jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(h);
      jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(w);
      return jpeg;
    }
  }
  throw std::runtime_error("no SOF marker");
}

// Changes the logical screen alone; the frames keep their own sizes and positions.
Bytes gif_with_screen(Bytes gif, std::uint16_t w, std::uint16_t h) {
  put_le(gif, 6, w, 2);
  put_le(gif, 8, h, 2);
  return gif;
}

// These offsets fit headers with 32-bit sizes, not the core header. A negative height declares
// rows from the top.
Bytes bmp_with_size(Bytes bmp, std::int32_t w, std::int32_t h) {
  put_le(bmp, 18, static_cast<std::uint32_t>(w), 4);
  put_le(bmp, 22, static_cast<std::uint32_t>(h), 4);
  return bmp;
}

Bytes heic_grid_with_size(Bytes heic, std::uint16_t w, std::uint16_t h) {
  // The grid's description in "idat": version, flags (0: 16-bit sides), rows - 1, columns - 1, then
  // its width and height. The grid item's "ispe" is the file's last.
  static constexpr std::string_view kIdat = "idat", kIspe = "ispe";
  const auto idat = std::search(heic.begin(), heic.end(), kIdat.begin(), kIdat.end());
  const auto ispe = std::find_end(heic.begin(), heic.end(), kIspe.begin(), kIspe.end());
  // Both boxes must be long enough for the fields rewritten below, and the flags must be zero,
  // because other flags could mean 32-bit sides at different offsets.
  if (idat == heic.end() || heic.end() - idat < 12 || idat[5] != 0 || ispe == heic.end() || heic.end() - ispe < 16) {
    throw std::runtime_error("no grid image");
  }
  const auto at = static_cast<std::size_t>(idat - heic.begin());
  heic[at + 8] = static_cast<std::uint8_t>(w >> 8);
  heic[at + 9] = static_cast<std::uint8_t>(w);
  heic[at + 10] = static_cast<std::uint8_t>(h >> 8);
  heic[at + 11] = static_cast<std::uint8_t>(h);
  // The size is declared in both places, so both are changed to keep the file consistent with
  // itself. After the box name come four bytes of version and flags, which puts width at 8 and
  // height at 12.
  put_be32(heic, static_cast<std::size_t>(ispe - heic.begin()) + 8, w);
  put_be32(heic, static_cast<std::size_t>(ispe - heic.begin()) + 12, h);
  return heic;
}

// Numbers are written low byte first. The extension's length has one byte, so it must not exceed
// 255 characters.
Bytes worker_request(std::uint32_t edge, std::string_view ext, const Bytes& payload, std::int64_t declared,
                     std::string_view magic) {
  Bytes b(magic.begin(), magic.end());
  b.push_back(1);
  b.push_back(1);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(edge >> (8 * i)));
  b.push_back(static_cast<std::uint8_t>(ext.size()));
  b.insert(b.end(), ext.begin(), ext.end());
  // A negative declared means the payload's true length. Any other value is written as is, so a
  // request can promise more or fewer bytes than follow.
  const std::uint64_t len = declared < 0 ? payload.size() : static_cast<std::uint64_t>(declared);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

}  // namespace tolvane::decoder::testing
