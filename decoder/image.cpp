#include "decoder/image.h"

#include <cstring>

namespace tolvane::decoder {

void BufferSink::put_row(std::uint32_t y, const std::uint8_t* row) {
  const std::size_t n = image_.row_bytes();
  if (n == 0) return;  // a zero-width image has rows but no bytes (and no buffer to copy into)
  std::memcpy(image_.pixels.data() + std::size_t{y} * n, row, n);
}

}  // namespace tolvane::decoder
