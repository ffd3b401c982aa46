// Raster packets (codes 17, 18, 32, 33, 0xBA07, 0xBA0F): rows of data levels, run-length coded
// in nibbles or byte pairs, or plain bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_level3/budget.h"

namespace mirvok_radar_io_level3::packets::raster {

// As filled by `read_rows`, `levels` holds rows * columns cells, and the cell at row r, column c
// is at r * columns + c. With no rows `columns` may still be non-zero.
struct RasterGrid {
  size_t rows = 0;
  size_t columns = 0;
  std::vector<uint8_t> levels{};  // row by row
  friend bool operator==(const RasterGrid&, const RasterGrid&) = default;
};

struct RasterData {
  std::array<uint16_t, 2> op_flags{};
  int16_t i_start = 0, j_start = 0, x_scale = 0, x_scale_fraction = 0, y_scale = 0, y_scale_fraction = 0;
  uint16_t packing = 2;
  friend bool operator==(const RasterData&, const RasterData&) = default;
};
struct PrecipitationRate {
  std::array<uint16_t, 2> spares{};
  friend bool operator==(const PrecipitationRate&, const PrecipitationRate&) = default;
};
// Has no fields of its own; holding this alternative is the information.
struct IntensityGrid {
  friend bool operator==(const IntensityGrid&, const IntensityGrid&) = default;
};
struct DigitalRaster {
  int16_t i_start = 0, j_start = 0, i_scale = 0, j_scale = 0;
  friend bool operator==(const DigitalRaster&, const DigitalRaster&) = default;
};

using RasterHeader = std::variant<RasterData, PrecipitationRate, IntensityGrid, DigitalRaster>;

// `header` keeps the fields that differ between the packet codes, while the decoded cells have the
// same form for all of them.
struct RasterPacket {
  uint16_t code = 0;
  RasterHeader header{};
  RasterGrid grid{};
  friend bool operator==(const RasterPacket&, const RasterPacket&) = default;
};

struct DigitalPrecipPacket {
  uint16_t code = 17;
  std::array<uint16_t, 2> spares{};
  RasterGrid grid{};
  friend bool operator==(const DigitalPrecipPacket&, const DigitalPrecipPacket&) = default;
};

// Nibble runs hold the run length in the high half and the level in the low half, so 0xF3 is 15
// cells of 3. Byte runs hold the length, then the level. Plain bytes are one level per cell.
enum class RowEncoding : uint8_t { RunLevelNibbles, RunLevelBytes, PlainBytes };

// Both readers return 0 when the offset lies past the end, so a caller that must tell a missing
// field from a zero one has to check the size first.
[[nodiscard]] uint16_t halfword(uint16_t code, mirvok_radar_base::Bytes packet, size_t offset);
[[nodiscard]] int16_t signed_halfword(uint16_t code, mirvok_radar_base::Bytes packet, size_t offset);

// `first_row` is the offset of the first row's byte count. Leave `width` empty to take it from the
// first row; plain bytes need it given. The rows' lengths must have been checked against the
// packet.
[[nodiscard]] mirvok_radar_base::Result<RasterGrid, Level3Error> read_rows(uint16_t code, mirvok_radar_base::Bytes packet,
                                                                           size_t first_row, size_t rows,
                                                                           std::optional<size_t> width,
                                                                           RowEncoding encoding, budget::Budget& budget);

}  // namespace mirvok_radar_io_level3::packets::raster
