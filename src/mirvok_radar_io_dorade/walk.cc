// The block walk of a DORADE sweep file: block framing, the byte order, the descriptor blocks
// as attributes and typed values, and the opening of rays.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_io_dorade/parse.h"

namespace mirvok_radar_io_dorade {

using mirvok_radar_base::fail;
using model::Instant;

namespace {

// ---- Descriptor layouts --------------------------------------------------------------------

enum class Kind : uint8_t { I16, I32, F32, F64, Text, I16s, I32s, F32s };

// Offsets count from the start of the block, whose first 8 bytes are the id and the length, so the
// earliest field sits at 8. One row becomes one attribute.
struct FieldSpec {
  std::string_view name;
  size_t offset;
  Kind kind;
  size_t n = 1;  // bytes of a text, values of an array
};

// Listed for the shorter layout, where key_table ends at 100 + 24 * 4 = 196. With the 4-byte shift
// it ends at 200, which is the size at which sswb switches to the shifted layout.
constexpr FieldSpec SSWB_FIELDS[] = {
    {"last_used", 8, Kind::I32},           {"start_time", 12, Kind::I32},       {"stop_time", 16, Kind::I32},
    {"sizeof_file", 20, Kind::I32},        {"compression_flag", 24, Kind::I32}, {"volume_time_stamp", 28, Kind::I32},
    {"num_params", 32, Kind::I32},         {"radar_name", 36, Kind::Text, 8},   {"d_start_time", 44, Kind::F64},
    {"d_stop_time", 52, Kind::F64},        {"version_num", 60, Kind::I32},      {"num_key_tables", 64, Kind::I32},
    {"status", 68, Kind::I32},             {"place_holder", 72, Kind::I32s, 7}, {"key_table", 100, Kind::I32s, 24},
};
// The SSWB fields from d_start_time on sit 4 bytes later in a block of at least 200 bytes.
constexpr size_t SSWB_SHIFT_FROM = 44;

constexpr FieldSpec VOLD_FIELDS[] = {
    {"format_version", 8, Kind::I16},   {"volume_num", 10, Kind::I16},     {"maximum_bytes", 12, Kind::I32},
    {"proj_name", 16, Kind::Text, 20},  {"year", 36, Kind::I16},           {"month", 38, Kind::I16},
    {"day", 40, Kind::I16},             {"data_set_hour", 42, Kind::I16},  {"data_set_minute", 44, Kind::I16},
    {"data_set_second", 46, Kind::I16}, {"flight_num", 48, Kind::Text, 8}, {"gen_facility", 56, Kind::Text, 8},
    {"gen_year", 64, Kind::I16},        {"gen_month", 66, Kind::I16},      {"gen_day", 68, Kind::I16},
    {"number_sensor_des", 70, Kind::I16},
};

// Only the first 144 bytes are required by the walk, which covers both five-value arrays. Fields
// beyond that are left out when the block is shorter.
constexpr FieldSpec RADD_FIELDS[] = {
    {"radar_name", 8, Kind::Text, 8},
    {"radar_const_db", 16, Kind::F32},
    {"peak_power_kw", 20, Kind::F32},
    {"noise_power_dbm", 24, Kind::F32},
    {"receiver_gain_db", 28, Kind::F32},
    {"antenna_gain_db", 32, Kind::F32},
    {"system_gain_db", 36, Kind::F32},
    {"horz_beam_width_deg", 40, Kind::F32},
    {"vert_beam_width_deg", 44, Kind::F32},
    {"radar_type", 48, Kind::I16},
    {"scan_mode", 50, Kind::I16},
    {"req_rotat_vel_deg_per_s", 52, Kind::F32},
    {"scan_mode_pram0", 56, Kind::F32},
    {"scan_mode_pram1", 60, Kind::F32},
    {"num_parameter_des", 64, Kind::I16},
    {"total_num_des", 66, Kind::I16},
    {"data_compress", 68, Kind::I16},
    {"data_reduction", 70, Kind::I16},
    {"data_red_parm0", 72, Kind::F32},
    {"data_red_parm1", 76, Kind::F32},
    {"radar_longitude_deg", 80, Kind::F32},
    {"radar_latitude_deg", 84, Kind::F32},
    {"radar_altitude_km", 88, Kind::F32},
    {"eff_unamb_vel_mps", 92, Kind::F32},
    {"eff_unamb_range_km", 96, Kind::F32},
    {"num_freq_trans", 100, Kind::I16},
    {"num_ipps_trans", 102, Kind::I16},
    {"freq_ghz", 104, Kind::F32s, 5},
    {"interpulse_per_ms", 124, Kind::F32s, 5},
    {"extension_num", 144, Kind::I32},
    {"config_name", 148, Kind::Text, 8},
    {"config_num", 156, Kind::I32},
    {"aperture_size_cm", 160, Kind::F32},
    {"field_of_view", 164, Kind::F32},
    {"aperture_eff_percent", 168, Kind::F32},
    {"aux_freq_ghz", 172, Kind::F32s, 11},
    {"aux_ipp_ms", 216, Kind::F32s, 11},
    {"pulse_width_us", 260, Kind::F32},
    {"primary_cop_baseln", 264, Kind::F32},
    {"secondary_cop_baseln", 268, Kind::F32},
    {"pc_xmtr_bandwidth", 272, Kind::F32},
    {"pc_waveform_type", 276, Kind::I32},
    {"site_name", 280, Kind::Text, 20},
};

constexpr FieldSpec CFAC_FIELDS[] = {
    {"azimuth_corr_deg", 8, Kind::F32},     {"elevation_corr_deg", 12, Kind::F32},
    {"range_delay_corr_m", 16, Kind::F32},  {"longitude_corr_deg", 20, Kind::F32},
    {"latitude_corr_deg", 24, Kind::F32},   {"pressure_alt_corr_km", 28, Kind::F32},
    {"radar_alt_corr_km", 32, Kind::F32},   {"ew_gndspd_corr_mps", 36, Kind::F32},
    {"ns_gndspd_corr_mps", 40, Kind::F32},  {"vert_vel_corr_mps", 44, Kind::F32},
    {"heading_corr_deg", 48, Kind::F32},    {"roll_corr_deg", 52, Kind::F32},
    {"pitch_corr_deg", 56, Kind::F32},      {"drift_corr_deg", 60, Kind::F32},
    {"rot_angle_corr_deg", 64, Kind::F32},  {"tilt_corr_deg", 68, Kind::F32},
};

// parameter_name, param_description and param_units (8 to 64) are the parameter's own texts.
constexpr FieldSpec PARM_FIELDS[] = {
    {"interpulse_time", 64, Kind::I16},    {"xmitted_freq", 66, Kind::I16},       {"recvr_bandwidth_mhz", 68, Kind::F32},
    {"pulse_width_m", 72, Kind::I16},      {"polarization", 74, Kind::I16},       {"num_samples", 76, Kind::I16},
    {"binary_format", 78, Kind::I16},      {"threshold_field", 80, Kind::Text, 8}, {"threshold_value", 88, Kind::F32},
    {"parameter_scale", 92, Kind::F32},    {"parameter_bias", 96, Kind::F32},     {"bad_data", 100, Kind::I32},
    {"extension_num", 104, Kind::I32},     {"config_name", 108, Kind::Text, 8},   {"config_num", 116, Kind::I32},
    {"offset_to_data", 120, Kind::I32},    {"mks_conversion", 124, Kind::F32},    {"num_qnames", 128, Kind::I32},
    {"qdata_names", 132, Kind::Text, 32},  {"num_criteria", 164, Kind::I32},      {"criteria_names", 168, Kind::Text, 32},
    {"number_cells", 200, Kind::I32},      {"meters_to_first_cell", 204, Kind::F32},
    {"meters_between_cells", 208, Kind::F32}, {"eff_unamb_vel_mps", 212, Kind::F32},
};

// The arrays have 8 slots whatever num_segments says; the last ends at 48 + 8 * 2 = 64, the
// minimum that csfd asks for.
constexpr FieldSpec CSFD_FIELDS[] = {
    {"num_segments", 8, Kind::I32},
    {"dist_to_first_m", 12, Kind::F32},
    {"spacing_m", 16, Kind::F32s, 8},
    {"num_cells", 48, Kind::I16s, 8},
};

constexpr FieldSpec SWIB_FIELDS[] = {
    {"radar_name", 8, Kind::Text, 8},    {"sweep_num", 16, Kind::I32},       {"num_rays", 20, Kind::I32},
    {"start_angle_deg", 24, Kind::F32},  {"stop_angle_deg", 28, Kind::F32},  {"fixed_angle_deg", 32, Kind::F32},
    {"filter_flag", 36, Kind::I32},
};

// The shift moves fields at offset 44 and above and leaves earlier ones in place: with a shift of
// 4, d_start_time is read at 48 while radar_name stays at 36. The threshold applies to all tables,
// but the others pass no shift and so are unaffected. A field that does not fit in the block adds
// no attribute.
void read_fields(descriptors::Reader& r, std::span<const FieldSpec> specs, size_t shift = 0) {
  for (const FieldSpec& f : specs) {
    const size_t at = f.offset >= SSWB_SHIFT_FROM ? f.offset + shift : f.offset;
    switch (f.kind) {
      case Kind::I16: r.i16(f.name, at); break;
      case Kind::I32: r.i32(f.name, at); break;
      case Kind::F32: r.f32(f.name, at); break;
      case Kind::F64: r.f64(f.name, at); break;
      case Kind::Text: r.text(f.name, at, f.n); break;
      case Kind::I16s: r.i16_array(f.name, at, f.n); break;
      case Kind::I32s: r.i32_array(f.name, at, f.n); break;
      case Kind::F32s: r.f32_array(f.name, at, f.n); break;
    }
  }
}

// Compares exactly 4 bytes, so both arguments must hold at least that many.
bool is_id(Bytes id, std::string_view name) { return std::memcmp(id.data(), name.data(), 4) == 0; }

// RADD value rules: plausible values are finite, non-zero and above −9999; positive ones above 0.
std::optional<float> plausible(std::optional<float> v) {
  if (v && std::isfinite(*v) && *v != 0.0f && *v > -9999.0f) return v;
  return std::nullopt;
}
std::optional<float> positive(std::optional<float> v) {
  if (v && std::isfinite(*v) && *v > 0.0f) return v;
  return std::nullopt;
}

int32_t non_negative(int32_t v) { return v < 0 ? 0 : v; }

constexpr int64_t HALF_YEAR_S = 15'552'000;  // 180 days

// Day 1 is 1 January, hence the minus one: day 184 of 2014 is 1 January plus 183 days, 3 July. A
// day beyond the end of the year runs on into the next, so ray_time checks day 366 itself. Days
// that an Instant cannot hold give no value.
std::optional<Instant> day_of_year(int year, int32_t julian_day, uint32_t second_of_day, uint32_t nanos) {
  const int64_t days =
      int64_t{date::sys_days(date::year{year} / date::January / 1).time_since_epoch().count()} + julian_day - 1;
  if (days < Instant::min_days() || days > Instant::max_days()) return std::nullopt;
  return Instant{static_cast<int32_t>(days), second_of_day, nanos};
}

// The walker's methods dereference reads without testing them, so each minimum passed here must
// cover the last byte that the method reads that way. Raise it when adding such a read.
Status<DoradeError> need(Bytes block, std::string_view id, size_t offset, size_t minimum) {
  if (block.size() < minimum) return fail(DoradeError::truncated(id, offset, minimum, block.size()));
  return {};
}

}  // namespace

// ---- Shared helpers ------------------------------------------------------------------------

std::string text(Bytes bytes) {
  // NULs are stripped from both ends before white space. In the other order, blanks standing
  // before NUL padding would remain. A field of nothing but padding gives an empty string.
  const std::string all = mirvok_radar_base::utf8_lossy(bytes);
  std::string_view s = all;
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return std::string(mirvok_radar_base::trim_unicode_space(s));
}

// Judges by the length of the first block, which must be at least 8 and fit in the data. A length
// of 200 stored as C8 00 00 00 is negative when read as big-endian, so that reading is refused and
// little-endian is accepted. Big-endian wins if both fit. Since the whole first block must be
// there, a file cut inside it fails here.
mirvok_radar_base::Result<bool, DoradeError> detect_byte_order(Bytes data) {
  if (data.size() < 8) return fail(DoradeError::truncated("DORADE block header", 0, 8, data.size()));
  const auto fits = [&](int32_t n) { return n >= 8 && static_cast<uint64_t>(n) <= data.size(); };
  if (fits(*mirvok_radar_base::load_be<int32_t>(data, 4))) return true;
  if (fits(*mirvok_radar_base::load_le<int32_t>(data, 4))) return false;
  return fail(DoradeError::invalid(4, "cannot determine DORADE byte order"));
}

// Called with counts taken from the file before memory of that size is allocated. A count of 0
// passes, and callers deal with it themselves.
Status<DoradeError> validate_gate_count(uint64_t count, uint64_t offset, std::string_view what) {
  if (count > MAX_GATES_PER_RAY) {
    return fail(DoradeError::limit(fmt::format("{} at offset {} declares {} gates per radial (limit {})", what, offset,
                                               count, MAX_GATES_PER_RAY)));
  }
  return {};
}

// ---- Descriptor reader ---------------------------------------------------------------------

namespace descriptors {

void Reader::push(std::string_view name, model::AttrValue value) {
  attrs.emplace_back(fmt::format("{}{}", prefix, name), std::move(value));
}

void Reader::text(std::string_view name, size_t offset, size_t width) {
  // Testing the offset first keeps the unsigned subtraction from wrapping. A text that does not
  // fit whole is left out, not shortened.
  if (offset > data.size() || data.size() - offset < width) return;
  push(name, mirvok_radar_io_dorade::text(data.subspan(offset, width)));
}

namespace {
template <class T>
void push_array(Reader& r, std::string_view name, size_t offset, size_t n) {
  // Dividing the remaining bytes avoids the overflow that n * sizeof(T) could bring. The array is
  // added whole or not at all, and past this check each read is known to fit.
  if (offset > r.data.size() || (r.data.size() - offset) / sizeof(T) < n) return;
  std::vector<T> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = *read_num<T>(r.data, offset + i * sizeof(T), r.big_endian);
  r.push(name, model::ArrayBuf(std::move(values)));
}
template <class T>
void push_scalar(Reader& r, std::string_view name, size_t offset) {
  // A value outside the block adds no attribute, which is how shorter descriptor blocks are
  // tolerated.
  if (auto v = read_num<T>(r.data, offset, r.big_endian)) r.push(name, model::ScalarValue(*v));
}
}  // namespace

void Reader::f32_array(std::string_view name, size_t offset, size_t n) { push_array<float>(*this, name, offset, n); }
void Reader::i32_array(std::string_view name, size_t offset, size_t n) { push_array<int32_t>(*this, name, offset, n); }
void Reader::i16_array(std::string_view name, size_t offset, size_t n) { push_array<int16_t>(*this, name, offset, n); }
void Reader::i16(std::string_view name, size_t offset) { push_scalar<int16_t>(*this, name, offset); }
void Reader::i32(std::string_view name, size_t offset) { push_scalar<int32_t>(*this, name, offset); }
void Reader::f32(std::string_view name, size_t offset) { push_scalar<float>(*this, name, offset); }
void Reader::f64(std::string_view name, size_t offset) { push_scalar<double>(*this, name, offset); }

}  // namespace descriptors

// ---- The walk ------------------------------------------------------------------------------

namespace {

// Created anew for each block and holds no results of its own: everything goes into the SweepParse
// it refers to. Each method reads the block twice over, once through a field table for the
// attributes and once for the typed values used later. The offset serves error messages.
struct Walker {
  SweepParse& p;
  Bytes block;
  size_t offset;

