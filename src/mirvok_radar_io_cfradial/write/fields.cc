// Per-ray variables, gate geometry, field variables with their packing, and extra variables.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "mirvok_radar_core/model/cf_undetect.h"
#include "mirvok_radar_io_cfradial/write/writer.h"

namespace mirvok_radar_io_cfradial::write {

using mirvok_radar_base::fail;
using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::GateStatus;
using mirvok_radar_core::model::SourceFormat;
using mirvok_radar_core::model::Sweep;

namespace {
}

// Queues the per-ray variables as flat arrays over time_dim, with the sweeps laid end to end. A
// sweep that lacks a value is padded for its full ray_count(), because dropping it would shift the
// values of later sweeps onto the wrong rays. Stored vectors are copied whole, so they need one
// entry per ray.
WStatus Writer::ray_variables() {
  const auto& sweeps = vol().sweeps;
  using RV = mirvok_radar_core::model::RayVariables;
  auto per_ray = [&](std::string name, const std::optional<std::vector<float>> RV::*slot, std::optional<float> constant, std::string_view units) {
    const bool any = std::any_of(sweeps.begin(), sweeps.end(), [&](const Sweep& s) { return (s.ray_variables.*slot).has_value(); });
    // A volume-wide constant alone is enough to create the variable, except when from_cfradial1 is
    // set; then at least one sweep must hold per-ray values. Once the variable is written, the
    // constant also fills the sweeps without their own values, and NaN does so if there is no
    // constant.
    if (!any && !(constant && !from_cfradial1)) return;
    std::vector<float> v;
    for (const auto& s : sweeps) {
      const auto& x = s.ray_variables.*slot;
      if (x) v.insert(v.end(), x->begin(), x->end());
      else v.insert(v.end(), s.ray_count(), constant.value_or(NANF));
    }
    Nc3Attrs d;
    if (!units.empty()) d.push_back(attr("units", units));
    slotted(std::move(name), {time_dim}, floats(std::move(v)), std::move(d), {});
  };
  const auto& vol_ = vol();
  per_ray("nyquist_velocity", &RV::nyquist_velocity, std::nullopt, "meters per second");
  per_ray("unambiguous_range", &RV::unambiguous_range, vol_.unambiguous_range_m, "meters");
  per_ray("prt", &RV::prt, vol_.prt_s, "seconds");
  per_ray("prt_ratio", &RV::prt_ratio, std::nullopt, "");
  per_ray("pulse_width", &RV::pulse_width, vol_.pulse_width_s, "seconds");
  per_ray("scan_rate", &RV::scan_rate, std::nullopt, "degrees per second");
  per_ray("independent_samples", &RV::independent_samples, std::nullopt, "");
  // Gathers one named monitoring variable across the sweeps, padding with NaN where a sweep lacks
  // it. It returns nullopt when no sweep has the name, which lets callers tell "not recorded" from
  // a column of NaN.
  auto monitoring = [&](std::string_view name) -> std::optional<std::vector<float>> {
    bool any = false;
    std::vector<float> v;
    for (const auto& s : sweeps) {
      std::span<const float> values;
      bool found = false;
      if (s.monitoring) {
        for (const auto& [n, x] : s.monitoring->variables()) {
          if (n == name) values = x, found = true;
        }
      }
      any = any || found;
      if (found) v.insert(v.end(), values.begin(), values.end());
      else v.insert(v.end(), s.ray_count(), NANF);
    }
    if (!any) return std::nullopt;
    return v;
  };
  if (auto v = monitoring("radar_measured_transmit_power_h")) slotted("measured_transmit_power_h", {time_dim}, floats(*v), {attr("units", "dBm")}, {});
  if (auto v = monitoring("radar_measured_transmit_power_v")) slotted("measured_transmit_power_v", {time_dim}, floats(*v), {attr("units", "dBm")}, {});
  // Integers have no NaN, so gaps take -9999 and the same number is declared as _FillValue. The
  // two literals must stay equal, or readers would take the padding for real counts or indices.
  auto int_ray = [&](std::string name, const std::optional<std::vector<int32_t>> RV::*slot) {
    if (std::none_of(sweeps.begin(), sweeps.end(), [&](const Sweep& s) { return (s.ray_variables.*slot).has_value(); })) return;
    std::vector<int32_t> v;
    for (const auto& s : sweeps) {
      const auto& x = s.ray_variables.*slot;
      if (x) v.insert(v.end(), x->begin(), x->end());
      else v.insert(v.end(), s.ray_count(), -9999);
    }
    slotted(std::move(name), {time_dim}, ints(std::move(v)), {attr("_FillValue", ints({-9999}))}, {});
  };
  int_ray("n_samples", &RV::n_samples);
  int_ray("r_calib_index", &RV::calib_index);
  if (std::any_of(sweeps.begin(), sweeps.end(), [](const Sweep& s) { return s.ray_variables.antenna_transition.has_value(); })) {
    std::vector<int8_t> v;
    for (const auto& s : sweeps) {
      const auto& x = s.ray_variables.antenna_transition;
      // Padding here is 0, which the comment attribute defines as "not in transition", so a sweep
      // without the flag reads as normal scanning and not as missing data.
      if (x) v.insert(v.end(), x->begin(), x->end());
      else v.insert(v.end(), s.ray_count(), int8_t{0});
    }
    slotted("antenna_transition", {time_dim}, Nc3Values{std::move(v)}, {attr("comment", "1 if antenna is in transition, 0 otherwise")}, {});
  }
  if (std::any_of(sweeps.begin(), sweeps.end(), [](const Sweep& s) { return s.ray_variables.rx_range_resolution.has_value(); })) {
    std::vector<float> v;
    for (const auto& s : sweeps) {
      const auto& x = s.ray_variables.rx_range_resolution;
      if (x) v.insert(v.end(), x->begin(), x->end());
      else v.insert(v.end(), s.ray_count(), NANF);
    }
    other_vars.push_back(Nc3Variable{floats(std::move(v)), "rx_range_resolution", {time_dim}, {attr("units", "meters")}});
  }
  // Collects the remaining monitoring names once each, in order of first appearance. The transmit
  // power prefix is excluded because the _h and _v series are queued above under shorter names.
  std::vector<std::string> names;
  for (const auto& s : sweeps) {
    if (!s.monitoring) continue;
    for (const auto& [n, x] : s.monitoring->variables()) {
      if (!n.starts_with("radar_measured_transmit_power") && std::find(names.begin(), names.end(), n) == names.end()) names.emplace_back(n);
    }
  }
  // Dereferencing the optional relies on the loop above: each name was taken from some sweep's
  // monitoring, so the lookup finds it at least once.
  for (const auto& n : names) other_vars.push_back(Nc3Variable{floats(*monitoring(n)), n, {time_dim}, {}});

  // Track data is written only if all sweeps have it, since the appends below dereference
  // platform_track without padding. The empty() test is needed because all_of is true for an empty
  // range and would otherwise queue zero-length position variables.
  if (!sweeps.empty() && std::all_of(sweeps.begin(), sweeps.end(), [](const Sweep& s) { return s.platform_track.has_value(); })) {
    using PT = mirvok_radar_core::model::PlatformTrack;
    auto dbl = [&](std::string name, const std::vector<double> PT::*slot, std::string_view units) {
      std::vector<double> v;
      for (const auto& s : sweeps) v.insert(v.end(), ((*s.platform_track).*slot).begin(), ((*s.platform_track).*slot).end());
      slotted(std::move(name), {time_dim}, doubles(std::move(v)), {attr("units", units)}, {});
    };
    dbl("latitude", &PT::latitude, "degrees_north");
    dbl("longitude", &PT::longitude, "degrees_east");
    dbl("altitude", &PT::altitude, "meters");
    if (std::all_of(sweeps.begin(), sweeps.end(), [](const Sweep& s) { return s.platform_track->altitude_agl.has_value(); })) {
      std::vector<double> v;
      for (const auto& s : sweeps) v.insert(v.end(), s.platform_track->altitude_agl->begin(), s.platform_track->altitude_agl->end());
      slotted("altitude_agl", {time_dim}, doubles(std::move(v)), {attr("units", "meters")}, {});
    }
    const std::pair<std::string_view, std::optional<std::vector<float>> PT::*> att[] = {
        {"heading", &PT::heading}, {"roll", &PT::roll}, {"pitch", &PT::pitch}, {"drift", &PT::drift}, {"rotation", &PT::rotation}, {"tilt", &PT::tilt}};
    for (const auto& [n, slot] : att) {
      // Each attitude angle is decided separately: if one sweep lacks roll, roll is dropped for
      // the whole volume while heading can still be written.
      if (!std::all_of(sweeps.begin(), sweeps.end(), [&](const Sweep& s) { return (s.platform_track.value().*slot).has_value(); })) continue;
      std::vector<float> v;
      for (const auto& s : sweeps) v.insert(v.end(), (s.platform_track.value().*slot)->begin(), (s.platform_track.value().*slot)->end());
      slotted(std::string(n), {time_dim}, floats(std::move(v)), {attr("units", "degrees")}, {});
    }
  }
  return {};
}

// Describes where the gates of each ray lie. A ragged grid also gets the count and start index
// that locate each ray in the flat field array. Start range and spacing are computed for every ray
// but queued only if the layout needs them or the source's own values disagree with the grid.
void Writer::gate_geometry() {
  const auto& sweeps = vol().sweeps;
  if (grid.ragged) {
    std::vector<int32_t> n, start;
    // The running total is the start of the next ray in the flat array. Two rays of 3 cells
    // followed by one ray of 5 cells give counts 3, 3, 5 and starts 0, 3, 6. The cell count must
    // match what fields() uses as row length, or readers would slice the data at the wrong place.
    int64_t running = 0;
    for (size_t i = 0; i < sweeps.size(); ++i) {
      for (size_t r = 0; r < sweeps[i].ray_count(); ++r) {
        n.push_back(static_cast<int32_t>(grid.sweeps[i].cells));
        start.push_back(static_cast<int32_t>(running));
        running += static_cast<int64_t>(grid.sweeps[i].cells);
      }
    }
    slotted("ray_n_gates", {time_dim}, ints(std::move(n)), {}, {attr("long_name", "number_of_gates"), attr("units", ""), attr("_FillValue", ints({-9999}))});
    slotted("ray_start_index", {time_dim}, ints(std::move(start)), {},
            {attr("long_name", "array_index_to_start_of_ray"), attr("units", ""), attr("_FillValue", ints({-9999}))});
  }
  std::vector<float> starts, spacings;
  for (size_t i = 0; i < sweeps.size(); ++i) {
    const auto& g = grid.sweeps[i];
    // NaN stands for geometry that cannot be derived. Kind 1 states its start and spacing
    // directly; otherwise the first two centres supply them. Centres 250, 500, 750 give start 250
    // and spacing 250, a single centre gives a start with NaN spacing, and no centres leave both
    // NaN.
    double a = NANF, b = NANF;
    if (g.kind == 1) a = g.first_m, b = g.spacing_m;
    else if (g.centres.size() >= 2) a = g.centres[0], b = g.centres[1] - g.centres[0];
    else if (g.centres.size() == 1) a = g.centres[0];
    starts.insert(starts.end(), sweeps[i].ray_count(), static_cast<float>(a));
    spacings.insert(spacings.end(), sweeps[i].ray_count(), static_cast<float>(b));
  }
  bool write = grid.ragged || grid.per_sweep;
  // With one shared geometry the per-ray arrays are normally redundant, so the source's copies are
  // compared with the computed ones. A stored 100.25 against a computed 100.0 forces both arrays
  // out, while 100.0005 is within the 0.001 tolerance. Non-finite values and those at or below
  // -9999 count as missing and force nothing.
  if (!write) {
    size_t base = 0;
    for (const auto& s : sweeps) {
      for (const auto& x : s.extra_variables) {
        const std::vector<float>* computed = x.name == "ray_start_range" ? &starts : x.name == "ray_gate_spacing" ? &spacings : nullptr;
        if (computed == nullptr) continue;
        for (size_t r = 0; r < s.ray_count() && r < x.values.len(); ++r) {
          const auto v = x.values.get_f64(r);
          if (v && std::isfinite(*v) && *v > -9999.0 && std::abs(*v - static_cast<double>((*computed)[base + r])) > 0.001) write = true;
        }
      }
      // The computed arrays span the volume while r restarts in each sweep, so base has to advance
      // even for sweeps that have no matching extra variable.
      base += s.ray_count();
    }
  }
  if (!write) return;
  slotted("ray_start_range", {time_dim}, floats(std::move(starts)), {},
          {attr("long_name", "start_range_for_ray"), attr("units", "meters"), attr("_FillValue", floats({-9999.0f}))});
  slotted("ray_gate_spacing", {time_dim}, floats(std::move(spacings)), {},
          {attr("long_name", "gate_spacing_for_ray"), attr("units", "meters"), attr("_FillValue", floats({-9999.0f}))});
}

namespace {

// Expresses a transform as scale_factor and add_offset, where value = code * scale_factor +
// add_offset. The IcdScaleOffset form runs the other way, value = (code - offset) / scale, and is
// inverted: scale 2 and offset 66 become 0.5 and -33, so code 100 gives 17 either way. A zero
// scale has no such inverse.
Nc3Attrs scale_attrs(const mirvok_radar_core::model::LinearTransform& t) {
  if (const auto* icd = std::get_if<mirvok_radar_core::model::IcdScaleOffset>(&t.base())) {
    const double s = icd->scale, o = icd->offset;
    return {attr("scale_factor", doubles({1.0 / s})), attr("add_offset", doubles({-o / s}))};
  }
  const auto& cf = std::get<mirvok_radar_core::model::CfScaleOffset>(t.base());
  // The attribute width is kept because the type of scale_factor affects the type readers unpack
  // to, and a float rounds differently from a double.
  if (cf.attr_width == mirvok_radar_core::model::AttrWidth::F64) {
    return {attr("scale_factor", doubles({cf.scale_factor})), attr("add_offset", doubles({cf.add_offset}))};
  }
  return {attr("scale_factor", floats({static_cast<float>(cf.scale_factor)})), attr("add_offset", floats({static_cast<float>(cf.add_offset)}))};
}

// The written classic type of code type T.
template <class T>
using Written = std::conditional_t<std::is_same_v<T, uint8_t>, int16_t, std::conditional_t<std::is_same_v<T, uint16_t>, int32_t, T>>;

// Builds a one-element attribute in the type the caller names. Passing the written type matters
// for unsigned codes: 255 from uint8_t becomes the 16-bit value 255, matching the widened data.
template <class W>
Nc3Values one(W x) {
  return Nc3Values{std::vector<W>{x}};
}

}  // namespace

// Assembles the attributes shared by packed and decoded fields, then pairs them with the values.
// The caller supplies coding and flag attributes that match the type of those values. Default
// names and units come from the field table only for sources other than CfRadial, so a CfRadial
// source does not gain attributes it lacked.
static Nc3Variable field_variable(const Writer& w, const Field& field, Nc3Values values, Nc3Attrs coding_attrs, Nc3Attrs flag_attrs) {
  const auto fmt_ = w.vol().source_format();
  const bool cf = fmt_ == SourceFormat::CfRadial1 || fmt_ == SourceFormat::CfRadial2;
  const auto* info = field.name.info();
  const auto& a = field.attrs;
  Nc3Attrs out;
  auto texts = [&](std::string_view n, const std::optional<std::string>& own, std::string_view deflt) {
    if (own) out.push_back(attr(std::string(n), *own));
    else if (info != nullptr && !cf) out.push_back(attr(std::string(n), deflt));
  };
  texts("standard_name", a.standard_name, info ? info->wmo_standard_name : "");
  texts("long_name", a.long_name, info ? info->wmo_long_name : "");
  texts("units", a.units, info ? info->wmo_units : "");
  for (auto& x : coding_attrs) out.push_back(std::move(x));
  for (auto& x : flag_attrs) out.push_back(std::move(x));
  if (a.sampling_ratio) out.push_back(attr("sampling_ratio", floats({*a.sampling_ratio})));
  auto flag = [&](std::string_view n, const std::optional<bool>& b) {
    if (b) out.push_back(attr(std::string(n), *b ? "true" : "false"));
  };
  flag("is_discrete", a.is_discrete);
  flag("field_folds", a.field_folds);
  flag("is_quality_field", a.is_quality_field);
  if (a.fold_limit_lower) out.push_back(attr("fold_limit_lower", floats({*a.fold_limit_lower})));
  if (a.fold_limit_upper) out.push_back(attr("fold_limit_upper", floats({*a.fold_limit_upper})));
  // Names in the list pass through the same sanitize_name() as the variables themselves; otherwise
  // a reference could point to a name that does not exist in the file.
  auto names = [&](std::string_view n, const std::vector<mirvok_radar_core::model::FieldName>& list) {
    if (list.empty()) return;
    std::string t;
    for (size_t i = 0; i < list.size(); ++i) t += (i ? " " : "") + sanitize_name(list[i].as_str());
    out.push_back(attr(std::string(n), t));
  };
  names("qualified_variables", a.qualified_variables);
  names("ancillary_variables", a.ancillary_variables);
  if (a.thresholding_xml) out.push_back(attr("thresholding_xml", *a.thresholding_xml));
  if (!cf && !mirvok_radar_core::model::find_attr(a.extra, "coordinates")) out.push_back(attr("coordinates", "elevation azimuth range"));
  for (const auto& [n, v] : a.extra) out.emplace_back(sanitize_name(n), attr_values(v));
  // Runs last because the field's extra attributes may repeat a name already added above, and a
  // netCDF variable cannot hold two attributes of one name.
  dedupe(out);
  return Nc3Variable{std::move(values), sanitize_name(field.name.as_str()), w.field_dims(), std::move(out)};
}

// Merges one field over all sweeps without decoding it, copying raw codes onto the output grid. It
// requires that the non-null entries of list share the coding and storage type of first_data: a
// single set of attributes describes them all, and std::get<Data> throws on another type. A null
// entry marks a sweep without the field.
template <class T, class Data>
static WResult<Nc3Variable> packed(const Writer& w, const std::vector<const Field*>& list, const Field& first, const Data& first_data) {
  const auto& sweeps = w.vol().sweeps;
  const auto& coding = first_data.coding;
  // Tells integer from floating storage at compile time by whether the coding has a valid_range
  // member, so adding that member to the floating coding would switch branches here.
  constexpr bool is_int = requires { coding.valid_range; };
  uint64_t total = 0;
  for (size_t i = 0; i < sweeps.size(); ++i) total += sweeps[i].ray_count() * w.row_len(i);
  // Finds out whether each output cell will receive a code; if not, integer data needs a fill
  // code. A row of 1000 cells is covered by 500 gates two cells wide starting at cell 0, but 499
  // such gates reach only cell 998. A missing sweep or an absent row also leaves gaps.
  bool full = true;
  for (size_t i = 0; i < sweeps.size(); ++i) {
    const Field* f = list[i];
    if (f == nullptr || !f->absent_rows.empty()) {
      full = false;
      continue;
    }
    const auto& g = w.grid.sweeps[i];
    const uint64_t stride = std::max<uint64_t>(1, f->gate_stride);
    if (g.start + g.step * f->first_gate != 0 || uint64_t{f->gates} * std::max<uint64_t>(1, stride * g.step) < w.row_len(i)) full = false;
  }
  std::optional<T> fill;
  if constexpr (is_int) {
    if (coding.fill) {
      fill = coding.fill;
    } else if (!full) {
      // The chosen fill must not occur in the data, or real gates would read as missing. Minimum
      // and maximum are tried first, then codes upward from the minimum: for uint8_t data that
      // uses 0 but not 255, the fill is 255. For 8-bit and 16-bit types this covers the whole
      // range, so failure means no code is free.
      std::unordered_set<T> used;
      for (const Field* f : list) {
        if (f == nullptr) continue;
        for (T x : std::get<Data>(f->data.base()).values) used.insert(x);
      }
      std::vector<T> cands{std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
      int64_t x = std::numeric_limits<T>::min();
      for (int k = 0; k < 65536 && x < static_cast<int64_t>(std::numeric_limits<T>::max()); ++k, ++x) cands.push_back(static_cast<T>(x));
      for (T c : cands) {
        // The undetect and range-folded codes are reserved even if no gate currently holds them.
        // An unset optional compares unequal to every code and so blocks nothing.
        if (!used.contains(c) && coding.undetect != c && coding.range_folded != c) {
          fill = c;
          break;
        }
      }
      if (!fill) return fail(CfWriteError::unrepresentable(fmt::format("field {}: no free code for _FillValue", first.name.as_str())));
    }
  } else {
    // Gaps in floating data become NaN if the coding has no fill. That default is not declared as
    // _FillValue; the attribute further down is written only for a fill the coding itself
    // supplies.
    fill = coding.fill ? *coding.fill : std::numeric_limits<T>::quiet_NaN();
  }
  // Starting from the fill lets the loops below simply skip absent sweeps, rows and cells. Zero is
  // used only when the coverage check found no gaps and so chose no fill.
  std::vector<T> values(total, fill.value_or(T{}));
  uint64_t o = 0;
  for (size_t i = 0; i < sweeps.size(); ++i) {
    const uint64_t L = w.row_len(i), R = sweeps[i].ray_count();
    if (const Field* f = list[i]) {
      const auto& g = w.grid.sweeps[i];
      const auto& stored = std::get<Data>(f->data.base()).values;
      // Here p is the number of output cells per gate and s the cell of the first gate. With grid
      // start 0, step 2, stride 1 and first_gate 3, s is 6 and p is 2, so gate 0 fills cells 6 and
      // 7 and gate 1 fills 8 and 9. The last gate is clipped at L to keep it out of the next ray.
      const uint64_t p = std::max<uint64_t>(1, std::max<uint64_t>(1, f->gate_stride) * g.step);
      const uint64_t s = g.start + g.step * f->first_gate;
      for (uint64_t r = 0; r < R; ++r) {
        // The binary search requires absent_rows in ascending order. Absent rows still occupy a
        // row in stored, which is why the read offset uses r directly and not a count of present
        // rows.
        if (std::binary_search(f->absent_rows.begin(), f->absent_rows.end(), static_cast<uint32_t>(r))) continue;
        if ((r + 1) * f->gates > stored.size()) continue;
        T* row = values.data() + o + r * L;
        for (uint64_t gi = 0; gi < f->gates && s + gi * p < L; ++gi) {
          std::fill(row + s + gi * p, row + std::min(s + (gi + 1) * p, L), stored[r * f->gates + gi]);
        }
      }
    }
    o += R * L;
  }
  using W = Written<T>;
  Nc3Attrs coding_attrs, flag_attrs;
  if constexpr (is_int) {
    const auto* cf = std::get_if<mirvok_radar_core::model::CfScaleOffset>(&coding.transform.base());
    // An identity transform held in doubles is left out, since readers treat plain codes as values
    // anyway. An identity with float attributes is still written, because those attributes state a
    // type as well as a scale.
    const bool identity = cf && cf->attr_width == mirvok_radar_core::model::AttrWidth::F64 && cf->scale_factor == 1.0 && cf->add_offset == 0.0;
    if (!identity) coding_attrs = scale_attrs(coding.transform);
    if (fill) coding_attrs.push_back(attr("_FillValue", one<W>(*fill)));
    if (coding.undetect) coding_attrs.push_back(attr("_Undetect", one<W>(*coding.undetect)));
    // Peers read neither _Undetect nor our markers: missing_value, the valid range and a flag
    // keep undetect codes out of their values, as the range-folded code is kept out.
    const auto undetect = mirvok_radar_core::model::cf_undetect(coding, first.attrs.flag_values);
    if (undetect.missing_value) coding_attrs.push_back(attr("missing_value", one<W>(*undetect.missing_value)));
    // A valid range from the coding takes precedence; the one derived from the undetect code is
    // used only when the coding has none.
    if (const auto& vr = coding.valid_range ? coding.valid_range : undetect.valid_range) {
      coding_attrs.push_back(attr("valid_range", Nc3Values{std::vector<W>{W(vr->first), W(vr->second)}}));
    }
    // Values and meanings are matched by position, so both lists must grow in the same order:
    // range-folded, the field's own flags, then undetect. A folded code 1 with own flags 2 and 3
    // named a and b gives values 1 2 3 and "range_folded a b".
    std::vector<W> fv;
    std::vector<std::string> meanings;
    if (coding.range_folded) fv.push_back(*coding.range_folded), meanings.emplace_back("range_folded");
    for (int64_t x : first.attrs.flag_values) fv.push_back(static_cast<W>(x));
    for (const auto& m : first.attrs.flag_meanings) meanings.push_back(m);
    if (undetect.flag) fv.push_back(*undetect.flag), meanings.emplace_back(mirvok_radar_core::model::UNDETECT_MEANING);
    std::vector<W> masks;
    for (int64_t x : first.attrs.flag_masks) masks.push_back(static_cast<W>(x));
    if (!fv.empty()) flag_attrs.push_back(attr("flag_values", Nc3Values{fv}));
    if (!masks.empty()) flag_attrs.push_back(attr("flag_masks", Nc3Values{masks}));
    if (!meanings.empty()) {
      std::string t;
      for (size_t k = 0; k < meanings.size(); ++k) t += (k ? " " : "") + meanings[k];
      flag_attrs.push_back(attr("flag_meanings", t));
    }
  } else {
    if (coding.transform) coding_attrs = scale_attrs(*coding.transform);
    if (coding.fill) coding_attrs.push_back(attr("_FillValue", one<T>(*coding.fill)));
    if (coding.undetect) coding_attrs.push_back(attr("_Undetect", one<T>(*coding.undetect)));
    std::vector<T> fv;
    for (int64_t x : first.attrs.flag_values) fv.push_back(static_cast<T>(x));
    if (!fv.empty()) flag_attrs.push_back(attr("flag_values", Nc3Values{fv}));
    if (!first.attrs.flag_meanings.empty()) {
      std::string t;
      for (size_t k = 0; k < first.attrs.flag_meanings.size(); ++k) t += (k ? " " : "") + first.attrs.flag_meanings[k];
      flag_attrs.push_back(attr("flag_meanings", t));
    }
  }
  // Widens element by element, so unsigned codes keep their numeric value: 200 stays 200 in 16
  // bits, where a signed byte would show it as -56.
  Nc3Values written{std::vector<W>(values.begin(), values.end())};
  return field_variable(w, first, std::move(written), std::move(coding_attrs), std::move(flag_attrs));
}

// Queues one variable for each distinct field name, in order of first appearance. If all sweeps
// that have the field share one coding, packed() keeps the raw codes; otherwise the values are
// decoded to float, since one scale_factor cannot describe two codings.
WStatus Writer::fields() {
  const auto& sweeps = vol().sweeps;
  std::vector<std::string_view> names;
  for (const auto& s : sweeps) {
    for (const auto& f : s.fields) {
      if (std::find(names.begin(), names.end(), f.name.as_str()) == names.end()) names.push_back(f.name.as_str());
    }
  }
  for (auto name : names) {
    // This list runs parallel to sweeps, with null where a sweep lacks the field, because later
    // code indexes both with the same i. If a sweep repeats a name, its first field is taken.
    std::vector<const Field*> list;
    const Field* first = nullptr;
    for (const auto& s : sweeps) {
      const Field* f = nullptr;
      for (const auto& x : s.fields) {
        if (x.name.as_str() == name) {
          f = &x;
          break;
        }
      }
      list.push_back(f);
      if (first == nullptr) first = f;
    }
    if (first == nullptr) return fail(CfWriteError::invalid(fmt::format("field {} vanished", name)));
    const auto coding = first->data.coding();
    const bool same = std::all_of(list.begin(), list.end(), [&](const Field* f) { return f == nullptr || f->data.coding() == coding; });
    if (same) {
      // The visit turns the runtime storage type of the first field into the template argument T.
      // An error from packed() ends the whole method, leaving the fields queued so far in place.
      MIRVOK_TRY_ASSIGN(auto var, std::visit([&](const auto& d) {
        using T = typename std::decay_t<decltype(d)>::Element;
        return packed<T>(*this, list, *first, d);
      }, first->data.base()));
      field_vars.push_back(std::move(var));
      continue;
    }
    std::vector<float> values;
    for (size_t i = 0; i < sweeps.size(); ++i) {
      const uint64_t W = row_len(i);
      const Field* f = list[i];
      const auto& g = grid.sweeps[i];
      for (size_t r = 0; r < sweeps[i].ray_count(); ++r) {
        const size_t base = values.size();
        // Each ray adds a full row of fill before any gate is decoded, so a missing field or short
        // ray keeps its place in the flat array.
        values.resize(base + W, -9999.0f);
        if (f == nullptr) continue;
        const uint64_t start = g.start + g.step * f->first_gate;
        const uint64_t width = g.step * std::max<uint32_t>(1, f->gate_stride);
        for (uint32_t gi = 0; gi < f->gates; ++gi) {
          const uint64_t c = start + gi * width;
          if (c >= W) break;
          const auto reading = f->gate(static_cast<uint32_t>(r), gi);
          // Gates with a status other than Value, such as undetect or range-folded, collapse to
          // -9999 here because a plain float array has no codes to tell them apart. Non-finite
          // readings are treated alike.
          const float v = reading && reading->status == GateStatus::Value && std::isfinite(reading->value) ? reading->value : -9999.0f;
          std::fill(values.begin() + static_cast<ptrdiff_t>(base + c), values.begin() + static_cast<ptrdiff_t>(base + std::min(c + width, W)), v);
        }
      }
    }
    // The attributes of first still apply, but its scale and flags are left out: they refer to raw
    // codes, and these values are already decoded.
    field_vars.push_back(field_variable(*this, *first, floats(std::move(values)), {attr("_FillValue", floats({-9999.0f}))}, {}));
  }
  return {};
}

// Turns a record into a variable, creating dimensions as needed. An empty optional is a success
// that means "nothing to write", for a name already queued or a new dimension of length zero;
// errors come from adding dimensions. When lead_dim is given, the first dimension is tied to time
// or sweep whatever the record calls it.
WResult<std::optional<Nc3Variable>> Writer::extra_variable(const mirvok_radar_core::model::ExtraVariable& record, std::optional<std::string_view> lead_dim) {
  const std::string name = sanitize_name(record.name);
  if (queued(name)) return std::optional<Nc3Variable>{};
  std::vector<size_t> dims;
  const size_t k = std::min(record.dims.size(), record.shape.size());
  for (size_t i = 0; i < k; ++i) {
    const uint64_t L = record.shape[i];
    if (i == 0 && lead_dim) {
      dims.push_back(*lead_dim == "time" ? time_dim : sweep_dim);
      continue;
    }
    std::string dn = sanitize_name(record.dims[i]);
    const auto* d = nc.find_dim(dn);
    // A name already in use with another length gets the length as a suffix: if "frequency" exists
    // with 1 and 4 is needed, "frequency_4" is looked up and reused or created.
    if (d != nullptr && d->second != L) {
      dn = fmt::format("{}_{}", dn, L);
      d = nc.find_dim(dn);
    }
    if (d != nullptr) {
      dims.push_back(static_cast<size_t>(d - nc.dims.data()));
      continue;
    }
    // The classic format uses length 0 to mark the record dimension, so a new empty dimension
    // cannot be stored as a fixed one and the variable is skipped.
    if (L == 0) return std::optional<Nc3Variable>{};
    MIRVOK_TRY_ASSIGN(auto idx, nc.add_dim(dn, L));
    dims.push_back(idx);
  }
  Nc3Values values;
  if (const auto* t = std::get_if<std::vector<std::string>>(&record.values.base())) {
    // Strings become a character array with one extra trailing dimension, each padded with NUL to
    // the longest: "ab" and "c" give width 2 and the bytes a, b, c, NUL. Width starts at 1 so that
    // all-empty strings do not ask for a zero-length dimension.
    size_t width = 1;
    for (const auto& s : *t) width = std::max(width, s.size());
    MIRVOK_TRY_ASSIGN(auto sd, string_dim(width));
    dims.push_back(sd);
    std::string bytes;
    for (const auto& s : *t) {
      bytes += s;
      bytes.resize(bytes.size() + width - s.size(), '\0');
    }
    values = text(bytes);
  } else {
    values = array_values(record.values);
  }
  Nc3Attrs attrs;
  for (const auto& [n, v] : record.attrs) attrs.emplace_back(sanitize_name(n), attr_values(v));
  dedupe(attrs);
  return std::optional<Nc3Variable>(Nc3Variable{std::move(values), name, std::move(dims), std::move(attrs)});
}

// Queues volume-level extras as they are, then merges each sweep-level extra into one variable led
// by time or sweep. Sweeps without usable data are padded, so position along the leading dimension
// still identifies the ray or sweep.
WStatus Writer::extras() {
  for (const auto& x : vol().extra_variables) {
    MIRVOK_TRY_ASSIGN(auto v, extra_variable(x, std::nullopt));
    if (v) other_vars.push_back(std::move(*v));
  }
  const auto& sweeps = vol().sweeps;
  std::vector<std::string> names;
  for (const auto& s : sweeps) {
    for (const auto& x : s.extra_variables) {
      if (std::find(names.begin(), names.end(), x.name) == names.end()) names.push_back(x.name);
    }
  }
  for (const auto& name : names) {
    // These two describe the storage layout, which gate_geometry() works out for the output grid;
    // values from the source could point to the wrong cells.
    if (name == "ray_n_gates" || name == "ray_start_index") continue;
    std::vector<const mirvok_radar_core::model::ExtraVariable*> recs;
    const mirvok_radar_core::model::ExtraVariable* tmpl = nullptr;
    for (const auto& s : sweeps) {
      const mirvok_radar_core::model::ExtraVariable* r = nullptr;
      for (const auto& x : s.extra_variables) {
        if (x.name == name) {
          r = &x;
          break;
        }
      }
      recs.push_back(r);
      if (tmpl == nullptr) tmpl = r;
    }
    const bool ray = !tmpl->dims.empty() && tmpl->dims[0] == "time";
    bool agree = true;
    for (const auto* r : recs) {
      if (r == nullptr) continue;
      const bool rr = !r->dims.empty() && r->dims[0] == "time";
      agree = agree && rr == ray && r->values.index() == tmpl->values.index();
    }
    // Sweeps that disagree on value type or on having a leading time dimension cannot share one
    // array, so the variable is left out for the whole volume without an error.
    if (!agree) continue;
    // The trailing shape leaves out time, and R is the number of values per ray or per sweep.
    // Shape {360, 4} led by time gives trailing {4} and R 4, so a sweep of 360 rays must supply
    // 1440 values.
    std::vector<uint32_t> trailing(tmpl->shape.begin() + (ray && !tmpl->shape.empty() ? 1 : 0), tmpl->shape.end());
    uint64_t R = 1;
    for (uint32_t x : trailing) R *= x;
    if (R == 0) R = 1;
    mirvok_radar_core::model::ExtraVariable merged;
    merged.name = tmpl->name;
    merged.attrs = tmpl->attrs;
    merged.dims.push_back(ray ? "time" : "sweep");
    merged.dims.insert(merged.dims.end(), tmpl->dims.begin() + (ray ? 1 : 0), tmpl->dims.end());
    uint64_t lead = 0;
    merged.values = tmpl->values.empty_like();
    for (size_t i = 0; i < sweeps.size(); ++i) {
      const uint64_t expected = ray ? R * sweeps[i].ray_count() : R;
      lead += ray ? sweeps[i].ray_count() : 1;
      const auto* r = recs[i];
      // Both the count and the trailing shape must match: 2 by 6 and 3 by 4 hold equally many
      // values but order them differently. The test for an empty shape comes before the iterator
      // steps past the time entry.
      const bool fits = r != nullptr && r->values.len() == expected && !(ray && r->shape.empty()) &&
                        std::equal(trailing.begin(), trailing.end(), r->shape.begin() + (ray ? 1 : 0), r->shape.end());
      std::visit(
          [&](auto& out) {
            using V = std::decay_t<decltype(out)>;
            using E = typename V::value_type;
            if (fits) {
              const auto& in = std::get<V>(r->values.base());
              out.insert(out.end(), in.begin(), in.end());
              return;
            }
            // The filler depends on the element type: -128 for int8_t, -9999 for wider signed
            // integers, NaN for floating types, and the default value for the rest, such as an
            // empty string.
            E f{};
            if constexpr (std::is_same_v<E, int8_t>) f = -128;
            else if constexpr (std::is_same_v<E, int16_t> || std::is_same_v<E, int32_t> || std::is_same_v<E, int64_t>) f = -9999;
            else if constexpr (std::is_floating_point_v<E>) f = std::numeric_limits<E>::quiet_NaN();
            out.insert(out.end(), expected, f);
          },
          merged.values.base());
    }
    merged.shape.push_back(static_cast<uint32_t>(lead));
    merged.shape.insert(merged.shape.end(), trailing.begin(), trailing.end());
    MIRVOK_TRY_ASSIGN(auto v, extra_variable(merged, ray ? std::string_view("time") : std::string_view("sweep")));
    if (v) other_vars.push_back(std::move(*v));
  }
  return {};
}

// Recreates variables for which only attributes were recorded, filled with a missing value so the
// attributes have something to attach to. It must follow the methods that queue real data, since
// queued() is what keeps it from adding a second variable of the same name. Names outside the
// known groups are passed over.
void Writer::restore_empty_variables() {
  const auto* rc = nc.find_dim("r_calib");
  const auto& recs = vol().variable_attrs;
  for (size_t k = 0; k < recs.size(); ++k) {
    const auto& r = recs[k];
    if (!r.group.empty() || queued(r.variable)) continue;
    static constexpr std::string_view SCALARS[] = {"altitude_agl", "volume_number", "radar_beam_width_h", "radar_beam_width_v",
                                                   "radar_rx_bandwidth", "radar_antenna_gain_h", "radar_antenna_gain_v", "radar_receiver_bandwidth"};
    std::vector<size_t> dims;
    size_t count = 1;
    const bool per_sweep = r.variable == "ray_angle_res" || r.variable == "target_scan_rate";
    // The empty branch is deliberate: scalars keep no dimensions and a count of 1, and must not
    // fall through to the continue.
    if (std::find(std::begin(SCALARS), std::end(SCALARS), r.variable) != std::end(SCALARS)) {
    } else if (per_sweep) {
      dims = {sweep_dim};
      count = vol().sweeps.size();
    } else if (rc != nullptr && r.variable.starts_with("r_calib_")) {
      dims = {static_cast<size_t>(rc - nc.dims.data())};
      count = rc->second;
    } else {
      continue;
    }
    Nc3Values values = floats(std::vector<float>(count, per_sweep ? -9999.0f : NANF));
    // A recorded single numeric _FillValue replaces both the default value and the float type, so
    // an integer fill of -99 with count 3 yields three integers of -99. This keeps the data type
    // equal to that of the attribute, as netCDF requires.
    if (const auto* fv = mirvok_radar_core::model::find_attr(r.attrs, "_FillValue")) {
      Nc3Values f = attr_values(*fv);
      if (!f.is_char() && f.len() == 1) {
        values = std::visit([&](const auto& x) { return Nc3Values{std::decay_t<decltype(x)>(count, x[0])}; }, f.v);
      }
    }
    Nc3Attrs attrs;
    for (const auto& [n, v] : r.attrs) attrs.emplace_back(sanitize_name(n), attr_values(v));
    dedupe(attrs);
    // The index k is the record's position in variable_attrs and goes along as the slot, tying the
    // variable to its place in the recorded sequence.
    slotted_vars.emplace_back(k, Nc3Variable{std::move(values), sanitize_name(r.variable), std::move(dims), std::move(attrs)});
  }
}

}  // namespace mirvok_radar_io_cfradial::write
