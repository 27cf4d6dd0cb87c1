// PNG through libpng. libpng reports errors by longjmp, so every buffer that must survive the jump
// is a member, never a local constructed after setjmp.
#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/codec.h"
#include "decoder/exif.h"
#include "decoder/orientation.h"

namespace tolvane::decoder {
namespace {

class PngDecoder final : public FormatDecoder {
 public:
  explicit PngDecoder(std::span<const std::uint8_t> payload) : payload_(payload) {}
  ~PngDecoder() override {
    if (png_ != nullptr) png_destroy_read_struct(&png_, &info_, nullptr);
  }

  DecodeResult<ImageHeader> prepare() override {
    png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, this, &PngDecoder::on_error, &PngDecoder::on_warning, this,
                                    &PngDecoder::on_malloc, &PngDecoder::on_free);
    if (png_ == nullptr) return decode_failed(allocation_failed_ ? kMemoryLimitText : "cannot create a PNG reader");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) return decode_failed(allocation_failed_ ? kMemoryLimitText : "cannot create a PNG reader");
    if (setjmp(png_jmpbuf(png_))) return decode_failed(error_);
    png_set_read_fn(png_, this, &PngDecoder::on_read);
    // The side limits are ours (checked after the header), not libpng's default million pixels.
    png_set_user_limits(png_, 0x7fffffff, 0x7fffffff);
    // Missing image data is an error, not a warning followed by black rows.
    png_set_benign_errors(png_, 0);
    png_read_info(png_, info_);

    png_uint_32 w = 0, h = 0;
    int depth = 0, color = 0, interlace = 0;
    png_get_IHDR(png_, info_, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
    header_.width = w;
    header_.height = h;

    png_bytep exif = nullptr;
    png_uint_32 exif_len = 0;
    if (png_get_eXIf_1(png_, info_, &exif_len, &exif) != 0 && exif != nullptr) {
      if (auto o = read_exif_orientation({exif, exif_len})) header_.orientation = normalize_orientation(*o);
    }

    if (color == PNG_COLOR_TYPE_PALETTE || depth < 8 || png_get_valid(png_, info_, PNG_INFO_tRNS) != 0) {
      png_set_expand(png_);
    }
    if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png_);
    passes_ = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);

    const int out_color = png_get_color_type(png_, info_);
    const bool wide = png_get_bit_depth(png_, info_) == 16;
    switch (out_color) {
      case PNG_COLOR_TYPE_GRAY: header_.type = wide ? PixelType::L16 : PixelType::L8; break;
      case PNG_COLOR_TYPE_GRAY_ALPHA: header_.type = wide ? PixelType::La16 : PixelType::La8; break;
      case PNG_COLOR_TYPE_RGB: header_.type = wide ? PixelType::Rgb16 : PixelType::Rgb8; break;
      case PNG_COLOR_TYPE_RGB_ALPHA: header_.type = wide ? PixelType::Rgba16 : PixelType::Rgba8; break;
      default: return decode_failed("unsupported PNG colour type");
    }
    return header_;
  }

  DecodeResult<void> decode(RowSink& sink) override {
    row_bytes_ = std::size_t{header_.width} * bytes_per_pixel(header_.type);
    if (passes_ > 1) {
      // Adam7 fills every row in several passes, so the whole image is held until the last one.
      if (auto ok = check_allocation(std::uint64_t{row_bytes_} * header_.height); !ok) return ok;
      buffer_.assign(row_bytes_ * header_.height, 0);
    } else {
      buffer_.assign(row_bytes_, 0);
    }
    return read_rows(sink);
  }

 private:
  // Everything this reads after setjmp is a member, so a longjmp leaves no stale local behind.
  DecodeResult<void> read_rows(RowSink& sink) {
    if (setjmp(png_jmpbuf(png_))) return decode_failed(error_);
    if (passes_ > 1) {
      for (int pass = 0; pass < passes_; ++pass) {
        for (std::uint32_t y = 0; y < header_.height; ++y) png_read_row(png_, buffer_.data() + y * row_bytes_, nullptr);
      }
      for (std::uint32_t y = 0; y < header_.height; ++y) sink.put_row(y, buffer_.data() + y * row_bytes_);
      return {};
    }
    for (std::uint32_t y = 0; y < header_.height; ++y) {
      png_read_row(png_, buffer_.data(), nullptr);
      sink.put_row(y, buffer_.data());
    }
    return {};
  }

  static void on_error(png_structp png, png_const_charp message) {
    auto* self = static_cast<PngDecoder*>(png_get_error_ptr(png));
    // libpng words a refused allocation in several ways ("Out of memory", zlib's "insufficient
    // memory"), some of them only as a chunk's error.
    self->error_ = self->allocation_failed_ ? kMemoryLimitText : message != nullptr ? message : "PNG error";
    png_longjmp(png, 1);
  }
  // Every allocation of libpng and of its zlib stream comes here.
  static png_voidp on_malloc(png_structp png, png_alloc_size_t n) {
    void* p = std::malloc(n);
    if (p == nullptr) static_cast<PngDecoder*>(png_get_mem_ptr(png))->allocation_failed_ = true;
    return p;
  }
  static void on_free(png_structp, png_voidp p) { std::free(p); }
  static void on_warning(png_structp, png_const_charp) {}
  static void on_read(png_structp png, png_bytep out, png_size_t n) {
    auto* self = static_cast<PngDecoder*>(png_get_io_ptr(png));
    if (self->payload_.size() - self->offset_ < n) png_error(png, "unexpected end of file");
    std::memcpy(out, self->payload_.data() + self->offset_, n);
    self->offset_ += n;
  }

  std::span<const std::uint8_t> payload_;
  std::size_t offset_ = 0;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  std::string error_;
  bool allocation_failed_ = false;
  ImageHeader header_;
  int passes_ = 1;
  std::size_t row_bytes_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

std::unique_ptr<FormatDecoder> make_png_decoder(std::span<const std::uint8_t> payload) {
  return std::make_unique<PngDecoder>(payload);
}

}  // namespace tolvane::decoder
