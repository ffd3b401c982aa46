// The bit reader of one decoding call: most significant bit first over a byte slice, with
// zero bits supplied past the end (running past the end is detected by the callers, which
// compare the bits consumed with the input length).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mirvok_radar_bzip2::bits {

class Bits {
 public:
  Bits(const std::uint8_t* data, std::size_t size, std::size_t start_byte)
      : data_(data), size_(size), next_(start_byte) {}

  // Makes at least 56 bits available.
  void refill() {
    if (next_ <= size_ && size_ - next_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, data_ + next_, 8);
      if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
      buf_ |= w >> count_;
      const unsigned bytes = (63 - count_) / 8;
      next_ += bytes;
      count_ += bytes * 8;
    } else {
      refill_slow();
    }
  }

  void ensure(unsigned n) {
    if (count_ < n) refill();
  }

  // The next n bits (1 to 32), not consumed; `ensure(n)` first.
  [[nodiscard]] std::uint32_t peek(unsigned n) const {
    return static_cast<std::uint32_t>(buf_ >> (64 - n));
  }
  [[nodiscard]] std::uint64_t window() const { return buf_; }
  void consume(unsigned n) {
    buf_ <<= n;
    count_ -= n;
  }
  std::uint32_t read(unsigned n) {
    ensure(n);
    const std::uint32_t v = peek(n);
    consume(n);
    return v;
  }
  std::uint32_t bit() { return read(1); }

  [[nodiscard]] unsigned available() const { return count_; }
  [[nodiscard]] std::uint64_t consumed() const {
    return std::uint64_t{next_} * 8 - count_;
  }
  [[nodiscard]] bool overrun() const { return consumed() > std::uint64_t{size_} * 8; }

 private:
  void refill_slow() {
    while (count_ <= 56) {
      const std::uint64_t b = next_ < size_ ? data_[next_] : 0;
      buf_ |= b << (56 - count_);
      count_ += 8;
      ++next_;
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_;
  std::uint64_t buf_ = 0;
  unsigned count_ = 0;
};

}  // namespace mirvok_radar_bzip2::bits
