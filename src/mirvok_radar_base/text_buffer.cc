/*
 * Keeps the text in heap memory while the block is below LARGE_BUFFER_BYTES and in anonymous
 * mapped pages from there on. grow makes that switch once and records it in mapped_, which release
 * reads to give the block back the way it was obtained. A move hands over all four fields together
 * and leaves the source empty and usable.
 */
#include "mirvok_radar_base/text_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "mirvok_radar_base/large_buffer.h"

namespace mirvok_radar_base {

namespace {

void* map_pages(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

}  // namespace

TextBuffer::~TextBuffer() { release(); }

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  // A self-move would otherwise free the text it has to keep.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void TextBuffer::release() noexcept {
  if (data_ == nullptr) return;
  if (mapped_) {
    (void)::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

// grow changes no member until it holds the new block, so a caught failure leaves text and
// capacity intact.
bool TextBuffer::try_reserve(size_t more) noexcept {
  try {
    (void)reserve(more);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void TextBuffer::grow(size_t more) {
  // Bounds the request before the sum below, so size_ + more cannot wrap.
  if (more > SIZE_MAX / 4 - size_) throw std::bad_alloc();
  // Doubling keeps reallocations rare when text arrives in small pieces.
  size_t want = std::max<size_t>({size_ + more, capacity_ * 2, 256});
  if (want < LARGE_BUFFER_BYTES) {
    void* p = std::realloc(data_, want);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = want;
    return;
  }
  // Rounds up to a whole multiple: one byte over one multiple takes two.
  want = (want + LARGE_BUFFER_BYTES - 1) / LARGE_BUFFER_BYTES * LARGE_BUFFER_BYTES;
  if (!mapped_) {
    char* p = static_cast<char*>(map_pages(want));
    // A fresh buffer has a null data_, which memcpy must not be given.
    if (size_ != 0) std::memcpy(p, data_, size_);
    std::free(data_);
    data_ = p;
    capacity_ = want;
    mapped_ = true;
    return;
  }
  void* p = ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = want;
}

}  // namespace mirvok_radar_base
