/*
 * Turns a volume in memory into the bytes of a netCDF-4 file, or into an error that says what
 * stopped it. write_cfradial2 checks the limits, works on a clone if integer fields need a fill
 * code or the time reference has a fraction, builds the FM301 view on the result and hands the
 * view's root to write_group. write_group walks that tree downward and adds to one shared
 * NcWriter, where groups sit in a flat list and refer to each other by index. Dimensions have to
 * be in the writer before the variables that use them, and finish() comes last.
 */
#include "mirvok_radar_io_cfradial/write/cfradial2.h"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_core/fm301/layout.h"
#include "mirvok_radar_io_cfradial/write/netcdf3.h"

namespace mirvok_radar_io_cfradial::write {

namespace fm = mirvok_radar_core::fm301;
namespace model = mirvok_radar_core::model;
namespace hw = mirvok_radar_hdf5::write;
namespace nc4 = mirvok_radar_hdf5::write::netcdf4;
using mirvok_radar_base::fail;
using mirvok_radar_base::saturating_mul;

// Takes the buffer by value so a caller that is done with it can move it in; numeric vectors are
// then moved on rather than copied. Strings are wrapped as variable-length UTF-8 text instead of
// going in as a plain vector.
hw::Data array_data(model::ArrayBuf values) {
  return std::visit(
      [](auto& v) -> hw::Data {
        using E = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<E, std::string>) return hw::Data(hw::VarString{std::move(v), hw::CharSet::utf8()});
        else return hw::Data(std::move(v));
      },
      values.base());
}

// A scalar becomes a one-element vector of its own type, which matches the element count of 1 that
// add_variable computes for a variable without dimensions.
hw::Data scalar_data(const model::ScalarValue& value) {
  return std::visit([](auto x) { return hw::Data(std::vector<decltype(x)>{x}); }, value);
}

// Text, bool and scalar are tried first, so the dereference of as_array() relies on an array being
// the one kind left. String arrays return before the empty test, so an empty list of strings is
// kept while an empty numeric array gives none.
std::optional<nc4::NcAttr> attr(const model::AttrValue& value) {
  if (const auto* t = value.as_text()) return nc4::NcAttr::text(*t);
  if (const auto* b = value.as_bool()) return nc4::NcAttr::text(*b ? "true" : "false");
  if (const auto* s = value.as_scalar()) return nc4::NcAttr::array(scalar_data(*s));
  const auto& a = *value.as_array();
  if (const auto* texts = std::get_if<std::vector<std::string>>(&a.base())) return nc4::NcAttr::strings(*texts);
  if (a.empty()) return std::nullopt;
  return nc4::NcAttr::array(array_data(a));
}

namespace {

// Element types whose fields can be given a _FillValue here. For other types, such as float,
// needs_fill is false and choose_fill returns true without changing the field.
template <class T>
constexpr bool is_int_code_v = std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t> || std::is_same_v<T, uint16_t> ||
                               std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t>;

// Candidates are the type's minimum, its maximum, then min, min + 1, ... (at most 65536 values,
// never reaching the maximum), so a bitmap over [min, min + 65536) and one flag cover them all.
template <class T>
bool choose_fill_codes(model::IntData<T>& d, const std::vector<uint32_t>& absent, uint32_t gates) {
  // Held in 64 bits because hi - lo doesn't fit in int32_t when T is int32_t. The span leaves out
  // the maximum: for uint8_t it is 255, so the bitmap covers 0 to 254 and max_used stands for 255.
  constexpr int64_t lo = std::numeric_limits<T>::min();
  constexpr int64_t hi = std::numeric_limits<T>::max();
  constexpr int64_t span = std::min<int64_t>(hi - lo, 65536);
  std::vector<bool> used(static_cast<size_t>(span), false);
  bool max_used = false;
  // A row length of 0 would keep start from advancing, so the scan steps by at least one value.
  const size_t g = gates == 0 ? 1 : gates;
  const size_t n = d.values.size();
  // One iterator moves along with the rows, so absent has to be in ascending order: with {3, 1} it
  // would wait at 3, and row 1 would be scanned as if it were present.
  auto next_absent = absent.begin();
  for (size_t row = 0, start = 0; start < n; ++row, start += g) {
    while (next_absent != absent.end() && *next_absent < row) ++next_absent;
    // Codes left over in an absent row stand for no measurement, so they don't block a candidate.
    if (next_absent != absent.end() && *next_absent == row) continue;
    const size_t end = std::min(n, start + g);
    for (size_t i = start; i < end; ++i) {
      const int64_t c = d.values[i];
      // An int32_t code that is neither the maximum nor within the span above the minimum is
      // dropped, since it can't be a candidate.
      if (c == hi) max_used = true;
      else if (c - lo < span) used[static_cast<size_t>(c - lo)] = true;
    }
  }
  // The undetect and range-folded codes count as taken even if no cell holds them; otherwise a gap
  // would read as one of those. Callers pass lo, hi or lo + k with k < span, which keeps the
  // bitmap index in range.
  auto taken = [&](int64_t c) {
    if (d.coding.undetect && *d.coding.undetect == c) return true;
    if (d.coding.range_folded && *d.coding.range_folded == c) return true;
    return c == hi ? max_used : used[static_cast<size_t>(c - lo)];
  };
  std::optional<int64_t> code;
  if (!taken(lo)) code = lo;
  else if (!taken(hi)) code = hi;
  else {
    // Reached once both ends are taken. For uint8_t data that uses 0, 1 and 255, it stops at 2.
    for (int64_t k = 0; k < span && !code; ++k) {
      if (!taken(lo + k)) code = lo + k;
    }
  }
  if (!code) return false;
  const T fill = static_cast<T>(*code);
  d.coding.fill = fill;
  for (uint32_t row : absent) {
    // The product is taken in 64 bits so it can't wrap. A row listed as absent but lying past the
    // stored values has no cells to overwrite and is passed over.
    const uint64_t begin = uint64_t{row} * gates;
    if (begin + gates > n) continue;
    std::fill(d.values.begin() + static_cast<ptrdiff_t>(begin), d.values.begin() + static_cast<ptrdiff_t>(begin + gates), fill);
  }
  return true;
}


}  // namespace