  template <class T>
  std::optional<T> num(size_t at) const {
    return read_num<T>(block, at, p.big_endian);
  }
  descriptors::Reader reader(std::string_view prefix) const { return {block, prefix, p.big_endian, {}}; }
  // Moves the attributes out of the reader, so call it once, after the last push.
  void keep(descriptors::Reader& r) const {
    for (auto& a : r.attrs) p.attrs.push_back(std::move(a));
  }

  void sswb() {
    auto r = reader("dorade_sswb_");
    read_fields(r, SSWB_FIELDS, block.size() >= 200 ? 4 : 0);
    keep(r);
    // A start time above 0 becomes the volume time and takes precedence over the date in VOLD.
    // With 0 or less the volume time is left as it was.
    if (const auto start = num<int32_t>(12); start && *start > 0) p.volume_time = Instant::from_unix_seconds(*start);
  }

  void vold() {
    auto r = reader("dorade_vold_");
    read_fields(r, VOLD_FIELDS);
    keep(r);
    p.volume_num = *num<int16_t>(10);
    // Cleared so that a second VOLD block replaces the texts of the first instead of adding to
    // them.
    p.volume_texts.clear();
    for (const auto& [key, at, width] : {std::tuple{"proj_name", 16, 20}, {"flight_num", 48, 8}, {"gen_facility", 56, 8}}) {
      // The walk guarantees 48 bytes, enough for proj_name; flight_num needs 56 and gen_facility
      // 64, so these two may be absent.
      if (block.size() < static_cast<size_t>(at + width)) continue;
      std::string t = text(block.subspan(at, width));
      if (!t.empty()) p.volume_texts.emplace_back(key, std::move(t));
    }
    const int32_t year = *num<int16_t>(36);
    const int32_t month = non_negative(*num<int16_t>(38));
    const int32_t day = non_negative(*num<int16_t>(40));
    // Rejected before the conversion below, because the date library keeps month and day in a byte
    // and a large number could wrap into a valid one. Zero, which also stands in for negatives, is
    // caught by ok().
    if (month >= 13 || day >= 32) return;
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    if (!ymd.ok()) return;
    const auto days = static_cast<int32_t>(date::sys_days(ymd).time_since_epoch().count());
    // Stored even when a volume time exists. ray_time falls back on it for the year when there is
    // none.
    p.vold_date = Instant{days, 0, 0};
    if (p.volume_time) return;
    const auto hms = [&](size_t at) { return block.size() >= at + 2 ? non_negative(*num<int16_t>(at)) : 0; };
    const int32_t h = hms(42), m = hms(44), s = hms(46);
    // An impossible time of day leaves the volume time unset while the date above is kept. For
    // 21:57:39 the sum is 75600 + 3420 + 39 = 79059 seconds.
    if (h < 24 && m < 60 && s < 60) p.volume_time = Instant{days, static_cast<uint32_t>(h * 3600 + m * 60 + s), 0};
  }

