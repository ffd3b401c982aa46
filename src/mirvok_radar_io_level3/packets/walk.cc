// The packet walk: packet lengths from their headers, then one decoder per packet kind.
#include <fmt/format.h>

#include "mirvok_radar_io_level3/packets/packet.h"

namespace mirvok_radar_io_level3::packets {

namespace {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;
using mirvok_radar_base::Result;

// Gives 0 when the halfword lies outside `b`. A missing field therefore looks like a zero one, and
// callers must check sizes wherever the difference matters.
uint16_t hw(Bytes b, size_t at) { return load_be<uint16_t>(b, at).value_or(0); }

// Known carries a usable length. Overrun means the header or a record runs past the bytes given.
// NoRule means the code has no length rule, so the start of the next packet can't be found.
enum class Length : uint8_t { Known, Overrun, NoRule };

// A walk of `count` sub-records from `from`, each its length halfword times `unit` plus `extra`.
std::pair<Length, size_t> walk_records(Bytes b, size_t need, size_t count_at, size_t from, size_t extra, size_t unit) {
  // `need` only covers the fields read here, up to and including the count. It can be smaller than
  // `from`: for 0xBA07 it is 20 against 22, so 20 bytes with a count of 0 give Known with length
  // 22, which decode_packets then rejects against the bytes left.
  if (b.size() < need) return {Length::Overrun, 0};
  const size_t count = hw(b, count_at);
  size_t len = from;
  for (size_t r = 0; r < count; ++r) {
    // Without this check a missing length halfword would read as 0 and the record would pass as an
    // empty one.
    if (len + 2 > b.size()) return {Length::Overrun, 0};
    // For code 16 (from 14, extra 6, unit 1) a first record with length halfword 230 ends at 14 +
    // 6 + 230 = 250. For 0xAF1F the unit is 2, so a halfword of 20 ends it at 14 + 6 + 40 = 60.
    len += extra + unit * hw(b, len);
    if (len > b.size()) return {Length::Overrun, 0};
  }
  return {Length::Known, len};
}

std::pair<Length, size_t> fixed(Bytes b, size_t n) { return {n <= b.size() ? Length::Known : Length::Overrun, n}; }

std::pair<Length, size_t> packet_length(uint16_t code, Bytes b) {
  // These codes share one header: the halfword at 2 counts the bytes after the first 4.
  if ((code >= 1 && code <= 15) || (code >= 19 && code <= 26) || code == 0x3501) {
    if (b.size() < 4) return {Length::Overrun, 0};
    return fixed(b, 4 + size_t{hw(b, 2)});
  }
  switch (code) {
    case 16: return walk_records(b, 14, 12, 14, 6, 1);
    case 0xAF1F: return walk_records(b, 14, 12, 14, 6, 2);
    case 17:
    case 18: return walk_records(b, 10, 8, 10, 2, 1);
    case 32: return walk_records(b, 4, 2, 4, 2, 1);
    case 33: return walk_records(b, 14, 12, 14, 2, 1);
    // The count is at 18 but rows start at 22, because the packing descriptor sits between them at
    // 20.
    case 0xBA07:
    case 0xBA0F: return walk_records(b, 20, 18, 22, 2, 1);
    case 28:
    case 29: {
      if (b.size() < 8) return {Length::Overrun, 0};
      return fixed(b, 8 + size_t{load_be<uint32_t>(b, 4).value_or(0)});
    }
    case 30: return fixed(b, 22);
    case 31: return fixed(b, 4);
    case 0x0802: return fixed(b, 6);
    // The halfword at 8 counts only the points after the first; the indicator and the starting
    // point belong to the fixed 10 bytes.
    case 0x0E03: {
      if (b.size() < 10) return {Length::Overrun, 0};
      return fixed(b, 10 + size_t{hw(b, 8)});
    }
    default: return {Length::NoRule, 0};
  }
}

// `p` is exactly 4 + length bytes, as cut by decode_packets, so checking the length halfword
// against `fields` also keeps the reads and the subspan below in range. With code 8 and length 6
// the text starts at 10, the end of the packet, and is empty.
Result<TextPacket, Level3Error> text_packet(uint16_t code, Bytes p, budget::Budget& budget) {
  const size_t length = hw(p, 2);
  const size_t fields = code == 8 ? 6 : 4;
  if (length < fields)
    return fail(Level3Error::packet(
        code, fmt::format("length {} leaves no room for the {} bytes of fields before the text", length, fields)));
  TextPacket t{.code = code};
  size_t at = 4;
  if (code == 8) {
    t.color_level = hw(p, 4);
    at = 6;
  }
  t.i = static_cast<int16_t>(hw(p, at));
  t.j = static_cast<int16_t>(hw(p, at + 2));
  MIRVOK_TRY_ASSIGN(t.text, budget.latin1(p.subspan(at + 4), "text packet"));
  return t;
}

Result<VectorPacket, Level3Error> vector_packet(uint16_t code, Bytes p, budget::Budget& budget) {
  VectorPacket v{.code = code};
  size_t at = 4;
  if (code == 9 || code == 10) {
    // A length below 2 would make the level read as 0 or leave `at` beyond the end of the packet
    // for the subspan below.
    if (hw(p, 2) < 2) return fail(Level3Error::packet(code, "no room for the color level"));
    v.color_level = hw(p, 4);
    at = 6;
  }
  if (code == 6 || code == 9) {
    // No coordinates at all is an error for linked vectors, while a single point is accepted.
    // Unlinked vectors may be empty.
    if (p.size() == at) return fail(Level3Error::packet(code, "linked vectors without a starting point"));
    MIRVOK_TRY_ASSIGN(auto pts, vectors::points(code, p.subspan(at), budget));
    v.vectors = vectors::Linked{std::move(pts)};
  } else {
    MIRVOK_TRY_ASSIGN(auto segs, vectors::segments(code, p.subspan(at), budget));
    v.vectors = vectors::Unlinked{std::move(segs)};
  }
  return v;
}

Result<ContourPacket, Level3Error> contour_packet(uint16_t code, Bytes p, budget::Budget& budget) {
  ContourPacket c{.code = code};
  if (code == 0x0802) {
    if (hw(p, 2) != 0x0002)
      return fail(Level3Error::packet(code, fmt::format("{} is 0x{:04X}, expected 0x{}", "color value indicator", hw(p, 2), "0002")));
    c.contour = contour::ColorLevel{hw(p, 4)};
  } else if (code == 0x0E03) {
    if (hw(p, 2) != 0x8000)
      return fail(Level3Error::packet(code, fmt::format("{} is 0x{:04X}, expected 0x{}", "initial point indicator", hw(p, 2), "8000")));
    // The starting point lies outside the span passed to points(), so its 4 bytes are charged
    // separately.
    MIRVOK_TRY(budget.charge(4, "vector points"));
    const vectors::Point start{static_cast<int16_t>(hw(p, 4)), static_cast<int16_t>(hw(p, 6))};
    MIRVOK_TRY_ASSIGN(auto more, vectors::points(code, p.subspan(10), budget));
    // The joined list is a second copy of these points, so they are charged once more before it is
    // reserved.
    MIRVOK_TRY(budget.charge_elements(more.size(), 4, "contour points"));
    std::vector<vectors::Point> pts;
    pts.reserve(more.size() + 1);
    pts.push_back(start);
    pts.insert(pts.end(), more.begin(), more.end());
    c.contour = vectors::Vectors{vectors::Linked{std::move(pts)}};
  } else {
    MIRVOK_TRY_ASSIGN(auto segs, vectors::segments(code, p.subspan(4), budget));
    c.contour = vectors::Vectors{vectors::Unlinked{std::move(segs)}};
  }
  return c;
}

IrmPacket irm_packet(uint16_t code, Bytes p) {
  if (code == 31) return irm::StormCount{hw(p, 2)};
  irm::Parameters out;
  // Five floats at 2, 6, 10, 14 and 18 end at byte 22, the fixed length packet_length gives code
  // 30.
  for (size_t k = 0; k < 5; ++k) out.values[k] = load_be<float>(p, 2 + 4 * k).value_or(0.0f);
  return out;
}

// `p` must be exactly one packet whose length packet_length has already established; the header
// reads below rely on that.
Result<Packet, Level3Error> decode_one(uint16_t code, Bytes p, budget::Budget& budget) {
  switch (code) {
    case 16:
    case 0xAF1F: {
      MIRVOK_TRY_ASSIGN(auto r, radial::decode(code, p, budget));
      return Packet{std::move(r)};
    }
    case 17: {
      // The halfword at 8 is the row count, the same one packet_length used to walk the records.
      DigitalPrecipPacket d{.code = 17, .spares = {hw(p, 2), hw(p, 4)}};
      MIRVOK_TRY_ASSIGN(d.grid, raster::read_rows(code, p, 10, hw(p, 8), hw(p, 6), raster::RowEncoding::RunLevelBytes, budget));
      return Packet{std::move(d)};
    }
    case 18: {
      RasterPacket r{.code = 18, .header = raster::PrecipitationRate{{hw(p, 2), hw(p, 4)}}};
      MIRVOK_TRY_ASSIGN(r.grid, raster::read_rows(code, p, 10, hw(p, 8), hw(p, 6), raster::RowEncoding::RunLevelNibbles, budget));
      return Packet{std::move(r)};
    }
    case 32: {
      RasterPacket r{.code = 32, .header = raster::IntensityGrid{}};
      MIRVOK_TRY_ASSIGN(r.grid, raster::read_rows(code, p, 4, hw(p, 2), std::nullopt, raster::RowEncoding::RunLevelNibbles, budget));
      return Packet{std::move(r)};
    }
    case 33: {
      using raster::signed_halfword;
      RasterPacket r{.code = 33,
                     .header = raster::DigitalRaster{signed_halfword(code, p, 2), signed_halfword(code, p, 4),
                                                     signed_halfword(code, p, 6), signed_halfword(code, p, 8)}};
      MIRVOK_TRY_ASSIGN(r.grid, raster::read_rows(code, p, 14, raster::halfword(code, p, 12), raster::halfword(code, p, 10),
                                                  raster::RowEncoding::PlainBytes, budget));
      return Packet{std::move(r)};
    }
    case 0xBA07:
    case 0xBA0F: {
      using raster::signed_halfword;
      raster::RasterData h{.op_flags = {hw(p, 2), hw(p, 4)},
                           .i_start = signed_halfword(code, p, 6),
                           .j_start = signed_halfword(code, p, 8),
                           .x_scale = signed_halfword(code, p, 10),
                           .x_scale_fraction = signed_halfword(code, p, 12),
                           .y_scale = signed_halfword(code, p, 14),
                           .y_scale_fraction = signed_halfword(code, p, 16),
                           .packing = raster::halfword(code, p, 20)};
      // Checked before any row is read, so an undefined packing never reaches the nibble decoder.
      if (h.packing != 2)
        return fail(Level3Error::packet(code, fmt::format("packing descriptor {}; only 2 is defined", h.packing)));
      RasterPacket r{.code = code, .header = h};
      MIRVOK_TRY_ASSIGN(r.grid, raster::read_rows(code, p, 22, raster::halfword(code, p, 18), std::nullopt,
                                                  raster::RowEncoding::RunLevelNibbles, budget));
      return Packet{std::move(r)};
    }
    case 28:
    case 29: {
      MIRVOK_TRY_ASSIGN(auto g, generic::decode(code, p, budget));
      return Packet{std::move(g)};
    }
    case 1:
    case 2:
    case 8: {
      MIRVOK_TRY_ASSIGN(auto t, text_packet(code, p, budget));
      return Packet{std::move(t)};
    }
    case 6:
    case 7:
    case 9:
    case 10: {
      MIRVOK_TRY_ASSIGN(auto v, vector_packet(code, p, budget));
      return Packet{std::move(v)};
    }
    case 0x0802:
    case 0x0E03:
    case 0x3501: {
      MIRVOK_TRY_ASSIGN(auto c, contour_packet(code, p, budget));
      return Packet{std::move(c)};
    }
    case 30:
    case 31: return Packet{irm_packet(code, p)};
    // The codes with a length rule that are not named above are 3, 4, 5, 11 to 15 and 19 to 26,
    // exactly the symbol codes.
    default: {
      MIRVOK_TRY_ASSIGN(auto s, symbols::decode(code, p, budget));
      return Packet{std::move(s)};
    }
  }
}

}  // namespace

// Reads packets back to back until the bytes run out; empty input gives an empty list.
// `base_offset` is where `bytes` starts in the larger input and only serves the positions in
// errors. The first failing packet discards the whole list.
Result<std::vector<Packet>, Level3Error> decode_packets(Bytes bytes, size_t base_offset, budget::Budget& budget) {
  std::vector<Packet> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t left = bytes.size() - pos;
    if (left < 2) return fail(Level3Error::truncated("packet code", base_offset + pos, 2, left));
    Bytes rest = bytes.subspan(pos);
    const uint16_t code = hw(rest, 0);
    auto [kind, length] = packet_length(code, rest);
    // With no length to skip by, everything left is kept as one unknown packet and the walk ends
    // successfully with the packets before it.
    if (kind == Length::NoRule) {
      MIRVOK_TRY(budget.charge(left, "unknown packet"));
      UnknownPacket u{.code = code, .bytes = std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(rest.data()),
                                                                 reinterpret_cast<const uint8_t*>(rest.data()) + left)};
      MIRVOK_TRY(budget.push(out, Packet{std::move(u)}, "packets"));
      return out;
    }
    // The second test catches a length that packet_length calls Known although the header ends
    // before its first record would start.
    if (kind == Length::Overrun || length > left) return fail(Level3Error::packet_overrun(code, base_offset + pos, left));
    MIRVOK_TRY_ASSIGN(auto packet, decode_one(code, rest.first(length), budget));
    MIRVOK_TRY(budget.push(out, std::move(packet), "packets"));
    // Each known length is at least 4, so the loop always moves forward.
    pos += length;
  }
  return out;
}

}  // namespace mirvok_radar_io_level3::packets