bool needs_fill(const model::Field& field, const model::Sweep& sweep) {
  return std::visit(
      [&](const auto& d) {
        using E = typename std::decay_t<decltype(d)>::Element;
        if constexpr (!is_int_code_v<E>) {
          return false;
        } else {
          if (d.coding.fill) return false;
          // Stride 0 counts as 1. With first_gate 0, stride 2 and 100 gates the field reaches 200
          // gates: enough for a sweep of 200, one short for a sweep of 201.
          const uint64_t stride = field.gate_stride == 0 ? 1 : field.gate_stride;
          return field.first_gate != 0 || !field.absent_rows.empty() ||
                 stride * field.gates + field.first_gate < sweep.range.gate_count() || field.rows < sweep.ray_count();
        }
      },
      field.data.base());
}

bool choose_fill(model::Field& field) {
  return std::visit(
      [&](auto& d) {
        using E = typename std::decay_t<decltype(d)>::Element;
        if constexpr (!is_int_code_v<E>) return true;
        else return choose_fill_codes(d, field.absent_rows, field.gates);
      },
      field.data.base());
}

std::vector<std::vector<uint32_t>> view_ray_orders(const fm::VolumeView& view) {
  const auto& sweeps = view.volume().sweeps;
  std::vector<std::vector<uint32_t>> out(sweeps.size());
  for (const auto& g : view.root().groups) {
    for (const auto& var : g.variables) {
      const auto* m = std::get_if<fm::MappedValues>(&var.values);
      // If several variables of one sweep carry an order, the last one visited wins. The sweep
      // number comes from the mapping's source, not from the group's position, and a number past
      // the volume's sweeps is ignored.
      if (m != nullptr && m->mapping.order && m->mapping.source.sweep < out.size()) out[m->mapping.source.sweep] = *m->mapping.order;
    }
  }
  for (size_t s = 0; s < out.size(); ++s) {
    // A sweep for which no order was found still has an empty list here. That list, or one of
    // another wrong length, is filled with 0, 1, 2, ... up to the ray count.
    if (out[s].size() == sweeps[s].ray_count()) continue;
    out[s].resize(sweeps[s].ray_count());
    for (uint32_t r = 0; r < out[s].size(); ++r) out[s][r] = r;
  }
  return out;
}

