// Sweeps of grid data arrays: radar-centred rasters, HRAP and LFM grids of the national polar
// stereographic grid, quasi-vertical profiles and the 1/16 LFM intensity grid of a Radar Coded
// Message. Rays are grid rows (north first), gates the cells of a row (west first).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "mirvok_radar_io_level3/rcm.h"
#include "mirvok_radar_io_level3/volume.h"

namespace mirvok_radar_io_level3::volume {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_base::Status;
using model::ArrayBuf;
using model::AttrValue;
using model::ScalarValue;

namespace {

// Metres per HRAP unit on the projection plane.
constexpr double MESH_M = 4762.5;
constexpr double POLE_SCALE_M = 11'888'821.052591415;  // 6 371 200 m x (1 + sin 60 deg)
constexpr double PI = std::numbers::pi;

// Placement of a grid in HRAP units: west and north are its outer edges, not cell centres, and box
// is the side of a cell. A box of 1 is 4762.5 m, 2.5 is 11906.25 m and 10 is 47625 m.
struct Origin {
  double west, north, box;
};

// Projects degrees to HRAP coordinates, x growing eastward and y northward along the 105 W
// meridian. The pole is at (401, 1601). At 60 N 105 W, r is 3185600 m or 668.89 units, which gives
// (401, 932.11).
std::pair<double, double> hrap_of(double lat, double lon) {
  const double r = POLE_SCALE_M * std::tan(PI / 4 - lat * PI / 360);
  const double theta = (lon + 105) * PI / 180;
  return {r * std::sin(theta) / MESH_M + 401, 1601 - r * std::cos(theta) / MESH_M};
}

// Clamps instead of wrapping: a plain cast would turn 2^32 into 0.
uint32_t sat32(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)); }


// Gives a sweep with one placeholder ray per row. A grid row has no pointing direction, so the
// angles are NaN, and the caller stores the real position in "y" or in cell coordinates. Callers
// that know an elevation or an incomplete grid overwrite fixed_angle or complete afterwards.
model::Sweep raster_frame(std::string_view mode, size_t rays) {
  model::Sweep s;
  s.sweep_mode = model::SweepMode::parse(mode);
  s.fixed_angle = std::numeric_limits<float>::quiet_NaN();
  s.complete = true;
  s.reserve_rays(rays);
  for (size_t k = 0; k < rays; ++k)
    s.push_ray(0.0, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN());
  return s;
}

// Writes the shape for any raster, then the fields of whichever header variant is present. A
// variant not tested below gets only the rows and columns.
void push_raster_attrs(model::Sweep& s, size_t rows, size_t columns, const packets::raster::RasterHeader& header) {
  s.attrs.emplace_back("raster_rows", AttrValue(ScalarValue(sat32(rows))));
  s.attrs.emplace_back("raster_columns", AttrValue(ScalarValue(sat32(columns))));
  // The halfwords are stored as signed values, so 0xFFFF reads as -1.
  auto i16s = [](std::array<uint16_t, 2> v) {
    return AttrValue(ArrayBuf(std::vector<int16_t>{static_cast<int16_t>(v[0]), static_cast<int16_t>(v[1])}));
  };
  if (const auto* d = std::get_if<packets::raster::RasterData>(&header)) {
    s.attrs.emplace_back("raster_op_flags", i16s(d->op_flags));
    s.attrs.emplace_back("raster_i_start", AttrValue(ScalarValue(d->i_start)));
    s.attrs.emplace_back("raster_j_start", AttrValue(ScalarValue(d->j_start)));
    s.attrs.emplace_back("raster_x_scale", AttrValue(ScalarValue(d->x_scale)));
    s.attrs.emplace_back("raster_x_scale_fraction", AttrValue(ScalarValue(d->x_scale_fraction)));
    s.attrs.emplace_back("raster_y_scale", AttrValue(ScalarValue(d->y_scale)));
    s.attrs.emplace_back("raster_y_scale_fraction", AttrValue(ScalarValue(d->y_scale_fraction)));
    s.attrs.emplace_back("raster_packing", AttrValue(ScalarValue(d->packing)));
  } else if (const auto* p = std::get_if<packets::raster::PrecipitationRate>(&header)) {
    s.attrs.emplace_back("raster_spares", i16s(p->spares));
  } else if (const auto* r = std::get_if<packets::raster::DigitalRaster>(&header)) {
    s.attrs.emplace_back("raster_i_start", AttrValue(ScalarValue(r->i_start)));
    s.attrs.emplace_back("raster_j_start", AttrValue(ScalarValue(r->j_start)));
    s.attrs.emplace_back("raster_i_scale", AttrValue(ScalarValue(r->i_scale)));
    s.attrs.emplace_back("raster_j_scale", AttrValue(ScalarValue(r->j_scale)));
  }
}