  // Depends on the 144 bytes checked by the walk: the direct reads end at 92, and the optional
  // ones give no value if out of range. Gains and powers pass through plausible or positive, so a
  // stored 0 or a missing-value mark becomes an unset value.
  void radd() {
    auto r = reader("dorade_radd_");
    read_fields(r, RADD_FIELDS);
    keep(r);
    const auto f = [&](size_t at) { return num<float>(at); };
    p.instrument_name = text(block.subspan(8, 8));
    p.radar_const_db = plausible(f(16));
    p.peak_power_kw = positive(f(20));
    p.noise_power_dbm = plausible(f(24));
    p.receiver_gain_db = plausible(f(28));
    p.antenna_gain_db = plausible(f(32));
    p.system_gain_db = plausible(f(36));
    p.horz_beam_width_deg = positive(f(40));
    p.vert_beam_width_deg = positive(f(44));
    p.radar_type = num<int16_t>(48);
    p.scan_mode = *num<uint16_t>(50);
    p.req_rotat_vel_deg_per_s = plausible(f(52));
    p.data_compress = *num<uint16_t>(68);
    // The position is kept as stored, without the plausibility test, so 0 and missing-value marks
    // are still present here and must be dealt with by whoever uses it.
    p.radar_longitude_deg = *f(80);
    p.radar_latitude_deg = *f(84);
    p.radar_altitude_km = *f(88);
    p.eff_unamb_vel_mps = plausible(f(92));
    p.eff_unamb_range_km = positive(f(96));
    p.num_ipps_trans = num<int16_t>(102);
    p.frequency_ghz = plausible(f(104));
    // A frequency outside 0.1 to 300 GHz is dropped, although the attribute written above still
    // shows it.
    if (p.frequency_ghz && !(*p.frequency_ghz >= 0.1f && *p.frequency_ghz <= 300.0f)) p.frequency_ghz.reset();
    // These are the first two of the five interpulse_per_ms values, at 124 and 124 + 4.
    p.first_ipp_ms = plausible(f(124));
    p.second_ipp_ms = plausible(f(128));
  }

