// A growing block of text written in place: callers reserve room, write through a pointer and
// commit what they wrote. Blocks of 2 MiB and more are mapped pages that grow by remapping (no
// copy, no second block while growing). They are not advised to huge pages: on a loaded machine
// the compaction that asks for made filling a fresh block several times slower.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace mirvok_radar_base {

class TextBuffer {
 public:
  TextBuffer() = default;
  ~TextBuffer();
  TextBuffer(TextBuffer&& other) noexcept;
  TextBuffer& operator=(TextBuffer&& other) noexcept;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  // Room for `more` bytes after the text; returns where the next byte goes. Throws
  // std::bad_alloc when memory runs out. Pointers into the block stay valid until the next call.
  char* reserve(size_t more) {
    if (capacity_ - size_ < more) grow(more);
    return data_ + size_;
  }
  // As reserve, but a block that cannot be had leaves the buffer as it was and gives false
  // (for room asked in advance, which later writes may not need).
  bool try_reserve(size_t more) noexcept;
  // Takes everything written up to `end` (a pointer into the room last reserved).
  void commit(const char* end) { size_ = static_cast<size_t>(end - data_); }
  void append(std::string_view text) {
    char* p = reserve(text.size());
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    size_ += text.size();
  }
  void clear() { size_ = 0; }

  [[nodiscard]] const char* data() const { return data_; }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::string_view view() const { return {data_, size_}; }

 private:
  void grow(size_t more);
  void release() noexcept;

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace mirvok_radar_base
