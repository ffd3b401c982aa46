// Little-endian reading of HDF5 structures: a thin layer over the project's ByteCursor that turns
// every overrun into the reader's error with an absolute file offset.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_hdf5/error.h"

namespace mirvok_radar_hdf5::bytes {

using Bytes = mirvok_radar_base::Bytes;
using error::Result;

inline constexpr uint64_t UNDEF = std::numeric_limits<uint64_t>::max();

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UNDEF : r;
}

// Reads `width` (1..8) little-endian bytes at `p` (caller guarantees they exist).
inline uint64_t load_uint(const std::byte* p, size_t width) {
  uint64_t v = 0;
  std::memcpy(&v, p, width);  // little-endian hosts only (checked in checksum.cc)
  return v;
}
// An n-byte address with all bits set is the undefined address.
inline uint64_t normalise_addr(uint64_t v, size_t width) {
  if (width >= 8) return v;
  uint64_t ones = (uint64_t{1} << (8 * width)) - 1;
  return v == ones ? UNDEF : v;
}

// Text from bytes, every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(Bytes b);
// The bytes before the first NUL (all of them when there is none).
inline Bytes until_nul(Bytes b) {
  for (size_t i = 0; i < b.size(); ++i)
    if (b[i] == std::byte{0}) return b.first(i);
  return b;
}

class Cursor {
 public:
  explicit Cursor(Bytes data, uint64_t base = 0) : cur_(data, 0), base_(base) {}

  [[nodiscard]] size_t pos() const { return cur_.position(); }
  [[nodiscard]] size_t size() const { return cur_.size(); }
  [[nodiscard]] size_t remaining() const { return cur_.remaining(); }
  [[nodiscard]] uint64_t base() const { return base_; }
  [[nodiscard]] uint64_t offset() const { return saturating_add(base_, pos()); }
  [[nodiscard]] Bytes data() const { return cur_.data(); }
  [[nodiscard]] Bytes rest() const { return cur_.rest(); }

  Result<Bytes> take(size_t n) {
    auto ok = check(n);
    if (!ok) return std::unexpected(ok.error());
    return *cur_.bytes(n);
  }
  error::Status skip(size_t n) {
    auto ok = check(n);
    if (!ok) return std::unexpected(ok.error());
    (void)cur_.bytes(n);
    return {};
  }
  error::Status seek(size_t p) {
    if (p > size()) return std::unexpected(error::truncated(saturating_add(base_, p), 0, 0));
    cur_ = mirvok_radar_base::ByteCursor(cur_.data(), 0);
    (void)cur_.bytes(p);
    return {};
  }
  Result<uint8_t> u8() { return uint_as<uint8_t>(1); }
  Result<uint16_t> u16() { return uint_as<uint16_t>(2); }
  Result<uint32_t> u32() { return uint_as<uint32_t>(4); }
  Result<uint64_t> u64() { return uint(8); }
  Result<uint64_t> uint(size_t n) {
    if (n > 8) return std::unexpected(error::invalid_at(offset(), std::to_string(n) + "-byte integer field exceeds 8 bytes"));
    if (n == 0) return uint64_t{0};
    auto ok = check(n);
    if (!ok) return std::unexpected(ok.error());
    return *cur_.le_uint(n);
  }
  Result<uint64_t> addr(size_t n) {
    auto v = uint(n);
    if (!v) return v;
    if (n == 0) return *v;
    return normalise_addr(*v, n);
  }
  Result<Bytes> c_string() {
    Bytes r = rest();
    for (size_t i = 0; i < r.size(); ++i) {
      if (r[i] == std::byte{0}) {
        (void)cur_.bytes(i + 1);
        return r.first(i);
      }
    }
    return std::unexpected(error::invalid_at(offset(), "unterminated HDF5 string"));
  }

 private:
  error::Status check(size_t n) {
    size_t p = pos();
    size_t end;
    if (__builtin_add_overflow(p, n, &end))
      return std::unexpected(error::invalid_at(offset(), "HDF5 field length overflow"));
    if (end > size()) return std::unexpected(error::truncated(offset(), n, size() > p ? size() - p : 0));
    return {};
  }
  template <class T>
  Result<T> uint_as(size_t n) {
    auto ok = check(n);
    if (!ok) return std::unexpected(ok.error());
    return static_cast<T>(*cur_.le_uint(n));
  }

  mirvok_radar_base::ByteCursor cur_;
  uint64_t base_;
};

}  // namespace mirvok_radar_hdf5::bytes
