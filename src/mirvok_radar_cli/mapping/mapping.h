// The section and grid commands: their JSON options, the checks before the section, RHI and
// gridding code runs, the units of the result and the compact, key-sorted result documents
// written atomically.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirvok_radar_base/json_record.h"
#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/cmdline/mapping_args.h"
#include "mirvok_radar_cli/error.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_map/grid/grid.h"

namespace mirvok_radar_cli::mapping {

using mirvok_radar_core::model::Volume;
using mirvok_radar_map::grid::CartesianGrid;

// The longest options file read: a FIFO or a device would otherwise never end.
inline constexpr uint64_t OPTIONS_LIMIT = uint64_t{16} << 20;

// "barnes2".
[[nodiscard]] std::string_view default_weighting();

struct SectionOptions {
  std::string field = "DBZH";
  std::pair<float, float> start_km{0.0f, 0.0f};  // km east, north of the radar
  std::pair<float, float> end_km{100.0f, 0.0f};
  uint64_t width = 512;   // columns
  uint64_t height = 256;  // rows
  float top_m = 20000.0f;
  bool smooth = true;
  std::optional<uint64_t> rhi_sweep;  // draw this sweep as an RHI panel instead
  float max_range_m = 200000.0f;

  [[nodiscard]] static SectionOptions defaults() { return {}; }
  static const mirvok_radar_base::json_record::Spec<SectionOptions>& json_spec();
  bool operator==(const SectionOptions&) const = default;
};

struct GridOptions {
  std::vector<std::string> fields;                    // required, output order
  std::array<uint64_t, 3> shape{};                    // required: nz, ny, nx
  std::array<std::pair<double, double>, 3> limits_m{};  // required: z, y, x (lower, upper)
  std::optional<std::array<double, 3>> origin;        // latitude, longitude, altitude
  std::string weighting = std::string(default_weighting());
  std::optional<float> radius_m;  // none: the beam-shaped radius

  static const mirvok_radar_base::json_record::Spec<GridOptions>& json_spec();

  bool operator==(const GridOptions&) const = default;
};

// A vertical section or RHI panel: rows from `height_m` top down to 0, columns from 0 out.
struct Section {
  std::pair<uint64_t, uint64_t> shape;  // rows, columns
  std::string field;
  std::optional<std::string> units;
  std::vector<float> height_m;
  std::vector<float> distance_m;
  std::vector<float> values;  // row-major, NaN where there is no value
};

// The options text read as a usage error "{message} at line {} column {}" when refused.
[[nodiscard]] mirvok_radar_base::Result<SectionOptions, CliError> parse_section_options(std::string_view text);
[[nodiscard]] mirvok_radar_base::Result<GridOptions, CliError> parse_grid_options(std::string_view text);

[[nodiscard]] mirvok_radar_base::Result<Section, CliError> section(const Volume& volume, const SectionOptions& options);
[[nodiscard]] mirvok_radar_base::Result<CartesianGrid, CliError> grid(std::span<const Volume* const> volumes,
                                                                      const GridOptions& options);

// The units of each gridded field, in the grid's field order: the first deciding field of the
// volumes (own units attribute, else the known name's units); none without one.
[[nodiscard]] std::vector<std::optional<std::string>> grid_units(std::span<const Volume* const> volumes,
                                                                 const CartesianGrid& grid);

// The documents, compact with keys in ascending byte order, streamed value by value.
void write_section_document(mirvok_radar_base::JsonStream& out, const Section& section);
void write_grid_document(mirvok_radar_base::JsonStream& out, const CartesianGrid& grid,
                         std::span<const std::optional<std::string>> units);

// The options file's text: at most OPTIONS_LIMIT bytes of valid UTF-8.
[[nodiscard]] mirvok_radar_base::Result<std::string, CliError> read_options_file(const std::filesystem::path& path);

// Both commands: options, inputs, result, the document written atomically, then "wrote {}\n".
[[nodiscard]] mirvok_radar_base::Status<CliError> run(const MappingArgs& args, bool grid,
                                                      mirvok_radar_base::TextOut& out);

}  // namespace mirvok_radar_cli::mapping