// The values must be row by row, rows x columns of them, since "time" is the grid row and "range"
// the cell within it.
model::ExtraVariable cell_variable(std::string name, std::string long_name, std::string units, size_t rows, size_t columns,
                                   std::vector<double> values) {
  model::ExtraVariable v;
  v.name = std::move(name);
  v.dims = {"time", "range"};
  v.shape = {sat32(rows), sat32(columns)};
  v.values = ArrayBuf(std::move(values));
  v.attrs.emplace_back("long_name", AttrValue(std::move(long_name)));
  v.attrs.emplace_back("units", AttrValue(std::move(units)));
  return v;
}

// Sets the gate positions, row positions and cell coordinates of a grid on the national
// projection. The sweep must already have one ray per row. Range and "y" are relative to the
// radar, latitude and longitude are absolute.
void place_on_national_grid(model::Sweep& s, Origin o, size_t rows, size_t columns, std::string_view cell, double lat,
                            double lon) {
  const auto [xr, yr] = hrap_of(lat, lon);
  // The range starts at the centre of the westernmost cell. With west 435, box 1 and the radar at
  // x 500.3 that is (435.5 - 500.3) x 4762.5 = -308610 m, negative because it lies west of the
  // radar.
  s.range = model::UniformRange{sat32(columns), (o.west + o.box / 2 - xr) * MESH_M, o.box * MESH_M};
  std::vector<float> y(rows);
  // Rows run southward from the north edge. With north 998, box 1 and the radar at y 932.1 the
  // first row is 65.4 units, or 311467.5 m, north of the radar.
  for (size_t i = 0; i < rows; ++i) y[i] = static_cast<float>((o.north - (static_cast<double>(i) + 0.5) * o.box - yr) * MESH_M);
  s.extra_variables.push_back(per_ray_f32("y", "polar stereographic y of the row centre relative to the radar", "m", std::move(y)));
  std::vector<double> lats, lons;
  lats.reserve(rows * columns);
  lons.reserve(rows * columns);
  for (size_t i = 0; i < rows; ++i) {
    for (size_t j = 0; j < columns; ++j) {
      // Unlike the range above, these offsets are measured from the pole at (401, 1601), as the
      // inverse projection needs.
      const double x = ((static_cast<double>(j) + 0.5) * o.box + o.west - 401) * MESH_M;
      const double yy = (o.north - (static_cast<double>(i) + 0.5) * o.box - 1601) * MESH_M;
      // Inverts the tangent in hrap_of: a distance of 0 from the pole gives 90 degrees.
      lats.push_back((PI / 2 - 2 * std::atan(std::hypot(x, yy) / POLE_SCALE_M)) * 180 / PI);
      // Wraps the longitude into -180 to 180. An angle of -100 from the 105 W meridian is -205;
      // adding 180 gives -25, then 360 gives 335, and taking 180 off gives 155 E. fmod keeps the
      // sign of its argument, hence the correction for negative values.
      double l = std::fmod(std::atan2(x, -yy) * 180 / PI - 105 + 180, 360.0);
      if (l < 0) l += 360;
      lons.push_back(l - 180);
    }
  }
  s.extra_variables.push_back(
      cell_variable("latitude", fmt::format("{} of the {} centre", "latitude", cell), "degrees_north", rows, columns, std::move(lats)));
  s.extra_variables.push_back(
      cell_variable("longitude", fmt::format("{} of the {} centre", "longitude", cell), "degrees_east", rows, columns, std::move(lons)));
  s.attrs.emplace_back("grid_mapping_name", AttrValue("polar_stereographic"));
  s.attrs.emplace_back("straight_vertical_longitude_from_pole", AttrValue(ScalarValue(-105.0)));
  s.attrs.emplace_back("standard_parallel", AttrValue(ScalarValue(60.0)));
  s.attrs.emplace_back("earth_radius", AttrValue(ScalarValue(6371200.0)));
  s.attrs.emplace_back("hrap_west", AttrValue(ScalarValue(o.west)));
  s.attrs.emplace_back("hrap_north", AttrValue(ScalarValue(o.north)));
  s.attrs.emplace_back("hrap_box_size", AttrValue(ScalarValue(o.box)));
  s.attrs.emplace_back("hrap_radar_x", AttrValue(ScalarValue(xr)));
  s.attrs.emplace_back("hrap_radar_y", AttrValue(ScalarValue(yr)));
  // These sweeps don't go through push_raster_attrs, so the shape is recorded here.
  s.attrs.emplace_back("raster_rows", AttrValue(ScalarValue(sat32(rows))));
  s.attrs.emplace_back("raster_columns", AttrValue(ScalarValue(sat32(columns))));
  s.attrs.emplace_back("raster_cell_m", AttrValue(ScalarValue(o.box * MESH_M)));
}

