// CfRadial 2 readers of instrument content: calibrations, sweep frequencies, and the variables,
// attributes and nested groups kept under dotted names.
#include <algorithm>
#include <cmath>

#include "mirvok_radar_io_cfradial/cfradial/calibration.h"
#include "mirvok_radar_io_cfradial/cfradial/describe.h"
#include "mirvok_radar_io_cfradial/cfradial/kept.h"
#include "mirvok_radar_io_cfradial/cfradial/times.h"
#include "mirvok_radar_io_cfradial/cfradial2.h"

namespace mirvok_radar_io_cfradial::cfradial2 {

namespace model = mirvok_radar_core::model;
using mirvok_radar_base::fail;

namespace {
// Turns the instrument side of a CfRadial 2 tree into model data and keeps the rest under dotted
// names. Calibration reading returns the filled entries together with the names of the variables
// it consumed, a list in the form that the keeping step takes as its known names. The keeping
// functions append to the caller's lists and charge variable values to a shared decode budget. The
// tree walk calls them for a group first and then recurses into the groups below it.
constexpr unsigned MAX_GROUP_DEPTH = 16;
}

// An absolute child is returned as it stands. Otherwise the root is special-cased to avoid a
// double slash: "/" and "a" give "/a", while "/a" and "b" give "/a/b".
std::string child_path(const std::string& parent, const std::string& child) {
  if (!child.empty() && child.front() == '/') return child;
  return parent == "/" ? "/" + child : parent + "/" + child;
}

std::pair<std::vector<RadarCalibration>, std::vector<std::string>> calibration(const netcdf::NcFile& view,
                                                                               const Instant& reference) {
  std::optional<size_t> dim;
  for (size_t i = 0; i < view.dims.size() && !dim; ++i)
    if (view.dims[i].name == "calib" || view.dims[i].name == "r_calib") dim = i;
  uint64_t count = 1;
  if (dim) {
    count = view.dims[*dim].len;
    // An empty or oversized dimension gives no calibrations and no used names. The check comes
    // before the vector is sized from a length read out of the file.
    if (count == 0 || count > 4096) return {};
  }
  std::vector<RadarCalibration> cals(count);
  std::vector<std::string> used;
  for (const auto* var : cfradial::in_file_order(view)) {
    // A variable runs along the calibrations only when that dimension is its first. Without such a
    // dimension there is one calibration, filled from scalars.
    const bool along = dim && !var->dims.empty() && var->dims[0] == *dim;
    const bool text_var = var->dims.size() == 1 && (var->nc_type == 2 || var->nc_type == 12);
    if (!(var->dims.empty() || along || text_var)) continue;
    auto a = view.read_var(*var);
    if (!a) continue;
    std::string entry = var->name;
    if (entry.rfind("r_calib_", 0) == 0) entry = entry.substr(8);
    if (entry == "calibration_time" || entry == "time") {
      std::vector<std::string> texts;
      if (const auto* c = std::get_if<netcdf3::CharData>(&a->v)) {
        // Character data is one flat block, cut into rows as wide as the last dimension. The lower
        // bound of 1 keeps the row width from being zero.
        const size_t width = var->dims.empty() ? 1 : std::max<uint64_t>(view.dim_len(var->dims.back()), 1);
        texts = netcdf3::char_rows(c->bytes, width);
      } else if (const auto* s = std::get_if<std::vector<std::string>>(&a->v)) {
        texts = *s;
      } else if (var->name == "time" && a->is_numeric()) {
        // Numbers in "seconds since" units, as the FM301 writer gives them.
        const double scale = cfradial::ray_time_scale(view.vars);
        const auto since = cfradial::time_units_reference(view.vars);
        // Moves values from the epoch in the units to the volume reference. With scale 1 and a
        // units epoch 60 s after the reference, a value of 5 is stored as 65.
        const double shift = since ? cfradial::millis_seconds_since(*since, reference) : 0.0;
        for (size_t i = 0; i < cals.size(); ++i) {
          const auto x = a->get_f64(along ? i : 0);
          if (x && std::isfinite(*x)) cals[i].time = *x * scale + shift;
          else cals[i].time.reset();
          // A time not laid out along the calibrations sets the first one only.
          if (!along) break;
        }
        used.push_back(var->name);
        continue;
      } else {
        continue;
      }
      if (texts.empty()) continue;
      for (size_t i = 0; i < cals.size() && i < texts.size(); ++i) {
        auto t = cfradial::parse_iso_instant(texts[i]);
        if (t) cals[i].time = cfradial::millis_seconds_since(*t, reference);
        else cals[i].time.reset();
      }
      used.push_back(var->name);
      continue;
    }
    if (!a->is_numeric()) continue;
    // Listed before the values are looked at, so a variable holding nothing but fill values still
    // counts as used.
    used.push_back(var->name);
    const std::string mapped = cfradial::calibration_entry_name(entry);
    std::optional<double> fill;
    if (const auto* f = var->attrs.get("_FillValue")) fill = netcdf3::first_number(*f);
    for (size_t i = 0; i < cals.size(); ++i) {
      if (!along && i > 0) break;
      auto x = a->get_f64(along ? i : 0);
      if (!x || !std::isfinite(*x) || (fill && *x == *fill)) continue;
      // Only whole numbers that fit int32 become the index: 2.0 is stored as 2, while 3.5 falls
      // through and ends up as an attribute.
      if (mapped == "calib_index" && std::trunc(*x) == *x && *x >= -2147483648.0 && *x <= 2147483647.0) {
        cals[i].calib_index = static_cast<int32_t>(*x);
        continue;
      }
      if (cals[i].set_float_entry(mapped, static_cast<float>(*x))) continue;
      // Single precision input stays a float attribute; other numeric kinds are kept as double.
      model::AttrValue value = a->kind() == netcdf3::ArrayKind::F32 ? model::AttrValue(model::ScalarValue(static_cast<float>(*x)))
                                                                    : model::AttrValue(model::ScalarValue(*x));
      cals[i].attrs.emplace_back(entry, std::move(value));
    }
  }
  return {std::move(cals), std::move(used)};
}

// The list is all or nothing: a single element that is not finite and positive discards it, so the
// positions in a returned list match those in the file.
std::optional<std::vector<double>> sweep_frequency_hz(const netcdf::NcFile& view) {
  const auto* v = view.var("frequency");
  if (!v || v->dims.size() != 1 || v->dims[0] >= view.dims.size() || view.dims[v->dims[0]].name != "frequency") {
    return std::nullopt;
  }
  auto a = view.read_var(*v);
  if (!a || !a->is_numeric() || a->size() == 0) return std::nullopt;
  std::vector<double> out;
  for (size_t i = 0; i < a->size(); ++i) {
    const double x = *a->get_f64(i);
    if (!std::isfinite(x) || x <= 0) return std::nullopt;
    out.push_back(x);
  }
  return out;
}

Status keep_variables(const netcdf::NcFile& view, const std::vector<std::string>& known, const std::string& prefix,
                      const std::string& group, std::vector<ExtraVariable>& extras, DecodeBudget& budget) {
  for (const auto* var : cfradial::in_file_order(view)) {
    if (std::find(known.begin(), known.end(), var->name) != known.end()) continue;
    MIRVOK_TRY_ASSIGN(auto e, cfradial::extra_variable(view, *var, std::nullopt, budget));
    if (!e) continue;
    std::string name = prefix + var->name;
    // With an empty prefix, a second "x" coming from group "radar_parameters" is stored as
    // "radar_parameters.x".
    if (std::any_of(extras.begin(), extras.end(), [&](const auto& x) { return x.name == name; })) {
      name = group + "." + var->name;
    }
    e->name = std::move(name);
    extras.push_back(std::move(*e));
  }
  return {};
}

void keep_group_attrs(const netcdf3::NcAttrs& attrs, const std::string& group, Attrs& target) {
  for (const auto& [name, value] : attrs.entries()) target.emplace_back(group + "." + name, cfradial::attr_value(value));
}

Status keep_group_tree(const h5nc::NcFile& file, const std::string& path, const std::string& name,
                       std::vector<ExtraVariable>& extras, Attrs& attrs, unsigned depth, DecodeBudget& budget) {
  // Deeper groups are dropped and the call still succeeds, so a very deep tree loses its lowest
  // content instead of failing the decode.
  if (depth > MAX_GROUP_DEPTH) return {};
  MIRVOK_TRY_ASSIGN(auto view, netcdf::NcFile::netcdf4_group(file, path));
  MIRVOK_TRY(keep_variables(view, {}, name + ".", name, extras, budget));
  keep_group_attrs(view.attrs, name, attrs);
  if (const auto* g = file.group(path)) {
    for (const auto& listed : g->groups) {
      const std::string child = child_path(path, listed);
      // Children lie below their parent; anything else would let a damaged tree loop.
      const std::string below = path == "/" ? "/" : path + "/";
      if (child.size() <= below.size() || child.compare(0, below.size(), below) != 0) continue;
      // Only the last path segment extends the dotted name, so "/extra/inner" under "extra"
      // becomes "extra.inner" and its variable b becomes "extra.inner.b".
      const std::string child_name = name + "." + child.substr(child.rfind('/') + 1);
      MIRVOK_TRY(keep_group_tree(file, child, child_name, extras, attrs, depth + 1, budget));
    }
  }
  return {};
}

}  // namespace mirvok_radar_io_cfradial::cfradial2
