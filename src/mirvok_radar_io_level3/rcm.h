// The Radar Coded Message (product 74): a coded text of a header and parts A (intensity map,
// echo top, centroids), B (VAD winds) and C (TVS, mesocyclones, storm tops, remarks). Content
// never fails to parse: groups that are not understood are kept as unparsed texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_io_level3/budget.h"

namespace mirvok_radar_io_level3::rcm {

using mirvok_radar_core::model::Instant;

struct IntensityRun {
  std::string group{};
  std::vector<uint8_t> levels{};
  uint8_t row = 0;
  uint8_t column = 0;
};
struct RcmEchoTop {
  uint16_t top = 0;
  uint8_t row = 0;
  uint8_t column = 0;
};
struct RcmCentroid {
  std::string id{};
  uint8_t row = 0;
  uint8_t column = 0;
  std::optional<std::pair<uint16_t, uint16_t>> numbers{};
};
struct RcmWind {
  uint16_t first = 0;
  char letter = 'A';
  uint16_t second = 0;
  uint16_t third = 0;
};
struct RcmTvs {
  uint32_t id = 0;
  uint8_t row = 0;
  uint8_t column = 0;
};
using RcmMesocyclone = RcmTvs;
struct RcmStormTop {
  std::string id{};
  uint16_t top = 0;
  char mark = ' ';
  uint8_t row = 0;
  uint8_t column = 0;
};

struct PartHeader {
  std::string site{};
  std::string time_text{};
  std::optional<Instant> time{};
};

struct PartA : PartHeader {
  std::string status{};
  bool radne = false;
  bool radom = false;
  std::optional<std::string> mode{};
  std::optional<std::string> scan_strategy{};
  std::optional<uint32_t> intensity_count{};
  std::vector<IntensityRun> intensity_runs{};
  size_t clipped_cells = 0;
  std::optional<RcmEchoTop> echo_top{};
  std::optional<uint32_t> centroid_count{};
  std::vector<RcmCentroid> centroids{};
};
struct PartB : PartHeader {
  bool vad_not_available = false;
  std::vector<RcmWind> winds{};
};
struct PartC : PartHeader {
  std::optional<uint32_t> tvs_count{};
  std::vector<RcmTvs> tvs{};
  std::optional<uint32_t> mesocyclone_count{};
  std::vector<RcmMesocyclone> mesocyclones{};
  std::optional<uint32_t> storm_top_count{};
  std::vector<RcmStormTop> storm_tops{};
  std::vector<std::string> remarks{};
};

struct RadarCodedMessage {
  std::array<std::string, 3> header{};
  std::vector<std::string> unparsed{};
  std::optional<PartA> part_a{};
  std::optional<PartB> part_b{};
  std::optional<PartC> part_c{};

  // `text` is the whole message; every stored text and list is charged to `budget`.
  [[nodiscard]] static mirvok_radar_base::Result<RadarCodedMessage, Level3Error> parse_within(std::string_view text,
                                                                                            budget::Budget& budget);
};

// A part time DDMMYYHHMM (years below 70 in the 2000s); none when it is no valid time.
[[nodiscard]] std::optional<Instant> part_time(std::string_view text);
// A box of three capital letters (A-Y, A-Y, A-P) as a row and column of the 100 by 100 grid.
[[nodiscard]] std::optional<std::pair<uint8_t, uint8_t>> box(std::string_view letters);

}  // namespace mirvok_radar_io_level3::rcm
