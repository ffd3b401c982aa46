/*
 * Converts a volume into classic netCDF bytes in stages: sweeps are put in time order,
 * unrepresentable or oversized input is refused, and a Writer then collects dimensions, attributes
 * and variables. Variables wait in three queues, slotted_vars, field_vars and other_vars, and are
 * moved into nc at the end in that order, which decides both their place in the file and who wins
 * a name. The free functions map model values to the types of the classic format, which has no
 * unsigned integers wider than a byte and no 64-bit integers. The Writer keeps a pointer to the
 * volume, so the volume must outlive it.
 */
#include "mirvok_radar_io_cfradial/write/cfradial1.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_base/quoted.h"
#include "mirvok_radar_hdf5/write/netcdf4.h"
#include "mirvok_radar_io_cfradial/write/writer.h"

namespace mirvok_radar_io_cfradial::write {

using mirvok_radar_base::fail;
using mirvok_radar_base::saturating_mul;
using mirvok_radar_core::model::ArrayBuf;
using mirvok_radar_core::model::AttrValue;
using mirvok_radar_core::model::Coding;
using mirvok_radar_core::model::LevelTable;
using mirvok_radar_core::model::ScalarValue;
using mirvok_radar_core::model::SourceFormat;

Nc3Values text(std::string_view s) { return Nc3Values{std::string(s)}; }

// The range test comes before the cast because converting an out-of-range double to int32_t is
// undefined. 5.0 becomes the integer 5, while 5.5, 3e9, NaN and the infinities stay doubles.
Nc3Values int_or_double(double x) {
  if (std::isfinite(x) && x == std::trunc(x) && x >= -2147483648.0 && x <= 2147483647.0) {
    return ints({static_cast<int32_t>(x)});
  }
  return doubles({x});
}

namespace {

// The array keeps a single type, so one value outside 32 bits turns all of it into doubles: {1,
// 3000000000} becomes {1.0, 3000000000.0}. Integers beyond 2^53 may be rounded by that. An empty
// array counts as fitting.
template <class T>
Nc3Values wide_ints(const std::vector<T>& v) {
  const bool fits = std::all_of(v.begin(), v.end(), [](T x) {
    // The branches are split by signedness because, for a uint32_t x, comparing with INT32_MIN
    // would convert that limit to 2147483648 and small values would fail the test.
    if constexpr (std::is_signed_v<T>) return x >= INT32_MIN && x <= INT32_MAX;
    else return x <= static_cast<uint64_t>(INT32_MAX);
  });
  if (fits) return ints(std::vector<int32_t>(v.begin(), v.end()));
  std::vector<double> d;
  for (T x : v) d.push_back(static_cast<double>(x));
  return doubles(std::move(d));
}

std::string join(const std::vector<std::string>& t, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i) out += sep;
    out += t[i];
  }
  return out;
}

}  // namespace

// Unsigned values move to the next wider signed type so that they keep their number: a uint8_t 200
// is stored as the int16_t 200, where a signed byte would read -56. A list of strings becomes one
// text joined with ", ".
Nc3Values array_values(const ArrayBuf& values) {
  return std::visit(
      [](const auto& v) -> Nc3Values {
        using E = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<E, int8_t>) return Nc3Values{v};
        else if constexpr (std::is_same_v<E, uint8_t>) return Nc3Values{std::vector<int16_t>(v.begin(), v.end())};
        else if constexpr (std::is_same_v<E, int16_t>) return Nc3Values{v};
        else if constexpr (std::is_same_v<E, uint16_t>) return ints(std::vector<int32_t>(v.begin(), v.end()));
        else if constexpr (std::is_same_v<E, int32_t>) return ints(v);
        else if constexpr (std::is_same_v<E, uint32_t> || std::is_same_v<E, int64_t>) return wide_ints(v);
        else if constexpr (std::is_same_v<E, float>) return floats(v);
        else if constexpr (std::is_same_v<E, double>) return doubles(v);
        else return text(join(v, ", "));
      },
      values.base());
}