  void cfac() {
    auto r = reader("dorade_cfac_");
    read_fields(r, CFAC_FIELDS);
    keep(r);
    // No minimum is enforced by the walk for this block. Below 36 bytes the earlier corrections
    // stay in force, since radar_alt_corr_km ends at 32 + 4 = 36; the attributes that fit have
    // already been kept.
    if (block.size() < 36) return;
    const auto f = [&](size_t at) { return *num<float>(at); };
    p.azimuth_corr_deg = f(8);
    p.elevation_corr_deg = f(12);
    p.range_delay_corr_m = f(16);
    p.longitude_corr_deg = f(20);
    p.latitude_corr_deg = f(24);
    p.radar_alt_corr_km = f(32);
    // Drops the extra values of an earlier block, so they are not combined with the basic
    // corrections of this one.
    if (block.size() < 72) {
      p.cfac_extra.reset();
      return;
    }
    std::array<float, 10> extra{};
    extra[0] = f(28);
    // Skips offset 32, already stored as the radar altitude correction. Index 1 reads at 36 and
    // index 9 at 36 + 8 * 4 = 68, the last field of the 72-byte block.
    for (size_t i = 1; i < extra.size(); ++i) extra[i] = f(36 + (i - 1) * 4);
    p.cfac_extra = extra;
  }

