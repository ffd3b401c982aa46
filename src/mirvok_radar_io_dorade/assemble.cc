// DORADE sweep assembly: one walked sweep file into one sweep of the volume being built, with
// its range coordinate, coded fields, rays, ray variables and radar calibration.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_io_dorade/builder.h"
#include "mirvok_radar_io_dorade/parse.h"
#include "mirvok_radar_io_dorade/ray_blocks.h"

namespace mirvok_radar_io_dorade {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using model::Instant;

namespace {

constexpr float LIGHT_SPEED_F32 = 299'792'458.0f;  // rounds to 299792448

// Codes 1 to 9 are looked up in the table. Codes 0 and 10 become Other with a fixed label, and
// anything higher becomes Other with its number in the label, printed as a signed 16-bit value, so
// 65535 reads "dorade_scan_mode_-1".
model::SweepMode sweep_mode(uint16_t scan_mode) {
  using K = model::SweepMode::Kind;
  // Indexed directly by the scan mode, so the order matters: 3 must stay Rhi and 8
  // AzimuthSurveillance. Entry 0 only holds the place, because code 0 returns before the lookup.
  static constexpr K MODES[] = {K::Other,   K::Sector, K::Coplane, K::Rhi,
                                K::VerticalPointing, K::Pointing, K::ManualPpi, K::Idle,
                                K::AzimuthSurveillance, K::ElevationSurveillance};
  if (scan_mode == 0) return model::SweepMode{K::Other, "calibration"};
  if (scan_mode == 10) return model::SweepMode{K::Other, "horizontal"};
  if (scan_mode < 10) return model::SweepMode::of(MODES[scan_mode]);
  return model::SweepMode{K::Other, fmt::format("dorade_scan_mode_{}", static_cast<int16_t>(scan_mode))};
}

// NaN and infinity become an empty value, so describe_volume() can test for a missing position
// with a plain check of the optional.
std::optional<double> finite_f64(float v) {
  if (std::isfinite(v)) return static_cast<double>(v);
  return std::nullopt;
}

// One kilowatt is 10^6 milliwatts, which is where the 60 comes from: 250 kW gives about 84 dBm.
// Zero or negative input has no finite result, so the per-ray caller filters such values first.
float dbm_from_kw(float kw) { return 10.0f * std::log10(kw) + 60.0f; }

DoradeError limit_of(std::string text) { return DoradeError::limit(std::move(text)); }

template <class T>
std::vector<T> repeated(size_t n, T v) {
  return std::vector<T>(n, v);
}

// Prefers the explicit cell positions, stored as a uniform range if they are evenly spaced and as
// a list of centers otherwise. Without them, the first parameter with a non-zero cell count
// supplies start and spacing. The range delay correction is added to the positions in each case.
Result<model::RangeCoord, DoradeError> range_coordinate(const SweepParse& p) {
  const double d = p.range_delay_corr_m;
  if (p.cell_ranges) {
    const std::vector<float>& r = *p.cell_ranges;
    if (r.size() > std::numeric_limits<uint32_t>::max()) return fail(DoradeError::invalid(0, "gate overflow"));
    const size_t n = r.size();
    // A single cell has no neighbour to derive a spacing from, so 1.0 is used.
    if (n == 1) return model::RangeCoord(model::UniformRange{1, static_cast<double>(r[0]) + d, 1.0});
    const double first = static_cast<double>(r.front()) + d;
    const double last = static_cast<double>(r.back()) + d;
    // The spacing is the whole span divided by the number of intervals, not cells: centers at 150,
    // 300 and 450 m give 300 / 2 = 150 m.
    const double s = (last - first) / static_cast<double>(n - 1);
    // Descending, constant or non-finite positions fail here and end up as an explicit range.
    bool uniform = std::isfinite(s) && s > 0.0;
    for (size_t i = 0; uniform && i < n; ++i) {
      // Each cell may stray from the ideal grid by at most 1% of the spacing, 1.5 m for 150 m
      // cells. The comparison is against first + i * s, so small errors cannot add up along the
      // ray. A NaN position compares false and ends the loop as not uniform.
      uniform = std::fabs(static_cast<double>(r[i]) + d - (first + static_cast<double>(i) * s)) <= 0.01 * s;
    }
    if (uniform) return model::RangeCoord(model::UniformRange{static_cast<uint32_t>(n), first, s});
    std::vector<float> centers(n);
    // The correction is added in double precision and only the sum is narrowed to float.
    for (size_t i = 0; i < n; ++i) centers[i] = static_cast<float>(static_cast<double>(r[i]) + d);
    return model::RangeCoord(model::ExplicitRange{std::move(centers)});
  }
  for (const ParamState& param : p.params) {
    if (!param.cell_count || *param.cell_count == 0) continue;
    // An absent spacing counts as 1000 m, but one that is present and not a positive finite number
    // is replaced by 1 m.
    double spacing = param.cell_spacing_m.value_or(1000.0f);
    if (!std::isfinite(spacing) || spacing <= 0.0) spacing = 1.0;
    return model::RangeCoord(
        model::UniformRange{*param.cell_count, static_cast<double>(param.first_cell_m.value_or(0.0f)) + d, spacing});
  }
  return fail(DoradeError::invalid(0, "DORADE sweep has no CELV/CSFD/PARM range metadata"));
}

// A positive velocity stated by the file wins. Otherwise the result is wavelength / (4 * T), with
// T the pulse period in seconds: 10 GHz and 1 ms give 0.02998 / 0.004, about 7.5 m/s. Empty if
// there is no frequency or no positive period.
std::optional<float> nyquist_velocity(const SweepParse& p) {
  if (p.eff_unamb_vel_mps && *p.eff_unamb_vel_mps > 0.0f) return p.eff_unamb_vel_mps;
  if (!p.frequency_ghz) return std::nullopt;
  const float wavelength = LIGHT_SPEED_F32 / (*p.frequency_ghz * 1e9f);
  const bool has1 = p.first_ipp_ms && *p.first_ipp_ms > 0.0f;
  const bool has2 = p.second_ipp_ms && *p.second_ipp_ms > 0.0f;
  // Periods are stored in milliseconds; everything below works in seconds so that the quotient is
  // in m/s.
  const float t1 = has1 ? *p.first_ipp_ms / 1000.0f : 0.0f;
  const float t2 = has2 ? *p.second_ipp_ms / 1000.0f : 0.0f;
  float t = 0.0f;
  // With two periods T starts as the shorter one: 1 ms and 1.25 ms give 1 ms. If num_ipps_trans is
  // at least 2 and the periods really differ, the 0.25 ms difference replaces it, which makes the
  // velocity four times larger. Equal periods keep the shorter one, so the divisor cannot become
  // zero.
  if (has1 && has2) {
    const float lo = std::min(t1, t2), hi = std::max(t1, t2);
    t = lo;
    // Staggered pulse pairs unfold to the difference of the two periods.
    if (p.num_ipps_trans && *p.num_ipps_trans >= 2 && hi - lo > 1.1920929e-7f) t = hi - lo;
  } else if (has1) {
    t = t1;
  } else if (has2) {
    t = t2;
  } else {
    return std::nullopt;
  }
  return wavelength / (4.0f * t);
}

// Averages the rays whose status is not 1. If every ray has status 1 they all count instead, so n
// is above zero for any non-empty list. finish_into() rejects a sweep without rays before calling
// this.
float mean_elevation(const std::vector<RayRecord>& rays) {
  const bool all_moving = std::all_of(rays.begin(), rays.end(), [](const RayRecord& r) { return r.ray.ray_status == 1; });
  float sum = 0.0f;
  size_t n = 0;
  for (const RayRecord& r : rays) {
    if (!all_moving && r.ray.ray_status == 1) continue;
    sum += r.ray.elevation_deg;
    ++n;
  }
  return sum / static_cast<float>(n);
}

// What a parameter's rows become: coded 8- or 16-bit storage with its fill code, or 32-bit
// floats. Without a fill code that the rows leave free, padding would read as a real value, so
// such a parameter is stored as physical values with NaN padding.
struct Storage {
  model::FieldData data;
  // Bytes per cell, passed to the budget by finish_into(); it must match the element type held in
  // data.
  size_t element_size = 4;
  bool as_float = false;  // integer rows converted to physical values
};

// Finds a code of type T that can mark padding. The parameter's own bad-data value is taken if it
// fits T. Otherwise the codes present in this parameter's rows are marked and the lowest unused
// one is returned. For 8 bits, a bad value of -32768 does not fit, so the search starts at -128.
// Empty if all codes are in use.
template <class T>
std::optional<T> free_code(const SweepParse& p, size_t index, int32_t bad_data) {
  if (std::in_range<T>(bad_data)) return static_cast<T>(bad_data);
  // One flag per possible code: 256 for 8-bit and 65536 for 16-bit storage.
  std::vector<bool> used(size_t{1} << (8 * sizeof(T)), false);
  for (const RayRecord& ray : p.rays) {
    for (const auto& [i, row] : ray.rows) {
      if (i != index) continue;
      if (const auto* codes = std::get_if<std::vector<T>>(&row)) {
        // Subtracting the type's minimum turns a signed code into an index from 0, so for 8 bits
        // -128 maps to 0 and 127 to 255. The search below adds the minimum back.
        for (const T c : *codes) used[static_cast<size_t>(static_cast<int64_t>(c) - std::numeric_limits<T>::min())] = true;
      }
    }
  }
  for (size_t c = 0; c < used.size(); ++c) {
    if (!used[c]) return static_cast<T>(static_cast<int64_t>(c) + std::numeric_limits<T>::min());
  }
  return std::nullopt;
}

// Builds empty integer storage carrying the parameter's scale, bias and fill code. An empty result
// means that no fill code is free, and storage_for() then falls back to floats.
template <class T>
std::optional<Storage> coded_storage(const SweepParse& p, size_t index) {
  const ParamState& param = p.params[index];
  const auto fill = free_code<T>(p, index, param.bad_data);
  if (!fill) return std::nullopt;
  model::IntData<T> data;
  data.coding.transform = model::IcdScaleOffset{param.scale, param.bias};
  data.coding.fill = *fill;
  return Storage{model::FieldData(std::move(data)), sizeof(T), false};
}

// Formats 1 and 2 try 8-bit and 16-bit codes. Other formats, and integer parameters without a free
// fill code, get float storage. The as_float flag is set only in that second case, because only
// then do integer rows have to be converted when they are pushed.
Storage storage_for(const SweepParse& p, size_t index) {
  const uint16_t format = p.params[index].binary_format;
  std::optional<Storage> coded;
  if (format == 1) coded = coded_storage<int8_t>(p, index);
  if (format == 2) coded = coded_storage<int16_t>(p, index);
  if (coded) return std::move(*coded);
  return Storage{model::FieldData(model::FloatData<float>{}), 4, format == 1 || format == 2};
}

// Integer codes as physical values, (code − bias) / scale, for a float-stored parameter.
template <class T>
std::vector<float> physical(const std::vector<T>& codes, const ParamState& param) {
  std::vector<float> out(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) out[i] = (static_cast<float>(codes[i]) - param.bias) / param.scale;
  return out;
}

// Looked up by the variant's index, so the names must follow the order of the alternatives in
// ParamRow.
std::string_view row_kind_name(const ParamRow& row) {
  static constexpr std::string_view NAMES[] = {"i8", "i16", "f32"};
  return NAMES[row.index()];
}

// Appends one ray's row to its field, either converted to physical floats or in the row's own type
// with the field's own fill value. The choice must agree with the storage that storage_for()
// picked. A refused row becomes an error naming the field.
Status<DoradeError> push_param_row(model::Field& field, bool as_float, const ParamState& param, size_t ray,
                                   const ParamRow& row) {
  Status<model::FieldError> pushed;
  if (as_float && !std::holds_alternative<std::vector<float>>(row)) {
    const std::vector<float> values = std::visit(
        [&](const auto& v) -> std::vector<float> {
          // The visitor has to compile for every alternative, so the float case needs a branch
          // although the condition above keeps float rows out.
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::vector<float>>) {
            return v;
          } else {
            return physical(v, param);
          }
        },
        row);
    pushed = field.push_row<float>(ray, values, NAN_F, "f32");
  } else {
    pushed = std::visit(
        [&](const auto& v) {
          using T = typename std::decay_t<decltype(v)>::value_type;
          // The element type comes from the row itself, so a row whose type differs from the
          // field's storage is passed on with that type and its name for the error text.
          return field.push_row<T>(ray, std::span<const T>(v), field.storage_fill<T>(), row_kind_name(row));
        },
        row);
  }
  if (!pushed) return fail(DoradeError::invalid(0, fmt::format("field {}: {}", field.name.as_str(), pushed.error().message())));
  return {};
}

// The field name of every parameter, in `params` order: its own name, except that a name an
// earlier parameter already carries gets the first free suffix "_2", "_3", ... (counting that
// name's parameters), so that every parameter keeps a field of its own.
std::vector<std::string> field_names(std::span<const ParamState> params) {
  std::vector<std::string> names;
  names.reserve(params.size());
  // Checks the names given so far and also the original names of all parameters, later ones
  // included. For A, A, A_2 the second A therefore skips A_2, which belongs to the third
  // parameter, and becomes A_3.
  const auto taken = [&](std::string_view n) {
    return std::find(names.begin(), names.end(), n) != names.end() ||
           std::any_of(params.begin(), params.end(), [&](const ParamState& q) { return q.name == n; });
  };
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string& name = params[i].name;
    const size_t repeat =
        static_cast<size_t>(std::count_if(params.begin(), params.begin() + static_cast<std::ptrdiff_t>(i),
                                          [&](const ParamState& q) { return q.name == name; }));
    if (repeat == 0) {
      names.push_back(name);
      continue;
    }
    std::string unique;
    // The empty check forces the first pass. Counting starts at the number of earlier uses plus
    // one, so a second use tries "_2" first and a third use "_3".
    for (size_t k = repeat + 1; unique.empty() || taken(unique); ++k) unique = fmt::format("{}_{}", name, k);
    names.push_back(std::move(unique));
  }
  return names;
}