// Turns a field the sweep won't accept into a message error of this product.
Status<Level3Error> add(model::Sweep& s, int16_t code, model::Field f) {
  if (auto added = s.add_field(std::move(f)); !added)
    return fail(Level3Error::message_error(code, fmt::format("data array: {}", added.error().message())));
  return {};
}

// Shared by packet 17 (HRAP boxes) and packet 18 (1/4 LFM boxes), which differ in the origin
// passed in and in the naming of the field.
Result<model::Sweep, Level3Error> hrap_sweep(const Level3Product& p, uint16_t packet_code, const packets::raster::RasterGrid& g,
                                             std::array<uint16_t, 2> spares, Origin o) {
  const auto& d = p.description;
  // Tested before the frame is made, because place_on_national_grid allocates two doubles a cell:
  // at 1024 x 1024 that is 16 MiB.
  if (g.rows > 1024 || g.columns > 1024)
    return fail(Level3Error::packet(packet_code, fmt::format("{} x {} HRAP boxes exceed the {}-box limit", g.rows, g.columns, 1024)));
  model::Sweep s = raster_frame("raster", g.rows);
  place_on_national_grid(s, o, g.rows, g.columns, packet_code == 18 ? "1/4 LFM box" : "HRAP box", d.latitude_deg, d.longitude_deg);
  s.attrs.emplace_back("raster_spares", AttrValue(ArrayBuf(std::vector<int16_t>{static_cast<int16_t>(spares[0]),
                                                                                static_cast<int16_t>(spares[1])})));
  // Packet 18 holds precipitation rate whatever the product code, so its field is named RR;
  // otherwise the product decides.
  auto field = u8_field(d.product_code, packet_code == 18 ? model::FieldName(model::FieldName::Known::RR) : field_name(d.product_code),
                        packet_code, levels::packet_levels(d, packet_code), sat32(g.columns), g.levels);
  if (packet_code == 18) field.attrs.long_name = "Precipitation rate (1/4 LFM grid, 8 levels)";
  MIRVOK_TRY(add(s, d.product_code, std::move(field)));
  return s;
}