  // Parameters are appended in file order. That order matters later: the index identifies the rows
  // of each ray, and parameters that share a name receive their RDAT blocks in it.
  Status<DoradeError> parm() {
    MIRVOK_TRY(need(block, "PARM", offset, 104));
    ParamState s;
    s.name = text(block.subspan(8, 8));
    s.description = text(block.subspan(16, 40));
    s.units = text(block.subspan(56, 8));
    s.recvr_bandwidth_mhz = *num<float>(68);
    s.pulse_width_m = *num<int16_t>(72);
    s.num_samples = *num<int16_t>(76);
    s.binary_format = *num<uint16_t>(78);
    const float scale = *num<float>(92);
    // Decoding divides by the scale, so one that is close to 0 is replaced by 1. A NaN fails the
    // comparison and becomes 1 too, while a negative scale such as -2 is kept.
    s.scale = std::fabs(scale) > 1e-6f ? scale : 1.0f;
    s.bias = *num<float>(96);
    s.bad_data = *num<int32_t>(100);
    // The three cell fields end at 208 + 4 = 212. A shorter block leaves the cell count unset, and
    // compressed data then needs a CELV or CSFD block to supply it.
    if (block.size() >= 212) {
      const int32_t cells = non_negative(*num<int32_t>(200));
      MIRVOK_TRY(validate_gate_count(static_cast<uint64_t>(cells), offset, "PARM"));
      s.cell_count = static_cast<uint32_t>(cells);
      s.first_cell_m = num<float>(204);
      s.cell_spacing_m = num<float>(208);
    }
    auto r = reader("dorade_parm_");
    read_fields(r, PARM_FIELDS);
    // These attributes stay with the parameter, whereas the other descriptors add theirs to the
    // sweep-wide list.
    s.attrs = std::move(r.attrs);
    p.params.push_back(std::move(s));
    return {};
  }