// Arrays, text and booleans are handled first; what remains must be a scalar, since as_scalar() is
// dereferenced without a check. Scalars travel as one-element arrays, so they get the same type
// mapping as arrays. uint64_t is treated here because array_values has no branch for it.
Nc3Values attr_values(const AttrValue& value) {
  if (const auto* a = value.as_array()) return array_values(*a);
  if (const auto* t = value.as_text()) return text(*t);
  if (const auto* b = value.as_bool()) return text(*b ? "true" : "false");
  return std::visit(
      [](auto x) -> Nc3Values {
        using E = decltype(x);
        if constexpr (std::is_same_v<E, uint64_t>) {
          if (x <= static_cast<uint64_t>(INT32_MAX)) return ints({static_cast<int32_t>(x)});
          return doubles({static_cast<double>(x)});
        } else {
          return array_values(ArrayBuf(std::vector<E>{x}));
        }
      },
      *value.as_scalar());
}

// Order is kept: units=m, x=1, units=km becomes units=m, x=1. Duplicates can arise from
// sanitizing, as "a/b" and "a_b" both end as "a_b".
void dedupe(Nc3Attrs& attrs) {
  Nc3Attrs out;
  for (auto& a : attrs) {
    if (std::none_of(out.begin(), out.end(), [&](const auto& b) { return b.first == a.first; })) out.push_back(std::move(a));
  }
  attrs = std::move(out);
}

// Three passes set the priority: a root record first, then the first one in a "sweep_" group, then
// the first in whatever group. The result points into the volume's variable_attrs, or is null when
// no record has the name.
const mirvok_radar_core::model::Attrs* AttrSource::source(std::string_view name) const {
  const auto& recs = volume->variable_attrs;
  for (const auto& r : recs) {
    if (r.group.empty() && r.variable == name) return &r.attrs;
  }
  for (const auto& r : recs) {
    if (r.group.starts_with("sweep_") && r.variable == name) return &r.attrs;
  }
  for (const auto& r : recs) {
    if (r.variable == name) return &r.attrs;
  }
  return nullptr;
}

// The first value set for a name wins: a later call with that name succeeds and changes nothing.
// Names are compared after sanitizing, so "a/b" also yields to an existing "a_b".
WStatus Writer::global(std::string_view raw, Nc3Values value) {
  const std::string name = sanitize_name(raw);
  for (const auto& a : nc.attrs) {
    if (a.first == name) return {};
  }
  if (!mirvok_radar_hdf5::write::netcdf4::is_valid_name(name)) {
    return fail(CfWriteError::invalid(fmt::format("attribute name {}", mirvok_radar_base::quoted(name))));
  }
  nc.attrs.emplace_back(name, std::move(value));
  return {};
}

// A source record replaces the defaults as a whole; the two are not merged. Without a record, the
// defaults are used only if attr_source.defaults is set. Required attributes overwrite or extend
// the list in either case.
void Writer::slotted(std::string name, std::vector<size_t> dims, Nc3Values values, Nc3Attrs defaults, Nc3Attrs required) {
  Nc3Attrs list;
  if (const auto* src = attr_source.source(name)) {
    for (const auto& [n, v] : *src) list.emplace_back(sanitize_name(n), attr_values(v));
    dedupe(list);
  } else if (attr_source.defaults) {
    list = std::move(defaults);
  }
  for (auto& r : required) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& a) { return a.first == r.first; });
    if (it != list.end()) it->second = std::move(r.second);
    else list.push_back(std::move(r));
  }
  // The key is the position of the variable's root record in variable_attrs, which lets the later
  // sort restore the order of the source. NO_KEY marks a variable without such a record. The
  // search has to precede the move of name below.
  uint64_t key = NO_KEY;
  const auto& recs = vol().variable_attrs;
  for (size_t k = 0; k < recs.size(); ++k) {
    if (recs[k].group.empty() && recs[k].variable == name) {
      key = k;
      break;
    }
  }
  slotted_vars.emplace_back(key, Nc3Variable{std::move(values), std::move(name), std::move(dims), std::move(list)});
}

// Queued variables are not in nc yet, so has_var alone would miss them.
bool Writer::queued(std::string_view name) const {
  auto same = [&](const Nc3Variable& v) { return v.name == name; };
  return nc.has_var(name) || std::any_of(slotted_vars.begin(), slotted_vars.end(), [&](const auto& p) { return same(p.second); }) ||
         std::any_of(field_vars.begin(), field_vars.end(), same) || std::any_of(other_vars.begin(), other_vars.end(), same);
}

