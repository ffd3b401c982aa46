/*
 * Turns runs of big-endian signed halfwords into points or segments for the vector and contour
 * decoders. Both functions check the byte count first, then charge the budget, and only then
 * reserve storage, so a refused packet allocates no output.
 */
#include "mirvok_radar_io_level3/packets/vectors.h"

#include <fmt/format.h>

namespace mirvok_radar_io_level3::packets::vectors {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;

namespace {
int16_t i16(Bytes b, size_t at) { return load_be<int16_t>(b, at).value_or(0); }
}

mirvok_radar_base::Result<std::vector<Point>, Level3Error> points(uint16_t code, Bytes b, budget::Budget& budget,
                                                                 std::string_view what) {
  // An empty span passes, as 0 % 4 is 0, and gives an empty vector.
  if (b.size() % 4 != 0) return fail(Level3Error::packet(code, fmt::format("{} bytes of points is not a multiple of 4", b.size())));
  MIRVOK_TRY(budget.charge(b.size(), what));
  std::vector<Point> out;
  out.reserve(b.size() / 4);
  for (size_t k = 0; k < b.size(); k += 4) out.push_back({i16(b, k), i16(b, k + 2)});
  return out;
}

mirvok_radar_base::Result<std::vector<Segment>, Level3Error> segments(uint16_t code, Bytes b, budget::Budget& budget) {
  if (b.size() % 8 != 0) return fail(Level3Error::packet(code, fmt::format("{} bytes of vectors is not a multiple of 8", b.size())));
  MIRVOK_TRY(budget.charge(b.size(), "vector segments"));
  std::vector<Segment> out;
  out.reserve(b.size() / 8);
  // Sixteen bytes give two segments, read at k = 0 and k = 8.
  for (size_t k = 0; k < b.size(); k += 8) out.push_back({{i16(b, k), i16(b, k + 2)}, {i16(b, k + 4), i16(b, k + 6)}});
  return out;
}

}  // namespace mirvok_radar_io_level3::packets::vectors