// Finds the grid edges such that the radar's own box is in the middle. Boxes are counted from the
// pole, so the grid moves in whole boxes and not with the radar's exact position.
Origin hrap_origin(const header::ProductDescription& d, bool lfm) {
  const auto [x, y] = hrap_of(d.latitude_deg, d.longitude_deg);
  // With the radar at (500.3, 932.1) its 10-unit box spans x 491 to 501 and y 931 to 941. Six more
  // boxes on each side put the edges at west 431 and north 1001.
  if (lfm)
    return {10 * std::floor((x - 401) / 10) + 401 - 60, 10 * (std::floor((y - 1601) / 10) + 1) + 1601 + 60, 10};
  // The same radar lies in the unit box x 500 to 501, y 932 to 933; 65 boxes further out the edges
  // are west 435 and north 998.
  return {std::floor(x - 401) + 401 - 65, std::floor(y - 1601) + 1 + 1601 + 65, 1};
}

// The cell size in metres is chosen by product code, not from the scale fields of the raster
// header. A code without an entry gives no value, and raster_sweep then reports an error.
std::optional<double> cell_size_m(const header::ProductDescription& d) {
  const int16_t c = d.product_code;
  auto any = [&](std::initializer_list<int> v) { return std::find(v.begin(), v.end(), c) != v.end(); };
  if (any({35, 37, 95, 97})) return 1000;
  if (any({36, 38, 41, 57, 89, 90, 96, 98}) || (c >= 63 && c <= 72)) return 4000;
  if (any({78, 79, 80})) return 2000;
  if (c == 49) return 500;
  if (c == 81) return MESH_M;
  // Halfword 50 holds the size in hundredths of a nautical mile: 50 gives 926 m. Zero falls
  // through to "no size", as a grid can't have cells without width.
  if (c == 87 && d.halfwords[49] * 0.01 * 1852 > 0) return d.halfwords[49] * 0.01 * 1852;
  return std::nullopt;
}

// Converts a raster with the radar at its centre; rows become rays and columns gates.
Result<model::Sweep, Level3Error> raster_sweep(const Level3Product& p, const packets::RasterPacket& r) {
  const auto& d = p.description;
  const auto cell = cell_size_m(d);
  if (!cell) return fail(Level3Error::unknown_value(d.product_code, "raster cell size"));
  const auto& g = r.grid;
  // Needed before sat32 below, which would clamp the count and leave a range shorter than the rows
  // of data.
  if (g.columns > UINT32_MAX) return fail(Level3Error::packet(r.code, fmt::format("{} cells do not fit a dimension", g.columns)));
  model::Sweep s = raster_frame("raster", g.rows);
  // Halfword 30 is signed tenths of a degree: 0xFFFB is -5, so -0.5 degrees.
  if (elevation_in_hw30(d.product_code)) s.fixed_angle = static_cast<float>(static_cast<int16_t>(d.halfwords[29]) * 0.1);
  std::vector<float> y(g.rows);
  // Centres lie symmetrically about the radar: four rows of 1000 m are at 1500, 500, -500 and
  // -1500 m.
  for (size_t i = 0; i < g.rows; ++i) y[i] = static_cast<float>((g.rows / 2.0 - static_cast<double>(i) - 0.5) * *cell);
  s.extra_variables.push_back(per_ray_f32("y", "north-south offset of the row centre from the radar", "m", std::move(y)));
  // The first gate is the centre of the west column by the same rule, -1500 m for four columns of
  // 1000 m.
  s.range = model::UniformRange{sat32(g.columns), (0.5 - g.columns / 2.0) * *cell, *cell};
  push_raster_attrs(s, g.rows, g.columns, r.header);
  s.attrs.emplace_back("raster_cell_m", AttrValue(ScalarValue(*cell)));
  MIRVOK_TRY(add(s, d.product_code,
                 u8_field(d.product_code, field_name(d.product_code), r.code, levels::packet_levels(d, r.code), sat32(g.columns), g.levels)));
  return s;
}

