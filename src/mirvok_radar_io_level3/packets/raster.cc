/*
 * Turns rows of coded levels into a rectangular grid, whichever of the three encodings they use.
 * The width is either declared by the caller or taken from the first row, and later rows must
 * match it. Cells are charged to the budget as soon as the width is known.
 */
#include "mirvok_radar_io_level3/packets/raster.h"

#include <algorithm>

#include <fmt/format.h>

namespace mirvok_radar_io_level3::packets::raster {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;

namespace {
constexpr size_t MAX_CELLS = 4096;
}

uint16_t halfword(uint16_t, Bytes packet, size_t offset) { return load_be<uint16_t>(packet, offset).value_or(0); }
int16_t signed_halfword(uint16_t, Bytes packet, size_t offset) { return load_be<int16_t>(packet, offset).value_or(0); }

mirvok_radar_base::Result<RasterGrid, Level3Error> read_rows(uint16_t code, Bytes p, size_t first_row, size_t rows,
                                                             std::optional<size_t> declared, RowEncoding encoding,
                                                             budget::Budget& budget) {
  auto err = [&](std::string text) { return fail(Level3Error::packet(code, std::move(text))); };
  if (rows > MAX_CELLS) return err(fmt::format("{} {} exceeds the limit of {}", "number of rows", rows, MAX_CELLS));
  if (declared && *declared > MAX_CELLS)
    return err(fmt::format("{} {} exceeds the limit of {}", "row width", *declared, MAX_CELLS));
  if (declared) MIRVOK_TRY(budget.charge(rows * *declared, "raster levels"));
  std::optional<size_t> width = declared;
  RasterGrid g{.rows = rows};
  const auto* raw = reinterpret_cast<const uint8_t*>(p.data());
  size_t pos = first_row;
  // The most cells one packet byte can give: 15 for a nibble run, 128 for byte pairs (255 cells
  // from 2 bytes, rounded up), 1 for plain bytes.
  const size_t per_byte = encoding == RowEncoding::RunLevelNibbles ? 15 : encoding == RowEncoding::RunLevelBytes ? 128 : 1;
  // Reserves no more than the remaining bytes could expand to, so a short packet with a large
  // declared grid takes little memory. The inner `min` keeps the subtraction from wrapping when
  // `pos` lies past the end.
  if (width) g.levels.reserve(std::min(rows * *width, (p.size() - std::min(p.size(), pos)) * per_byte));
  for (size_t r = 0; r < rows; ++r) {
    const size_t n = halfword(code, p, pos);
    // Read without a bounds check from here on, so the row lengths must already be known to fit
    // the packet.
    const uint8_t* data = raw + pos + 2;
    pos += 2 + n;
    const size_t cap = width ? *width : MAX_CELLS;
    const size_t row_start = g.levels.size();
    auto over = [&]() {
      return width ? err(fmt::format("row {} holds more than {} cells", r, *width))
                   : err(fmt::format("row {} is wider than the {}-cell limit", r, MAX_CELLS));
    };
    switch (encoding) {
      case RowEncoding::RunLevelNibbles:
        for (size_t b = 0; b < n; ++b) {
          const size_t run = data[b] >> 4;
          // Tested before the insert, so a row does not grow past its cap even for a moment.
          if (g.levels.size() - row_start + run > cap) return over();
          g.levels.insert(g.levels.end(), run, static_cast<uint8_t>(data[b] & 0x0F));
        }
        break;
      case RowEncoding::RunLevelBytes:
        if (n % 2 != 0) return err(fmt::format("row {} has an odd byte count ({}) for run/level pairs", r, n));
        for (size_t b = 0; b < n; b += 2) {
          const size_t run = data[b];
          if (g.levels.size() - row_start + run > cap) return over();
          g.levels.insert(g.levels.end(), run, data[b + 1]);
        }
        break;
      case RowEncoding::PlainBytes: {
        const size_t w = width.value_or(0);
        // One extra byte is accepted and dropped: width 3 takes 3 or 4 bytes. Without a declared
        // width `w` is 0, so this encoding needs one.
        if (n != w && n != w + 1) return err(fmt::format("row {} has {} bytes for {} cells", r, n, w));
        g.levels.insert(g.levels.end(), data, data + w);
        break;
      }
    }
    const size_t cells = g.levels.size() - row_start;
    if (width) {
      if (cells != *width) return err(fmt::format("row {} holds {} cells, expected {}", r, cells, *width));
    } else {
      width = cells;
      // Without a declared width the first row is built before any charge, which `MAX_CELLS` keeps
      // to 4096 cells.
      MIRVOK_TRY(budget.charge(rows * cells, "raster levels"));
      g.levels.reserve(std::min(rows * cells, g.levels.size() + (p.size() - std::min(p.size(), pos)) * per_byte));
    }
  }
  g.columns = rows == 0 ? declared.value_or(0) : width.value_or(0);
  return g;
}

}  // namespace mirvok_radar_io_level3::packets::raster