namespace {

// Names that the netCDF-4 and HDF5 libraries keep for their own bookkeeping, such as
// DIMENSION_LIST for dimension scales, so they can't be passed on as ordinary attributes.
bool reserved_attr(std::string_view name) {
  static constexpr std::string_view kReserved[] = {"NAME",           "CLASS",         "_nc3_strict",
                                                   "_Netcdf4Dimid",  "_NCProperties", "REFERENCE_LIST",
                                                   "DIMENSION_LIST", "_Netcdf4Coordinates"};
  return std::find(std::begin(kReserved), std::end(kReserved), name) != std::end(kReserved);
}

// The attributes of a group or variable as netCDF-4 attributes: reserved names, repeated names
// and empty numeric arrays are left out without a word.
WResult<nc4::NcAttrs> attrs_of(const fm::AttrList& list) {
  nc4::NcAttrs out;
  for (const auto& a : list) {
    // The tests below use the sanitized name, because two different source names can turn into the
    // same one; the first then wins.
    std::string name = sanitize_name(a.name.view());
    if (reserved_attr(name)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == name; })) continue;
    auto value = attr(a.value);
    if (!value) continue;
    if (auto ok = nc4::check_attr(name, out); !ok) return fail(CfWriteError::from_hdf5(ok.error()));
    // The converted value is thrown away. The call is there so that a value which can't be encoded
    // fails before it enters the list.
    if (auto v = nc4::attr_value(*value); !v) return fail(CfWriteError::from_hdf5(v.error()));
    out.emplace_back(std::move(name), std::move(*value));
  }
  return out;
}

WResult<hw::Data> variable_data(const fm::Variable& v) {
  return std::visit(
      [&](const auto& values) -> WResult<hw::Data> {
        using V = std::decay_t<decltype(values)>;
        if constexpr (std::is_same_v<V, fm::RefValues>) {
          // The view refers to these values without handing them over, so they are copied into a
          // vector the writer can own.
          return fm::visit_array(values.array, [](auto span) { return hw::Data(std::vector(span.begin(), span.end())); });
        } else if constexpr (std::is_same_v<V, fm::MappedValues>) {
          auto mapped = fm::apply_mapping(values.storage, values.mapping);
          // The result must hold one value per output ray and gate; another length is treated as a
          // mapping that produced no usable values.
          if (mapped.len() != values.mapping.nrays * values.mapping.out_gates) {
            return fail(CfWriteError::invalid(fmt::format("variable {}: no values", v.name.view())));
          }
          return array_data(std::move(mapped));
        } else if constexpr (std::is_same_v<V, model::ArrayBuf>) {
          return array_data(values);
        } else if constexpr (std::is_same_v<V, model::ScalarValue>) {
          return scalar_data(values);
        } else {
          return hw::Data(hw::VarString{{std::string(values.view())}, hw::CharSet::utf8()});
        }
      },
      v.values);
}

// Field variables on [rows, gates] of their own group: whole, or cut into row blocks of at most
// 1 MiB once the variable passes 4 MiB.
std::optional<nc4::Chunking> chunking(const fm::Variable& v, const fm::Group& group, const hw::Data& data,
                                      uint32_t deflate, uint32_t level) {
  if (deflate == 0 || !v.source || v.dims.size() != 2 || !data.is_numeric()) return std::nullopt;
  auto length = [&](const fm::TreeText& name) -> uint64_t {
    for (const auto& d : group.dims) {
      if (d.name == name) return d.size;
    }
    return 0;
  };
  // length() looks in this group alone. A dimension declared in a parent gives 0, so the variable
  // is stored unchunked instead of failing; dim_length climbs to the parents for the real check.
  const uint64_t rows = length(v.dims[0]);
  const uint64_t gates = length(v.dims[1]);
  if (rows == 0 || gates == 0) return std::nullopt;
  const uint64_t element = data.element_size();
  const uint64_t row_bytes = saturating_mul<uint64_t>(element, gates);
  uint64_t chunk_rows = rows;
  // Float data of 1000 rows × 2000 gates has 8000 bytes a row and 8,000,000 in all, past the 4 MiB
  // mark, so a chunk takes 1048576 / 8000 = 131 rows. A row over 1 MiB gets a chunk to itself, as
  // the division would give 0.
  if (saturating_mul<uint64_t>(row_bytes, rows) > 4194304) chunk_rows = row_bytes <= 1048576 ? std::min(rows, 1048576 / row_bytes) : 1;
  // Shuffling regroups bytes by their position within an element, so one-byte data would gain
  // nothing from it.
  return nc4::Chunking{{chunk_rows, gates}, std::min(level, 9u), element >= 2};
}

// Looks in the group first and then in its ancestors, so the nearest declaration wins, as in
// netCDF-4 scoping. The step count ends the walk even if the parent links formed a loop.
WResult<size_t> dim_length(const nc4::NcWriter& writer, size_t group, const std::string& var, const std::string& dim) {
  std::optional<size_t> g = group;
  for (size_t steps = 0; g && steps <= writer.groups.size(); ++steps) {
    for (const auto& d : writer.groups[*g].dims) {
      if (d.first == dim) return d.second;
    }
    g = writer.groups[*g].parent;
  }
  return fail(CfWriteError::from_hdf5(hw::WriteError::invalid(fmt::format("variable {}: dimension {} is not defined", var, dim))));
}

