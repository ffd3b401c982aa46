#include "mirvok_radar_base/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace mirvok_radar_base {

namespace {
size_t rounded(size_t bytes) { return (bytes + LARGE_BUFFER_BYTES - 1) / LARGE_BUFFER_BYTES * LARGE_BUFFER_BYTES; }
}  // namespace

void* large_buffer_allocate(size_t bytes) {
  if (bytes < LARGE_BUFFER_BYTES) return ::operator new(bytes);
  if (bytes > SIZE_MAX - LARGE_BUFFER_BYTES) throw std::bad_alloc();
  const size_t size = rounded(bytes);
  void* p = std::aligned_alloc(LARGE_BUFFER_BYTES, size);
  if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  (void)madvise(p, size, MADV_HUGEPAGE);  // advice only: ordinary pages where it is refused
#endif
  return p;
}

void large_buffer_free(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < LARGE_BUFFER_BYTES) {
    ::operator delete(p);
  } else {
    std::free(p);
  }
}

}  // namespace mirvok_radar_base
