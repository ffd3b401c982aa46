// Test helpers: JMA radar GRIB2 messages and ustar archives built byte by byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mirvok_radar_base/cursor.h"

namespace mirvok_radar_io_jma::testing {

using Buf = std::vector<uint8_t>;

// Does not own the bytes: the buffer must outlive the view and must not be resized while the view
// is in use.
inline mirvok_radar_base::Bytes view(const Buf& b) { return std::as_bytes(std::span(b)); }

// Appends big-endian fields to a growing buffer; each call returns the writer, so a chain of calls
// spells out the byte layout in order.
struct Writer {
  Buf b;
  // Keeps only the low 8 bits, which is what lets the wider writers pass shifted values without
  // masking each byte.
  Writer& u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); return *this; }
  Writer& u16(uint32_t v) { return u8(v >> 8).u8(v); }
  Writer& u24(uint32_t v) { return u8(v >> 16).u16(v & 0xFFFF); }
  Writer& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  Writer& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
  Writer& raw(const Buf& x) { b.insert(b.end(), x.begin(), x.end()); return *this; }
  // Writes exactly width bytes: "EFG" in four bytes gets one trailing NUL, and longer text is cut.
  Writer& text(std::string_view s, size_t width) {
    for (size_t i = 0; i < width; ++i) u8(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
    return *this;
  }
};

// Encodes sign-magnitude, not two's complement: sm(-5, 16) is 0x8005. The magnitude must fit in
// bits - 1 bits, which is not checked.
inline uint32_t sm(int32_t v, unsigned bits) {
  return v < 0 ? (1u << (bits - 1)) | static_cast<uint32_t>(-v) : static_cast<uint32_t>(v);
}

inline Buf section(uint8_t number, const Buf& payload) {
  Writer w;
  // The length counts its own four bytes and the section number, so a one-byte payload gives 6.
  w.u32(static_cast<uint32_t>(5 + payload.size())).u8(number).raw(payload);
  return w.b;
}

struct Time {
  uint16_t year = 2024;
  uint8_t month = 5, day = 1, hour = 12, minute = 0, second = 0;
};

inline Buf identification(Time t = {}, uint16_t centre = 34, uint16_t sub_centre = 0) {
  Writer w;
  w.u16(centre).u16(sub_centre).u8(2).u8(1).u8(0).u16(t.year).u8(t.month).u8(t.day).u8(t.hour).u8(t.minute)
      .u8(t.second).u8(0).u8(1);
  return section(1, w.b);
}

// Fields hold the raw stored values and are written as they are, so a test can also describe a
// grid the decoder must refuse.
struct GridSpec {
  uint32_t gates = 4;
  uint32_t radials = 4;
  std::optional<uint32_t> points;  // gates x radials when absent
  uint16_t templ = 50120;
  uint32_t center_lat = sm(36'000'000, 32);
  uint32_t center_lon = 140'000'000;
  uint32_t spacing_mm = 500'000;
  uint32_t first_mm = 0;
  uint8_t scanning_mode = 0;
  uint16_t start_az_cdeg = 0;
};

inline Buf grid(const GridSpec& g = {}) {
  Writer w;
  // The point count can be set apart from gates x radials to make the two disagree.
  w.u8(0).u32(g.points.value_or(g.gates * g.radials)).u8(0).u8(0).u16(g.templ).u32(g.gates).u32(g.radials)
      .u32(g.center_lat).u32(g.center_lon).u32(g.spacing_mm).u32(g.first_mm).u8(g.scanning_mode).u16(g.start_az_cdeg);
  return section(3, w.b);
}

struct ProductSpec {
  uint32_t radials = 4;
  uint16_t templ = 51022;
  uint8_t category = 15, number = 1;
  std::string id = "ABCD";
  uint16_t station_number = 47401;
  uint32_t lat = sm(43'000'000, 32);
  uint32_t lon = 141'000'000;
  uint16_t alt = 123;
  uint16_t magnetic = 0xFFFF;
  uint32_t frequency_khz = 5'300'000;
  uint8_t refl_corr = 0xFF;
  uint16_t elevation = 50;  // hundredths of a degree, sign-magnitude
  uint16_t prfs[3] = {0xFFFF, 0xFFFF, 0xFFFF};
  uint16_t start_offset = 0;
  uint16_t end_offset = 0xFFFF;
  uint8_t echo_top = 0xFF;
  uint32_t range_bin = 0xFFFFFF;
  uint16_t radial_spacing = 0xFFFF;
  std::vector<uint16_t> radial_elevation;  // all ones when empty
  std::vector<uint16_t> radial_prf;        // all ones when empty
};

