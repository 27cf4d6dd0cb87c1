// Runs one of our own format decoders over arbitrary bytes, skipping pictures too large to decode
// quickly, and checks that every row was delivered.
#pragma once

#include <memory>

#include "decoder/codec.h"
#include "decoder/fuzz/fuzz_support.h"

namespace tolvane::decoder::fuzzing {

class RowCheck final : public RowSink {
 public:
  RowCheck(std::uint32_t w, std::uint32_t h, PixelType t) : seen_(h, false), row_(std::size_t{w} * bytes_per_pixel(t)) {}
  void put_row(std::uint32_t y, const std::uint8_t* row) override {
    require(y < seen_.size() && !seen_[y], "row delivered once and in range");
    seen_[y] = true;
    volatile std::uint8_t sink = 0;
    for (std::size_t i = 0; i < row_; ++i) sink = sink ^ row[i];  // every byte must be readable
  }
  bool all() const {
    for (bool s : seen_) {
      if (!s) return false;
    }
    return true;
  }

 private:
  std::vector<bool> seen_;
  std::size_t row_;
};

inline void run_decoder(std::unique_ptr<FormatDecoder> dec) {
  auto header = dec->prepare();
  if (!header) return;
  if (std::uint64_t{header->width} * header->height > (1u << 20)) return;
  RowCheck check(header->width, header->height, header->type);
  if (dec->decode(check)) require(check.all(), "a successful decode delivers every row");
}

}  // namespace tolvane::decoder::fuzzing
