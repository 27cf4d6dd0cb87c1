#include "decoder/image.h"

#include <cstring>

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#define TOLVANE_OWN_MAPPINGS 1
#endif

namespace tolvane::decoder {

#if defined(TOLVANE_OWN_MAPPINGS)
namespace {
// Below this a buffer comes from the ordinary heap; above it, from a mapping of its own. The heap
// maps buffers of this size on its own anyway, page by page as they are first written.
constexpr std::size_t kOwnMapping = std::size_t{256} << 10;
// From one huge page up, a buffer's mapping is aligned to huge pages and rounded up to whole ones.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t huge_rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// Whether the kernel's free lists hold `wanted` huge pages' worth of free blocks of that size or
// larger (/proc/buddyinfo: per zone, the free blocks of each order; order 9 is 2 MiB), outside the
// DMA zone, which user memory does not come from.
bool huge_pages_free(std::size_t wanted) {
  const int fd = ::open("/proc/buddyinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[2048];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  std::size_t free_huge = 0;
  for (char* line = text; *line != '\0';) {
    char* next = std::strchr(line, '\n');
    if (next != nullptr) *next++ = '\0';
    // "Node 0, zone   Normal   1135   5768 ..." : counts for orders 0 to 10.
    char* at = std::strstr(line, "zone");
    if (at != nullptr) {
      at += 4;
      while (*at == ' ') ++at;
      const bool dma = std::strncmp(at, "DMA ", 4) == 0;
      while (*at != ' ' && *at != '\0') ++at;
      for (unsigned order = 0; !dma; ++order) {
        char* end = nullptr;
        const unsigned long count = std::strtoul(at, &end, 10);
        if (end == at) break;
        at = end;
        if (order >= 9) free_huge += count << (order - 9);
      }
    }
    line = next != nullptr ? next : line + std::strlen(line);
  }
  return free_huge >= wanted;
}

// An aligned mapping of whole huge pages, in huge pages when the kernel has them free, its first
// `bytes` populated at once. A fresh page costs the same to clear whatever its size, but each
// page also costs its first write, and on a virtual machine whose host shadows the page tables
// that costs microseconds a page: a 37 MB answer in small pages spent longer on them than its
// whole decode took. Asking only when huge pages are free spares a run the kernel's compacting
// of memory to make one (which stalled single runs by 50 ms and more on a busy machine).
void* map_huge(std::size_t bytes) {
  const std::size_t size = huge_rounded(bytes);
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* const begin = static_cast<std::uint8_t*>(raw);
  auto* const aligned = reinterpret_cast<std::uint8_t*>(
      (reinterpret_cast<std::uintptr_t>(begin) + kHugePage - 1) / kHugePage * kHugePage);
  if (aligned > begin) ::munmap(begin, static_cast<std::size_t>(aligned - begin));
  std::uint8_t* const end = aligned + size;
  if (end < begin + size + kHugePage) ::munmap(end, static_cast<std::size_t>(begin + size + kHugePage - end));
  if (huge_pages_free(size / kHugePage)) (void)::madvise(aligned, size, MADV_HUGEPAGE);
  // Without the populating advice (kernels before 5.14) the pages come at their first writes.
  (void)::madvise(aligned, bytes, MADV_POPULATE_WRITE);
  return aligned;
}
}  // namespace

// A large buffer is written whole, so its pages are taken in one call rather than by thousands
// of page faults.
void* allocate_buffer_bytes(std::size_t bytes) {
  if (bytes < kOwnMapping) return ::operator new(bytes);
  if (bytes >= kHugePage) return map_huge(bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void free_buffer_bytes(void* p, std::size_t bytes) noexcept {
  if (bytes < kOwnMapping) {
    ::operator delete(p);
  } else {
    ::munmap(p, bytes >= kHugePage ? huge_rounded(bytes) : bytes);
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