  Status<DoradeError> celv() {
    MIRVOK_TRY(need(block, "CELV", offset, 16));
    auto r = reader("dorade_celv_");
    r.i32("number_cells", 8);
    keep(r);
    // The number of whole floats after the 12-byte head. A declared count above it is reduced: in
    // a 400-byte block, 112 cells become (400 - 12) / 4 = 97. The attribute keeps the declared
    // number.
    const size_t fit = (block.size() - 12) / 4;
    const size_t count = std::min<size_t>(static_cast<size_t>(non_negative(*num<int32_t>(8))), fit);
    // An empty list does not erase ranges set by an earlier block.
    if (count == 0) return {};
    MIRVOK_TRY(validate_gate_count(count, offset, "CELV"));
    std::vector<float> ranges(count);
    for (size_t i = 0; i < count; ++i) ranges[i] = *num<float>(12 + i * 4);
    p.cell_ranges = ranges;
    // Stored twice on purpose of use: a later CSFD block replaces cell_ranges but leaves
    // celv_ranges with the values from this block.
    p.celv_ranges = std::move(ranges);
    return {};
  }

  Status<DoradeError> csfd() {
    MIRVOK_TRY(need(block, "CSFD", offset, 64));
    auto r = reader("dorade_csfd_");
    read_fields(r, CSFD_FIELDS);
    keep(r);
    // Limited to the 8 slots of the arrays, so the indexed reads below stay within the 64 bytes
    // checked above.
    const auto segments = static_cast<size_t>(std::clamp<int32_t>(*num<int32_t>(8), 0, 8));
    uint64_t total = 0;
    // A negative count adds nothing, in line with the loop below, which does not run for it. The
    // total can therefore be used to reserve the exact size.
    for (size_t i = 0; i < segments; ++i) total += static_cast<uint64_t>(std::max<int16_t>(*num<int16_t>(48 + 2 * i), 0));
    if (total == 0) return {};
    MIRVOK_TRY(validate_gate_count(total, offset, "CSFD"));
    std::vector<float> ranges;
    ranges.reserve(static_cast<size_t>(total));
    // Runs on across segments in double precision, so rounding to float does not build up. A start
    // of 100 with two cells of 50 and two of 200 gives 100, 150, 200 and 400: the first cell of a
    // segment lies one step of the previous spacing beyond the last cell.
    double at = *num<float>(12);
    for (size_t i = 0; i < segments; ++i) {
      const double spacing = *num<float>(16 + 4 * i);
      for (int16_t c = 0; c < *num<int16_t>(48 + 2 * i); ++c) {
        ranges.push_back(static_cast<float>(at));
        at += spacing;
      }
    }
    p.cell_ranges = std::move(ranges);
    return {};
  }