// Turns the raster on its side: each column, one volume scan, becomes a ray and each row a height
// gate. This is why the frame is sized by columns and the dimension check is on rows.
Result<model::Sweep, Level3Error> qvp_sweep(const Level3Product& p, const packets::RasterPacket& r) {
  const auto& d = p.description;
  const auto& g = r.grid;
  if (g.rows > UINT32_MAX) return fail(Level3Error::packet(r.code, fmt::format("{} cells do not fit a dimension", g.rows)));
  model::Sweep s = raster_frame("quasi_vertical_profile", g.columns);
  // Cells of 20 m have their first centre at 10 m.
  s.range = model::UniformRange{sat32(g.rows), 10.0, 20.0};
  push_raster_attrs(s, g.rows, g.columns, r.header);
  s.attrs.emplace_back("level3_geometry",
                       AttrValue("nominal: one ray per column (volume scan), 20 m cells from the bottom row (ICD 2620001AD Table III)"));
  std::vector<uint8_t> t(g.rows * g.columns, 0);
  for (size_t c = 0; c < g.columns; ++c)
    for (size_t k = 0; k < g.rows; ++k) {
      // Gate 0 is the bottom row, which is stored last. With 3 rows and 2 columns, column 1 gate 0
      // reads levels[5] and writes t[3].
      const size_t at = (g.rows - 1 - k) * g.columns + c;
      // If the raster holds fewer levels than its shape needs, the missing cells stay 0.
      if (at < g.levels.size()) t[c * g.rows + k] = g.levels[at];
    }
  MIRVOK_TRY(add(s, d.product_code,
                 u8_field(d.product_code, field_name(d.product_code), r.code, levels::packet_levels(d, r.code), sat32(g.rows), std::move(t))));
  return s;
}

// The rows of a cross section are heights, so "y" is height above the radar here, and the range
// runs along the section.
Result<model::Sweep, Level3Error> cross_section_sweep(const Level3Product& p, const packets::RasterPacket& r) {
  const auto& d = p.description;
  const auto& g = r.grid;
  if (g.columns > UINT32_MAX) return fail(Level3Error::packet(r.code, fmt::format("{} cells do not fit a dimension", g.columns)));
  model::Sweep s = raster_frame("vertical_cross_section", g.rows);
  std::vector<float> y(g.rows);
  // The bottom row is centred half a cell up: three rows of 500 m are at 1250, 750 and 250 m.
  for (size_t k = 0; k < g.rows; ++k) y[k] = static_cast<float>((static_cast<double>(g.rows) - static_cast<double>(k) - 0.5) * 500);
  s.extra_variables.push_back(per_ray_f32("y", "height of the row centre above the radar", "m", std::move(y)));
  s.range = model::UniformRange{sat32(g.columns), 500.0, 1000.0};
  push_raster_attrs(s, g.rows, g.columns, r.header);
  s.attrs.emplace_back("level3_geometry", AttrValue("0.54 nmi x 0.27 nmi cells (ICD 2620003AE 14.2.3)"));
  MIRVOK_TRY(add(s, d.product_code,
                 u8_field(d.product_code, field_name(d.product_code), r.code, levels::packet_levels(d, r.code), sat32(g.columns), g.levels)));
  return s;
}

