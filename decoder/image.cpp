#include "decoder/image.h"

#include <cstring>

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#include <sys/mman.h>
#define TOLVANE_HUGE_PAGES 1
#endif

namespace tolvane::decoder {

#if defined(TOLVANE_HUGE_PAGES)
namespace {
// Below this a buffer comes from the ordinary heap; above it, its own mapping that may use huge pages.
constexpr std::size_t kOwnMapping = std::size_t{4} << 20;
}  // namespace

void* allocate_buffer_bytes(std::size_t bytes) {
  if (bytes < kOwnMapping) return ::operator new(bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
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