// Why the walked sweep is not whole, or nothing: the file ends inside a block, it holds fewer
// rays than its SWIB declares, or a ray lacks the RDAT block of a declared parameter (a file
// cut on a block boundary, or inside the next block's header, ends in such a ray).
std::optional<std::string> incomplete_reason(const SweepParse& p, std::span<const std::string> names, size_t sweep) {
  // Caps the names listed in the message; the count printed beside them is still the full one.
  constexpr size_t LISTED = 8;
  std::vector<std::string> reasons;
  if (p.cut_short) reasons.emplace_back("the file ends inside a block");
  // A missing, zero or negative declared count is ignored, and more rays than declared is no
  // reason either.
  if (p.swib_num_rays && *p.swib_num_rays > 0 && p.rays.size() < static_cast<size_t>(*p.swib_num_rays)) {
    reasons.push_back(fmt::format("{} of the {} rays its SWIB declares", p.rays.size(), *p.swib_num_rays));
  }
  if (p.first_short_ray) {
    // The missing entries are parameter indices, so names must be in the order of params, as
    // field_names() returns them.
    const auto& [ray, missing] = *p.first_short_ray;
    std::vector<std::string_view> listed;
    for (size_t i = 0; i < std::min(missing.size(), LISTED); ++i) listed.push_back(names[missing[i]]);
    std::string reason = fmt::format("ray {} lacks {} of the {} parameters ({}{})", ray, missing.size(), names.size(),
                                     fmt::join(listed, ", "), missing.size() > LISTED ? ", ..." : "");
    if (p.short_rays > 1) reason += fmt::format(", {} rays lack some", p.short_rays);
    reasons.push_back(std::move(reason));
  }
  if (reasons.empty()) return std::nullopt;
  return fmt::format("DORADE sweep {} is incomplete: {}", sweep, fmt::join(reasons, "; "));
}