// Text packets (code 1) left of `i_start` with j in [j_start, j_end), by j, their texts trimmed.
std::vector<std::string> slice_labels(const Level3Product& p, int16_t i_start, int64_t j_start, int64_t j_end) {
  std::vector<std::pair<int64_t, std::string>> found;
  if (p.blocks.symbology)
    for (const auto& layer : p.blocks.symbology->layers)
      for (const auto& pk : layer)
        if (const auto* t = std::get_if<packets::TextPacket>(&pk.value))
          if (t->code == 1 && t->i < i_start && t->j >= j_start && t->j < j_end)
            found.emplace_back(t->j, std::string(model::detail::trim_space(t->text)));
  // Labels at the same j keep their packet order, so which DEG label comes first doesn't depend on
  // the sort.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Straightens a slanted raster. Each row is shifted by one column against the next, so the cells
// are moved to a common window column d, and the window is then placed around the product's
// azimuth and range.
Result<model::Sweep, Level3Error> weak_echo_region_sweep(const Level3Product& p, const packets::RasterPacket& r) {
  constexpr double CELL_M = 1000.08;
  const auto& d = p.description;
  const auto& g = r.grid;
  const int64_t rows = static_cast<int64_t>(g.rows);
  const int64_t columns = static_cast<int64_t>(g.columns);
  if (g.rows > 512) return fail(Level3Error::packet(r.code, fmt::format("{} weak echo region rows exceed {}", g.rows, 512)));
  // True if the whole row is present in the levels. Rows are stored one after another, so the
  // loops can stop at the first that isn't.
  auto inside = [&](int64_t row) { return static_cast<size_t>((row + 1) * columns) <= g.levels.size(); };
  // The window starts as columns -1 to rows and only grows where a nonzero cell lies outside. An
  // all-zero raster thus still gives a window of rows + 2 columns.
  int64_t d_min = -1, d_max = rows;
  for (int64_t row = 0; row < rows && inside(row); ++row)
    for (int64_t c = 0; c < columns; ++c)
      if (g.levels[static_cast<size_t>(row * columns + c)] != 0) {
        // With 4 rows, cell 5 of row 0 and cell 2 of row 3 both give d = 2 and so land in the same
        // window column.
        const int64_t dcol = c - (rows - 1 - row);
        d_min = std::min(d_min, dcol);
        d_max = std::max(d_max, dcol);
      }
  const int64_t width = d_max - d_min + 1;
  // Checked before the window is allocated; it also makes the later casts of width to 32 bits
  // exact.
  if (width >= (int64_t{1} << 32)) return fail(Level3Error::packet(r.code, fmt::format("{} cells do not fit a dimension", width)));
  std::vector<uint8_t> grid(static_cast<size_t>(rows * width), 0);
  for (int64_t row = 0; row < rows && inside(row); ++row)
    for (int64_t k = 0; k < width; ++k) {
      // The inverse of the shift above. Window cells that fall outside the raster keep level 0.
      const int64_t c = d_min + k + (rows - 1 - row);
      if (c >= 0 && c < columns) grid[static_cast<size_t>(row * width + k)] = g.levels[static_cast<size_t>(row * columns + c)];
    }
  std::vector<std::string> labels;
  float fixed = std::numeric_limits<float>::quiet_NaN();
  if (const auto* h = std::get_if<packets::raster::RasterData>(&r.header)) {
    // A scale below 1 counts as 1. The step times the rows gives the j extent in which
    // slice_labels looks for text beside the raster.
    const int64_t step = std::max<int64_t>(h->y_scale, 1);
    labels = slice_labels(p, h->i_start, h->j_start, h->j_start + step * rows);
    // The first label that is a number followed by DEG sets the elevation, so "0.5 DEG" gives 0.5.
    // Without one the fixed angle stays NaN.
    for (const auto& l : labels) {
      const std::string_view t = model::detail::trim_space(l);
      if (!t.ends_with("DEG")) continue;
      const std::string number(model::detail::trim_space(t.substr(0, t.size() - 3)));
      char* end = nullptr;
      const float v = std::strtof(number.c_str(), &end);
      // The whole text must be consumed, so "1.5X DEG" is rejected. The empty test is needed
      // because a bare "DEG" would also end where it began.
      if (!number.empty() && end == number.c_str() + number.size()) {
        fixed = v;
        break;
      }
    }
  }
  model::Sweep s = raster_frame("raster", g.rows);
  s.fixed_angle = fixed;
  // Halfwords 27 and 28 are the azimuth in tenths of a degree and the range in tenths of a
  // nautical mile: 900 and 500 mean 90 degrees and 92600 m.
  const double az = d.halfwords[26] * 0.1 * PI / 180;
  const double dist = d.halfwords[27] * 0.1 * 1852;
  std::vector<float> y(g.rows);
  // The middle row lies at the north component of the window centre: of 5 rows, row 2 gets no
  // offset of its own.
  for (int64_t row = 0; row < rows; ++row)
    y[static_cast<size_t>(row)] = static_cast<float>(((rows - 1) / 2.0 - static_cast<double>(row)) * CELL_M + dist * std::cos(az));
  s.extra_variables.push_back(per_ray_f32("y", "north-south offset of the row centre from the radar", "m", std::move(y)));
  // Window column (rows - 1) / 2 lies at the east component of the centre. With 5 rows and d_min =
  // -1 the first gate is 3 cells, or 3000.24 m, west of it.
  s.range = model::UniformRange{static_cast<uint32_t>(width), (static_cast<double>(d_min) - (rows - 1) / 2.0) * CELL_M + dist * std::sin(az), CELL_M};
  push_raster_attrs(s, g.rows, g.columns, r.header);
  s.attrs.emplace_back("raster_cell_m", AttrValue(ScalarValue(CELL_M)));
  // Gate k of the sweep is window column d_min + k, so a reader needs this value to get back to
  // the raster cell.
  s.attrs.emplace_back("level3_window_first_column", AttrValue(ScalarValue(static_cast<int32_t>(std::max<int64_t>(d_min, INT32_MIN)))));
  s.attrs.emplace_back("level3_geometry",
                       AttrValue("weak echo region window (observed): 0.54 nmi cells, north up; raster cell (r, c) is window column "
                                 "d = c - (rows - 1 - r), columns d = level3_window_first_column onwards; columns d = 0 to rows - 1 "
                                 "are centred at the azimuth and range of halfwords 27-28"));
  std::string joined;
  for (size_t k = 0; k < labels.size(); ++k) joined += (k ? "; " : "") + labels[k];
  s.attrs.emplace_back("level3_slice_labels", AttrValue(std::move(joined)));
  MIRVOK_TRY(add(s, d.product_code, u8_field(d.product_code, field_name(d.product_code), r.code, levels::packet_levels(d, r.code),
                                             static_cast<uint32_t>(width), std::move(grid))));
  return s;
}

}  // namespace