// Variables and child groups share one set of names within a group. Dimensions are left out, since
// a coordinate variable carries the name of its dimension.
bool name_taken(const nc4::NcWriter& writer, size_t group, std::string_view name) {
  const auto& g = writer.groups[group];
  for (const auto& v : g.variables) {
    if (v.name == name) return true;
  }
  for (size_t c : g.children) {
    if (c < writer.groups.size() && writer.groups[c].name == name) return true;
  }
  return false;
}

WStatus hdf5_fail(hw::WriteError e) { return fail(CfWriteError::from_hdf5(std::move(e))); }

// The checks come before the push_back at the end, so a failure leaves the writer's list of
// variables as it was. The data is fetched first because the chunk layout depends on its element
// size.
WStatus add_variable(nc4::NcWriter& writer, size_t group_index, const fm::Group& group, const fm::Variable& v,
                     uint32_t deflate, uint32_t level) {
  MIRVOK_TRY_ASSIGN(hw::Data data, variable_data(v));
  std::vector<std::string> dims;
  dims.reserve(v.dims.size());
  for (const auto& d : v.dims) dims.push_back(sanitize_name(d.view()));
  auto chunks = chunking(v, group, data, deflate, level);
  MIRVOK_TRY_ASSIGN(auto attrs, attrs_of(v.attrs));
  const std::string name = sanitize_name(v.name.view());
  if (!nc4::is_valid_name(name)) return hdf5_fail(hw::WriteError::invalid_name(name));
  if (group_index >= writer.groups.size()) return hdf5_fail(hw::WriteError::unknown_object(group_index));
  if (name_taken(writer, group_index, name)) return hdf5_fail(hw::WriteError::duplicate(name));
  uint64_t elements = 1;
  for (const auto& d : dims) {
    MIRVOK_TRY_ASSIGN(const uint64_t len, dim_length(writer, group_index, name, d));
    // A wrapped product could match the value count by chance, so overflow is an error of its own.
    if (__builtin_mul_overflow(elements, len, &elements)) return hdf5_fail(hw::WriteError::too_large(fmt::format("variable {}", name)));
  }
  if (data.element_count() != elements) {
    return hdf5_fail(hw::WriteError::invalid(fmt::format("variable {}: {} values for {} elements", name, data.element_count(), elements)));
  }
  if (chunks && chunks->chunk.size() != dims.size()) {
    return hdf5_fail(hw::WriteError::invalid(fmt::format("variable {}: chunk rank {} for {} dimensions", name, chunks->chunk.size(), dims.size())));
  }
  writer.groups[group_index].variables.push_back(
      nc4::NcVariable{name, std::move(dims), std::move(attrs), std::move(chunks), std::move(data)});
  return {};
}

}  // namespace

// Dimensions go in first because add_variable looks them up, and variables go before children
// because a child's name is tested against them. The attributes replace what the writer group
// held. An error returns at once and leaves in the writer what was added up to then.
WStatus write_group(nc4::NcWriter& writer, size_t group_index, const fm::Group& group, uint32_t deflate, uint32_t level) {
  for (const auto& d : group.dims) {
    std::string name = sanitize_name(d.name.view());
    if (!nc4::is_valid_name(name)) return hdf5_fail(hw::WriteError::invalid_name(name));
    if (group_index >= writer.groups.size()) return hdf5_fail(hw::WriteError::unknown_object(group_index));
    auto& dims = writer.groups[group_index].dims;
    if (std::any_of(dims.begin(), dims.end(), [&](const auto& e) { return e.first == name; })) {
      return hdf5_fail(hw::WriteError::duplicate(name));
    }
    dims.emplace_back(std::move(name), d.size);
  }
  MIRVOK_TRY_ASSIGN(auto attrs, attrs_of(group.attrs));
  if (group_index >= writer.groups.size()) return hdf5_fail(hw::WriteError::unknown_object(group_index));
  writer.groups[group_index].attrs = std::move(attrs);
  for (const auto& v : group.variables) MIRVOK_TRY(add_variable(writer, group_index, group, v, deflate, level));
  for (const auto& child : group.groups) {
    std::string name = sanitize_name(child.name.view());
    if (!nc4::is_valid_name(name)) return hdf5_fail(hw::WriteError::invalid_name(name));
    if (group_index >= writer.groups.size()) return hdf5_fail(hw::WriteError::unknown_object(group_index));
    if (name_taken(writer, group_index, name)) return hdf5_fail(hw::WriteError::duplicate(name));
    // Taken before the push_back, so it equals the new group's position. The push_back may move
    // the list in memory, which is why the parent is reached by index again and not through a kept
    // reference.
    const size_t index = writer.groups.size();
    writer.groups.push_back(nc4::Group{group_index, std::move(name), {}, {}, {}, {}});
    writer.groups[group_index].children.push_back(index);
    MIRVOK_TRY(write_group(writer, index, child, deflate, level));
  }
  return {};
}

