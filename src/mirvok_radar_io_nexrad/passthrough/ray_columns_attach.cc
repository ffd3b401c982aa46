/*
 * Moves the values gathered for each radial of a sweep into the sweep model, as ray variables,
 * extra variables, attributes and monitoring values. RayColumns::attach forwards to
 * attach_ray_columns, which takes the columns by value and empties them as it goes. Opening values
 * become attributes when one set serves the whole sweep and per-ray variables otherwise, both
 * driven by opening_values. Calibration keys become indices into a calibration list that the
 * caller owns together with its lookup map, so the two must be passed as a pair and stay in step.
 * Errors come back as a string; an empty result means that no error occurred.
 */
#include "mirvok_radar_io_nexrad/passthrough/ray_columns_attach.h"

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/header.h"
#include "mirvok_radar_io_nexrad/passthrough/conventions.h"

namespace mirvok_radar_io_nexrad::passthrough {

using mirvok_radar_core::model::Sweep;
using radial_extras::CalibrationKey;
using radial_extras::Opening;
using radial_extras::RayColumns;
using mirvok_radar_core::DecodeBudget;
using mirvok_radar_core::model::RadarCalibration;
using Positions = std::unordered_map<CalibrationKey, uint32_t, radial_extras::KeyHash>;

namespace {

// Fill for float columns. It reads as missing by itself, so no _FillValue attribute goes with it.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::string_view DISAGREE = "per radial: the radials of this sweep do not all agree";

// The shape comes from ray_count and not from the values, so a caller that moves a vector in must
// take its size first and pass the size of that same vector.
ExtraVariable per_ray(std::string_view name, ArrayBuf values, uint64_t ray_count, std::string_view long_name,
                      std::string_view comment) {
  ExtraVariable v;
  v.name = std::string(name);
  v.dims = {"time"};
  v.shape = {sat32(ray_count)};
  v.values = std::move(values);
  v.attrs.emplace_back("long_name", AttrValue(long_name));
  v.attrs.emplace_back("comment", AttrValue(comment));
  return v;
}

// Status columns arrive as 16-bit values whatever their source. With wide unset the low byte alone
// is kept, so 0x0082 is stored as 130 in a uint8 column; with wide set the 16-bit column is passed
// on unchanged.
ExtraVariable header_column(std::string_view name, std::vector<uint16_t> column, bool wide, std::string_view long_name,
                            std::string_view comment) {
  // Read before the move below, after which the vector would be empty.
  const size_t n = column.size();
  if (wide) return per_ray(name, std::move(column), n, long_name, comment);
  std::vector<uint8_t> narrow(n);
  for (size_t i = 0; i < n; ++i) narrow[i] = static_cast<uint8_t>(column[i] & 0xFF);
  return per_ray(name, std::move(narrow), n, long_name, comment);
}

ExtraVariable float_column(std::string_view name, std::vector<float> column, std::string_view units,
                           std::string_view long_name, std::string_view comment) {
  const size_t n = column.size();
  ExtraVariable v = per_ray(name, std::move(column), n, long_name, comment);
  v.attrs.emplace_back("units", AttrValue(units));
  return v;
}

// Stores the raw integers and leaves the scaling to the reader through scale_factor: a raw 35 with
// scale 0.1 reads as 3.5. The value -32768 is declared as fill whether or not the column contains
// it.
ExtraVariable scaled_i16_column(std::string_view name, std::vector<int16_t> column, std::string_view units, float scale,
                                std::string_view long_name, std::string_view comment) {
  const size_t n = column.size();
  ExtraVariable v = per_ray(name, std::move(column), n, long_name, comment);
  v.attrs.emplace_back("units", AttrValue(units));
  v.attrs.emplace_back("scale_factor", AttrValue(ScalarValue(scale)));
  v.attrs.emplace_back("_FillValue", AttrValue(ScalarValue(int16_t{-32768})));
  return v;
}

// One column of the fifteen opening values: per ray with a fill where a radial lacks the value.
template <class T>
struct OpeningColumn {
  std::string_view name;
  T fill;
  std::vector<T> values;
  // Stays true once a single radial has lacked the value; opening_variables reads it to decide
  // whether the column needs a _FillValue attribute.
  bool filled = false;
  // Adds exactly one entry per call, the fill for an absent value, so positions stay aligned with
  // the radials. The fill member must be set beforehand.
  void push(std::optional<T> v) {
    filled |= !v.has_value();
    values.push_back(v.value_or(fill));
  }
};

// A raw 50 becomes 0.5.
float hundredths(uint8_t v) { return static_cast<float>(v) * 0.01f; }
// The raw value is signed: -12 becomes -0.012.
float thousandths(int16_t v) { return static_cast<float>(v) * 0.001f; }

// The fifteen opening values of one radial, in table order, filled by `add`.
template <class Sink>
void opening_values(const Opening& o, Sink&& add) {
  // Both blocks may be absent. Each value taken from an absent block is then passed on as nullopt
  // rather than skipped, so the sink still gets one call per index and its columns keep equal
  // lengths.
  const auto& vol = o.volume;
  const auto& elv = o.elevation;
  add.u8(0, std::optional<uint8_t>(o.channel));
  add.u8(1, o.azimuthal_spacing);
  add.f32(2, o.azimuth_indexing ? std::optional<float>(hundredths(*o.azimuth_indexing)) : std::nullopt);
  add.u8(3, vol ? std::optional<uint8_t>(vol->version_major) : std::nullopt);
  add.u8(4, vol ? std::optional<uint8_t>(vol->version_minor) : std::nullopt);
  add.f32(5, vol ? std::optional<float>(vol->latitude) : std::nullopt);
  add.f32(6, vol ? std::optional<float>(vol->longitude) : std::nullopt);
  add.i16(7, vol ? std::optional<int16_t>(vol->site_height) : std::nullopt);
  add.u16(8, vol ? std::optional<uint16_t>(vol->feedhorn_height) : std::nullopt);
  add.u16(9, vol ? std::optional<uint16_t>(vol->volume_coverage_pattern) : std::nullopt);
  add.u16(10, vol ? std::optional<uint16_t>(vol->processing_status) : std::nullopt);
  // This field is optional inside the volume block too, so the value can be missing although the
  // block is there.
  add.u16(11, vol ? vol->zdr_bias_estimate : std::nullopt);
  add.f32(12, o.zdr_bias_estimate_db);
  add.f32(13, elv ? std::optional<float>(thousandths(elv->atmospheric_attenuation)) : std::nullopt);
  add.f32(14, elv ? std::optional<float>(elv->calibration_constant) : std::nullopt);
}

// The position of a name is the index that opening_values passes to its sink. Reordering one
// without the other would put values under the wrong names, and a new entry also needs the arrays
// and the loop over 15 in opening_variables to grow.
constexpr std::array<std::string_view, 15> OPENING_NAMES = {
    "nexrad_message_channels",         "nexrad_azimuthal_spacing_code",
    "nexrad_azimuth_indexing_angle_deg", "nexrad_volume_block_version_major",
    "nexrad_volume_block_version_minor", "nexrad_latitude_deg",
    "nexrad_longitude_deg",            "nexrad_site_height_m",
    "nexrad_feedhorn_height_m",        "nexrad_volume_coverage_pattern",
    "nexrad_processing_status",        "nexrad_zdr_bias_estimate_raw",
    "nexrad_zdr_bias_estimate_db",     "nexrad_atmospheric_attenuation_db_per_km",
    "nexrad_elevation_calibration_constant_db"};

// The fifteen values as per-ray variables. A u8, u16 or i16 column in which a radial lacked its
// value carries _FillValue with the fill written there, so fills never read back as values.
void opening_variables(const std::vector<Opening>& headers, Sweep& sweep) {
  // Sink that collects columns. Each index uses just one of the four typed arrays, the one named
  // by the method that opening_values calls for it; kind records which, so the loop below can pick
  // it up. The arrays all have 15 slots so that one index works for each of them, at the price of
  // unused empty slots.
  struct Columns {
    std::array<OpeningColumn<uint8_t>, 15> u8s{};
    std::array<OpeningColumn<uint16_t>, 15> u16s{};
    std::array<OpeningColumn<int16_t>, 15> i16s{};
    std::array<OpeningColumn<float>, 15> f32s{};
    std::array<int, 15> kind{};  // 0 u8, 1 u16, 2 i16, 3 f32
    // The fill is set on every call, before push, because push may need it for the very first
    // radial.
    void u8(size_t i, std::optional<uint8_t> v) { kind[i] = 0; u8s[i].fill = 255; u8s[i].push(v); }
    void u16(size_t i, std::optional<uint16_t> v) { kind[i] = 1; u16s[i].fill = 65535; u16s[i].push(v); }
    void i16(size_t i, std::optional<int16_t> v) { kind[i] = 2; i16s[i].fill = -32768; i16s[i].push(v); }
    void f32(size_t i, std::optional<float> v) { kind[i] = 3; f32s[i].fill = NaN; f32s[i].push(v); }
  } c;
  for (auto& col : c.u8s) col.values.reserve(headers.size());
  // One pass per radial, in order, so entry r of each filled column belongs to radial r.
  for (const Opening& o : headers) opening_values(o, c);
  for (size_t i = 0; i < 15; ++i) {
    ExtraVariable v;
    const std::string_view name = OPENING_NAMES[i];
    switch (c.kind[i]) {
      case 0:
        v = per_ray(name, std::move(c.u8s[i].values), headers.size(), name, DISAGREE);
        // The attribute is added only if a fill was written. A column without gaps may hold 255 as
        // a real value, which a reader would otherwise take for missing.
        if (c.u8s[i].filled) v.attrs.emplace_back("_FillValue", AttrValue(ScalarValue(uint8_t{255})));
        break;
      case 1:
        v = per_ray(name, std::move(c.u16s[i].values), headers.size(), name, DISAGREE);
        if (c.u16s[i].filled) v.attrs.emplace_back("_FillValue", AttrValue(ScalarValue(uint16_t{65535})));
        break;
      case 2:
        v = per_ray(name, std::move(c.i16s[i].values), headers.size(), name, DISAGREE);
        if (c.i16s[i].filled) v.attrs.emplace_back("_FillValue", AttrValue(ScalarValue(int16_t{-32768})));
        break;
      default:
        v = per_ray(name, std::move(c.f32s[i].values), headers.size(), name, DISAGREE);
        break;
    }
    sweep.extra_variables.push_back(std::move(v));
  }
}

// The fifteen values of the first radial as sweep attributes, each only when present.
void opening_attributes(const Opening& o, Sweep& sweep) {
  // Offers the same four methods as Columns, so opening_values can drive either. Absent values are
  // dropped here instead of filled, since an attribute has no ray positions to keep aligned.
  struct Sink {
    Sweep& s;
    void put(size_t i, ScalarValue v) { s.attrs.emplace_back(std::string(OPENING_NAMES[i]), AttrValue(v)); }
    void u8(size_t i, std::optional<uint8_t> v) { if (v) put(i, *v); }
    void u16(size_t i, std::optional<uint16_t> v) { if (v) put(i, *v); }
    void i16(size_t i, std::optional<int16_t> v) { if (v) put(i, *v); }
    void f32(size_t i, std::optional<float> v) { if (v) put(i, *v); }
  } sink{sweep};
  opening_values(o, sink);
}

// Puts the common source reference in front of a detail such as "halfword 3", so the message
// header columns share one wording.
std::string header_comment(std::string_view detail) {
  return fmt::format("{}, {}", "ICD 2620002 Table II (message header) of each radial's Message 31 or Message 1", detail);
}

}  // namespace

// Returns the position of the calibration with this key, appending an entry on first sight. The
// key holds the bits of three floats, which are turned back into values for the new entry. A known
// key costs no budget. If the list already has three entries, a new key gets position 3, and the
// map remembers it for later rays and for later calls with the same map.
mirvok_radar_base::Result<uint32_t, std::string> calibration_index_of(std::vector<RadarCalibration>& calibrations, Positions& positions,
                                                                      const CalibrationKey& key, DecodeBudget& budget) {
  if (auto it = positions.find(key); it != positions.end()) return it->second;
  // Charged before anything is appended, so a refusal leaves the list and the map unchanged.
  if (auto e = budget.charge(1, 448, "Level II calibration entries"); !e) return mirvok_radar_base::fail(std::move(e).error());
  // Keeps the highest position at 2147483647, the largest int32, because the caller stores
  // positions as int32 with -1 for none.
  if (calibrations.size() >= 2147483648u) return mirvok_radar_base::fail(std::string("too many Level II calibration entries"));
  mirvok_radar_core::model::RadarCalibration c;
  c.base_1km_hc = std::bit_cast<float>(key[0]);
  c.zdr_correction = std::bit_cast<float>(key[1]);
  c.system_phidp = std::bit_cast<float>(key[2]);
  // Taken before push_back, when the size equals the index that the new entry will get.
  const auto position = static_cast<uint32_t>(calibrations.size());
  calibrations.push_back(std::move(c));
  positions.emplace(key, position);
  return position;
}

// Attaches one sweep's columns, with radial_status giving the number of radials. An error can be
// returned after opening values and calibration entries have already been written, so the caller
// must not assume an unchanged sweep in that case.
std::optional<std::string> attach_ray_columns(RayColumns columns, std::vector<RadarCalibration>& calibrations,
                                              Positions& positions, Sweep& sweep, DecodeBudget& budget) {
  const size_t n = columns.radial_status.size();
  // Columns can be matched to rays only by position. With no radials, or a count that differs from
  // the sweep's, nothing is attached and no error is reported.
  if (n == 0 || n != sweep.ray_count()) return std::nullopt;
  // Only values that differ between radials are charged here: 40 per ray for the opening values,
  // 20 for the identifier, 60 for both. The charge comes before the sweep is touched.
  const uint64_t cost = (columns.header.per_ray ? 40 : 0) + (columns.radar_identifier.per_ray ? 20 : 0);
  if (cost != 0) {
    if (auto e = budget.charge(n, cost, "Level II per-ray sweep values"); !e) return std::move(e).error();
  }
  // Constant-block values.
  if (columns.header.first) {
    const Opening& first = *columns.header.first;
    if (first.azimuthal_spacing) {
      const uint8_t code = *first.azimuthal_spacing;
      // Codes other than 1 and 2 clear the resolution instead of leaving an earlier value. The
      // first radial decides for the whole sweep, even when the radials disagree.
      sweep.rays_angle_resolution =
          code == 1 ? std::optional<float>(0.5f) : code == 2 ? std::optional<float>(1.0f) : std::nullopt;
    }
    // Zero means that the rays are not indexed; a nonzero angle sets the flag.
    if (first.azimuth_indexing) sweep.rays_are_indexed = *first.azimuth_indexing != 0;
    if (columns.header.per_ray) opening_variables(*columns.header.per_ray, sweep);
    else opening_attributes(first, sweep);
  }
  // Calibration index.
  const auto& keys = columns.calibration_key;
  // Without a single key calib_index stays unset, rather than becoming a column of -1.
  bool has_key = false;
  if (keys.per_ray) {
    for (size_t i = 0; i < n && i < keys.per_ray->size(); ++i) has_key |= (*keys.per_ray)[i].has_value();
  } else {
    has_key = keys.first && keys.first->has_value() && keys.count != 0;
  }
  if (has_key) {
    // Rays without a key keep -1, which can never be a position in the list.
    std::vector<int32_t> index(n, -1);
    if (keys.per_ray) {
      for (size_t i = 0; i < n; ++i) {
        if (i < keys.per_ray->size() && (*keys.per_ray)[i]) {
          auto p = calibration_index_of(calibrations, positions, *(*keys.per_ray)[i], budget);
          if (!p) return std::move(p).error();
          index[i] = static_cast<int32_t>(*p);
        }
      }
    } else {
      // One key serves the sweep, so it is looked up once and then reused. Rays at or past
      // keys.count keep -1: with 5 rays and a count of 3 the column reads p, p, p, -1, -1. The
      // double dereference below relies on has_key having checked both levels.
      std::optional<int32_t> shared;
      for (size_t i = 0; i < n && i < keys.count; ++i) {
        if (!shared) {
          auto p = calibration_index_of(calibrations, positions, **keys.first, budget);
          if (!p) return std::move(p).error();
          shared = static_cast<int32_t>(*p);
        }
        index[i] = *shared;
      }
    }
    sweep.ray_variables.calib_index = std::move(index);
  }
  // Radar identifier, only when the radials disagree.
  if (columns.radar_identifier.per_ray) {
    std::vector<std::string> ids;
    for (const auto& id : *columns.radar_identifier.per_ray) {
      // A radial without an identifier adds an empty string, so that later identifiers stay with
      // their own rays.
      ids.push_back(id ? ascii_trim(mirvok_radar_base::Bytes(reinterpret_cast<const std::byte*>(id->data()), 4))
                       : std::string());
    }
    sweep.extra_variables.push_back(per_ray(
        "nexrad_radar_identifier", std::move(ids), n, "radar identifier",
        "ICD 2620002 Table XVII-A bytes 0-3 (Message 31), per radial: the radials of this sweep do not all agree"));
  }
  // Radial header columns.
  const bool wide = columns.wide_status;
  // Gives the flag attributes the same integer width as the column they describe, so that masks
  // and values compare without conversion. The values passed below are at most 128 and fit in a
  // byte.
  auto flags = [&](std::vector<uint16_t> v) -> AttrValue {
    ArrayBuf buf;
    if (wide) buf = ArrayBuf(std::move(v));
    else buf = ArrayBuf(std::vector<uint8_t>(v.begin(), v.end()));
    return AttrValue(std::move(buf));
  };
  ExtraVariable status = header_column(
      "nexrad_radial_status", std::move(columns.radial_status), wide, "radial status",
      "ICD 2620002 Table XVII-A byte 21 (Message 31; bit 7 set marks bad data) or Table III halfword 7 (Message 1)");
  // Masks, values and meanings match by position. The first six compare the low seven bits with 0
  // to 5, while the seventh tests bit 7 alone, so a status of 130 means both end_of_elevation (2)
  // and bad_data (128).
  status.attrs.emplace_back("flag_masks", flags({127, 127, 127, 127, 127, 127, 128}));
  status.attrs.emplace_back("flag_values", flags({0, 1, 2, 3, 4, 5, 128}));
  status.attrs.emplace_back("flag_meanings", AttrValue("start_of_elevation intermediate end_of_elevation start_of_volume "
                                                       "end_of_volume start_of_elevation_last_cut bad_data"));
  sweep.extra_variables.push_back(std::move(status));
  // The size is read in its own statement: inside the call, the order of argument evaluation is
  // open, and the move could empty the vector before its size is read.
  const size_t azimuths = columns.azimuth_number.size();
  sweep.extra_variables.push_back(
      per_ray("nexrad_azimuth_number", std::move(columns.azimuth_number), azimuths,
              "radial number within the elevation scan",
              "ICD 2620002 Table XVII-A bytes 10-11 (Message 31) or Table III halfword 6 (Message 1)"));
  sweep.extra_variables.push_back(header_column(
      "nexrad_cut_sector_number", std::move(columns.cut_sector_number), wide, "sector number within the elevation cut",
      "ICD 2620002 Table XVII-A byte 23 (Message 31) or Table III halfword 16 (Message 1)"));
  ExtraVariable blanking = header_column(
      "nexrad_spot_blanking_status", std::move(columns.spot_blanking_status), wide, "radial spot blanking status",
      "ICD 2620002 Table XVII-A byte 28 (Message 31) or Table III halfword 34 (Message 1)");
  // Masks without flag_values mark independent bits: 5 means radial_blanked and
  // volume_blanking_enabled together.
  blanking.attrs.emplace_back("flag_masks", flags({1, 2, 4}));
  blanking.attrs.emplace_back("flag_meanings",
                              AttrValue("radial_blanked elevation_has_blanked_radials volume_blanking_enabled"));
  sweep.extra_variables.push_back(std::move(blanking));
  // Message header columns.
  auto header_var = [&](std::string_view name, ArrayBuf values, size_t count, std::string_view long_name,
                        std::string_view detail, std::string_view units) {
    ExtraVariable v = per_ray(name, std::move(values), count, long_name, header_comment(detail));
    if (!units.empty()) v.attrs.emplace_back("units", AttrValue(units));
    sweep.extra_variables.push_back(std::move(v));
  };
  // As with the azimuth numbers, k holds each size ahead of the call that moves the vector away.
  size_t k = columns.message_size.size();
  header_var("nexrad_message_size", std::move(columns.message_size), k, "message size in halfwords",
             "halfword 1; 65535 means halfwords 7-8 hold the message size in bytes", "");
  k = columns.message_sequence_number.size();
  header_var("nexrad_message_sequence_number", std::move(columns.message_sequence_number), k, "message sequence number",
             "halfword 3 (ID sequence, 0 to 0x7FFF, then wraps)", "");
  k = columns.message_date.size();
  // Day 1 is 1 January 1970, so the epoch in the units lies one day earlier and the stored numbers
  // need no shift.
  header_var("nexrad_message_date", std::move(columns.message_date), k, "message generation date",
             "halfword 4 (modified Julian date, 1 January 1970 is day 1)", "days since 1969-12-31T00:00:00Z");
  k = columns.message_milliseconds.size();
  header_var("nexrad_message_milliseconds", std::move(columns.message_milliseconds), k,
             "message generation time, milliseconds past midnight UTC of nexrad_message_date", "halfwords 5-6", "ms");
  k = columns.message_segments.size();
  // When the size column holds 65535, this and the next column join into one number: 1 here and 2
  // there give 1 * 65536 + 2 = 65538 bytes.
  header_var("nexrad_message_segments", std::move(columns.message_segments), k, "number of message segments",
             "halfword 7 (with a size of 65535: the high halfword of the size in bytes)", "");
  k = columns.message_segment_number.size();
  header_var("nexrad_message_segment_number", std::move(columns.message_segment_number), k, "message segment number",
             "halfword 8 (with a size of 65535: the low halfword of the size in bytes)", "");
  // Radial block and radial calibration columns.
  if (columns.radial_block_seen) {
    sweep.extra_variables.push_back(float_column("nexrad_horizontal_noise_level", std::move(columns.horizontal_noise_level),
                                                 "dBm", "horizontal channel noise level", "ICD 2620002 Table XVII-H bytes 8-11"));
    sweep.extra_variables.push_back(float_column("nexrad_vertical_noise_level", std::move(columns.vertical_noise_level),
                                                 "dBm", "vertical channel noise level", "ICD 2620002 Table XVII-H bytes 12-15"));
    ExtraVariable f = per_ray("nexrad_radial_flags", std::move(columns.radial_flags), n, "radial flags for RPG processing",
                              "ICD 2620002 Table XVII-H bytes 18-19");
    // Declared whether or not a fill is present, unlike the opening columns, which track it.
    f.attrs.emplace_back("_FillValue", AttrValue(ScalarValue(uint16_t{65535})));
    sweep.extra_variables.push_back(std::move(f));
  }
  if (columns.radial_calibration_seen) {
    sweep.extra_variables.push_back(float_column("nexrad_horizontal_calibration_constant",
                                                 std::move(columns.horizontal_calibration_constant), "dBZ",
                                                 "horizontal channel calibration constant (dBZ0)",
                                                 "ICD 2620002 Table XVII-H bytes 20-23"));
    sweep.extra_variables.push_back(float_column("nexrad_vertical_calibration_constant",
                                                 std::move(columns.vertical_calibration_constant), "dBZ",
                                                 "vertical channel calibration constant (dBZ0)",
                                                 "ICD 2620002 Table XVII-H bytes 24-27"));
  }
  // Transmit powers, kilowatts to dBm, into the monitoring values.
  if (columns.transmit_power_seen) {
    auto dbm = [](std::vector<float> v) {
      // One kilowatt is a million milliwatts, or 60 dBm, hence the added 60: 700 kW gives 28.45 +
      // 60 = 88.45 dBm. Zero power becomes minus infinity, and NaN stays NaN.
      for (float& x : v) x = 10.0f * std::log10(x) + 60.0f;
      return v;
    };
    // Created only when absent, so monitoring values that are already set survive.
    if (!sweep.monitoring) sweep.monitoring.emplace();
    sweep.monitoring->radar_measured_transmit_power_h = dbm(std::move(columns.horizontal_transmit_power));
    sweep.monitoring->radar_measured_transmit_power_v = dbm(std::move(columns.vertical_transmit_power));
  }
  // Message 1 columns.
  if (columns.message_1_seen) {
    sweep.extra_variables.push_back(float_column("nexrad_calibration_constant", std::move(columns.calibration_constant),
                                                 "dB", "system gain calibration constant",
                                                 "ICD 2620002 Table III halfwords 17-18 (Message 1)"));
    // A raw -12 reads as -0.012 dB/km once the scale is applied.
    sweep.extra_variables.push_back(scaled_i16_column("nexrad_atmospheric_attenuation",
                                                      std::move(columns.atmospheric_attenuation), "dB/km", 0.001f,
                                                      "atmospheric attenuation factor",
                                                      "ICD 2620002 Table III halfword 32 (Message 1)"));
    sweep.extra_variables.push_back(scaled_i16_column("nexrad_tover", std::move(columns.tover), "dB", 0.1f,
                                                      "threshold parameter (TOVER)",
                                                      "ICD 2620002 Table III halfword 33 (Message 1)"));
  }
  return std::nullopt;
}

}  // namespace mirvok_radar_io_nexrad::passthrough

namespace mirvok_radar_io_nexrad::radial_extras {

// Public entry point; index and sweep change places in the forwarded call, and columns is
// consumed.
std::optional<std::string> RayColumns::attach(RayColumns columns,
                                              std::vector<mirvok_radar_core::model::RadarCalibration>& calibrations,
                                              mirvok_radar_core::model::Sweep& sweep,
                                              std::unordered_map<CalibrationKey, uint32_t, KeyHash>& index,
                                              mirvok_radar_core::DecodeBudget& budget) {
  return passthrough::attach_ray_columns(std::move(columns), calibrations, index, sweep, budget);
}

}  // namespace mirvok_radar_io_nexrad::radial_extras