  Status<DoradeError> swib() {
    MIRVOK_TRY(need(block, "SWIB", offset, 36));
    auto r = reader("dorade_swib_");
    read_fields(r, SWIB_FIELDS);
    keep(r);
    p.sweep_num = *num<int32_t>(16);
    p.swib_num_rays = *num<int32_t>(20);
    p.fixed_angle_deg = *num<float>(32);
    return {};
  }

  // A ray stores just the day of the year, so the year is taken from the volume and moved by one
  // when the result lies more than 180 days away. For a volume on 31 December 2014, day 1 first
  // gives 1 January 2014, which is too early, so 2015 is used. With no base date, or a day outside
  // 1 to 366, the ray has no time.
  std::optional<Instant> ray_time(int32_t julian_day, uint32_t second_of_day, uint32_t nanos) const {
    const std::optional<Instant>& base = p.volume_time ? p.volume_time : p.vold_date;
    if (!base || julian_day < 1 || julian_day > 366) return std::nullopt;
    int year = static_cast<int>(base->date().year());
    // The adjustment needs the volume time; with the VOLD date alone its year is used unchanged.
    if (p.volume_time) {
      // The day may spill into the next year here; that only steers the choice of year.
      const auto t = day_of_year(year, julian_day, second_of_day, nanos);
      const auto lo = p.volume_time->plus_nanos(-HALF_YEAR_S * Instant::NANOS_PER_SECOND);
      const auto hi = p.volume_time->plus_nanos(HALF_YEAR_S * Instant::NANOS_PER_SECOND);
      if (t && lo && *t < *lo) {
        ++year;
      } else if (t && hi && *t > *hi) {
        --year;
      }
    }
    // Tested after the year is settled, because the neighbouring year may be a leap year when the
    // first guess was not, or the other way round.
    if (julian_day == 366 && !date::year{year}.is_leap()) return std::nullopt;
    if (year < static_cast<int>(date::year::min()) || year > static_cast<int>(date::year::max())) return std::nullopt;
    return day_of_year(year, julian_day, second_of_day, nanos);
  }

  Status<DoradeError> ryib() {
    // Must come before the new ray is stored at the end, which would otherwise overwrite the
    // previous ray and mix its rows with the next.
    MIRVOK_TRY(p.finish_current_ray());
    MIRVOK_TRY(need(block, "RYIB", offset, 44));
    // Times out of range are pulled to the nearest limit, so an hour of 25 becomes 23 and the ray
    // is kept.
    const uint32_t h = static_cast<uint32_t>(std::clamp<int16_t>(*num<int16_t>(16), 0, 23));
    const uint32_t m = static_cast<uint32_t>(std::clamp<int16_t>(*num<int16_t>(18), 0, 59));
    const uint32_t s = static_cast<uint32_t>(std::clamp<int16_t>(*num<int16_t>(20), 0, 59));
    const uint32_t ms = static_cast<uint32_t>(std::clamp<int16_t>(*num<int16_t>(22), 0, 999));
    PendingRay ray;
    ray.sweep_num = *num<int32_t>(8);
    ray.time = ray_time(*num<int32_t>(12), h * 3600 + m * 60 + s, ms * 1'000'000);
    // Uses the corrections known at this moment, so a CFAC block affects the rays that follow it
    // and not those already opened.
    ray.azimuth_deg = *num<float>(24) + p.azimuth_corr_deg;
    ray.elevation_deg = *num<float>(28) + p.elevation_corr_deg;
    ray.peak_power_kw = *num<float>(32);
    ray.true_scan_rate = *num<float>(36);
    ray.ray_status = *num<int32_t>(40);
    p.pending_ray = ray;
    return {};
  }

  void asib() {
    // The 18 floats start at 8 and end at 80. The block belongs to the ray opened by the preceding
    // RYIB, so before the first ray it is ignored; a second one for the same ray replaces the
    // first.
    if (block.size() < 80 || !p.pending_ray) return;
    std::array<float, ASIB_VALUES> v{};
    for (size_t i = 0; i < v.size(); ++i) v[i] = *num<float>(8 + 4 * i);
    p.pending_ray->asib = v;
  }

