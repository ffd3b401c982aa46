// Symbol packets: circles, positions, wind barbs, arrows, hail, point features, storm
// identifiers, cell trends and the SCIT packets, whose bytes are a nested run of packets.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_level3/budget.h"

namespace mirvok_radar_io_level3::packets {
struct Packet;
}

namespace mirvok_radar_io_level3::packets::symbols {

// Marks the calling thread as decoding the packets nested in a SCIT packet for as long as the
// scope lives, however it is left (an exception included), so that a SCIT packet inside one is
// refused and every later packet on the thread is read as usual.
class ScitScope {
 public:
  ScitScope();
  ~ScitScope();
  ScitScope(const ScitScope&) = delete;
  ScitScope& operator=(const ScitScope&) = delete;
  [[nodiscard]] static bool active();
};

struct Circle {
  int16_t i = 0, j = 0, radius = 0;
  friend bool operator==(const Circle&, const Circle&) = default;
};
struct Position {
  int16_t i = 0, j = 0;
  friend bool operator==(const Position&, const Position&) = default;
};
struct WindBarb {
  int16_t color_level = 0, x = 0, y = 0, direction_deg = 0, speed_kt = 0;
  friend bool operator==(const WindBarb&, const WindBarb&) = default;
};
struct VectorArrow {
  int16_t i = 0, j = 0, direction_deg = 0, arrow_length = 0, head_length = 0;
  friend bool operator==(const VectorArrow&, const VectorArrow&) = default;
};
struct HdaHail {
  int16_t i = 0, j = 0, probability_of_hail = 0, probability_of_severe_hail = 0, max_hail_size_in = 0;
  friend bool operator==(const HdaHail&, const HdaHail&) = default;
};
struct PointFeature {
  int16_t i = 0, j = 0, feature_type = 0, attribute = 0;
  friend bool operator==(const PointFeature&, const PointFeature&) = default;
};
struct StormId {
  int16_t i = 0, j = 0;
  std::string id{};
  friend bool operator==(const StormId&, const StormId&) = default;
};
struct VolumeList {
  uint8_t latest = 0;
  std::vector<int16_t> values{};
  friend bool operator==(const VolumeList&, const VolumeList&) = default;
};
struct Trend {
  int16_t code = 0;
  VolumeList volumes{};
  friend bool operator==(const Trend&, const Trend&) = default;
};
struct CellTrend {
  std::string id{};
  int16_t i = 0, j = 0;
  std::vector<Trend> trends{};
  friend bool operator==(const CellTrend&, const CellTrend&) = default;
};

// The variants in packet-code order; the payload's alternative follows from the kind.
enum class SymbolKind : uint8_t {
  Mesocyclone, WindBarbs, VectorArrows, CorrelatedShear, Tvs, HailPositive, HailProbable, StormIds,
  HdaHail, PointFeatures, CellTrend, CellTrendTimes, ScitPast, ScitForecast, StiCircles, Etvs,
};

struct SymbolPacket {
  SymbolKind kind = SymbolKind::Mesocyclone;
  std::variant<std::vector<Circle>, std::vector<Position>, std::vector<WindBarb>, std::vector<VectorArrow>,
               std::vector<HdaHail>, std::vector<PointFeature>, std::vector<StormId>, CellTrend, VolumeList,
               std::vector<Packet>>
      data;
};

// The packet code of each kind.
inline constexpr uint16_t SYMBOL_CODES[] = {3, 4, 5, 11, 12, 13, 14, 15, 19, 20, 21, 22, 23, 24, 25, 26};
[[nodiscard]] inline uint16_t symbol_code(SymbolKind kind) { return SYMBOL_CODES[static_cast<size_t>(kind)]; }

// Whether `code` is one of the symbol packet codes (3, 4, 5, 11-15, 19-26).
[[nodiscard]] bool is_symbol_code(uint16_t code);
// Decodes a symbol packet of known length (4 + the halfword at 2).
[[nodiscard]] mirvok_radar_base::Result<SymbolPacket, Level3Error> decode(uint16_t code, mirvok_radar_base::Bytes packet,
                                                                          budget::Budget& budget);
[[nodiscard]] std::string chars(std::byte a, std::byte b);

}  // namespace mirvok_radar_io_level3::packets::symbols
