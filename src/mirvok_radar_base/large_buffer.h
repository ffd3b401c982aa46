// Storage for large decode buffers (an inflated payload, a decode window): blocks of 2 MiB and
// more are 2 MiB-aligned and asked to be backed by transparent huge pages, so that filling a
// fresh buffer costs one page fault per 2 MiB instead of one per 4 KiB; the allocator leaves
// new elements unset, for buffers that are always written before they are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace mirvok_radar_base {

inline constexpr size_t LARGE_BUFFER_BYTES = size_t{2} << 20;
// The largest freed block kept for reuse (one block at a time, process-wide): a read that
// follows another finds its pages already faulted in.
inline constexpr size_t LARGE_BUFFER_SPARE_MAX = size_t{64} << 20;

// Throws std::bad_alloc like operator new; `bytes` must be given again to free the block.
[[nodiscard]] void* large_buffer_allocate(size_t bytes);
void large_buffer_free(void* p, size_t bytes) noexcept;

template <class T>
struct LargeBufferAllocator {
  using value_type = T;
  LargeBufferAllocator() = default;
  template <class U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(large_buffer_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { large_buffer_free(p, n * sizeof(T)); }
  // Growth leaves new elements unset.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const LargeBufferAllocator&, const LargeBufferAllocator&) noexcept { return true; }
};

using LargeByteBuffer = std::vector<uint8_t, LargeBufferAllocator<uint8_t>>;

}  // namespace mirvok_radar_base