// A dimension of the same length is reused, since adding its name a second time would be refused
// as a duplicate.
WResult<size_t> Writer::string_dim(uint64_t length) {
  const std::string name = fmt::format("string_length_{}", length);
  for (size_t i = 0; i < nc.dims.size(); ++i) {
    if (nc.dims[i].first == name) return i;
  }
  return nc.add_dim(name, length);
}

WStatus Writer::text_variable(std::string name, std::string_view value, Nc3Attrs defaults) {
  const size_t n = value.size();
  // Lengths round up to 8, 16 or 32, and longer text keeps its own length: 5 bytes take 8, 20 take
  // 32, 40 take 40. Empty text still gets 8, so the dimension is not of length 0, which add_dim
  // refuses.
  const size_t width = n <= 8 ? 8 : n <= 16 ? 16 : n <= 32 ? 32 : n;
  MIRVOK_TRY_ASSIGN(auto dim, string_dim(width));
  std::string bytes(value);
  bytes.resize(width, '\0');
  slotted(std::move(name), {dim}, text(bytes), std::move(defaults), {});
  return {};
}

// Rows of a character array share one width, the longest text but at least 32. With "abc" and a
// text of 40 bytes the width is 40, "abc" is followed by 37 zero bytes, and the second row starts
// at byte 40.
WStatus Writer::sweep_strings(std::string name, const std::vector<std::string>& texts, std::string_view long_name) {
  size_t width = 32;
  for (const auto& t : texts) width = std::max(width, t.size());
  MIRVOK_TRY_ASSIGN(auto dim, string_dim(width));
  std::string bytes;
  bytes.reserve(width * texts.size());
  for (const auto& t : texts) {
    bytes += t;
    bytes.resize(bytes.size() + (width - t.size()), '\0');
  }
  slotted(std::move(name), {sweep_dim, dim}, text(bytes), {attr("long_name", long_name)}, {});
  return {};
}

namespace {

// Codings come in two shapes: those with a valid_range hold their transform directly, the others
// hold an optional one. An absent transform is not a level table.
bool is_level_table(const Coding& c) {
  return std::visit(
      [](const auto& k) {
        if constexpr (requires { k.valid_range; }) {
          return std::holds_alternative<LevelTable>(k.transform.base());
        } else {
          return k.transform.has_value() && std::holds_alternative<LevelTable>(k.transform->base());
        }
      },
      c);
}


}  // namespace