inline Buf product(const ProductSpec& p = {}) {
  Writer w;
  // The order of these writes is the byte layout of the section; adding or widening one field
  // moves all that follow, including the per-radial pairs.
  w.u16(0).u16(p.templ).u8(p.category).u8(p.number).u8(0).u8(1).u8(13).u32(p.lat).u32(p.lon).u16(p.alt)
      .text(p.id, 4).u16(p.station_number).u16(p.magnetic).u32(p.frequency_khz).u8(0).u8(1).u8(p.refl_corr).u8(1)
      .u8(1).u16(p.elevation).u8(2).u16(p.prfs[0]).u16(p.prfs[1]).u16(p.prfs[2]).u16(p.start_offset)
      .u16(p.end_offset).u8(p.echo_top).u24(p.range_bin).u16(p.radial_spacing);
  // A radial list that is not empty must hold at least p.radials entries, since it is indexed
  // without a check.
  for (uint32_t x = 0; x < p.radials; ++x) {
    w.u16(p.radial_elevation.empty() ? 0xFFFF : p.radial_elevation[x]);
    w.u16(p.radial_prf.empty() ? 0xFFFF : p.radial_prf[x]);
  }
  return section(4, w.b);
}

struct RepresentationSpec {
  uint32_t points = 16;
  uint16_t templ = 200;
  uint8_t bits = 8;
  uint16_t max_level_used = 3;
  std::vector<uint16_t> levels = {10, 20, 30};  // stored level values 1..MVL
  std::optional<uint16_t> mvl;                  // levels.size() when absent
  uint8_t decimal_scale = 1;
};

inline Buf representation(const RepresentationSpec& r = {}) {
  Writer w;
  // The level count follows the list unless mvl is set, so a test can declare more or fewer levels
  // than are written.
  w.u32(r.points).u16(r.templ).u8(r.bits).u16(r.max_level_used)
      .u16(r.mvl.value_or(static_cast<uint16_t>(r.levels.size()))).u8(r.decimal_scale);
  for (uint16_t v : r.levels) w.u16(v);
  return section(5, w.b);
}

// Holds only the indicator byte; 255 is the GRIB2 code for no bitmap.
inline Buf bitmap(uint8_t indicator = 255) { return section(6, {indicator}); }

// Values of `bits` bits each, most significant bit first.
inline Buf pack(const std::vector<uint32_t>& values, unsigned bits) {
  Buf out;
  uint64_t acc = 0;
  unsigned have = 0;
  for (uint32_t v : values) {
    // Bits already written stay above the lowest `have` bits and are dropped by the byte casts.
    // The mask needs bits below 32.
    acc = (acc << bits) | (v & ((1u << bits) - 1));
    have += bits;
    while (have >= 8) {
      out.push_back(static_cast<uint8_t>(acc >> (have - 8)));
      have -= 8;
    }
  }
  // The last partial byte is filled with zero bits on the right: 1, 2, 3 at 4 bits each give 0x12,
  // 0x30.
  if (have > 0) out.push_back(static_cast<uint8_t>(acc << (8 - have)));
  return out;
}

// Level numbers packed as runs: each level then base-B digits of (run length - 1).
inline std::vector<uint32_t> runs(const std::vector<uint32_t>& levels, uint32_t max_level_used, unsigned bits) {
  const uint32_t g = max_level_used + 1;
  // Codes 0 to max_level_used are levels and the rest are digits: 8 bits with highest level 3
  // leave 252 digits. A run longer than one needs a radix of at least 2, or the digit loop below
  // cannot end properly.
  const uint32_t radix = (1u << bits) - g;
  std::vector<uint32_t> out;
  for (size_t i = 0; i < levels.size();) {
    size_t j = i;
    while (j < levels.size() && levels[j] == levels[i]) ++j;
    out.push_back(levels[i]);
    // Digits go out lowest first, and a run of one has none. A run of 300 at level 2 has extra 299
    // = 1 * 252 + 47, so it becomes 2, 51, 5.
    for (uint64_t extra = j - i - 1; extra > 0; extra /= radix) out.push_back(g + static_cast<uint32_t>(extra % radix));
    i = j;
  }
  return out;
}

