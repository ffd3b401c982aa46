// Test helpers: DORADE blocks written field by field in either byte order, and sweep files made
// of them.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/cursor.h"

namespace mirvok_radar_io_dorade::testing {

inline mirvok_radar_base::Bytes view(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const std::byte*>(v.data()), v.size()};
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::filesystem::path shared_data() { return std::filesystem::path(MIRVOK_SHARED_DATA_DIR); }
inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(MIRVOK_SOURCE_DIR) / "testdata" / "dorade" / name;
}

// One block: a 4-byte identifier, the length word (set by `bytes`) and fields at fixed offsets.
class Block {
 public:
  Block(std::string_view id, size_t length, bool big_endian = true) : data_(length, 0), be_(big_endian) {
    std::memcpy(data_.data(), id.data(), 4);
  }
  template <class T>
  Block& put(size_t offset, T v) {
    auto raw = std::bit_cast<std::array<uint8_t, sizeof(T)>>(v);
    if (be_ == (std::endian::native == std::endian::little)) std::reverse(raw.begin(), raw.end());
    if (offset + sizeof(T) > data_.size()) data_.resize(offset + sizeof(T), 0);
    std::memcpy(data_.data() + offset, raw.data(), sizeof(T));
    return *this;
  }
  Block& i16(size_t offset, int16_t v) { return put(offset, v); }
  Block& i32(size_t offset, int32_t v) { return put(offset, v); }
  Block& f32(size_t offset, float v) { return put(offset, v); }
  Block& f64(size_t offset, double v) { return put(offset, v); }
  Block& text(size_t offset, std::string_view s) {
    if (offset + s.size() > data_.size()) data_.resize(offset + s.size(), 0);
    std::memcpy(data_.data() + offset, s.data(), s.size());
    return *this;
  }
  Block& raw(const std::vector<uint8_t>& bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // The block with its length word: the bytes held, or `declared` when given.
  [[nodiscard]] std::vector<uint8_t> bytes(std::optional<int32_t> declared = std::nullopt) const {
    Block b = *this;
    b.put<int32_t>(4, declared.value_or(static_cast<int32_t>(data_.size())));
    return b.data_;
  }
  [[nodiscard]] bool big_endian() const { return be_; }
  // The block cut to its first `n` bytes (its length word then says n).
  [[nodiscard]] Block cut(size_t n) const {
    Block b = *this;
    b.data_.resize(n);
    return b;
  }

 private:
  std::vector<uint8_t> data_;
  bool be_;
};

// A sweep file assembled block by block, with the usual descriptor blocks at hand.
struct SweepFile {
  bool be = true;
  std::vector<uint8_t> data;

  SweepFile& add(const std::vector<uint8_t>& block) {
    data.insert(data.end(), block.begin(), block.end());
    return *this;
  }
  SweepFile& add(const Block& b) { return add(b.bytes()); }

  [[nodiscard]] Block block(std::string_view id, size_t length) const { return Block(id, length, be); }

  // VOLD of 72 bytes with a date and time.
  [[nodiscard]] Block vold(int16_t y, int16_t mo, int16_t d, int16_t h, int16_t mi, int16_t s) const {
    return block("VOLD", 72).i16(8, 1).i16(10, 3).text(16, "PROJECT").i16(36, y).i16(38, mo).i16(40, d).i16(42, h)
        .i16(44, mi).i16(46, s).text(48, "FL1").text(56, "NCAR");
  }
  // RADD of 300 bytes: a name, 5.6 GHz, 1 ms interpulse period, position; everything else zero.
  [[nodiscard]] Block radd(std::string_view name, int16_t compress = 0, int16_t scan_mode = 1) const {
    return block("RADD", 300).text(8, name).f32(16, 70.5f).f32(20, 500.0f).f32(24, -113.0f).f32(32, 45.0f)
        .f32(40, 0.95f).f32(44, 0.95f).i16(48, 0).i16(50, scan_mode).i16(68, compress).f32(80, -105.5f)
        .f32(84, 40.25f).f32(88, 1.5f).i16(102, 1).f32(104, 5.6f).f32(124, 1.0f);
  }
  // PARM of 216 bytes.
  [[nodiscard]] Block parm(std::string_view name, int16_t format, float scale, float bias, int32_t bad,
                           int32_t cells = 0, float first = 0.0f, float spacing = 0.0f, int16_t pulse_m = 150) const {
    return block("PARM", 216).text(8, name).text(16, std::string(name) + " description").text(56, "dBZ")
        .f32(68, 1.0f).i16(72, pulse_m).i16(76, 64).i16(78, format).f32(92, scale).f32(96, bias).i32(100, bad)
        .i32(200, cells).f32(204, first).f32(208, spacing);
  }
  [[nodiscard]] Block celv(const std::vector<float>& ranges) const {
    Block b = block("CELV", 12 + 4 * ranges.size());
    b.i32(8, static_cast<int32_t>(ranges.size()));
    for (size_t i = 0; i < ranges.size(); ++i) b.f32(12 + 4 * i, ranges[i]);
    return b;
  }
  [[nodiscard]] Block swib(int32_t sweep, float fixed) const {
    return block("SWIB", 40).text(8, "RAD").i32(16, sweep).i32(20, 0).f32(32, fixed);
  }
  [[nodiscard]] Block ryib(int32_t julian_day, int16_t h, int16_t m, int16_t s, int16_t ms, float az, float el,
                           int32_t status = 0, float peak = 250.0f, float rate = 12.0f) const {
    return block("RYIB", 44).i32(8, 1).i32(12, julian_day).i16(16, h).i16(18, m).i16(20, s).i16(22, ms)
        .f32(24, az).f32(28, el).f32(32, peak).f32(36, rate).i32(40, status);
  }
  // RDAT with 8-bit codes.
  [[nodiscard]] Block rdat8(std::string_view name, const std::vector<int8_t>& codes) const {
    Block b = block("RDAT", 16);
    b.text(8, name);
    for (size_t i = 0; i < codes.size(); ++i) b.put<int8_t>(16 + i, codes[i]);
    return b;
  }
  // RDAT with 16-bit words (codes, or HRD run-length words).
  [[nodiscard]] Block rdat16(std::string_view name, const std::vector<uint16_t>& words) const {
    Block b = block("RDAT", 16);
    b.text(8, name);
    for (size_t i = 0; i < words.size(); ++i) b.put<uint16_t>(16 + 2 * i, words[i]);
    return b;
  }
  template <class T>
  [[nodiscard]] Block rdat32(std::string_view name, const std::vector<T>& values) const {
    Block b = block("RDAT", 16);
    b.text(8, name);
    for (size_t i = 0; i < values.size(); ++i) b.put<T>(16 + 4 * i, values[i]);
    return b;
  }
};

}  // namespace mirvok_radar_io_dorade::testing
