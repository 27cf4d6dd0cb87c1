// BMP and the DIBs inside ICO files, written here: uncompressed 1/4/8/16/24/32-bit, bit fields and
// RLE4/RLE8. Every read is checked against the payload; rows go to the sink as they are decoded.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "decoder/codec.h"

namespace tolvane::decoder {
namespace {

constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

// Little-endian read without a bounds check: the caller must already know that the bytes from `at`
// on are inside the span.
std::uint32_t u16_at(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at] | d[at + 1] << 8);
}
std::uint32_t u32_at(std::span<const std::uint8_t> d, std::size_t at) {
  return u16_at(d, at) | u16_at(d, at + 2) << 16;
}

// One colour channel described by a bit mask, scaled to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  unsigned bits = 0;

  // Returns false for a mask with gaps. A zero mask is accepted and gives a channel of no bits,
  // which get() reads as 0.
  static bool make(std::uint32_t mask, Channel& out) {
    out = {};
    if (mask == 0) return true;
    out.mask = mask;
    out.shift = static_cast<unsigned>(std::countr_zero(mask));
    out.bits = static_cast<unsigned>(std::popcount(mask));
    const std::uint64_t run = std::uint64_t{mask} >> out.shift;
    // A solid run of ones plus one shares no bit with the run: 0x7C00 shifts down to 0x1F, and
    // 0x1F & 0x20 is 0. A mask of 5 leaves 5 & 6 = 4 and is refused.
    return (run & (run + 1)) == 0;  // contiguous
  }
  std::uint8_t get(std::uint32_t px) const {
    if (bits == 0) return 0;
    const std::uint32_t v = (px & mask) >> shift;
    // Wider channels keep their top eight bits.
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    const std::uint32_t max = (1u << bits) - 1;
    // Half the maximum is added to round to nearest: the 5-bit value 16 gives (16 * 255 + 15) / 31
    // = 132.
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

// Serves both whole BMP files and DIBs inside an ICO, told apart by ico_. prepare() checks the
// header and fills the fields that decode() uses without testing them again, so decode() depends
// on its success.
class BmpDecoder final : public FormatDecoder {
 public:
  BmpDecoder(std::span<const std::uint8_t> data, bool in_ico) : data_(data), ico_(in_ico) {}

  DecodeResult<ImageHeader> prepare() override {
    std::size_t dib = 0;
    if (!ico_) {
      // The 18 bytes are the 14-byte file header plus the 4-byte DIB header size read next.
      if (data_.size() < 18 || data_[0] != 'B' || data_[1] != 'M') return decode_failed("BMP file header is truncated");
      pixel_offset_ = u32_at(data_, 10);
      dib = 14;
    } else if (data_.size() < 4) {
      return decode_failed("BMP header is truncated");
    }
    const std::uint32_t hsize = u32_at(data_, dib);
    if (hsize != 12 && hsize != 40 && hsize != 52 && hsize != 56 && hsize != 64 && hsize != 108 && hsize != 124) {
      return decode_failed("unsupported BMP header size");
    }
    if (data_.size() - dib < hsize) return decode_failed("BMP header is truncated");
    std::int64_t width = 0, height = 0;
    std::uint32_t planes = 0, colors_used = 0;
    std::size_t palette_at = dib + hsize;
    unsigned entry = 4;
    // The 12-byte header stores 16-bit sizes and has palette entries of three bytes; the larger
    // ones use 32-bit sizes and four-byte entries.
    if (hsize == 12) {
      width = u16_at(data_, dib + 4);
      height = u16_at(data_, dib + 6);
      planes = u16_at(data_, dib + 8);
      bpp_ = u16_at(data_, dib + 10);
      entry = 3;
    } else {
      width = static_cast<std::int32_t>(u32_at(data_, dib + 4));
      // Read as signed, because a negative height marks rows stored from the top down. The 64-bit
      // variable lets even the lowest 32-bit value be negated below.
      height = static_cast<std::int32_t>(u32_at(data_, dib + 8));
      planes = u16_at(data_, dib + 12);
      bpp_ = u16_at(data_, dib + 14);
      compression_ = u32_at(data_, dib + 16);
      colors_used = u32_at(data_, dib + 32);
    }
    if (planes != 1) return decode_failed("BMP plane count is not 1");
    if (width <= 0 || height == 0) return decode_failed("BMP has no pixels");
    top_down_ = height < 0;
    height = height < 0 ? -height : height;
    if (ico_) {
      if (height % 2 != 0) return decode_failed("ICO image height is odd");
      // The stored height counts the colour rows and the AND mask rows, so a 32-pixel icon says
      // 64.
      height /= 2;
    }
    if (width > 0xFFFFFFFFll || height > 0xFFFFFFFFll) return decode_failed("BMP size is out of range");

    switch (compression_) {
      case kRgb: break;
      case kRle8:
        if (bpp_ != 8) return decode_failed("RLE8 needs 8 bits per pixel");
        break;
      case kRle4:
        if (bpp_ != 4) return decode_failed("RLE4 needs 4 bits per pixel");
        break;
      case kBitfields:
      case kAlphaBitfields:
        if (bpp_ != 16 && bpp_ != 32) return decode_failed("BMP bit fields need 16 or 32 bits per pixel");
        break;
      default: return decode_failed("unsupported BMP compression");
    }
    if (bpp_ != 1 && bpp_ != 4 && bpp_ != 8 && bpp_ != 16 && bpp_ != 24 && bpp_ != 32) {
      return decode_failed("unsupported BMP bit depth");
    }
    // The RLE path always counts rows from the bottom and does not look at top_down_.
    if ((compression_ == kRle4 || compression_ == kRle8) && top_down_) {
      return decode_failed("a compressed BMP cannot be top-down");
    }

    std::array<std::uint32_t, 4> masks{};
    bool has_masks = false;
    if (compression_ == kBitfields || compression_ == kAlphaBitfields) {
      has_masks = true;
      const std::size_t n = compression_ == kAlphaBitfields ? 4 : 3;
      std::size_t at = dib + 40;
      // After a 40-byte header the masks are separate data and push the palette back by 12 or 16
      // bytes. Larger headers contain them at the same offset, so the palette stays put.
      if (hsize == 40) {
        if (data_.size() < at + 4 * n) return decode_failed("BMP bit fields are truncated");
        palette_at += 4 * n;
      } else if (hsize < 52) {
        return decode_failed("BMP bit fields are missing");
      }
      for (std::size_t i = 0; i < n; ++i) masks[i] = u32_at(data_, at + 4 * i);
      // Headers of 56 bytes or more have room for an alpha mask right after the three colour
      // masks, at 40 + 12.
      if (n == 3 && hsize >= 56) masks[3] = u32_at(data_, dib + 52);
    } else if (bpp_ == 16) {
      masks = {0x7C00, 0x03E0, 0x001F, 0};
    } else if (bpp_ == 32) {
      // An icon's top byte is alpha; in a plain 32-bit BMP without bit fields it is ignored and
      // the pixels are opaque.
      masks = {0x00FF0000, 0x0000FF00, 0x000000FF, ico_ ? 0xFF000000u : 0u};
    }
    for (int i = 0; i < 4; ++i) {
      if (!Channel::make(masks[static_cast<std::size_t>(i)], channel_[i])) {
        return decode_failed("BMP bit mask is not contiguous");
      }
    }
    (void)has_masks;

    if (bpp_ <= 8) {
      // Zero colours means the full table, such as 256 for 8 bits. A larger claim is cut to that,
      // since no pixel index can reach beyond it.
      std::uint64_t count = colors_used == 0 ? (1u << bpp_) : colors_used;
      count = std::min<std::uint64_t>(count, 1u << bpp_);
      if (palette_at > data_.size() || (data_.size() - palette_at) / entry < count) {
        return decode_failed("BMP palette is truncated");
      }
      palette_.resize(static_cast<std::size_t>(count));
      for (std::size_t i = 0; i < palette_.size(); ++i) {
        const std::uint8_t* p = data_.data() + palette_at + i * entry;
        // Entries are stored blue, green, red.
        palette_[i] = {p[2], p[1], p[0]};
      }
      palette_at += palette_.size() * entry;
    }
    // A DIB in an icon has no file header to give the offset, so the pixels start right after the
    // palette.
    if (ico_) pixel_offset_ = palette_at;

    width_ = static_cast<std::uint32_t>(width);
    height_ = static_cast<std::uint32_t>(height);
    // Must match the test for out_bpp_ in decode(): the sink is sized from this type and the rows
    // are built with that width. RLE needs alpha because it can leave pixels unset.
    const bool alpha = ico_ || compression_ == kRle4 || compression_ == kRle8 || channel_[3].mask != 0;
    return ImageHeader{width_, height_, alpha ? PixelType::Rgba8 : PixelType::Rgb8, 1};
  }

  DecodeResult<void> decode(RowSink& sink) override {
    out_bpp_ = (ico_ || compression_ == kRle4 || compression_ == kRle8 || channel_[3].mask != 0) ? 4 : 3;
    row_.assign(std::size_t{width_} * out_bpp_, 0);
    if (compression_ == kRle4 || compression_ == kRle8) return decode_rle(sink);
    return decode_plain(sink);
  }

 private:
  void set_palette(std::uint8_t* px, std::uint32_t index) const {
    // A short palette is allowed, so an index beyond it becomes black instead of reading past the
    // table.
    if (index < palette_.size()) {
      px[0] = palette_[index][0];
      px[1] = palette_[index][1];
      px[2] = palette_[index][2];
    } else {
      px[0] = px[1] = px[2] = 0;
    }
    if (out_bpp_ == 4) px[3] = 255;
  }

  DecodeResult<void> decode_plain(RowSink& sink) {
    // Rows are padded to four bytes: three pixels of 24 bits need 9 bytes and occupy (72 + 31) /
    // 32 * 4 = 12. The mask has one bit per pixel and the same padding.
    const std::uint64_t stride = (std::uint64_t{bpp_} * width_ + 31) / 32 * 4;
    const std::uint64_t mask_stride = (std::uint64_t{width_} + 31) / 32 * 4;
    std::uint64_t need = stride * height_;
    if (ico_) need += mask_stride * height_;
    // Checking the whole size once, mask included, is what lets the loops below index without
    // tests.
    if (pixel_offset_ > data_.size() || data_.size() - pixel_offset_ < need) {
      return decode_failed("BMP pixel data is truncated");
    }
    const std::uint8_t* base = data_.data() + pixel_offset_;
    const std::uint8_t* mask_base = base + stride * height_;
    for (std::uint32_t r = 0; r < height_; ++r) {
      const std::uint8_t* src = base + r * stride;
      for (std::uint32_t x = 0; x < width_; ++x) {
        std::uint8_t* px = row_.data() + std::size_t{x} * out_bpp_;
        switch (bpp_) {
          // The leftmost pixel sits in the highest bit, and for 4 bits in the high half of the
          // byte.
          case 1: set_palette(px, (src[x / 8] >> (7 - x % 8)) & 1u); break;
          case 4: set_palette(px, (src[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0xFu); break;
          case 8: set_palette(px, src[x]); break;
          case 24:
            px[0] = src[3 * x + 2];
            px[1] = src[3 * x + 1];
            px[2] = src[3 * x];
            if (out_bpp_ == 4) px[3] = 255;
            break;
          // Only 16 and 32 bits get here, as prepare() refused other depths.
          default: {
            const std::uint32_t v = bpp_ == 16 ? u16_at({src, stride}, 2 * std::size_t{x})
                                               : u32_at({src, stride}, 4 * std::size_t{x});
            for (int c = 0; c < 3; ++c) px[c] = channel_[c].get(v);
            if (out_bpp_ == 4) px[3] = channel_[3].mask != 0 ? channel_[3].get(v) : 255;
            break;
          }
        }
        // A set mask bit makes the pixel transparent. 32-bit icons use their own alpha and skip
        // the mask. px[3] exists because icons always have four output bytes.
        if (ico_ && bpp_ != 32) {
          const std::uint8_t* m = mask_base + r * mask_stride;
          if ((m[x / 8] >> (7 - x % 8)) & 1u) px[3] = 0;
        }
      }
      // Rows are normally stored from the bottom up, so stored row 0 of a 10-row image goes out as
      // row 9.
      sink.put_row(top_down_ ? r : height_ - 1 - r, row_.data());
    }
    return {};
  }

  DecodeResult<void> decode_rle(RowSink& sink) {
    if (pixel_offset_ > data_.size()) return decode_failed("BMP pixel data is truncated");
    std::size_t at = pixel_offset_;
    std::uint32_t x = 0, r = 0;  // r counts rows from the bottom
    // Sends the current row, then blank ones up to `stop`: from row 2 to 5, row 2 carries its
    // pixels and rows 3 and 4 are transparent. The height test bounds a jump beyond the top.
    auto emit_rows_until = [&](std::uint32_t stop) {
      while (r < stop && r < height_) {
        sink.put_row(height_ - 1 - r, row_.data());
        std::fill(row_.begin(), row_.end(), 0);
        ++r;
      }
    };
    auto put = [&](std::uint32_t index) {
      // Pixels past the right edge are dropped, but x still advances; a run does not wrap into the
      // next row.
      if (x < width_ && r < height_) set_palette(row_.data() + std::size_t{x} * 4, index);
      ++x;
    };
    while (r < height_) {
      // Each advance of `at` follows a length check, so it never passes the end and this unsigned
      // subtraction cannot wrap.
      if (data_.size() - at < 2) return decode_failed("BMP RLE data ends early");
      const std::uint32_t count = data_[at], value = data_[at + 1];
      at += 2;
      if (count > 0) {
        for (std::uint32_t i = 0; i < count; ++i) {
          // RLE4 alternates between the two halves of the byte: count 3 with 0x12 gives 1, 2, 1.
          put(compression_ == kRle8 ? value : (i % 2 == 0 ? value >> 4 : value & 0xF));
        }
        continue;
      }
      if (value == 0) {  // end of line
        // Rows leave only on a marker, never because they are full, so even a complete last row
        // needs an end marker or the data counts as ending early.
        emit_rows_until(r + 1);
        x = 0;
      } else if (value == 1) {  // end of bitmap: the rows not reached stay transparent
        emit_rows_until(height_);
      } else if (value == 2) {  // move right and up
        if (data_.size() - at < 2) return decode_failed("BMP RLE data ends early");
        const std::uint32_t dx = data_[at], dy = data_[at + 1];
        at += 2;
        // Moving up flushes the current row but keeps the column, unlike the end of a line.
        if (dy > 0) emit_rows_until(r + dy);
        x += dx;
      } else {  // a literal run, padded to an even byte count
        // Five RLE4 pixels take 3 bytes and are padded to 4; five RLE8 pixels take 5, padded to 6.
        const std::size_t bytes = compression_ == kRle8 ? value : (value + 1) / 2;
        const std::size_t padded = bytes + (bytes % 2);
        if (data_.size() - at < padded) return decode_failed("BMP RLE data ends early");
        for (std::uint32_t i = 0; i < value; ++i) {
          put(compression_ == kRle8 ? data_[at + i] : (i % 2 == 0 ? data_[at + i / 2] >> 4 : data_[at + i / 2] & 0xF));
        }
        at += padded;
      }
    }
    return {};
  }

  std::span<const std::uint8_t> data_;
  bool ico_;
  // Taken from the file header for a BMP, or computed as the end of the palette for an icon.
  std::uint64_t pixel_offset_ = 0;
  std::uint32_t width_ = 0, height_ = 0, bpp_ = 0, compression_ = kRgb;
  bool top_down_ = false;
  Channel channel_[4];
  std::vector<std::array<std::uint8_t, 3>> palette_;
  unsigned out_bpp_ = 3;
  // One output row, reused for the whole image; RLE clears it after each row it sends.
  std::vector<std::uint8_t> row_;
};

}  // namespace

std::unique_ptr<FormatDecoder> make_bmp_decoder(std::span<const std::uint8_t> payload) {
  return std::make_unique<BmpDecoder>(payload, false);
}
std::unique_ptr<FormatDecoder> make_ico_dib_decoder(std::span<const std::uint8_t> dib) {
  return std::make_unique<BmpDecoder>(dib, true);
}

}  // namespace tolvane::decoder