WResult<std::vector<uint8_t>> write_cfradial1(const Volume& input) {
  // The volume is copied only if the time order differs from the order given. Everything below
  // uses `volume`, so sweep numbers in the error messages count in time order.
  const TimeOrder order = time_order(input);
  std::optional<Volume> copy;
  if (!order.identity()) {
    MIRVOK_TRY_ASSIGN(auto v, reorder(input, order));
    copy.emplace(std::move(v));
  }
  const Volume& volume = copy ? *copy : input;
  if (volume.sweeps.empty()) return fail(CfWriteError::unrepresentable("a volume without sweeps"));
  for (size_t i = 0; i < volume.sweeps.size(); ++i) {
    if (volume.sweeps[i].ray_count() == 0) return fail(CfWriteError::unrepresentable(fmt::format("sweep {}: a sweep without rays", i)));
  }
  for (size_t i = 0; i < volume.sweeps.size(); ++i) {
    for (const auto& f : volume.sweeps[i].fields) {
      if (is_level_table(f.data.coding())) {
        return fail(CfWriteError::unrepresentable(fmt::format(
            "sweep {} field {}: a level-table coding (NEXRAD Level III), which scale_factor and add_offset cannot state", i,
            f.name.as_str())));
      }
    }
  }
  MIRVOK_TRY_ASSIGN(auto grid, Grid::make(volume.sweeps));

  // Field bytes, estimated per distinct name before anything is built.
  std::vector<std::pair<std::string_view, std::pair<size_t, Coding>>> names;
  for (const auto& s : volume.sweeps) {
    for (const auto& f : s.fields) {
      auto it = std::find_if(names.begin(), names.end(), [&](const auto& p) { return p.first == f.name.as_str(); });
      if (it == names.end()) {
        names.emplace_back(f.name.as_str(), std::make_pair(f.data.element_size(), f.data.coding()));
      } else if (!(it->second.second == f.data.coding())) {
        it->second.first = 4;
      }
    }
  }
  // With 720,000 cells, a 1-byte and a 2-byte field give 720,000 + 1,440,000 = 2,160,000 bytes.
  // Product and sum both stop at the maximum instead of wrapping, so a huge volume cannot slip
  // under the limit.
  const uint64_t cells = grid.cells(volume.sweeps);
  uint64_t estimate = 0;
  for (const auto& n : names) {
    const uint64_t b = saturating_mul<uint64_t>(n.second.first, cells);
    estimate = estimate > UINT64_MAX - b ? UINT64_MAX : estimate + b;
  }
  uint64_t rays = 0;
  for (const auto& s : volume.sweeps) rays += s.ray_count();
  constexpr uint64_t LIMIT = 1073741824;
  if (estimate > LIMIT) {
    return fail(CfWriteError::too_large(fmt::format("{} bytes of fields in {} gates of {} rays (at most {})", estimate, cells, rays, LIMIT)));
  }

  Writer w;
  w.volume = &volume;
  w.from_cfradial1 = volume.source_format() == SourceFormat::CfRadial1;
  // A volume read from CfRadial 1 gets no default attributes, so its variables do not gain
  // attributes their source lacked. Other sources get the defaults.
  w.attr_source = AttrSource{&volume, !w.from_cfradial1};
  // The fraction of the reference second, in seconds: 750,000,000 ns gives 0.75.
  w.time_shift = volume.time_reference.nanosecond * 1e-9;
  MIRVOK_TRY_ASSIGN(w.time_dim, w.nc.add_dim("time", rays));
  MIRVOK_TRY_ASSIGN(w.range_dim, w.nc.add_dim("range", grid.n_range));
  if (grid.ragged) {
    if (cells > 2147483647) return fail(CfWriteError::too_large(fmt::format("{} gates in n_points (at most {})", cells, 2147483647)));
    MIRVOK_TRY_ASSIGN(auto d, w.nc.add_dim("n_points", cells));
    w.n_points_dim = d;
  }
  MIRVOK_TRY_ASSIGN(w.sweep_dim, w.nc.add_dim("sweep", volume.sweeps.size()));
  // The grid is moved away here, so its range size, layout and cell count have to be read before
  // this line.
  w.grid = std::move(grid);

  MIRVOK_TRY(w.global_attrs());
  MIRVOK_TRY(w.root_variables());
  MIRVOK_TRY(w.sweep_variables());
  MIRVOK_TRY(w.calibration());
  MIRVOK_TRY(w.coordinates());
  MIRVOK_TRY(w.ray_variables());
  w.gate_geometry();
  MIRVOK_TRY(w.fields());
  MIRVOK_TRY(w.extras());
  if (w.from_cfradial1) w.restore_empty_variables();

  // Stability matters for variables with equal keys, such as NO_KEY: they stay in the order in
  // which they were queued.
  std::stable_sort(w.slotted_vars.begin(), w.slotted_vars.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto add = [&](Nc3Variable v) -> WStatus {
    // A name already present is passed over without an error, so the first variable in key order
    // stays.
    if (w.nc.has_var(v.name)) return {};
    return w.nc.add_var(std::move(v));
  };
  for (auto& [k, v] : w.slotted_vars) MIRVOK_TRY(add(std::move(v)));
  // A data field must not lose to another variable of its name: that would drop it silently.
  for (auto& v : w.field_vars) {
    if (w.nc.has_var(v.name)) {
      return fail(CfWriteError::unrepresentable(fmt::format("field {}: its name is taken by another variable", v.name)));
    }
    MIRVOK_TRY(w.nc.add_var(std::move(v)));
  }
  // These come last and so give way to coordinates and to data fields of the same name.
  for (auto& v : w.other_vars) MIRVOK_TRY(add(std::move(v)));
  return std::move(w.nc).finish();
}

}  // namespace mirvok_radar_io_cfradial::write
