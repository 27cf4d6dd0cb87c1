// Block-mean down-scaling: the plain reference over a whole image, and a row sink that adds decoded
// rows straight into the block sums. Both use the same block edges and the same integer rounding,
// so their results are identical bit for bit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/image.h"

namespace tolvane::decoder {

struct Size {
  std::uint32_t width;
  std::uint32_t height;
  friend bool operator==(const Size&, const Size&) = default;
};

// Nearest whole number, halves away from zero: std::round as C defines it, for every double.
[[nodiscard]] double round_half_away(double x);

// The size that fits an edge × edge box with the aspect ratio kept (double precision, halves away
// from zero, never 0). Only meaningful when a side is larger than edge.
[[nodiscard]] Size fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t edge);

// Half-open source range [begin, end) of one output column or row.
struct Span {
  std::uint32_t begin;
  std::uint32_t end;
  friend bool operator==(const Span&, const Span&) = default;
};
// The blocks of `target` outputs over `source` inputs, computed in single precision. Neighbouring
// blocks may share an input.
[[nodiscard]] std::vector<Span> block_spans(std::uint32_t source, std::uint32_t target);

// Division by a fixed divisor n (2 ≤ n < 2^32) through a 64-bit reciprocal: the same quotient as
// v / n for every v below 2^32, at a fraction of the cost of a divide.
class Reciprocal {
 public:
  explicit Reciprocal(std::uint32_t n) : m_((~std::uint64_t{0}) / n + 1) {}
  [[nodiscard]] std::uint32_t divide(std::uint32_t v) const {
    return static_cast<std::uint32_t>((static_cast<unsigned __int128>(v) * m_) >> 64);
  }

 private:
  std::uint64_t m_;
};

// The reference: the mean of each block of an already oriented image, in its own pixel type.
[[nodiscard]] DecodedImage shrink_to_fit(const DecodedImage& image, std::uint32_t edge);

// What a ShrinkSink makes of each finished cell: a sample of the image's own type, or the 8-bit
// RGBA pixel that convert_to_rgba would make of it (no shrunk image in between).
enum class ShrinkOutput : bool { OwnType, Rgba };

// Streams stored rows (before orientation) into the block sums of the oriented, shrunk image.
// Holds only the sums, never the decoded image.
class ShrinkSink final : public RowSink {
 public:
  ShrinkSink(std::uint32_t stored_width, std::uint32_t stored_height, PixelType type, std::uint8_t orientation,
             std::uint32_t edge, ShrinkOutput output = ShrinkOutput::OwnType);
  ~ShrinkSink() override;
  void put_row(std::uint32_t y, const std::uint8_t* row) override;
  // The shrunk image; call one of them once, after every row was put: finish for OwnType,
  // finish_rgba for Rgba.
  [[nodiscard]] DecodedImage finish();
  [[nodiscard]] RgbaImage finish_rgba();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::decoder
