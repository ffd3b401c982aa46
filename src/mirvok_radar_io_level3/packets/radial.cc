/*
 * Decodes a sweep of radials into one flat grid of levels. The 14-byte header gives the grid size,
 * which is checked against the packet size and charged to the budget before anything is allocated;
 * then one pass reads the angles of each radial and fills its row.
 */
#include "mirvok_radar_io_level3/packets/radial.h"

#include <algorithm>

#include <fmt/format.h>

namespace mirvok_radar_io_level3::packets::radial {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;

// The header reads are bounds-checked and give 0 past the end, but the row data is read through a
// raw pointer, so the length must have been checked beforehand.
mirvok_radar_base::Result<RadialPacket, Level3Error> decode(uint16_t code, Bytes p, budget::Budget& budget) {
  auto hw = [&](size_t at) { return load_be<uint16_t>(p, at).value_or(0); };
  RadialPacket r{.code = code,
                 .first_bin = hw(2),
                 .num_bins = hw(4),
                 .i_center = static_cast<int16_t>(hw(6)),
                 .j_center = static_cast<int16_t>(hw(8)),
                 .scale_factor = hw(10)};
  const size_t radials = hw(12);
  const size_t bins = r.num_bins;
  // A small packet may not claim a large grid: 16 cells per packet byte plus 4096.
  const size_t limit = std::min<size_t>(16 * p.size() + 4096, 16'777'216);
  if (radials * bins > limit)
    return fail(Level3Error::packet(code, fmt::format("{} radials of {} bins exceed the {}-cell limit of a {}-byte packet",
                                                      radials, bins, limit, p.size())));
  MIRVOK_TRY(budget.charge(radials * bins, "radial packet levels"));
  MIRVOK_TRY_ASSIGN(r.radials, budget.vec<Radial>(radials, "radial angles"));
  // Bins that a short row does not reach keep this 0.
  r.levels.assign(radials * bins, 0);
  size_t pos = 14;
  const auto* raw = reinterpret_cast<const uint8_t*>(p.data());
  for (size_t k = 0; k < radials; ++k) {
    const size_t n = hw(pos);
    r.radials.push_back({static_cast<int16_t>(hw(pos + 2)), static_cast<int16_t>(hw(pos + 4))});
    pos += 6;
    uint8_t* row = r.levels.data() + k * bins;
    if (code == 16) {
      std::copy_n(raw + pos, std::min(n, bins), row);
      pos += n;
    } else {
      size_t bin = 0;
      const uint8_t* data = raw + pos;
      for (size_t b = 0; b < 2 * n && bin < bins; ++b) {
        // A run is cut at the end of the row: with 10 bins, 0xF3 fills 10 cells and not 15.
        const size_t run = std::min<size_t>(data[b] >> 4, bins - bin);
        std::fill_n(row + bin, run, static_cast<uint8_t>(data[b] & 0x0F));
        bin += run;
      }
      // Advances by the full count in halfwords even if the row filled up early, or the next
      // radial would be read from the middle of this one.
      pos += 2 * n;
    }
  }
  return r;
}

}  // namespace mirvok_radar_io_level3::packets::radial
