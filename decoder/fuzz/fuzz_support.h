// Shared pieces of the decoder's fuzz targets: in-memory streams and a hard stop on a broken rule.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoder/protocol.h"

namespace tolvane::decoder::fuzzing {

// Aborting, rather than returning an error, makes the fuzzer record the input as a crash.
inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz rule broken: %s\n", what);
    std::abort();
  }
}

class MemoryInput final : public ByteInput {
 public:
  MemoryInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool read_exact(std::uint8_t* out, std::size_t n) override {
    // at_ never passes size_, so this subtraction cannot wrap, whereas at_ + n could for a huge n.
    if (size_ - at_ < n) {
      // A short read uses up what is left and copies nothing, so a later read of one byte or more
      // fails too.
      at_ = size_;
      return false;
    }
    // An empty input may carry a null pointer, which memcpy must not get even for zero bytes.
    if (n > 0) std::memcpy(out, data_ + at_, n);
    at_ += n;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class MemoryOutput final : public ByteOutput {
 public:
  bool write(const std::uint8_t* d, std::size_t n) override {
    bytes.insert(bytes.end(), d, d + n);
    return true;
  }
  bool flush() override { return true; }
  std::vector<std::uint8_t> bytes;
};

}  // namespace tolvane::decoder::fuzzing
