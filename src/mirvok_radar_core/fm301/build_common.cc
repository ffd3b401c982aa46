// The FM301 builder's entry and its shared helpers: time texts, units, ray ordering, extra
// variables and the kept source-variable attributes.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_core/fm301/build.h"
#include "mirvok_radar_core/fm301/model_access.h"

namespace mirvok_radar_core::fm301 {

// Runs a Builder over one volume, moves the root group and warnings it yields into the view, and
// defines steps that group construction shares. view_ray_order names a sweep's first dimension
// and, where rays are out of order, yields a permutation. ray_values and extra_variable take such
// a permutation, so data along the ray dimension can follow its coordinate. A null permutation
// means the stored order stands, and values are then wrapped without building a new vector.
// source_variable_attrs needs variables that already exist, since it only appends attributes they
// lack.
std::string ViewError::message() const {
  return fmt::format("{}: attribute {} value does not fit the variable's type", path, attr);
}

std::string ViewError::debug() const {
  return fmt::format("OutOfRange {{ path: \"{}\", attr: \"{}\" }}", path, attr);
}

std::string ViewWarning::message() const {
  if (kind == Kind::RayTimesNotIncreasing) {
    return fmt::format("sweep_{}: ray times are not increasing (the source has no per-ray times)",
                       sweep);
  }
  return fmt::format(
      "{}{}{}: dimension {} of size {} is already declared with size {}; the variable uses "
      "dimension {}",
      group, group.empty() ? "" : "/", variable, dimension, size, declared, renamed);
}

mirvok_radar_base::Result<VolumeView, ViewError> VolumeView::build(const model::Volume& volume,
                                                                  const ViewOptions& options,
                                                                  const ExtraAttrs* extra) noexcept {
  Builder builder{.warnings = {}, .volume = volume, .extra = extra, .options = options};
  // An error from root() leaves here, so warnings gathered up to then are dropped with the
  // builder.
  MIRVOK_TRY_ASSIGN(Group root, builder.root());
  return VolumeView(std::move(root), std::move(builder.warnings), volume);
}

std::string_view Builder::unit_text(bool wmo, uint8_t unit_class) {
  switch (unit_class) {
    case 1: return "dBm";
    case 2: return "dBZ";
    case 3: return wmo ? "s" : "seconds";
    case 4: return wmo ? "degree" : "degrees";
    // A dimensionless quantity is "1" under WMO and an empty text otherwise, so callers can get an
    // empty unit.
    case 5: return wmo ? "1" : "";
    // Every class outside 1 to 5, zero included, ends here.
    default: return "dB";
  }
}

model::AttrValue Builder::unit(bool wmo, uint8_t unit_class) {
  return access::text(unit_text(wmo, unit_class));
}

// Fractions of a second are cut off, not rounded; coverage_time_string adds them back.
std::string time_string(model::Instant instant) {
  const auto ymd = instant.date();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     instant.hour(), instant.minute(), instant.second());
}

std::string coverage_time_string(model::Instant instant) {
  std::string text = time_string(instant);
  const uint32_t nanos = instant.subsec_nanos();
  if (nanos == 0) return text;
  // Padding to nine digits keeps leading zeros: 1500 ns becomes ".000001500" and then ".0000015".
  // Zero has already returned, so the trimming loop always meets a nonzero digit before the point.
  std::string fraction = fmt::format(".{:09}", nanos);
  while (fraction.back() == '0') fraction.pop_back();
  // The last character is the Z, so the fraction goes just before it.
  text.insert(text.size() - 1, fraction);
  return text;
}

template <class T>
Values ray_values(std::span<const T> values, const RayOrder& order) {
  if (!order) return RefValues{ArrayRef(values)};
  std::vector<T> out;
  out.reserve(std::min(order->size(), values.size()));
  for (uint32_t i : *order) {
    // Indices past the end are dropped: order {2, 0, 1} over two values yields just values 0 and
    // 1, so the result can be shorter than the order.
    if (i < values.size()) out.push_back(values[i]);
  }
  return access::array(std::move(out));
}

// The template body lives in this source file, so an element type used elsewhere needs its own
// instantiation here.
template Values ray_values<double>(std::span<const double>, const RayOrder&);
template Values ray_values<float>(std::span<const float>, const RayOrder&);
template Values ray_values<int32_t>(std::span<const int32_t>, const RayOrder&);
template Values ray_values<uint8_t>(std::span<const uint8_t>, const RayOrder&);

namespace {

// Keys in the IEEE total order: negative NaN, -inf .. -0, +0 .. +inf, positive NaN.
inline uint32_t total_order_key(float v) {
  const uint32_t b = std::bit_cast<uint32_t>(v);
  // Inverting negatives makes larger magnitudes sort lower, and setting the top bit lifts
  // positives above them: -0 maps to 0x7fffffff and +0 to 0x80000000.
  return (b & 0x80000000u) != 0 ? ~b : (b | 0x80000000u);
}
inline uint64_t total_order_key(double v) {
  const uint64_t b = std::bit_cast<uint64_t>(v);
  return (b & 0x8000000000000000ull) != 0 ? ~b : (b | 0x8000000000000000ull);
}

// Returns null when the keys already stand in order, else the source index for each output
// position: {350, 10, 20} gives {1, 2, 0}. Equal keys keep their stored order.
template <class T>
RayOrder sorted_order(std::span<const T> key) {
  // Non-decreasing keys need no order; a NaN anywhere fails the test.
  bool in_order = key.empty() || !std::isnan(key[0]);
  for (std::size_t i = 1; in_order && i < key.size(); ++i) in_order = key[i] >= key[i - 1];
  if (in_order) return nullptr;
  std::vector<uint32_t> order(key.size());
  std::iota(order.begin(), order.end(), 0u);
  // Plain < on floats is no valid sort order once a NaN is present; the integer keys give every
  // bit pattern a fixed place.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return total_order_key(key[a]) < total_order_key(key[b]);
  });
  return std::make_shared<const std::vector<uint32_t>>(std::move(order));
}

}  // namespace

