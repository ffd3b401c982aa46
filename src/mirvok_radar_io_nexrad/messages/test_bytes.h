// Builders of big-endian message bodies for the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_io_nexrad/messages/raw_message.h"

namespace mirvok_radar_io_nexrad::messages::testing {

// Setters write at absolute offsets, in whatever order, and return the object so that calls chain.
// The buffer grows to fit each write.
struct Body {
  std::vector<std::byte> b;

  explicit Body(size_t n = 0) : b(n) {}
  Body& u8(size_t at, uint8_t v) {
    grow(at + 1);
    b[at] = std::byte{v};
    return *this;
  }
  // High byte first: 0x1234 at offset 0 stores 0x12, then 0x34.
  Body& u16(size_t at, uint16_t v) { return u8(at, uint8_t(v >> 8)).u8(at + 1, uint8_t(v)); }
  Body& u32(size_t at, uint32_t v) { return u16(at, uint16_t(v >> 16)).u16(at + 2, uint16_t(v)); }
  Body& f32(size_t at, float v) {
    uint32_t x;
    // Copies the float's bit pattern; a plain conversion would store its rounded number instead.
    std::memcpy(&x, &v, 4);
    return u32(at, x);
  }
  Body& f64(size_t at, double v) {
    uint64_t x;
    std::memcpy(&x, &v, 8);
    return u32(at, uint32_t(x >> 32)).u32(at + 4, uint32_t(x));
  }
  // Halfword n counts from 1.
  Body& hw(size_t n, uint16_t v) { return u16(2 * (n - 1), v); }
  Body& text(size_t at, std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) u8(at + i, uint8_t(s[i]));
    return *this;
  }
  Body& append(const std::vector<std::byte>& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
  // Never shrinks. New bytes are zero, so u16 at offset 4 of an empty body leaves four zeros
  // before it.
  void grow(size_t n) {
    if (b.size() < n) b.resize(n);
  }
  // A view into b, invalid once a later write makes the vector reallocate.
  [[nodiscard]] mirvok_radar_base::Bytes bytes() const { return b; }
};

// Passes a copy of the bytes on, so the Body may be a temporary.
inline RawMessage message(uint8_t type, uint8_t channel, const Body& body, uint64_t offset = 0) {
  MessageHeader h;
  h.message_type = type;
  h.channel = channel;
  return owned_message(h, body.b, offset);
}

}  // namespace mirvok_radar_io_nexrad::messages::testing