namespace {

// The view names "seconds since" the reference's whole second, so its fraction moves into
// every time relative to it.
void move_fraction_into_times(model::Volume& v) {
  // Read before the reference is floored, since the fraction is gone afterwards. A reference of
  // 12:00:00.25 with a ray time of 2.0 becomes 12:00:00 and 2.25, the same instant.
  const double shift = static_cast<double>(v.time_reference.nanosecond) * 1e-9;
  v.time_reference = model::floor_to_second(v.time_reference);
  for (auto& s : v.sweeps) {
    for (double& t : s.time) t += shift;
  }
  for (auto& c : v.calibrations) {
    if (c.time) *c.time += shift;
  }
}

}  // namespace

WResult<std::vector<uint8_t>> write_cfradial2(const model::Volume& input, const Fm301WriteOptions& options) {
  if (input.sweeps.empty()) return fail(CfWriteError::unrepresentable("a volume without sweeps"));
  for (size_t i = 0; i < input.sweeps.size(); ++i) {
    const uint64_t gates = input.sweeps[i].range.gate_count();
    if (gates > FM301_MAX_GATES) {
      return fail(CfWriteError::too_large(fmt::format("sweep {}: {} gates per ray (at most {})", i, gates, FM301_MAX_GATES)));
    }
  }
  uint64_t bytes = 0;
  bool fill = false;
  for (const auto& s : input.sweeps) {
    // Sizes count the full ray × gate grid, so a field that stores few gates weighs as much as one
    // that covers the sweep. Product and sum both saturate, so a huge volume ends above the limit
    // instead of wrapping below it.
    const uint64_t cells = saturating_mul<uint64_t>(s.range.gate_count(), s.ray_count());
    for (const auto& f : s.fields) {
      const uint64_t b = saturating_mul<uint64_t>(cells, f.data.element_size());
      bytes = bytes > UINT64_MAX - b ? UINT64_MAX : bytes + b;
      fill = fill || needs_fill(f, s);
    }
  }
  if (bytes > FM301_MAX_FIELD_BYTES) {
    return fail(CfWriteError::too_large(fmt::format("{} bytes of fields (at most {})", bytes, FM301_MAX_FIELD_BYTES)));
  }

  std::optional<model::Volume> copy;
  const bool fraction = input.time_reference.nanosecond != 0;
  if (fill || fraction) {
    // The input is const and belongs to the caller, so both changes are made on a clone. A volume
    // that needs neither is written without the cost of copying it.
    copy.emplace(input.clone());
    if (fraction) move_fraction_into_times(*copy);
    for (auto& s : copy->sweeps) {
      for (auto& f : s.fields) {
        // Asked again for each field, because the flag above says no more than that some field
        // needs a code.
        if (needs_fill(f, s) && !choose_fill(f)) {
          return fail(CfWriteError::unrepresentable(
              fmt::format("field {}: no free code for _FillValue (rows or gates without values)", f.name.as_str())));
        }
      }
    }
  }
  // The view is built on this volume, so copy is declared at function scope and outlasts it.
  const model::Volume& volume = copy ? *copy : input;

  const fm::ViewOptions view_options{.wmo = true, .first_dim_auto = false, .passthrough_all = options.passthrough_all};
  auto view = fm::VolumeView::build(volume, view_options, nullptr);
  if (!view) return fail(CfWriteError::from_view(view.error()));

  nc4::NcWriter writer;
  writer.properties = "version=2,mirvok-radar-hdf5=0.1.0";
  // Group 0 is the file's root: the view's root fills it directly instead of becoming a child of
  // it.
  MIRVOK_TRY(write_group(writer, 0, view->root(), options.deflate, options.level));
  auto out = std::move(writer).finish();
  if (!out) return fail(CfWriteError::from_hdf5(out.error()));
  return std::move(*out);
}

}  // namespace mirvok_radar_io_cfradial::write