// Chooses the geometry by packet code first, then by product code. The array must be a
// DigitalPrecip or a Raster; std::get throws for other kinds.
Result<model::Sweep, Level3Error> grid_sweep(const Level3Product& p, const DataArray& a) {
  const auto& d = p.description;
  if (const auto* dp = std::get_if<DataArray::DigitalPrecip>(&a.value))
    return hrap_sweep(p, 17, dp->packet->grid, dp->packet->spares, hrap_origin(d, false));
  const auto& r = *std::get<DataArray::Raster>(a.value).packet;
  if (r.code == 18) {
    const auto* rate = std::get_if<packets::raster::PrecipitationRate>(&r.header);
    // A packet 18 with another header variant gets zero spares, so the attribute is there in
    // either case.
    return hrap_sweep(p, 18, r.grid, rate ? rate->spares : std::array<uint16_t, 2>{0, 0}, hrap_origin(d, true));
  }
  if (r.code == 32) return intensity_grid_sweep(p, 32, r.grid.levels);
  const int16_t c = d.product_code;
  if (c == 50 || c == 51 || c == 52 || c == 85 || c == 86) return cross_section_sweep(p, r);
  if (c == 53) return weak_echo_region_sweep(p, r);
  if (c >= 189 && c <= 192) return qvp_sweep(p, r);
  // The default for the remaining codes; it fails for a product whose cell size isn't known.
  return raster_sweep(p, r);
}