  void comm() {
    auto r = reader("dorade_comm_");
    // The first comment has no number and the next is comment_1, which keeps the names distinct.
    const std::string name = p.comment_count == 0 ? std::string("comment") : fmt::format("comment_{}", p.comment_count);
    r.push(name, text(block.subspan(8)));
    keep(r);
    ++p.comment_count;
  }

  void seds() {
    // Strips just the trailing NULs, unlike text(), so line breaks and indentation at the ends of
    // this longer text survive.
    std::string t = mirvok_radar_base::utf8_lossy(block.subspan(8));
    while (!t.empty() && t.back() == '\0') t.pop_back();
    p.attrs.emplace_back(p.seds_count == 0 ? std::string("dorade_seds_text") : fmt::format("dorade_seds_text_{}", p.seds_count),
                         std::move(t));
    ++p.seds_count;
  }
};

}  // namespace

// Walks the blocks in file order, as later ones depend on earlier ones: corrections and parameters
// must be known before rays use them. An unknown id is stepped over by its length. With
// headers_only the walk ends at the first RYIB, before a ray is opened.
Status<DoradeError> SweepParse::run(Bytes data, bool headers_only) {
  size_t pos = 0;
  while (data.size() - pos >= 8) {
    const Bytes id = data.subspan(pos, 4);
    const int32_t length = *read_num<int32_t>(data, pos + 4, big_endian);
    if (length < 8) {
      // A zero or NULL id with such a length marks the end of the blocks and is not an error. The
      // explicit length 4 is needed because a view made from the bare literal would stop at its
      // first NUL and be empty.
      if (is_id(id, std::string_view("\0\0\0\0", 4)) || is_id(id, "NULL")) break;
      return fail(DoradeError::invalid(pos, fmt::format("invalid DORADE block size {}", length)));
    }
    const size_t left = data.size() - pos;
    if (static_cast<uint64_t>(length) > left) {
      // rays holds finished rays, so the one still open does not count here. Once there is a
      // finished ray, a block that runs past the end stops the walk instead of failing it, and
      // cut_short records the loss.
      if (rays.empty()) return fail(DoradeError::truncated("DORADE block", pos, static_cast<uint64_t>(length), left));
      cut_short = true;
      break;
    }
    Walker w{*this, data.subspan(pos, static_cast<size_t>(length)), pos};
    if (is_id(id, "SSWB")) {
      MIRVOK_TRY(need(w.block, "SSWB", pos, 20));
      w.sswb();
    } else if (is_id(id, "VOLD")) {
      MIRVOK_TRY(need(w.block, "VOLD", pos, 48));
      w.vold();
    } else if (is_id(id, "RADD")) {
      MIRVOK_TRY(need(w.block, "RADD", pos, 144));
      w.radd();
    } else if (is_id(id, "CFAC")) {
      w.cfac();
    } else if (is_id(id, "PARM")) {
      MIRVOK_TRY(w.parm());
    } else if (is_id(id, "CELV")) {
      MIRVOK_TRY(w.celv());
    } else if (is_id(id, "CSFD")) {
      MIRVOK_TRY(w.csfd());
    } else if (is_id(id, "SWIB")) {
      MIRVOK_TRY(w.swib());
    } else if (is_id(id, "RYIB")) {
      if (headers_only) return {};
      MIRVOK_TRY(w.ryib());
    } else if (is_id(id, "ASIB")) {
      w.asib();
    } else if (is_id(id, "RDAT")) {
      // Data ahead of the first ray has nowhere to go and is skipped. The 16 bytes cover the
      // header and the 8-character name that parse_rdat reads.
      if (pending_ray) {
        MIRVOK_TRY(need(w.block, "RDAT", pos, 16));
        MIRVOK_TRY(parse_rdat(w.block, pos));
      }
    } else if (is_id(id, "COMM")) {
      w.comm();
    } else if (is_id(id, "SEDS")) {
      w.seds();
    }
    // The length is at least 8 and at most what is left, so the walk moves forward and pos does
    // not pass the end, which keeps the subtraction in the loop condition from wrapping.
    pos += static_cast<size_t>(length);
  }
  // No RYIB follows the last ray to close it, so it is completed here, also after a cut.
  return finish_current_ray();
}

}  // namespace mirvok_radar_io_dorade
