#include "mirvok_radar_base/large_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace mirvok_radar_base {

namespace {

size_t rounded(size_t bytes) { return (bytes + LARGE_BUFFER_BYTES - 1) / LARGE_BUFFER_BYTES * LARGE_BUFFER_BYTES; }

// The last large block freed, kept for the next allocation it can serve: the pages of a fresh
// block are faulted in (and zeroed by the kernel) on first touch, which costs about a tenth of
// inflating into it; a block that is used again has its pages already.
struct Spare {
  std::mutex mutex;
  void* block = nullptr;
  size_t size = 0;
  // The block last handed out again, with its size (the caller's may be smaller).
  void* lent = nullptr;
  size_t lent_size = 0;
};

Spare& spare() {
  static Spare s;
  return s;
}

}  // namespace

void* large_buffer_allocate(size_t bytes) {
  if (bytes < LARGE_BUFFER_BYTES) return ::operator new(bytes);
  if (bytes > SIZE_MAX - LARGE_BUFFER_BYTES) throw std::bad_alloc();
  const size_t size = rounded(bytes);
  {
    Spare& s = spare();
    std::lock_guard lock(s.mutex);
    // Not a block much larger than asked for: that would hold memory the caller does not use.
    if (s.block != nullptr && s.size >= size && s.size - size <= size / 2) {
      void* p = s.block;
      s.lent = p;
      s.lent_size = s.size;
      s.block = nullptr;
      s.size = 0;
      return p;
    }
  }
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
    return;
  }
  // `bytes` is what was asked for; a reused block may be larger, never smaller.
  size_t size = rounded(bytes);
  {
    Spare& s = spare();
    std::lock_guard lock(s.mutex);
    if (p == s.lent) {
      size = std::max(size, s.lent_size);
      s.lent = nullptr;
    }
    // Kept when it is the larger block; the one given up is freed outside the lock.
    if (size <= LARGE_BUFFER_SPARE_MAX && (s.block == nullptr || s.size < size)) {
      std::swap(p, s.block);
      s.size = size;
    }
  }
  std::free(p);
}

}  // namespace mirvok_radar_base
