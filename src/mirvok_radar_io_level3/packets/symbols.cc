/*
 * Decodes the symbol packets by code. `decode` drops the 4-byte code and length and hands the body
 * to one of three readers: fixed-size records, volume lists, or, for the SCIT codes 23 and 24, the
 * packet walk itself. That last path is recursive, because the walk can come back to `decode`, so
 * a per-thread mark held by `ScitScope` limits it to one level. Sizes are checked before fields
 * are read, and growth is charged to the shared budget.
 */
#include "mirvok_radar_io_level3/packets/symbols.h"

#include <fmt/format.h>

#include "mirvok_radar_io_level3/packets/packet.h"

namespace mirvok_radar_io_level3::packets::symbols {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;
using mirvok_radar_base::Result;

namespace {

// Set while a SCIT packet's nested packets are decoded on this thread: one level of nesting.
thread_local bool IN_SCIT = false;

}  // namespace

// Sets and clears the mark without saving its earlier value, so two scopes must not overlap on one
// thread: the end of the inner one would clear the mark for the outer.
ScitScope::ScitScope() { IN_SCIT = true; }
ScitScope::~ScitScope() { IN_SCIT = false; }
bool ScitScope::active() { return IN_SCIT; }

namespace {

// Gives 0 past the end, which would look like real data, so callers check the size first.
int16_t i16(Bytes b, size_t at) { return load_be<int16_t>(b, at).value_or(0); }

// Splits the body into records of `Size` bytes and builds a `T` from each through `make`. An empty
// body gives an empty vector; a remainder is an error, so 25 bytes of 10-byte records are refused.
template <class T, size_t Size, class Make>
Result<std::vector<T>, Level3Error> records(uint16_t code, Bytes body, budget::Budget& budget, Make make) {
  if (body.size() % Size != 0)
    return fail(Level3Error::packet(code, fmt::format("length {} is not a whole number of {}-byte records", body.size(), Size)));
  MIRVOK_TRY(budget.charge(body.size(), "symbol records"));
  std::vector<T> out;
  out.reserve(body.size() / Size);
  for (size_t k = 0; k < body.size(); k += Size) out.push_back(make(body.subspan(k, Size)));
  return out;
}

Circle circle(Bytes r) { return {i16(r, 0), i16(r, 2), i16(r, 4)}; }
Position position(Bytes r) { return {i16(r, 0), i16(r, 2)}; }

// Reads a count byte, a latest-volume byte and that many 16-bit values, and returns the bytes
// after them so that the caller can go on from there. From {1, 1, 0, 9, 7} it takes the one value
// 9 and returns {7}.
Result<std::pair<VolumeList, Bytes>, Level3Error> volume_list(uint16_t code, Bytes b, budget::Budget& budget) {
  if (b.size() < 2) return fail(Level3Error::packet(code, fmt::format("{} bytes left, too few for a volume count", b.size())));
  const size_t v = static_cast<uint8_t>(b[0]);
  VolumeList out{.latest = static_cast<uint8_t>(b[1])};
  // The subtraction cannot wrap, since at least 2 bytes were checked above.
  if (b.size() - 2 < 2 * v)
    return fail(Level3Error::packet(code, fmt::format("{} volumes need {} bytes, {} left", v, 2 * v, b.size() - 2)));
  MIRVOK_TRY(budget.charge(2 * v, "volume list"));
  out.values.reserve(v);
  for (size_t k = 0; k < v; ++k) out.values.push_back(i16(b, 2 + 2 * k));
  return std::pair{std::move(out), b.subspan(2 + 2 * v)};
}

Result<std::vector<Packet>, Level3Error> scit(uint16_t code, Bytes body, budget::Budget& budget) {
  // Must come before the scope below: a refused inner packet then leaves the mark to the outer
  // scope, which still needs it.
  if (ScitScope::active()) return fail(Level3Error::packet(code, "SCIT packet nested inside another SCIT packet"));
  auto nested = [&] {
    const ScitScope scope;
    // The body starts 4 bytes into this packet, so a base of 4 makes nested positions count from
    // the packet's own start.
    return decode_packets(body, 4, budget);
  }();
  if (!nested) {
    // A budget error passes through unwrapped and so keeps its kind.
    if (nested.error().kind == Level3Error::Kind::BudgetExceeded) return fail(std::move(nested).error());
    return fail(Level3Error::packet(
        code, fmt::format("nested packet (byte offsets relative to this packet): {}", nested.error().message())));
  }
  return std::move(*nested);
}

}  // namespace

std::string chars(std::byte a, std::byte b) {
  const std::byte two[2] = {a, b};
  return budget::latin1_text(two);
}

// Accepts the same codes as the cases of `decode`; a code added to one has to be added to the
// other.
bool is_symbol_code(uint16_t code) {
  return (code >= 3 && code <= 5) || (code >= 11 && code <= 15) || (code >= 19 && code <= 26);
}

Result<SymbolPacket, Level3Error> decode(uint16_t code, Bytes p, budget::Budget& budget) {
  const Bytes body = p.subspan(4);
  SymbolPacket s;
  switch (code) {
    case 3:
    case 11:
    case 25: {
      s.kind = code == 3 ? SymbolKind::Mesocyclone : code == 11 ? SymbolKind::CorrelatedShear : SymbolKind::StiCircles;
      MIRVOK_TRY_ASSIGN(s.data, (records<Circle, 6>(code, body, budget, circle)));
      return s;
    }
    case 12:
    case 13:
    case 14:
    case 26: {
      s.kind = code == 12   ? SymbolKind::Tvs
               : code == 13 ? SymbolKind::HailPositive
               : code == 14 ? SymbolKind::HailProbable
                            : SymbolKind::Etvs;
      MIRVOK_TRY_ASSIGN(s.data, (records<Position, 4>(code, body, budget, position)));
      return s;
    }
    case 4: {
      s.kind = SymbolKind::WindBarbs;
      MIRVOK_TRY_ASSIGN(s.data, (records<WindBarb, 10>(code, body, budget, [](Bytes r) {
                          return WindBarb{i16(r, 0), i16(r, 2), i16(r, 4), i16(r, 6), i16(r, 8)};
                        })));
      return s;
    }
    case 5: {
      s.kind = SymbolKind::VectorArrows;
      MIRVOK_TRY_ASSIGN(s.data, (records<VectorArrow, 10>(code, body, budget, [](Bytes r) {
                          return VectorArrow{i16(r, 0), i16(r, 2), i16(r, 4), i16(r, 6), i16(r, 8)};
                        })));
      return s;
    }
    case 19: {
      s.kind = SymbolKind::HdaHail;
      MIRVOK_TRY_ASSIGN(s.data, (records<HdaHail, 10>(code, body, budget, [](Bytes r) {
                          return HdaHail{i16(r, 0), i16(r, 2), i16(r, 4), i16(r, 6), i16(r, 8)};
                        })));
      return s;
    }
    case 20: {
      s.kind = SymbolKind::PointFeatures;
      MIRVOK_TRY_ASSIGN(s.data, (records<PointFeature, 8>(code, body, budget, [](Bytes r) {
                          return PointFeature{i16(r, 0), i16(r, 2), i16(r, 4), i16(r, 6)};
                        })));
      return s;
    }
    case 15: {
      s.kind = SymbolKind::StormIds;
      // An ID is two Latin-1 characters, which can take 4 bytes as UTF-8, hence 4 for each 6-byte
      // record. The structs that hold them are charged separately below.
      MIRVOK_TRY(budget.charge(body.size() / 6 * 4, "storm IDs"));
      if (body.size() % 6 != 0)
        return fail(Level3Error::packet(code, fmt::format("length {} is not a whole number of {}-byte records", body.size(), 6)));
      MIRVOK_TRY(budget.charge_elements(body.size() / 6, sizeof(StormId), "symbol records"));
      std::vector<StormId> ids;
      ids.reserve(body.size() / 6);
      for (size_t k = 0; k < body.size(); k += 6) ids.push_back({i16(body, k), i16(body, k + 2), chars(body[k + 4], body[k + 5])});
      s.data = std::move(ids);
      return s;
    }
    case 21: {
      s.kind = SymbolKind::CellTrend;
      if (body.size() < 6)
        return fail(Level3Error::packet(code, fmt::format("length {} is shorter than the 6-byte cell header", body.size())));
      CellTrend cell{.id = chars(body[0], body[1]), .i = i16(body, 2), .j = i16(body, 4)};
      Bytes rest = body.subspan(6);
      // Each turn uses at least 4 bytes, the trend code and the two leading bytes of its list, or
      // returns an error, so the loop ends. A 13-byte body with one single-volume trend uses 6 + 6
      // bytes and fails on the last one.
      while (!rest.empty()) {
        if (rest.size() == 1) return fail(Level3Error::packet(code, "1 byte left, too few for a trend code"));
        Trend t{.code = i16(rest, 0)};
        MIRVOK_TRY_ASSIGN(auto vl, volume_list(code, rest.subspan(2), budget));
        t.volumes = std::move(vl.first);
        rest = vl.second;
        MIRVOK_TRY(budget.push(cell.trends, std::move(t), "cell trends"));
      }
      s.data = std::move(cell);
      return s;
    }
    case 22: {
      s.kind = SymbolKind::CellTrendTimes;
      MIRVOK_TRY_ASSIGN(auto vl, volume_list(code, body, budget));
      // The whole body is one list here, so bytes left over mean that the count and the length
      // disagree.
      if (!vl.second.empty())
        return fail(Level3Error::packet(code, fmt::format("{} bytes after {} volume times", vl.second.size(), vl.first.values.size())));
      s.data = std::move(vl.first);
      return s;
    }
    case 23:
    case 24: {
      s.kind = code == 23 ? SymbolKind::ScitPast : SymbolKind::ScitForecast;
      MIRVOK_TRY_ASSIGN(auto nested, scit(code, body, budget));
      s.data = std::move(nested);
      return s;
    }
    default: return fail(Level3Error::unsupported_packet(code));
  }
}

}  // namespace mirvok_radar_io_level3::packets::symbols
