// Decoded pixels in the decoder's own pixel types, and the error every decoding step returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::decoder {

enum class DecodeStatus : std::uint8_t { Ok = 0, DecodeFailed = 1, TooLarge = 2 };

struct DecodeError {
  DecodeStatus status = DecodeStatus::DecodeFailed;
  std::string message;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

[[nodiscard]] inline std::unexpected<DecodeError> decode_failed(std::string message) {
  return std::unexpected(DecodeError{DecodeStatus::DecodeFailed, std::move(message)});
}

// Grey, grey with alpha, RGB or RGBA, with 8-bit or 16-bit samples. 16-bit samples are stored in
// host byte order as std::uint16_t.
enum class PixelType : std::uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16 };

[[nodiscard]] constexpr unsigned channels(PixelType t) {
  switch (t) {
    case PixelType::L8:
    case PixelType::L16: return 1;
    case PixelType::La8:
    case PixelType::La16: return 2;
    case PixelType::Rgb8:
    case PixelType::Rgb16: return 3;
    case PixelType::Rgba8:
    case PixelType::Rgba16: return 4;
  }
  return 0;
}
[[nodiscard]] constexpr bool is_16bit(PixelType t) {
  return t == PixelType::L16 || t == PixelType::La16 || t == PixelType::Rgb16 || t == PixelType::Rgba16;
}
[[nodiscard]] constexpr unsigned bytes_per_pixel(PixelType t) { return channels(t) * (is_16bit(t) ? 2 : 1); }

// The storage behind UninitializedAllocator.
[[nodiscard]] void* allocate_buffer_bytes(std::size_t bytes);
void free_buffer_bytes(void* p, std::size_t bytes) noexcept;

// For pixel buffers that are written whole before they are read: elements are not zero-filled (a
// fresh buffer costs no pass over it before the decoder writes it), and a large buffer's pages are
// taken at once instead of by a page fault each.
template <class T>
class UninitializedAllocator {
 public:
  using value_type = T;
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  [[nodiscard]] T* allocate(std::size_t n) { return static_cast<T*>(allocate_buffer_bytes(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { free_buffer_bytes(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  friend bool operator==(const UninitializedAllocator&, const UninitializedAllocator<U>&) noexcept {
    return true;
  }
};
using ByteBuffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelType type = PixelType::Rgb8;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, no padding

  [[nodiscard]] std::size_t row_bytes() const { return std::size_t{width} * bytes_per_pixel(type); }
  // Zero-filled image of the given shape.
  [[nodiscard]] static DecodedImage blank(std::uint32_t w, std::uint32_t h, PixelType t) {
    DecodedImage img{w, h, t, {}};
    img.pixels.assign(std::size_t{w} * h * bytes_per_pixel(t), 0);
    return img;
  }
  friend bool operator==(const DecodedImage&, const DecodedImage&) = default;
};

// The response's pixels: 8-bit RGBA, rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ByteBuffer pixels;  // width × height × 4
};

// Receives decoded rows, each in the image's own pixel type and width × bytes_per_pixel long. Rows
// may come in any order (interlaced and bottom-up formats) but every row comes exactly once.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void put_row(std::uint32_t y, const std::uint8_t* row) = 0;
  // A sink that keeps its rows as 8-bit RGBA in the stored order may give the place of row y, so
  // that a decoder which makes RGBA itself writes the row there, saving a copy and a conversion.
  // Such a row is then announced with put_row(y, nullptr). nullptr: rows must be put.
  [[nodiscard]] virtual std::uint8_t* rgba_row_at(std::uint32_t) { return nullptr; }
};

// Reads bytes of a payload by their offset without touching the payload's own pages in this
// process: a file mapped in place is read through the kernel. A decoder that passes over long runs
// of metadata asks it for the few bytes it needs from them (segment headers), so the pages it
// passes over stay untouched; on a virtual machine whose host shadows the page tables, the first
// read of each scattered page costs microseconds.
class PayloadReader {
 public:
  virtual ~PayloadReader() = default;
  // `n` bytes from `offset` into `out`; false when they could not be read.
  [[nodiscard]] virtual bool read_at(std::size_t offset, std::uint8_t* out, std::size_t n) const = 0;
};

// Collects the rows into one image: the plain reference path.
class BufferSink final : public RowSink {
 public:
  BufferSink(std::uint32_t width, std::uint32_t height, PixelType type)
      : image_(DecodedImage::blank(width, height, type)) {}
  void put_row(std::uint32_t y, const std::uint8_t* row) override;
  [[nodiscard]] DecodedImage take() { return std::move(image_); }

 private:
  DecodedImage image_;
};

}  // namespace tolvane::decoder
