#include "decoder/image.h"

#include <cstring>

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#include <sys/mman.h>
#define TOLVANE_OWN_MAPPINGS 1
#endif

namespace tolvane::decoder {

#if defined(TOLVANE_OWN_MAPPINGS)
namespace {
// Below this a buffer comes from the ordinary heap; above it, from a mapping of its own. The heap
// maps buffers of this size on its own anyway, page by page as they are first written: a shrunk
// answer (a few MB) is one of them.
constexpr std::size_t kOwnMapping = std::size_t{256} << 10;
}  // namespace

// A large buffer is written whole, so its pages are taken in one call (MAP_POPULATE) rather than
// by thousands of page faults. Huge pages would be cheaper still when free, but asking for them
// makes the kernel compact memory first when they are not, which stalled single runs by 50 ms
// and more on a busy machine.
void* allocate_buffer_bytes(std::size_t bytes) {
  if (bytes < kOwnMapping) return ::operator new(bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void free_buffer_bytes(void* p, std::size_t bytes) noexcept {
  if (bytes < kOwnMapping) {
    ::operator delete(p);
  } else {
    ::munmap(p, bytes);
  }
}
#else
void* allocate_buffer_bytes(std::size_t bytes) { return ::operator new(bytes); }
void free_buffer_bytes(void* p, std::size_t) noexcept { ::operator delete(p); }
#endif

void BufferSink::put_row(std::uint32_t y, const std::uint8_t* row) {
  const std::size_t n = image_.row_bytes();
  if (n == 0) return;  // a zero-width image has rows but no bytes (and no buffer to copy into)
  std::memcpy(image_.pixels.data() + std::size_t{y} * n, row, n);
}

}  // namespace tolvane::decoder