RayOrdering view_ray_order(const model::Sweep& sweep, const ViewOptions& options,
                           model::SourceFormat format) {
  RayOrdering out;
  if (!options.wmo && options.first_dim_auto) {
    const bool cfradial =
        format == model::SourceFormat::CfRadial1 || format == model::SourceFormat::CfRadial2;
    // An RHI sweep from a CfRadial source still takes the azimuth branch.
    if (sweep.sweep_mode.kind == model::SweepMode::Kind::Rhi && !cfradial) {
      out.dim = "elevation";
      out.order = sorted_order(std::span<const float>(sweep.elevation));
    } else {
      out.dim = "azimuth";
      out.order = sorted_order(std::span<const float>(sweep.azimuth));
    }
    return out;
  }
  out.dim = "time";
  const std::span<const double> times(sweep.time);
  out.order = sorted_order(times);
  const std::size_t n = out.order ? out.order->size() : times.size();
  // After sorting, this can only find equal neighbours or a NaN. Times {0, 0, 0} need no
  // permutation yet set warn, as 0 > 0 is false.
  for (std::size_t i = 1; i < n; ++i) {
    const double prev = out.order ? times[(*out.order)[i - 1]] : times[i - 1];
    const double cur = out.order ? times[(*out.order)[i]] : times[i];
    if (!(cur > prev)) {
      out.warn = true;
      break;
    }
  }
  return out;
}

// Names and dimensions are borrowed from extra and from the ray context, so both texts must
// outlive the variable.
Variable extra_variable(const model::ExtraVariable& extra, std::optional<RayContext> ray) {
  Variable var;
  var.name = TreeText::borrowed(extra.name);
  var.dims.reserve(extra.dims.size());
  for (const std::string& d : extra.dims) var.dims.push_back(TreeText::borrowed(d));
  const bool first_is_time = !extra.dims.empty() && extra.dims.front() == "time";
  if (ray && first_is_time) var.dims.front() = TreeText::borrowed(ray->dim);

  bool done = false;
  if (ray && first_is_time && ray->order != nullptr && *ray->order) {
    // Values per ray: shape {360, 4} gives 4 and a one-dimensional shape gives 1. If the product
    // overflows, row_len becomes empty and the values take the unordered path below.
    std::optional<std::size_t> row_len = std::size_t{1};
    for (std::size_t i = 1; i < extra.shape.size() && row_len; ++i) {
      row_len = mirvok_radar_base::checked_mul<std::size_t>(*row_len, extra.shape[i]);
    }
    if (row_len) {
      // A zero-length trailing dimension would otherwise pass a row length of 0 to take_rows.
      if (*row_len == 0) row_len = 1;
      const auto& order = **ray->order;
      if (auto rows = extra.values.take_rows(*row_len, std::span<const uint32_t>(order))) {
        var.values = std::move(*rows);
      } else {
        var.values = extra.values;
      }
      done = true;
    }
  }
  if (!done) {
    var.values = access::visit_array(extra.values, [&](const auto& elements) -> Values {
      using T = typename std::decay_t<decltype(elements)>::value_type;
      // Element types that ArrayRef can hold are referenced in place; others are copied whole.
      if constexpr (is_array_element_v<T>) {
        return RefValues{ArrayRef(std::span<const T>(elements))};
      } else {
        return extra.values;
      }
    });
  }
  var.attrs.reserve(extra.attrs.size());
  for (const auto& [name, value] : extra.attrs) {
    var.attrs.push_back(Attr{TreeText::borrowed(name), value});
  }
  return var;
}

namespace {

// The first entry that matches both names wins; null means there is none.
const model::VariableAttrs* find_entry(const model::Volume& volume, std::string_view group,
                                       std::string_view variable) {
  for (const model::VariableAttrs& e : volume.variable_attrs) {
    if (e.group == group && e.variable == variable) return &e;
  }
  return nullptr;
}

}  // namespace

void source_variable_attrs(const model::Volume& volume, Group& group, std::string_view path) {
  for (Variable& var : group.variables) {
    const model::VariableAttrs* entry = find_entry(volume, path, var.name.view());
    // Root-level entries serve as a fallback below a sweep. A matching entry for the exact path
    // hides the root one entirely; the two are not merged.
    if (entry == nullptr && path.starts_with("sweep_")) entry = find_entry(volume, "", var.name.view());
    if (entry == nullptr) continue;
    for (const auto& [name, value] : entry->attrs) {
      // Attributes already set by the builder win over source ones.
      if (!has_attr(var.attrs, name)) var.attrs.push_back(Attr{TreeText::borrowed(name), value});
    }
  }
  for (Group& child : group.groups) {
    // Paths grow from the empty root: "sweep_0" first, then "sweep_0/" plus the child's name,
    // matching the group text of the entries.
    const std::string child_path =
        path.empty() ? std::string(child.name.view()) : fmt::format("{}/{}", path, child.name.view());
    source_variable_attrs(volume, child, child_path);
  }
}

}  // namespace mirvok_radar_core::fm301