// Appends a line to the volume's comment unless it holds that line already.
void add_comment_line(model::Volume& volume, const std::string& line) {
  std::optional<std::string>& comment = volume.global_attrs.comment;
  if (!comment) {
    comment = line;
    return;
  }
  // Whole lines are compared, not substrings, so "abc" is still added to a comment that holds "abc
  // def".
  size_t at = 0;
  while (at <= comment->size()) {
    // On the last line find() returns npos, which the minimum turns into the comment's size. The
    // next start then lies past the size and ends the loop.
    const size_t end = std::min(comment->find('\n', at), comment->size());
    if (std::string_view(*comment).substr(at, end - at) == line) return;
    at = end + 1;
  }
  *comment += '\n';
  *comment += line;
}

// The sweep start (earliest ray time or the volume time) moves the volume's time reference back
// to its whole second; ray times already stored follow.
void update_time_reference(const SweepParse& p, model::Volume& volume) {
  // Earliest of all ray times and the volume time. If none is known, the reference stays as it is.
  std::optional<Instant> start;
  for (const RayRecord& r : p.rays) {
    if (r.ray.time && (!start || *r.ray.time < *start)) start = r.ray.time;
  }
  if (p.volume_time && (!start || *p.volume_time < *start)) start = p.volume_time;
  if (!start) return;
  const Instant truncated = model::floor_to_second(*start);
  // The first sweep sets the reference outright, as there are no stored times to move.
  if (volume.sweeps.empty()) {
    volume.time_reference = truncated;
    return;
  }
  // The reference only ever moves back. A later sweep that starts after it needs no change, and
  // its ray times simply come out larger.
  if (!(truncated < volume.time_reference)) return;
  // Moving the reference from 12:00:10 to 12:00:07 gives a shift of 3 s, so a stored ray time of
  // 2.5 becomes 5.5 and still names the same instant.
  const double shift_s = static_cast<double>(volume.time_reference.whole_millis_since(truncated)) / 1000.0;
  for (model::Sweep& s : volume.sweeps) {
    for (double& t : s.time) t += shift_s;
  }
  volume.time_reference = truncated;
}