// Serves both raster packet 32 and the text of a Radar Coded Message, which passes packet code 0.
// The grid must hold exactly 100 x 100 levels, north row first.
Result<model::Sweep, Level3Error> intensity_grid_sweep(const Level3Product& p, uint16_t packet_code, const std::vector<uint8_t>& grid) {
  const auto& d = p.description;
  if (grid.size() != 10'000)
    return fail(Level3Error::message_error(
        d.product_code, fmt::format("intensity grid of {} boxes; the 1/16 LFM grid has {} x {}", grid.size(), 100, 100)));
  const auto [x, y] = hrap_of(d.latitude_deg, d.longitude_deg);
  // 100 boxes of 2.5 units span 250 units: the radar's own 10-unit box plus 120 on each side.
  const Origin o{10 * std::floor((x - 401) / 10) + 401 - 120, 10 * (std::floor((y - 1601) / 10) + 1) + 1601 + 120, 2.5};
  model::Sweep s = raster_frame("raster", 100);
  place_on_national_grid(s, o, 100, 100, "fine (1/16 LFM) box", d.latitude_deg, d.longitude_deg);
  // The level table is that of packet 32 in both cases, even when the grid came from text.
  auto field = u8_field(d.product_code, field_name(d.product_code), packet_code, levels::packet_levels(d, 32), 100, grid);
  // Code 0 means that no packet held the grid, so the attribute naming one is removed.
  if (packet_code == 0)
    std::erase_if(field.attrs.extra, [](const auto& a) { return a.first == "level3_packet_code"; });
  field.attrs.long_name = "Radar Coded Message reflectivity intensity (1/16 LFM grid)";
  MIRVOK_TRY(add(s, d.product_code, std::move(field)));
  return s;
}

// The fallback for products without data arrays. It decodes the tabular text, paints its runs into
// a grid and makes a volume of one sweep. Text of another layout gives NoDataArray, which
// Level3Product::to_volume relies on for cut messages.
Result<model::Volume, Level3Error> radar_coded_message_volume(const Level3Product& p) {
  const int16_t code = p.description.product_code;
  const auto& tab = p.blocks.tabular;
  if (!tab || tab->layout != blocks::TabularLayout::RadarCodedMessage) return fail(Level3Error::no_data_array(code));
  // One budget covers both the decoded text and the parsed message, so the limit holds for their
  // sum.
  budget::Budget budget{.used = 0, .limit = budget::RCM_LIMIT};
  MIRVOK_TRY_ASSIGN(const std::string text, budget.latin1(std::as_bytes(std::span<const uint8_t>(tab->bytes)), "radar coded message text"));
  MIRVOK_TRY_ASSIGN(const auto rcm, rcm::RadarCodedMessage::parse_within(text, budget));
  if (!rcm.part_a || rcm.part_a->radom) return fail(Level3Error::no_data_array(code));
  MIRVOK_TRY_ASSIGN(model::Volume v, volume_frame(p));
  std::vector<uint8_t> grid(10'000, 0);
  for (const auto& run : rcm.part_a->intensity_runs)
    for (size_t k = 0; k < run.levels.size(); ++k) {
      // Runs are placed by row and column: row 2, column 10 starts at cell 210. Cells without a
      // run stay 0, a later run overwrites an earlier one, and levels past the last cell are
      // dropped.
      const size_t at = size_t{run.row} * 100 + run.column + k;
      if (at < grid.size()) grid[at] = run.levels[k];
    }
  MIRVOK_TRY_ASSIGN(model::Sweep s, intensity_grid_sweep(p, 0, grid));
  s.complete = !p.cut_short();  // the runs of a cut message fill only part of the grid
  // Must be read before the sweep is moved into the volume.
  v.provenance.decoded_ray_count = s.ray_count();
  v.sweeps.push_back(std::move(s));
  if (auto sealed = v.seal(); !sealed)
    return fail(Level3Error::message_error(code, fmt::format("radar coded message grid: {}", sealed.error().message())));
  v.time_coverage = v.ray_time_extent();
  return v;
}

}  // namespace mirvok_radar_io_level3::volume
