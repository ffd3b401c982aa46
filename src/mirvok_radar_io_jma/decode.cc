/*
 * Decodes one GRIB2 message into a radar volume, with one sweep for each data section.
 * decode_jma_grib2_volume takes the time from the identification section, then walks the section
 * table, holding the latest grid, product, representation and bitmap until a data section uses
 * them. For that section, read_product and level_table prepare the metadata and level values, the
 * run-length decoder yields the gate values, and push_sweep assembles the sweep. The grid stays in
 * force afterwards, but the other three must come anew before the next data section. At the end
 * marker, finish sets the station and makes ray times non-negative.
 */
#include "mirvok_radar_io_jma/decode.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_io_jma/attrs.h"
#include "mirvok_radar_io_jma/grib2.h"
#include "mirvok_radar_io_jma/run_length.h"

namespace mirvok_radar_io_jma::decode {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;
using mirvok_radar_base::Result;
using mirvok_radar_core::model::ArrayBuf;
using mirvok_radar_core::model::Attrs;
using mirvok_radar_core::model::AttrValue;
using mirvok_radar_core::model::ExtraVariable;
using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::FieldData;
using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::FloatData;
using mirvok_radar_core::model::Instant;
using mirvok_radar_core::model::ScalarValue;
using mirvok_radar_core::model::Sweep;
using mirvok_radar_core::model::UniformRange;
using mirvok_radar_core::model::Volume;
using grib2::be_u16;
using grib2::be_u32;
using grib2::expect_section;
using grib2::limit_error;
using grib2::sign_magnitude;
using grib2::StationHeader;

namespace {

constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();

// The index is not checked here, so call it only on a section whose minimum length has been asked
// of expect_section.
uint8_t octet(Bytes s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The polar grid in force; a later grid section replaces it.
struct Grid {
  uint32_t gates = 0;
  uint32_t radials = 0;
  float bin_spacing_m = 0.0f;
  float first_bin_m = 0.0f;
  float start_azimuth_deg = 0.0f;
  uint8_t scanning_mode = 0;
  Attrs attrs;
};

// What one product definition section gives the sweep that the next data section completes.
struct SweepProduct {
  FieldName name;
  StationHeader station;
  Attrs field_attrs;
  Attrs sweep_attrs;
  // One entry per radial, in the same order as radial_prf_hz; an empty entry makes the ray fall
  // back to the antenna setting.
  std::vector<std::optional<float>> radial_elevation_deg;
  std::vector<float> radial_prf_hz;  // NaN where missing
  std::optional<float> antenna_elevation_deg;
  std::optional<uint32_t> transmitted_frequency_khz;
  // Seconds relative to the identification time; may be negative.
  std::optional<int16_t> observation_start_offset_s;
};

// A section waiting for the next data section. It holds a view into the message, not a copy, and
// present alone says whether it may be used: after a sweep the flag is cleared while the old view
// stays.
struct Seen {
  bool present = false;
  Bytes section;
};

// Shared by the allocation handlers, which turn the exception into an ordinary error result.
std::string reason(const std::bad_alloc& e) { return e.what(); }

Result<Instant, std::string> reference_time(Bytes id, std::string_view label) {
  // The loads are dereferenced without a test, so the caller must pass at least 19 octets; it asks
  // for 21.
  const uint16_t year = *load_be<uint16_t>(id, 12);
  const unsigned month = octet(id, 14), day = octet(id, 15), hour = octet(id, 16), minute = octet(id, 17),
                 second = octet(id, 18);
  std::optional<Instant> t;
  // The clock is checked here and the result stays empty when it is out of range, so a bad clock
  // and a refused date share one error. A second of 60 is refused too.
  if (hour <= 23 && minute <= 59 && second <= 59) t = Instant::from_civil(year, month, day, hour, minute, second);
  if (!t) {
    return fail(fmt::format("{}: invalid GRIB2 reference time {:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", label, year, month,
                            day, hour, minute, second));
  }
  return mirvok_radar_core::model::floor_to_second(*t);
}

// Stores each local use section as its own byte variable on the volume, so several sections in one
// message do not overwrite one another.
Result<void, std::string> add_local_use(Volume& volume, Bytes section) {
  // The first five octets are the section's length and number. A section with nothing after them
  // gives an empty payload, and the size test keeps subspan in range.
  const Bytes payload = section.size() > 5 ? section.subspan(5) : Bytes{};
  // The shape below holds the length as 32 bits, so a longer payload must be refused before that
  // cast.
  if (payload.size() > std::numeric_limits<uint32_t>::max()) return fail(std::string("GRIB2 local use section too long"));
  size_t n = 0;
  // The count of variables already stored becomes the new suffix: the first section gets 0, the
  // second 1.
  for (const auto& v : volume.extra_variables) n += v.name.starts_with("jma_grib2_local_use") ? 1 : 0;
  ExtraVariable var;
  try {
    std::vector<uint8_t> bytes(payload.size());
    std::transform(payload.begin(), payload.end(), bytes.begin(), [](std::byte b) { return static_cast<uint8_t>(b); });
    var.values = ArrayBuf(std::move(bytes));
  } catch (const std::bad_alloc& e) {
    return fail(fmt::format("cannot reserve GRIB2 local use section: {}", reason(e)));
  }
  var.name = fmt::format("jma_grib2_local_use_{}", n);
  var.dims = {fmt::format("jma_grib2_local_use_{}_byte", n)};
  var.shape = {static_cast<uint32_t>(payload.size())};
  var.attrs.emplace_back("long_name", AttrValue("GRIB2 section 2 (local use) octets 6 onward, verbatim"));
  volume.extra_variables.push_back(std::move(var));
  return {};
}

Result<Grid, std::string> read_grid(Bytes raw, std::string_view label) {
  // 41 octets cover every fixed read below; the last is the two-octet azimuth at offset 39.
  MIRVOK_TRY_ASSIGN(const Bytes s, expect_section(raw, 3, 41, label));
  MIRVOK_TRY_ASSIGN(const uint16_t templ, be_u16(s, 12, label));
  if (templ != 50120) return fail(fmt::format("{}: unsupported GRIB2 grid template 3.{} (need 3.{})", label, templ, 50120));
  MIRVOK_TRY_ASSIGN(const uint32_t gates, be_u32(s, 14, label));
  MIRVOK_TRY_ASSIGN(const uint32_t radials, be_u32(s, 18, label));
  MIRVOK_TRY_ASSIGN(const uint32_t points, be_u32(s, 6, label));
  // The product is taken in 64 bits, since 65536 x 65536 would wrap to 0 in 32. Refusing zero here
  // also lets push_sweep divide by the number of radials.
  if (gates == 0 || radials == 0 || static_cast<uint64_t>(gates) * radials != points) {
    return fail(fmt::format("{}: grid point count mismatch: {} gates x {} radials != {}", label, gates, radials, points));
  }
  // Both dimensions and then the total are capped before anything is sized from them.
  if (gates > MAX_GATES || radials > MAX_RADIALS) {
    return fail(limit_error(fmt::format("{}: grid dimensions {} gates x {} radials exceed limits {} x {}", label, gates,
                                        radials, MAX_GATES, MAX_RADIALS)));
  }
  if (points > MAX_GRID_POINTS) {
    return fail(limit_error(fmt::format("{}: grid declares {} points (limit {})", label, points, MAX_GRID_POINTS)));
  }
  Grid g;
  g.gates = gates;
  g.radials = radials;
  MIRVOK_TRY_ASSIGN(const uint32_t spacing_mm, be_u32(s, 30, label));
  MIRVOK_TRY_ASSIGN(const uint32_t first_mm, be_u32(s, 34, label));
  MIRVOK_TRY_ASSIGN(const uint16_t start_az, be_u16(s, 39, label));
  // Millimetres to metres: 500000 becomes 500.
  g.bin_spacing_m = static_cast<float>(spacing_mm) / 1000.0f;
  g.first_bin_m = static_cast<float>(first_mm) / 1000.0f;
  g.scanning_mode = octet(s, 38);
  g.start_azimuth_deg = static_cast<float>(start_az) / 100.0f;
  MIRVOK_TRY_ASSIGN(g.attrs, attrs::grid_attrs(s, label));
  return g;
}

Result<SweepProduct, std::string> read_product(Bytes raw, uint32_t radials, std::string_view label) {
  // radials is at most 2048, so the table length cannot overflow.
  const uint64_t table = 4ull * radials;
  // 60 fixed octets plus four per radial, so 360 radials need 1500. This is why the grid must be
  // known before a product can be read.
  MIRVOK_TRY_ASSIGN(const Bytes s, expect_section(raw, 4, 60 + table, label));
  MIRVOK_TRY_ASSIGN(const uint16_t templ, be_u16(s, 7, label));
  if (templ != 51022) {
    return fail(fmt::format("{}: unsupported GRIB2 product template 4.{} (need 4.{})", label, templ, 51022));
  }
  SweepProduct p;
  MIRVOK_TRY_ASSIGN(p.station, grib2::parse_station_from_product(s, label));
  MIRVOK_TRY_ASSIGN(const uint16_t elevation, be_u16(s, 41, label));
  // Hundredths of a degree in sign-magnitude form: 0x8032 is -50, hence -0.5. All ones leaves the
  // setting empty.
  if (elevation != 0xFFFF) p.antenna_elevation_deg = static_cast<float>(sign_magnitude(elevation, 16)) / 100.0f;
  try {
    p.radial_elevation_deg.reserve(radials);
  } catch (const std::bad_alloc& e) {
    return fail(fmt::format("{}: cannot reserve per-ray elevation table: {}", label, reason(e)));
  }
  try {
    p.radial_prf_hz.reserve(radials);
  } catch (const std::bad_alloc& e) {
    return fail(fmt::format("{}: cannot reserve per-ray PRF table: {}", label, reason(e)));
  }
  for (uint32_t x = 0; x < radials; ++x) {
    // Elevation and PRF alternate, two octets each: radial 2 has them at offsets 68 and 70.
    // Exactly one entry goes into each table per pass, so both end with one value per radial, as
    // push_sweep needs when it indexes them.
    MIRVOK_TRY_ASSIGN(const uint16_t el, be_u16(s, 60 + 4ull * x, label));
    MIRVOK_TRY_ASSIGN(const uint16_t prf, be_u16(s, 62 + 4ull * x, label));
    p.radial_elevation_deg.push_back(el == 0xFFFF ? std::nullopt
                                                  : std::optional(static_cast<float>(sign_magnitude(el, 16)) / 100.0f));
    // Stored in tenths of a hertz: 12000 is 1200 Hz.
    p.radial_prf_hz.push_back(prf == 0xFFFF ? NAN_F : static_cast<float>(prf) / 10.0f);
  }
  MIRVOK_TRY_ASSIGN(const uint32_t freq, be_u32(s, 32, label));
  if (freq != 0xFFFFFFFFu) p.transmitted_frequency_khz = freq;
  MIRVOK_TRY_ASSIGN(const uint16_t start, be_u16(s, 50, label));
  if (start != 0xFFFF) p.observation_start_offset_s = static_cast<int16_t>(sign_magnitude(start, 16));
  p.name = field_name_for_parameter(octet(s, 9), octet(s, 10));
  // The raw codes are kept as attributes because a well-known field name no longer shows them.
  p.field_attrs.push_back(attrs::attr("jma_parameter_category", ScalarValue(octet(s, 9))));
  p.field_attrs.push_back(attrs::attr("jma_parameter_number", ScalarValue(octet(s, 10))));
  MIRVOK_TRY_ASSIGN(p.sweep_attrs, attrs::product_attrs(s, label));
  return p;
}

// The level table of a data-representation section: entry 0 and all-ones levels are NaN.
Result<std::vector<float>, std::string> level_table(Bytes drs, uint16_t mvl, uint8_t decimal_scale,
                                                    std::string_view label) {
  // Builds ten to the decimal scale, then multiplies by its inverse. With a scale of 1, a raw
  // 0x8032 is -50 and becomes about -5.0.
  float power = 1.0f;
  for (unsigned i = 0; i < decimal_scale; ++i) power *= 10.0f;
  const float scale = 1.0f / power;
  std::vector<float> levels;
  try {
    levels.reserve(mvl + 1u);
  } catch (const std::bad_alloc& e) {
    return fail(fmt::format("{}: cannot reserve level table: {}", label, reason(e)));
  }
  // The placeholder for level 0 puts level k at index k, so the table has mvl + 1 entries.
  levels.push_back(NAN_F);
  for (uint32_t k = 1; k <= mvl; ++k) {
    // Safe to dereference only because the caller has checked that 17 + 2 * mvl octets are there;
    // the last load ends exactly at that point.
    const uint16_t raw = *load_be<uint16_t>(drs, 17 + 2 * (k - 1));
    levels.push_back(raw == 0xFFFF ? NAN_F : static_cast<float>(sign_magnitude(raw, 16)) * scale);
  }
  return levels;
}

// Builds a complete sweep aside and appends it as the last step, so an error on the way leaves the
// volume's sweeps as they were. The product's per-radial tables must have grid.radials entries, as
// they are indexed without a check.
Result<void, std::string> push_sweep(Volume& volume, const Grid& grid, const SweepProduct& product,
                                     const Instant& identification_time, std::vector<float> values,
                                     Attrs field_attrs) {
  uint64_t points = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(grid.gates), static_cast<uint64_t>(grid.radials), &points)) {
    return fail(std::string("JMA sweep point count overflow"));
  }
  // The field is laid out as gates times radials, so any other number of values would misplace
  // gates.
  if (values.size() != points) {
    return fail(fmt::format("JMA sweep decoded {} values for {} grid points", values.size(), points));
  }
  Sweep sweep;
  // Numbered from 0 in the order of the data sections.
  sweep.sweep_number = static_cast<uint32_t>(volume.sweeps.size());
  sweep.fixed_angle = product.antenna_elevation_deg.value_or(0.0f);
  // A zero spacing would put all gates at one distance, so 1 m stands in for it.
  const double spacing =
      std::isfinite(grid.bin_spacing_m) && grid.bin_spacing_m > 0.0f ? static_cast<double>(grid.bin_spacing_m) : 1.0;
  // The range starts at the centre of the first gate, half a spacing beyond its near edge: offset
  // 0 and spacing 500 give 250.
  sweep.range = UniformRange{grid.gates, static_cast<double>(grid.first_bin_m) + spacing / 2.0, spacing};
  try {
    sweep.reserve_rays(grid.radials);
  } catch (const std::bad_alloc& e) {
    return fail(fmt::format("cannot reserve JMA ray table: {}", reason(e)));
  }
  // All rays of a sweep share this one time. A negative start offset can make it negative, which
  // finish corrects once all sweeps are in.
  const double t = static_cast<double>(identification_time.whole_seconds_since(volume.time_reference) +
                                       product.observation_start_offset_s.value_or(0));
  float step = 360.0f / static_cast<float>(grid.radials);
  // This scanning mode bit makes azimuth fall with the radial index. With 360 radials starting at
  // 0, the second ray is at -1, which the wrap below turns into 359.
  if ((grid.scanning_mode & 0x40) != 0) step = -step;
  bool any_elevation = false;
  for (uint32_t i = 0; i < grid.radials; ++i) {
    // fmod keeps the sign of its first operand, so a negative result still needs 360 added to land
    // in the range from 0.
    float az = std::fmod(static_cast<float>(i) * step + grid.start_azimuth_deg, 360.0f);
    if (az < 0.0f) az += 360.0f;
    const auto& own = product.radial_elevation_deg[i];
    any_elevation = any_elevation || own.has_value();
    // A ray without its own elevation takes the sweep's fixed angle, which is itself 0 when the
    // antenna setting is missing.
    sweep.push_ray(t, az, own.value_or(sweep.fixed_angle));
  }
  // A PRF of zero (or below) has no pulse repetition time: it counts as missing, not infinity.
  const auto usable = [](float prf) { return std::isfinite(prf) && prf > 0.0f; };
  // The variable is written only if at least one ray has a usable PRF. Then 1200 Hz becomes about
  // 0.00083 s, and unusable rays get NaN.
  if (std::any_of(product.radial_prf_hz.begin(), product.radial_prf_hz.end(), usable)) {
    std::vector<float> prt(grid.radials);
    for (uint32_t i = 0; i < grid.radials; ++i) {
      const float prf = product.radial_prf_hz[i];
      prt[i] = usable(prf) ? 1.0f / prf : NAN_F;
    }
    sweep.ray_variables.prt = std::move(prt);
  }
  // The ray elevation has the fallback already mixed in, so this variable records which rays
  // carried their own value. It is omitted when none did.
  if (any_elevation) {
    ExtraVariable var;
    try {
      std::vector<float> el(grid.radials);
      for (uint32_t i = 0; i < grid.radials; ++i) el[i] = product.radial_elevation_deg[i].value_or(NAN_F);
      var.values = ArrayBuf(std::move(el));
    } catch (const std::bad_alloc& e) {
      return fail(fmt::format("cannot reserve JMA radial elevation table: {}", reason(e)));
    }
    var.name = "jma_pdt_radial_elevation_deg";
    var.dims = {"time"};
    var.shape = {grid.radials};
    var.attrs = {
        {"long_name", AttrValue("elevation angle of each radial")},
        {"units", AttrValue("degrees")},
        {"comment", AttrValue("JMA GRIB2 template 4.51022 octets 61-62 + 4 (X - 1), per radial; NaN where the file has "
                              "none (all ones), and the ray elevation is then the antenna elevation setting (octets "
                              "42-43)")},
    };
    sweep.extra_variables.push_back(std::move(var));
  }
  // Copied rather than moved, because the same grid may serve later sweeps.
  sweep.attrs = grid.attrs;
  sweep.attrs.insert(sweep.attrs.end(), product.sweep_attrs.begin(), product.sweep_attrs.end());
  FloatData<float> storage;
  storage.values = std::move(values);
  Field field = Field::make(product.name, 0, 1, grid.gates, FieldData(std::move(storage)));
  field.attrs.extra = std::move(field_attrs);
  // A refused field is reported as an error instead of leaving a sweep without data.
  if (auto added = sweep.add_field(std::move(field)); !added) {
    return fail(fmt::format("JMA sweep field: {}", added.error().message()));
  }
  try {
    volume.sweeps.push_back(std::move(sweep));
  } catch (const std::bad_alloc& e) {
    return fail(fmt::format("cannot grow JMA sweep table: {}", reason(e)));
  }
  return {};
}

// The member's station, ray times moved so that none is negative, and the decode counters.
void finish(Volume& volume, const StationHeader& station) {
  volume.latitude = station.latitude_deg;
  volume.longitude = station.longitude_deg;
  volume.altitude = station.altitude_m ? std::optional(static_cast<double>(*station.altitude_m)) : std::nullopt;
  volume.global_attrs.instrument_name = station.id;
  volume.global_attrs.site_name = fmt::format("RS{}", station.number);
  volume.global_attrs.wmo.id = fmt::format("{}", station.number);
  // Starting from 0 means that only negative times can lower it, so a volume without any is left
  // unshifted.
  double m = 0.0;
  size_t rays = 0;
  for (const Sweep& s : volume.sweeps) {
    rays += s.ray_count();
    for (double t : s.time) {
      if (t < m) m = t;  // NaN compares false and is passed over
    }
  }
  // Subtracting the minimum from every time and moving the reference by the same amount keeps
  // absolute times. With a minimum of -30, a ray at -30 becomes 0, one at 10 becomes 40, and the
  // reference goes back 30 seconds.
  if (m < 0.0) {
    for (Sweep& s : volume.sweeps) {
      for (double& t : s.time) t -= m;
    }
    // Ray times are built from whole seconds, so truncation drops nothing.
    const auto whole = static_cast<int64_t>(std::trunc(m));
    if (auto moved = volume.time_reference.plus_nanos(whole * Instant::NANOS_PER_SECOND)) volume.time_reference = *moved;
  }
  volume.provenance.message_count = volume.sweeps.size();
  volume.provenance.decoded_ray_count = rays;
}

}  // namespace

