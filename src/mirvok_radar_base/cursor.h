// Bounds-checked reading of outside bytes. Every reader goes through ByteCursor (or the load_*
// helpers); none does its own pointer arithmetic on input.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace mirvok_radar_base {

using Bytes = std::span<const std::byte>;

inline Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Loads a T stored at `offset` with the given byte order; nullopt when it does not fit.
template <class T, std::endian Order>
[[nodiscard]] inline std::optional<T> load(Bytes data, size_t offset) {
  static_assert(std::is_trivially_copyable_v<T> && (std::is_integral_v<T> || std::is_floating_point_v<T>));
  if (offset > data.size() || data.size() - offset < sizeof(T)) return std::nullopt;
  using U = std::conditional_t<sizeof(T) == 1, uint8_t,
            std::conditional_t<sizeof(T) == 2, uint16_t,
            std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
  U raw;
  std::memcpy(&raw, data.data() + offset, sizeof(T));
  if constexpr (sizeof(T) > 1 && Order != std::endian::native) raw = std::byteswap(raw);
  return std::bit_cast<T>(raw);
}

template <class T>
[[nodiscard]] inline std::optional<T> load_be(Bytes data, size_t offset) {
  return load<T, std::endian::big>(data, offset);
}
template <class T>
[[nodiscard]] inline std::optional<T> load_le(Bytes data, size_t offset) {
  return load<T, std::endian::little>(data, offset);
}

// Where and by how much a read fell short, for "truncated {} at offset {}: need {} bytes, have {}".
struct ShortRead {
  size_t offset = 0;  // absolute offset of the read that failed
  size_t need = 0;
  size_t have = 0;
};

// A read position over a byte span. The first read that does not fit fails, records a ShortRead
// and makes every later read fail too (a sticky failure), so a decoder can read a whole record
// and check once. Offsets are reported as base_offset + position, so a cursor over a message
// body can report offsets in the enclosing stream.
class ByteCursor {
 public:
  explicit ByteCursor(Bytes data, size_t base_offset = 0) : data_(data), base_(base_offset) {}

  [[nodiscard]] size_t position() const { return pos_; }
  [[nodiscard]] size_t offset() const { return base_ + pos_; }
  [[nodiscard]] size_t size() const { return data_.size(); }
  [[nodiscard]] size_t remaining() const { return data_.size() - pos_; }
  [[nodiscard]] bool failed() const { return failure_.has_value(); }
  [[nodiscard]] const std::optional<ShortRead>& failure() const { return failure_; }
  [[nodiscard]] Bytes data() const { return data_; }
  [[nodiscard]] Bytes rest() const { return data_.subspan(pos_); }
  [[nodiscard]] bool has(size_t n) const { return !failed() && remaining() >= n; }

  // Moves to a position within the span; beyond its end is a failure.
  bool seek(size_t position) {
    if (failed()) return false;
    if (position > data_.size()) return fail_at(position, 0);
    pos_ = position;
    return true;
  }
  bool skip(size_t n) { return bytes(n).has_value(); }

  [[nodiscard]] std::optional<Bytes> bytes(size_t n) {
    if (!require(n)) return std::nullopt;
    Bytes out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  template <class T>
  [[nodiscard]] std::optional<T> be() {
    return read<T, std::endian::big>();
  }
  template <class T>
  [[nodiscard]] std::optional<T> le() {
    return read<T, std::endian::little>();
  }
  [[nodiscard]] std::optional<uint8_t> u8() { return read<uint8_t, std::endian::big>(); }
  [[nodiscard]] std::optional<uint16_t> be_u16() { return be<uint16_t>(); }
  [[nodiscard]] std::optional<uint32_t> be_u32() { return be<uint32_t>(); }
  [[nodiscard]] std::optional<uint64_t> be_u64() { return be<uint64_t>(); }
  [[nodiscard]] std::optional<int16_t> be_i16() { return be<int16_t>(); }
  [[nodiscard]] std::optional<int32_t> be_i32() { return be<int32_t>(); }
  [[nodiscard]] std::optional<float> be_f32() { return be<float>(); }
  [[nodiscard]] std::optional<double> be_f64() { return be<double>(); }
  [[nodiscard]] std::optional<uint16_t> le_u16() { return le<uint16_t>(); }
  [[nodiscard]] std::optional<uint32_t> le_u32() { return le<uint32_t>(); }
  [[nodiscard]] std::optional<uint64_t> le_u64() { return le<uint64_t>(); }

  // Reads an unsigned little-endian integer of 1 to 8 bytes (HDF5 offsets and lengths).
  [[nodiscard]] std::optional<uint64_t> le_uint(size_t width) {
    if (width == 0 || width > 8) {
      fail_at(offset(), width);
      return std::nullopt;
    }
    auto b = bytes(width);
    if (!b) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | static_cast<uint8_t>((*b)[i]);
    return v;
  }

 private:
  bool require(size_t n) {
    if (failed()) return false;
    if (remaining() < n) return fail_at(offset(), n);
    return true;
  }
  bool fail_at(size_t at, size_t need) {
    failure_ = ShortRead{at, need, at - base_ <= data_.size() ? data_.size() - (at - base_) : 0};
    return false;
  }
  template <class T, std::endian Order>
  std::optional<T> read() {
    if (!require(sizeof(T))) return std::nullopt;
    auto v = load<T, Order>(data_, pos_);
    pos_ += sizeof(T);
    return v;
  }

  Bytes data_;
  size_t base_ = 0;
  size_t pos_ = 0;
  std::optional<ShortRead> failure_;
};

}  // namespace mirvok_radar_base
