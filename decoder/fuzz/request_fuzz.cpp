// The whole worker pass over arbitrary standard input: exit 2 writes nothing, exit 0 writes one
// response whose lengths add up exactly.
#include "decoder/fuzz/fuzz_support.h"
#include "decoder/worker.h"

using namespace tolvane::decoder;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::MemoryInput in(data, size);
  fuzzing::MemoryOutput out;
  const int code = run_worker(in, out);
  const auto& b = out.bytes;
  if (code == 2) {
    require(b.empty(), "exit 2 with output");
    return 0;
  }
  require(code == 0, "exit code");
  require(b.size() >= 8 && std::memcmp(b.data(), "TVDR\x01", 5) == 0, "response head");
  if (b[5] == 0) {
    // The ok head is 22 bytes: five of signature, the status, two 4-byte sides and an 8-byte
    // length. A 2 × 3 picture has len 24 and 46 bytes in all.
    require(b.size() >= 22, "ok head");
    // Zeroed first, because only the low four bytes of w and h are copied in.
    std::uint64_t w = 0, h = 0, len = 0;
    std::memcpy(&w, b.data() + 6, 4);
    std::memcpy(&h, b.data() + 10, 4);
    std::memcpy(&len, b.data() + 14, 8);
    require(len == w * h * 4 && b.size() == 22 + len, "ok length");
  } else {
    require(b[5] == 1 || b[5] == 2, "status");
    // The low byte comes first: 0x2C then 0x01 is a message of 300 bytes.
    const std::size_t n = b[6] | b[7] << 8;
    require(n <= 512 && b.size() == 8 + n, "message length");
    require(is_valid_utf8({b.data() + 8, n}), "message is UTF-8");
  }
  return 0;
}