// Two category and number pairs map to well-known fields. Any other pair keeps its codes in the
// name, so 15 and 3 give JMA_15_3 and different parameters do not collide.
FieldName field_name_for_parameter(uint8_t category, uint8_t number) {
  if (category == 15 && number == 1) return FieldName::Known::DBZH;
  if (category == 15 && number == 2) return FieldName::Known::VRADH;
  return FieldName::parse(fmt::format("JMA_{}_{}", category, number));
}

Result<Volume, std::string> decode_jma_grib2_volume(Bytes data, std::string_view label) {
  MIRVOK_TRY_ASSIGN(const Bytes message, grib2::grib2_message(data, label));
  MIRVOK_TRY_ASSIGN(const auto table, grib2::scan_sections(message, label));
  // Looked up ahead of the walk because every sweep's ray times are counted from it.
  const auto id_ref = std::find_if(table.begin(), table.end(), [](const grib2::SectionRef& r) { return r.number == 1; });
  if (id_ref == table.end()) return fail(fmt::format("{}: GRIB2 message has no identification section", label));
  MIRVOK_TRY_ASSIGN(const Bytes identification, expect_section(grib2::section_bytes(message, *id_ref), 1, 21, label));
  MIRVOK_TRY_ASSIGN(const Instant id_time, reference_time(identification, label));

  Volume volume;
  volume.time_reference = id_time;
  volume.provenance.source_format = mirvok_radar_core::model::SourceFormat::JmaGrib2;
  volume.provenance.source_version = "JMA GRIB2";
  volume.provenance.compression = "jma-grib2-tar";
  grib2::describe_message(volume, message, identification);

  // State carried between sections. The grid is parsed as soon as it appears, while the other
  // sections are kept as raw views until a data section needs them.
  std::optional<Grid> grid;
  Seen product, representation, bitmap;
  std::optional<StationHeader> first_station;
  uint64_t total_points = 0;
  for (const grib2::SectionRef& ref : table) {
    const Bytes section = grib2::section_bytes(message, ref);
    switch (ref.number) {
      case 1:
        // Already read before the loop.
        break;
      case 2:
        MIRVOK_TRY(add_local_use(volume, section));
        break;
      case 3: {
        // Applies to the data sections that follow; sweeps already stored hold their own copies of
        // what they need.
        MIRVOK_TRY_ASSIGN(grid, read_grid(section, label));
        break;
      }
      // Parsing waits for the data section because the length of the per-radial table depends on
      // the grid in force then. A second product section before the data replaces the first.
      case 4: product = {true, section}; break;
      case 5: representation = {true, section}; break;
      case 6: bitmap = {true, section}; break;
      case 7: {
        if (!grid) return fail(fmt::format("{}: data section before any grid section", label));
        if (volume.sweeps.size() >= MAX_SWEEPS) {
          return fail(limit_error(fmt::format("{}: more than {} sweeps in one GRIB member (limit)", label, MAX_SWEEPS)));
        }
        uint64_t points = 0;
        if (__builtin_mul_overflow(static_cast<uint64_t>(grid->gates), static_cast<uint64_t>(grid->radials), &points)) {
          return fail(fmt::format("{}: grid point count overflow", label));
        }
        uint64_t running = 0;
        // The running total is tested before any values are decoded, and total_points takes it
        // over only after the sweep has been stored.
        if (__builtin_add_overflow(total_points, points, &running) || running > MAX_MEMBER_POINTS) {
          return fail(limit_error(
              fmt::format("{}: decoded grids exceed the {}-point member limit", label, MAX_MEMBER_POINTS)));
        }
        if (!product.present) return fail(fmt::format("{}: data section without a product section", label));
        if (!representation.present) {
          return fail(fmt::format("{}: data section without a data-representation section", label));
        }
        if (!bitmap.present) return fail(fmt::format("{}: data section without a bitmap section", label));
        MIRVOK_TRY_ASSIGN(SweepProduct p, read_product(product.section, grid->radials, label));
        // 17 octets reach through the decimal scale at offset 16, which covers the unchecked loads
        // below; the level values after it get their own length check.
        MIRVOK_TRY_ASSIGN(const Bytes drs, expect_section(representation.section, 5, 17, label));
        MIRVOK_TRY_ASSIGN(const Bytes bms, expect_section(bitmap.section, 6, 6, label));
        MIRVOK_TRY_ASSIGN(const Bytes ds, expect_section(section, 7, 5, label));
        const uint32_t encoded = *load_be<uint32_t>(drs, 5);
        const uint16_t drs_template = *load_be<uint16_t>(drs, 9);
        if (drs_template != 200) {
          return fail(fmt::format("{}: unsupported GRIB2 data template 5.{} (need 5.{})", label, drs_template, 200));
        }
        const uint8_t indicator = octet(bms, 5);
        if (indicator != 255) {
          return fail(fmt::format("{}: bitmap indicator {} is not supported (need 255 = none)", label, indicator));
        }
        // The decoder is asked for exactly the grid's points, so a section declaring another count
        // is refused first.
        if (encoded != points) return fail(fmt::format("{}: encoded point count {} != grid points {}", label, encoded, points));
        if (encoded > MAX_GRID_POINTS) {
          return fail(limit_error(
              fmt::format("{}: data section declares {} output points (limit {})", label, encoded, MAX_GRID_POINTS)));
        }
        const uint8_t bits = octet(drs, 11);
        const uint16_t mv = *load_be<uint16_t>(drs, 12);
        const uint16_t mvl = *load_be<uint16_t>(drs, 14);
        const uint8_t decimal_scale = octet(drs, 16);
        if (mvl > MAX_LEVELS) {
          return fail(limit_error(fmt::format("{}: level table declares {} values (limit {})", label, mvl, MAX_LEVELS)));
        }
        // Two octets per level follow the 17 fixed ones: 3 levels need 23. Both level_table and
        // the copy loop below load without checking and rely on this test.
        if (17 + 2ull * mvl > drs.size()) {
          return fail(fmt::format("{}: data-representation section ends before all {} level values", label, mvl));
        }
        MIRVOK_TRY_ASSIGN(const auto levels, level_table(drs, mvl, decimal_scale, label));
        run_length::OutOfTable out_of_table;
        // The encoded runs start after the five header octets; the minimum length asked above
        // keeps this subspan in range, though it may be empty.
        auto values = run_length::run_length_decode_mapped(ds.subspan(5), bits, mv, points, levels, out_of_table);
        if (!values) return fail(fmt::format("{}: {}", label, values.error()));
        // A level beyond the table is reported apart from the decoder's own errors, so it must be
        // tested even when values came back.
        if (out_of_table.seen) {
          return fail(fmt::format("{}: run-length level {} exceeds level table", label, out_of_table.level));
        }
        // Keeps the level table as stored, before sign and scale are applied and with all-ones
        // entries intact. There is no placeholder here, so index k holds level k + 1.
        std::vector<uint16_t> stored(mvl);
        for (uint32_t k = 0; k < mvl; ++k) stored[k] = *load_be<uint16_t>(drs, 17 + 2 * k);
        // Moved out of the product, which push_sweep therefore does not read them from; it gets
        // them as a separate argument with the representation's attributes added.
        Attrs field_attrs = std::move(p.field_attrs);
        field_attrs.push_back(attrs::attr("jma_drt_bits_per_value", ScalarValue(bits)));
        field_attrs.push_back(attrs::attr("jma_drt_max_level_used", ScalarValue(mv)));
        field_attrs.push_back(attrs::attr("jma_drt_max_level", ScalarValue(mvl)));
        field_attrs.emplace_back("jma_drt_level_values", AttrValue(ArrayBuf(std::move(stored))));
        field_attrs.push_back(attrs::attr("jma_drt_decimal_scale_factor", ScalarValue(decimal_scale)));
        field_attrs.push_back(attrs::attr("jma_bitmap_indicator", ScalarValue(indicator)));
        // The first sweep names the station for the whole volume. This has to run before
        // push_sweep, after which the list is no longer empty.
        if (volume.sweeps.empty()) first_station = p.station;
        // The first sweep with a known frequency sets it for the volume, and later ones do not
        // change it. Kilohertz become hertz: 5300000 gives 5.3e9.
        if (volume.frequency_hz.empty() && p.transmitted_frequency_khz) {
          volume.frequency_hz = {static_cast<double>(*p.transmitted_frequency_khz) * 1000.0};
        }
        MIRVOK_TRY(push_sweep(volume, *grid, p, id_time, std::move(*values), std::move(field_attrs)));
        total_points = running;
        // Clearing the flags makes a data section that lacks its own product, representation or
        // bitmap fail instead of reusing the previous sweep's. The grid is deliberately not
        // cleared.
        product.present = representation.present = bitmap.present = false;
        break;
      }
      case 8:
        // The end marker is the only successful way out, and it needs at least one stored sweep;
        // finish runs once, after all sweeps are in.
        if (volume.sweeps.empty() || !first_station) {
          return fail(fmt::format("{}: GRIB2 message contains no radar sweeps", label));
        }
        finish(volume, *first_station);
        return volume;
      default:
        return fail(fmt::format("{}: unexpected GRIB2 section {}", label, ref.number));
    }
  }
  // The table always ends with the end marker entry.
  return fail(fmt::format("{}: GRIB2 message missing end marker", label));
}

}  // namespace mirvok_radar_io_jma::decode