inline Buf data(const Buf& stream) { return section(7, stream); }

// One sweep's four sections: product, representation, bitmap and the packed levels.
inline Buf sweep_sections(const ProductSpec& p, const RepresentationSpec& r, const std::vector<uint32_t>& levels) {
  Writer w;
  // The same highest level and bit width go into the representation section and the packing, so
  // the stream matches what the section declares.
  w.raw(product(p)).raw(representation(r)).raw(bitmap()).raw(data(pack(runs(levels, r.max_level_used, r.bits), r.bits)));
  return w.b;
}

inline Buf message(const std::vector<Buf>& sections, uint8_t edition = 2) {
  Buf body;
  for (const Buf& s : sections) body.insert(body.end(), s.begin(), s.end());
  Writer w;
  // The total length covers the 16-byte indicator section, the body and the four-byte end marker.
  // The edition is the byte at index 7.
  w.text("GRIB", 4).u8(0).u8(0).u8(0).u8(edition).u64(16 + body.size() + 4).raw(body).text("7777", 4);
  return w.b;
}

// A 4 x 4 single-sweep member of station ABCD / 47401 whose levels are 1, 2, 3, 1, ...
inline std::vector<uint32_t> simple_levels(size_t n = 16) {
  std::vector<uint32_t> v(n);
  // Each level comes twice in a row (1, 1, 2, 2, 3, 3, 1, ...), so the packed stream holds
  // run-length digits as well as levels.
  for (size_t i = 0; i < n; ++i) v[i] = 1 + static_cast<uint32_t>(i / 2 % 3);
  return v;
}

inline Buf simple_member(ProductSpec p = {}, Time t = {}) {
  // The grid keeps its default 4 x 4 size whatever p.radials says.
  return message({identification(t), grid(), sweep_sections(p, {}, simple_levels())});
}

struct Entry {
  std::string name;
  Buf data;
  char type = '0';
  std::optional<std::string> size_field;  // the 12-byte size field text, when not the octal size

  Entry(std::string n, Buf d, char t = '0') : name(std::move(n)), data(std::move(d)), type(t) {}
};

// A ustar archive ending in two zero blocks.
inline Buf ustar(const std::vector<Entry>& entries) {
  Buf out;
  for (const Entry& e : entries) {
    Buf h(512, 0);
    // Names over 100 bytes are cut to the field and then have no closing NUL.
    for (size_t i = 0; i < e.name.size() && i < 100; ++i) h[i] = static_cast<uint8_t>(e.name[i]);
    char size[13];
    // Eleven octal digits and a NUL fill the 12-byte field: 600 bytes become "00000001130".
    std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(e.data.size()));
    const std::string sf = e.size_field.value_or(std::string(size));
    for (size_t i = 0; i < sf.size() && i < 12; ++i) h[124 + i] = static_cast<uint8_t>(sf[i]);
    h[156] = static_cast<uint8_t>(e.type);
    const char* magic = "ustar";
    // Only name, size, type and this magic are set; the checksum and the other header fields stay
    // zero.
    for (size_t i = 0; i < 5; ++i) h[257 + i] = static_cast<uint8_t>(magic[i]);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), e.data.begin(), e.data.end());
    // Pads the body to a whole block: a header and 600 bytes, 1112 in all, grow to 1536.
    out.resize((out.size() + 511) / 512 * 512, 0);
  }
  out.resize(out.size() + 1024, 0);
  return out;
}

inline std::string member_name(std::string_view tag) { return "Z__C_RJTD_" + std::string(tag) + "_RDR_JMAGPV_x.bin"; }

}  // namespace mirvok_radar_io_jma::testing