// Called for the first sweep only, so later sweeps do not change the position, platform, frequency
// or gains set here.
void describe_volume(const SweepParse& p, model::Volume& v) {
  v.global_attrs.instrument_name = p.instrument_name;
  // Value and correction are added first, so a non-finite value in either one leaves the
  // coordinate empty.
  const auto lat = finite_f64(p.radar_latitude_deg + p.latitude_corr_deg);
  const auto lon = finite_f64(p.radar_longitude_deg + p.longitude_corr_deg);
  const auto alt = finite_f64((p.radar_altitude_km + p.radar_alt_corr_km) * 1000.0f);
  v.latitude = lat;
  v.longitude = lon;
  v.altitude = alt;
  // A moving platform may leave the fixed position at 0/0 (or unset) and record where it is in
  // every ray's platform block: the volume is then placed where the first such ray puts it,
  // the per-ray track staying as it is.
  if (!lat || !lon || (*lat == 0.0 && *lon == 0.0)) {
    if (const auto track = first_track_position(p.rays)) {
      v.latitude = track->latitude;
      v.longitude = track->longitude;
      if (track->altitude) v.altitude = track->altitude;
    }
  }
  v.provenance.source_format = model::SourceFormat::Dorade;
  v.provenance.source_version = "DORADE";
  v.provenance.compression = p.data_compress == 1 ? "dorade-hrd-rle" : "dorade-uncompressed";
  v.frequency_hz.clear();
  // Gigahertz to hertz. The list stays empty when the frequency is absent or not positive.
  if (p.frequency_ghz && *p.frequency_ghz > 0.0f) v.frequency_hz.push_back(static_cast<double>(*p.frequency_ghz) * 1e9);
  using PT = model::PlatformType;
  static constexpr PT MOBILE[] = {PT::AircraftFore, PT::AircraftAft, PT::AircraftTail, PT::AircraftBelly, PT::Ship};
  // Types 1 to 5 map to table entries 0 to 4. Other values leave the platform type and the mobile
  // flag untouched.
  if (p.radar_type && *p.radar_type >= 1 && *p.radar_type <= 5) {
    v.platform_type = MOBILE[*p.radar_type - 1];
    v.global_attrs.platform_is_mobile = true;
  }
  // Code 9 is the one that sweep_mode() maps to ElevationSurveillance.
  if (p.scan_mode == 9) v.primary_axis = model::PrimaryAxis::AxisYPrime;
  // There is one stored gain, which serves both polarizations; calibration() does the same.
  v.antenna_gain_h_db = p.antenna_gain_db;
  v.antenna_gain_v_db = p.antenna_gain_db;
  v.beam_width_h_deg = p.horz_beam_width_deg;
  v.beam_width_v_deg = p.vert_beam_width_deg;
  if (!p.params.empty()) {
    const float bw = p.params.front().recvr_bandwidth_mhz;
    // The bandwidth is a volume-wide value, so it is set only when all parameters agree on it.
    // Comparing bits lets identical NaNs count as equal, and the finite check below then rejects
    // them.
    const bool same = std::all_of(p.params.begin(), p.params.end(), [&](const ParamState& s) {
      return std::bit_cast<uint32_t>(s.recvr_bandwidth_mhz) == std::bit_cast<uint32_t>(bw);
    });
    if (same && std::isfinite(bw) && bw > 0.0f) v.receiver_bandwidth_hz = bw * 1e6f;
  }
  for (const auto& [key, value] : p.volume_texts) v.global_attrs.attrs.emplace_back(key, value);
}

}  // namespace

