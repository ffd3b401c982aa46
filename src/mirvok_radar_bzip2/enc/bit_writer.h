// Most-significant-bit-first writer of bzip2 fields into a scratch buffer the caller has sized
// for one block; drained into the stream's output after each block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirvok_radar_bzip2::enc {

class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out), start_(out) {}

  // Appends the low `n` bits (1 to 32) of `value`.
  void put(std::uint32_t value, unsigned n) {
    buf_ = (buf_ << n) | value;
    pending_ += n;
    if (pending_ > 31) {
      pending_ -= 32;
      const std::uint32_t w = static_cast<std::uint32_t>(buf_ >> pending_);
      out_[0] = static_cast<std::uint8_t>(w >> 24);
      out_[1] = static_cast<std::uint8_t>(w >> 16);
      out_[2] = static_cast<std::uint8_t>(w >> 8);
      out_[3] = static_cast<std::uint8_t>(w);
      out_ += 4;
    }
  }
  void put48(std::uint64_t value) {
    put(static_cast<std::uint32_t>(value >> 24), 24);
    put(static_cast<std::uint32_t>(value & 0xFFFFFF), 24);
  }
  // Pads with zero bits to a byte boundary and writes the rest; returns the bytes written.
  std::size_t finish() {
    while (pending_ >= 8) {
      pending_ -= 8;
      *out_++ = static_cast<std::uint8_t>(buf_ >> pending_);
    }
    if (pending_ > 0) {
      *out_++ = static_cast<std::uint8_t>(buf_ << (8 - pending_));
      pending_ = 0;
    }
    return static_cast<std::size_t>(out_ - start_);
  }
  [[nodiscard]] std::size_t whole_bytes() const { return static_cast<std::size_t>(out_ - start_); }
  // Appends the whole bytes written so far to `dst` and starts again at the buffer's start;
  // pending bits stay pending.
  void drain(std::vector<std::uint8_t>& dst) {
    dst.insert(dst.end(), start_, out_);
    out_ = start_;
  }

 private:
  std::uint8_t* out_;
  std::uint8_t* start_;
  std::uint64_t buf_ = 0;
  unsigned pending_ = 0;
};

}  // namespace mirvok_radar_bzip2::enc
