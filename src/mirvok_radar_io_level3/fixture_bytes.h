// Test helpers that build Level III bytes: big-endian writers and a product with a chosen
// description block and body.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/cursor.h"

namespace mirvok_radar_io_level3::fixture {

struct Writer {
  std::vector<uint8_t> b;
  Writer& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Writer& u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
  Writer& i16(int16_t v) { return u16(static_cast<uint16_t>(v)); }
  Writer& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
  Writer& f32(float v) {
    uint32_t w;
    std::memcpy(&w, &v, 4);
    return u32(w);
  }
  Writer& text(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Writer& bytes(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Writer& append(const std::vector<uint8_t>& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  [[nodiscard]] mirvok_radar_base::Bytes view() const { return std::as_bytes(std::span<const uint8_t>(b)); }
};

// A 120-byte message header and description block of `code` with the three block offsets.
inline Writer product_head(int16_t code, uint32_t sym, uint32_t graph, uint32_t tab) {
  Writer w;
  w.i16(code).u16(15846).u32(73254).u32(0).i16(1).i16(0).u16(3);
  w.i16(-1).u32(35333).u32(static_cast<uint32_t>(-97278)).i16(1277).i16(code).u16(2).u16(12).i16(1).u16(28);
  w.u16(15846).u32(73003).u16(15846).u32(73254);
  while (w.b.size() < 106) w.u8(0);
  w.u8(0).u8(0).u32(sym).u32(graph).u32(tab);
  return w;
}

// A symbology block at byte 120 (halfword offset 60) holding the given layers.
inline Writer product_with_layers(int16_t code, std::initializer_list<std::vector<uint8_t>> layers) {
  Writer w = product_head(code, 60, 0, 0);
  size_t total = 10;
  for (const auto& l : layers) total += 6 + l.size();
  w.i16(-1).i16(1).u32(static_cast<uint32_t>(total)).u16(static_cast<uint16_t>(layers.size()));
  for (const auto& l : layers) w.i16(-1).u32(static_cast<uint32_t>(l.size())).append(l);
  return w;
}

}  // namespace mirvok_radar_io_level3::fixture