// Gathers the sweep's calibration values, or returns nothing if none is present. The entry carries
// no index yet; calibration_index() assigns it.
std::optional<model::RadarCalibration> SweepParse::calibration() const {
  model::RadarCalibration c;
  c.radar_constant_h = radar_const_db;
  if (peak_power_kw) c.xmit_power_h = dbm_from_kw(*peak_power_kw);
  c.noise_hc = noise_power_dbm;
  c.receiver_gain_hc = receiver_gain_db;
  c.antenna_gain_h = antenna_gain_db;
  c.antenna_gain_v = antenna_gain_db;
  if (system_gain_db) c.attrs.emplace_back("system_gain", model::ScalarValue(*system_gain_db));
  // The vertical gain needs no test because it is a copy of the horizontal one.
  if (!c.radar_constant_h && !c.xmit_power_h && !c.noise_hc && !c.receiver_gain_hc && !c.antenna_gain_h &&
      c.attrs.empty()) {
    return std::nullopt;
  }
  // Set after the emptiness test on purpose of order: a pulse width alone does not produce a
  // calibration.
  c.pulse_width = common_pulse_width_s(params);
  return c;
}

// Returns the index of an equal stored calibration or appends a new one, so sweeps with the same
// values share an entry. Two equal sweeps both get 0, and a third with different values gets 1.
int32_t calibration_index(std::vector<model::RadarCalibration>& calibrations, const model::RadarCalibration& calibration) {
  model::RadarCalibration wanted = calibration;
  // The index is cleared on both sides of the comparison, otherwise a stored entry would differ
  // from the new one by its index alone.
  wanted.calib_index.reset();
  for (const model::RadarCalibration& stored : calibrations) {
    model::RadarCalibration bare = stored;
    bare.calib_index.reset();
    if (!(bare == wanted)) continue;
    if (stored.calib_index) return *stored.calib_index;
    // An equal entry without an index cannot be referred to, so the search stops and an indexed
    // copy is appended.
    break;
  }
  // Read before the push, so it equals the position the new entry takes.
  const auto index = static_cast<int32_t>(std::min<size_t>(calibrations.size(), std::numeric_limits<int32_t>::max()));
  wanted.calib_index = index;
  calibrations.push_back(std::move(wanted));
  return index;
}

