// Line vectors (codes 6, 7, 9, 10), shared with the contour packets: linked points or
// unlinked segments.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_level3/budget.h"

namespace mirvok_radar_io_level3::packets::vectors {

// One coordinate pair, 4 bytes in the packet; both halves are signed, so a position may be
// negative.
struct Point {
  int16_t i = 0;
  int16_t j = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
// Two independent end points, 8 bytes in the packet. Nothing ties the end of one segment to the
// begin of the next.
struct Segment {
  Point begin{};
  Point end{};
  friend bool operator==(const Segment&, const Segment&) = default;
};
// Points in drawing order, each joined to the one before it, so the order must be kept.
struct Linked {
  std::vector<Point> points{};
  friend bool operator==(const Linked&, const Linked&) = default;
};
// A separate type from Linked, so the alternative held by Vectors tells how to read the
// coordinates.
struct Unlinked {
  std::vector<Segment> segments{};
  friend bool operator==(const Unlinked&, const Unlinked&) = default;
};
using Vectors = std::variant<Linked, Unlinked>;

// The packet walk sets the color level for codes 9 and 10 and leaves it empty for 6 and 7.
struct VectorPacket {
  uint16_t code = 0;
  std::optional<uint16_t> color_level{};
  Vectors vectors{};
  friend bool operator==(const VectorPacket&, const VectorPacket&) = default;
};

// The 4-byte points / 8-byte segments of `bytes`; `charge_what` names the budget charge.
[[nodiscard]] mirvok_radar_base::Result<std::vector<Point>, Level3Error> points(uint16_t code, mirvok_radar_base::Bytes bytes,
                                                                               budget::Budget& budget,
                                                                               std::string_view charge_what = "vector points");
// `code` does not affect the reading; it only labels the error.
[[nodiscard]] mirvok_radar_base::Result<std::vector<Segment>, Level3Error> segments(uint16_t code, mirvok_radar_base::Bytes bytes,
                                                                                   budget::Budget& budget);

}  // namespace mirvok_radar_io_level3::packets::vectors