// Consumes the parsed sweep: rays, attributes and cell ranges are moved out, so the object must
// not be used afterwards. The order matters: the time reference is settled before ray times are
// computed, and storage is charged to the budget before it is reserved. The sweep joins the volume
// only at the end. An earlier error adds no sweep, though the volume's description, time reference
// or calibrations may already have been updated.
Status<DoradeError> SweepParse::finish_into(DoradeVolumeBuilder& builder) && {
  model::Volume& volume = builder.volume;
  // 1-3. Rays, instrument, and the volume's description from its first sweep.
  if (rays.empty()) return fail(DoradeError::invalid(0, "DORADE sweep contains no rays"));
  // The default has to be in place before the name is stored or compared, so that nameless sweeps
  // agree with each other.
  if (instrument_name.empty()) instrument_name = "DORADE";
  if (volume.sweeps.empty()) {
    describe_volume(*this, volume);
  } else if (instrument_name != volume.instrument_name()) {
    return fail(DoradeError::invalid(
        0, fmt::format("DORADE sweep instrument '{}' does not match volume '{}'", instrument_name, volume.instrument_name())));
  }
  // 4. Time reference.
  update_time_reference(*this, volume);
  // 5-8. Range, Nyquist velocity, PRT, fixed angle.
  MIRVOK_TRY_ASSIGN(model::RangeCoord range, range_coordinate(*this));
  const size_t gates = range.gate_count();
  const std::optional<float> nyquist = nyquist_velocity(*this);
  std::optional<float> prt;
  if (first_ipp_ms && *first_ipp_ms > 0.0f) prt = *first_ipp_ms / 1000.0f;
  // An unset, non-finite fixed angle is replaced by the average elevation of the rays.
  const float fixed_angle = std::isfinite(fixed_angle_deg) ? fixed_angle_deg : mean_elevation(rays);

  // 9. The sweep record.
  model::Sweep sweep;
  sweep.sweep_number = static_cast<uint32_t>(volume.sweeps.size());
  // Clamped before narrowing, so -1 becomes 0 instead of wrapping to 65535.
  sweep.elevation_number = static_cast<uint16_t>(std::clamp<int32_t>(sweep_num, 0, 65535));
  sweep.fixed_angle = fixed_angle;
  sweep.sweep_mode = sweep_mode(scan_mode);
  const std::vector<std::string> names = field_names(params);
  const std::optional<std::string> incomplete = incomplete_reason(*this, names, volume.sweeps.size());
  sweep.complete = !incomplete;
  sweep.target_scan_rate = req_rotat_vel_deg_per_s;
  sweep.range = std::move(range);

  // 10. One field per parameter that received rows, its whole storage charged first.
  const size_t n_rays = rays.size();
  // Both vectors are indexed like params. A count of zero means that the parameter gets no field,
  // and the longest row enters the size charged below.
  std::vector<size_t> row_counts(params.size(), 0);
  std::vector<size_t> longest(params.size(), 0);
  for (const RayRecord& r : rays) {
    for (const auto& [i, row] : r.rows) {
      ++row_counts[i];
      longest[i] = std::max(longest[i], std::visit([](const auto& v) { return v.size(); }, row));
    }
  }
  std::vector<bool> as_float(params.size(), false);
  std::vector<std::string> renamed;  // one line for the volume's comment per renamed field
  for (size_t i = 0; i < params.size(); ++i) {
    if (row_counts[i] == 0) continue;
    Storage storage = storage_for(*this, i);
    // A row may be longer than the range has gates, so the larger of the two counts: 500 gates, a
    // longest row of 600 and 360 rays are charged as 216,000 cells. The checked product reports
    // overflow as an error.
    const auto cells = mirvok_radar_base::checked_mul<size_t>(std::max(longest[i], gates), n_rays);
    if (!cells) return fail(limit_of("DORADE field: decoded size overflows the address space"));
    if (auto charged = budget.charge(*cells, storage.element_size, "DORADE field"); !charged) {
      return fail(limit_of(std::move(charged).error()));
    }
    ParamState& param = params[i];
    // The field starts with the gate count of the sweep's range, and its rows are added further
    // down, ray by ray.
    model::Field field = model::Field::make(model::FieldName::parse(names[i]), 0, 1, static_cast<uint32_t>(gates),
                                            std::move(storage.data));
    if (!param.description.empty()) field.attrs.long_name = param.description;
    if (!param.units.empty()) field.attrs.units = param.units;
    field.attrs.extra = param.attrs;
    if (names[i] != param.name) {
      // A repeated parameter name: the field says what the file called it, the volume says why.
      field.attrs.extra.emplace_back("dorade_parm_parameter_name", model::AttrValue(param.name));
      renamed.push_back(
          fmt::format("DORADE parameter name '{}' is repeated; the repeat is read as field '{}'", param.name, names[i]));
    }
    field.reserve_rows(n_rays);
    param.field = std::move(field);
    as_float[i] = storage.as_float;
  }
  // 11. Per-ray bookkeeping.
  if (auto charged = budget.charge(n_rays, RAY_RECORD_BYTES, "DORADE sweep rays"); !charged) {
    return fail(limit_of(std::move(charged).error()));
  }
  // Comes after the charge above, so a sweep over the budget fails before this memory is
  // requested.
  sweep.reserve_rays(n_rays);
  // 12. Rays and their rows.
  for (size_t ray = 0; ray < n_rays; ++ray) {
    const RayRecord& r = rays[ray];
    // Time in seconds since the reference, at millisecond resolution. The reference is already no
    // later than this sweep's earliest ray, so the result is not negative. A ray without a time
    // gets NaN.
    const double t = r.ray.time ? static_cast<double>(r.ray.time->whole_millis_since(volume.time_reference)) / 1000.0
                                : std::numeric_limits<double>::quiet_NaN();
    // fmod keeps the sign of its input, so 725 becomes 5 while -10 stays -10 and needs the added
    // 360 to become 350. A non-finite azimuth is stored as 0.
    float az = std::fmod(r.ray.azimuth_deg, 360.0f);
    if (az < 0.0f) az += 360.0f;
    if (!std::isfinite(az)) az = 0.0f;
    sweep.push_ray(t, az, r.ray.elevation_deg);
    for (const auto& [i, row] : r.rows) {
      if (!params[i].field) continue;
      MIRVOK_TRY(push_param_row(*params[i].field, as_float[i], params[i], ray, row));
    }
  }
  // 13-14. Transmit power, ray variables and monitoring.
  std::vector<float> power(n_rays);
  bool any_power = false;
  for (size_t ray = 0; ray < n_rays; ++ray) {
    const float kw = rays[ray].ray.peak_power_kw;
    // Powers that are zero, negative or non-finite become NaN instead of reaching the logarithm.
    power[ray] = std::isfinite(kw) && kw > 0.0f ? dbm_from_kw(kw) : NAN_F;
    any_power = any_power || std::isfinite(power[ray]);
  }
  model::RayVariables& rv = sweep.ray_variables;
  if (nyquist) rv.nyquist_velocity = repeated(n_rays, *nyquist);
  if (prt) rv.prt = repeated(n_rays, *prt);
  if (eff_unamb_range_km) rv.unambiguous_range = repeated(n_rays, *eff_unamb_range_km * 1000.0f);
  if (const auto pw = common_pulse_width_s(params)) rv.pulse_width = repeated(n_rays, *pw);
  if (!params.empty()) {
    // A per-ray sample count is written only if all parameters share one positive value, since the
    // variable has no room for one count per parameter.
    const int16_t ns = params.front().num_samples;
    const bool same = std::all_of(params.begin(), params.end(), [&](const ParamState& s) { return s.num_samples == ns; });
    if (same && ns > 0) rv.n_samples = repeated<int32_t>(n_rays, ns);
  }
  // The monitoring block is created only when at least one ray has a usable power; the other rays
  // keep NaN.
  if (any_power) {
    sweep.monitoring.emplace();
    sweep.monitoring->radar_measured_transmit_power_h = std::move(power);
  }
  // 15. Calibration.
  if (const auto cal = calibration()) rv.calib_index = repeated(n_rays, calibration_index(volume.calibrations, *cal));
  // 16. Fields into the sweep.
  for (ParamState& param : params) {
    if (!param.field) continue;
    model::Field field = std::move(*param.field);
    param.field.reset();
    if (field.rows == 0) continue;
    // A field that the sweep refuses is not an error. It is counted as skipped and reaches the
    // volume's skipped message count below.
    if (!sweep.add_field(std::move(field))) ++skipped_rdat;
  }
  // 17. Per-ray blocks, attributes and the stored cell vector.
  std::vector<PendingRay> pending;
  pending.reserve(n_rays);
  // Empties the ray part of each record, so everything that reads times, angles or power from it
  // has to come earlier.
  for (RayRecord& r : rays) pending.push_back(std::move(r.ray));
  attach_ray_blocks(sweep, pending);
  sweep.attrs = std::move(attrs);
  if (celv_ranges) {
    model::ExtraVariable v;
    v.name = "dorade_celv_distance";
    v.dims = {"dorade_cell"};
    // The size must be read here, before the next statement moves the vector away.
    v.shape = {static_cast<uint32_t>(std::min<size_t>(celv_ranges->size(), std::numeric_limits<uint32_t>::max()))};
    v.values = model::ArrayBuf(std::move(*celv_ranges));
    v.attrs = {{"long_name", "CELV distance from the radar to each cell"},
               {"units", "m"},
               {"comment", "DORADE CELV dist_cells, as stored (before the CFAC range delay correction)"}};
    sweep.extra_variables.push_back(std::move(v));
  }
  // 18. Completion.
  for (const std::string& line : renamed) {
    // Several sweeps usually repeat the same parameter names; the helper keeps the volume's
    // comment at one line for each.
    add_comment_line(volume, line);
    volume.provenance.warn(line);
  }
  // An incomplete sweep is still added; it carries complete = false, and the reason goes into the
  // warnings.
  if (incomplete) volume.provenance.warn(*incomplete);
  volume.provenance.message_count += 1;
  volume.provenance.skipped_message_count += skipped_rdat;
  volume.sweeps.push_back(std::move(sweep));
  // One record is added for each sweep pushed here, which keeps this list in the same order as the
  // sweeps.
  builder.cfac_records.push_back(cfac_extra);
  return {};
}

}  // namespace mirvok_radar_io_dorade
