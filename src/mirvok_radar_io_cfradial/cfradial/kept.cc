/*
 * Turns netCDF attributes and variables into the model's own types and counts their memory against
 * a decode budget. The values of a variable are charged in read_kept before the read, then
 * extra_variable takes the whole or a run of rows, or sweep_scalar_variable takes one sweep's
 * entry; slice_buf copies the elements unless they are characters. Attributes go another way:
 * attrs_of converts each list through attr_value, and charge_passthrough charges them in one sum.
 * That sum covers just what the volume holds at the time, so it has to run after the volume is
 * filled.
 */
#include "mirvok_radar_io_cfradial/cfradial/kept.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_io_cfradial/cfradial/coords.h"

namespace mirvok_radar_io_cfradial::cfradial {

using mirvok_radar_base::fail;
using mirvok_radar_core::model::ScalarValue;
using netcdf3::ArrayKind;
using netcdf3::IntKind;

namespace {

// Brings integers held as int64_t back to the element type their IntKind names. The cast has no
// range check: 300 as uint8_t would become 44, so the kind must match the values.
template <class T>
std::vector<T> narrow(const std::vector<int64_t>& v) {
  std::vector<T> out;
  out.reserve(v.size());
  for (int64_t x : v) out.push_back(static_cast<T>(x));
  return out;
}

// Text counts by its length, a string list by length plus 16 bytes per entry, a numeric array by
// count times element size. {"ab", "cde"} gives 18 + 19 = 37. A scalar counts as 0, so attrs_bytes
// charges just its name.
uint64_t value_bytes(const AttrValue& v) {
  if (const auto* t = v.as_text()) return t->size();
  if (const auto* a = v.as_array()) {
    if (const auto* s = std::get_if<std::vector<std::string>>(&a->base())) {
      uint64_t n = 0;
      for (const auto& x : *s) {
        const uint64_t add = x.size() + 16;
        n = n > std::numeric_limits<uint64_t>::max() - add ? std::numeric_limits<uint64_t>::max() : n + add;
      }
      return n;
    }
    return static_cast<uint64_t>(a->len()) * a->element_size();
  }
  return 0;
}

// Stops at the largest uint64_t instead of wrapping; a wrapped sum would look small and pass the
// budget check.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b; }

uint64_t attrs_bytes(const mirvok_radar_core::model::Attrs& attrs) {
  uint64_t n = 0;
  for (const auto& [name, v] : attrs) n = sat_add(n, sat_add(name.size(), value_bytes(v)));
  return n;
}

// Keyed by the netCDF type code, so the size is known before any value is read. A string entry
// counts as 16 bytes because its text length is not known yet; 8 covers the 64-bit types and any
// unknown code.
uint64_t declared_element_size(uint32_t nc_type) {
  switch (nc_type) {
    case 1: case 2: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 5: case 9: return 4;
    case 12: return 16;
    default: return 8;
  }
}

}  // namespace

// A numeric list of exactly one value becomes a scalar, because netCDF stores single numbers as
// lists of length one. Text stays text, and a string list stays an array even with one entry.
AttrValue attr_value(const netcdf3::NcValue& value) {
  return std::visit(
      [](const auto& x) -> AttrValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return AttrValue(x);
        } else if constexpr (std::is_same_v<T, netcdf3::StringList>) {
          return AttrValue(ArrayBuf(x.values));
        } else if constexpr (std::is_same_v<T, netcdf3::IntList>) {
          const auto& v = x.values;
          if (v.size() == 1) {
            const int64_t e = v[0];
            switch (x.kind) {
              case IntKind::I8: return AttrValue(ScalarValue(static_cast<int8_t>(e)));
              case IntKind::U8: return AttrValue(ScalarValue(static_cast<uint8_t>(e)));
              case IntKind::I16: return AttrValue(ScalarValue(static_cast<int16_t>(e)));
              case IntKind::U16: return AttrValue(ScalarValue(static_cast<uint16_t>(e)));
              case IntKind::I32: return AttrValue(ScalarValue(static_cast<int32_t>(e)));
              case IntKind::U32: return AttrValue(ScalarValue(static_cast<uint32_t>(e)));
              case IntKind::I64: return AttrValue(ScalarValue(e));
              case IntKind::U64: return AttrValue(ScalarValue(static_cast<uint64_t>(e)));
            }
          }
          // Reached with no values or with two or more. An empty I16 list becomes an empty int16_t
          // array, so the element type survives.
          switch (x.kind) {
            case IntKind::I8: return AttrValue(ArrayBuf(narrow<int8_t>(v)));
            case IntKind::U8: return AttrValue(ArrayBuf(narrow<uint8_t>(v)));
            case IntKind::I16: return AttrValue(ArrayBuf(narrow<int16_t>(v)));
            case IntKind::U16: return AttrValue(ArrayBuf(narrow<uint16_t>(v)));
            case IntKind::I32: return AttrValue(ArrayBuf(narrow<int32_t>(v)));
            case IntKind::U32: return AttrValue(ArrayBuf(narrow<uint32_t>(v)));
            default: return AttrValue(ArrayBuf(v));
          }
        } else {
          if (x.size() == 1) return AttrValue(ScalarValue(x[0]));
          return AttrValue(ArrayBuf(x));
        }
      },
      value);
}

mirvok_radar_core::model::Attrs attrs_of(const netcdf3::NcAttrs& attrs) {
  mirvok_radar_core::model::Attrs out;
  out.reserve(attrs.size());
  for (const auto& [name, v] : attrs.entries()) out.emplace_back(name, attr_value(v));
  return out;
}

// Copies elements [start, end) and keeps their type where the model can hold it. Bounds are
// checked first because the iterator arithmetic below would otherwise leave the storage; start ==
// end gives an empty buffer.
std::optional<ArrayBuf> slice_buf(const netcdf::NcArray& array, size_t start, size_t end) {
  if (end < start || end > array.size()) return std::nullopt;
  return std::visit(
      [&](const auto& x) -> ArrayBuf {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, netcdf3::CharData>) {
          return ArrayBuf(std::vector<uint8_t>(x.bytes.begin() + start, x.bytes.begin() + end));
        } else if constexpr (std::is_same_v<T, std::vector<uint64_t>>) {
          // Unsigned 64-bit data becomes int64_t when each value in the slice is below 2^63,
          // otherwise double, which is exact only up to 2^53. The test sees just the slice, so two
          // slices of one variable can differ in type.
          bool small = std::all_of(x.begin() + start, x.begin() + end, [](uint64_t e) { return e < (uint64_t{1} << 63); });
          if (small) return ArrayBuf(std::vector<int64_t>(x.begin() + start, x.begin() + end));
          return ArrayBuf(std::vector<double>(x.begin() + start, x.begin() + end));
        } else {
          return ArrayBuf(T(x.begin() + start, x.begin() + end));
        }
      },
      array.v);
}

Result<std::optional<netcdf::NcArray>> read_kept(const netcdf::NcFile& file, const netcdf::NcVar& var,
                                                 mirvok_radar_core::DecodeBudget& budget) {
  // Starts at 1 so that a variable without dimensions counts as one element. After an overflow the
  // short circuit leaves count alone, and the size is refused before it can be charged.
  uint64_t count = 1;
  bool overflow = false;
  for (size_t d : var.dims) overflow = overflow || __builtin_mul_overflow(count, file.dim_len(d), &count);
  if (overflow) return fail(CfRadialError::limit("CfRadial kept variable: decoded size overflows the address space"));
  MIRVOK_TRY(charge(budget, count, declared_element_size(var.nc_type), "CfRadial kept variable"));
  auto a = file.read_var(var);
  // A failed read is not an error for the caller, and the charge made above is not given back.
  if (!a) return std::optional<netcdf::NcArray>();
  return std::optional<netcdf::NcArray>(std::move(*a));
}

// Without rows the whole array is taken. With rows 10 to 19 of a 360 x 1000 variable, row is 1000,
// the slice is [10000, 20000) and the shape becomes 10 x 1000. None is returned when the range
// does not fit the array.
std::optional<ExtraVariable> extra_variable(const netcdf::NcFile& file, const netcdf::NcVar& var,
                                            const netcdf::NcArray& array, std::optional<RowRange> rows) {
  ExtraVariable out;
  out.name = var.name;
  for (size_t d : var.dims) {
    out.dims.push_back(d < file.dims.size() ? file.dims[d].name : std::string());
    out.shape.push_back(static_cast<uint32_t>(std::min<uint64_t>(file.dim_len(d), 4294967295u)));
  }
  size_t start = 0, end = array.size();
  if (rows) {
    uint64_t row = 1;
    for (size_t k = 1; k < var.dims.size(); ++k) {
      if (__builtin_mul_overflow(row, file.dim_len(var.dims[k]), &row)) return std::nullopt;
    }
    // A zero-length trailing dimension would make each range empty and let it pass the bounds
    // check. With 1, the end lies past an empty array and the variable is dropped.
    if (row == 0) row = 1;
    const uint64_t n = rows->last - rows->first + 1;
    uint64_t s = 0, e = 0;
    if (rows->last < rows->first || n > 4294967295u || __builtin_mul_overflow(rows->first, row, &s) ||
        __builtin_mul_overflow(rows->last + 1, row, &e)) {
      return std::nullopt;
    }
    // Rows need a first dimension; without this check the two writes below would go out of bounds.
    if (out.dims.empty()) return std::nullopt;
    // The first dimension now counts the selected rays, whatever it was called in the file.
    out.dims[0] = "time";
    out.shape[0] = static_cast<uint32_t>(n);
    start = s;
    end = e;
  }
  if (end > array.size() || end < start) return std::nullopt;
  // The last dimension of character data is the text length, so it is folded into strings: 2 x 32
  // characters become two strings with shape {2}. A variable without dimensions is read as one
  // text.
  if (const auto* c = std::get_if<netcdf3::CharData>(&array.v)) {
    size_t width = var.dims.empty() ? std::max<size_t>(end - start, 1) : file.dim_len(var.dims.back());
    // A step of 0 would keep the loop below from ending.
    if (width == 0) width = 1;
    std::vector<std::string> texts;
    for (size_t at = start; at < end; at += width) {
      auto cut = std::span(c->bytes).subspan(at, std::min(width, end - at));
      // Text ends at the first NUL, or fills the full width if there is none.
      size_t n = 0;
      while (n < cut.size() && cut[n] != 0) ++n;
      texts.push_back(netcdf3::lossy_text(cut.first(n)));
    }
    out.values = ArrayBuf(std::move(texts));
    if (!out.dims.empty()) {
      out.dims.pop_back();
      out.shape.pop_back();
    }
  } else {
    auto buf = slice_buf(array, start, end);
    if (!buf) return std::nullopt;
    out.values = std::move(*buf);
  }
  out.attrs = attrs_of(var.attrs);
  return out;
}

// Reads and charges the values, then cuts them. A failed Result comes from the budget; an
// unreadable variable or a range that does not fit gives an empty optional.
Result<std::optional<ExtraVariable>> extra_variable(const netcdf::NcFile& file, const netcdf::NcVar& var,
                                                    std::optional<RowRange> rows, mirvok_radar_core::DecodeBudget& budget) {
  MIRVOK_TRY_ASSIGN(auto array, read_kept(file, var, budget));
  if (!array) return std::optional<ExtraVariable>();
  return extra_variable(file, var, *array, rows);
}

// One sweep's entry is everything behind the first dimension. For a 3 x 4 variable and sweep 1,
// row is 4 and the slice is [4, 8). A sweep beyond the array gives none.
std::optional<ExtraVariable> sweep_scalar_variable(const netcdf::NcFile& file, const netcdf::NcVar& var,
                                                   const netcdf::NcArray& array, uint64_t sweep) {
  uint64_t row = 1;
  for (size_t k = 1; k < var.dims.size(); ++k) {
    if (__builtin_mul_overflow(row, file.dim_len(var.dims[k]), &row)) return std::nullopt;
  }
  if (row == 0) row = 1;
  uint64_t start = 0, end = 0;
  if (__builtin_mul_overflow(sweep, row, &start) || __builtin_mul_overflow(sweep + 1, row, &end) || end > array.size()) {
    return std::nullopt;
  }
  ExtraVariable out;
  out.name = var.name;
  if (const auto* c = std::get_if<netcdf3::CharData>(&array.v)) {
    // The whole entry becomes a single string, so no dimensions are recorded.
    out.values = ArrayBuf(std::vector<std::string>{netcdf3::text_of(std::span(c->bytes).subspan(start, end - start))});
  } else {
    auto buf = slice_buf(array, start, end);
    if (!buf) return std::nullopt;
    out.values = std::move(*buf);
    // A single number is kept without dimensions. Longer numeric entries keep the trailing ones;
    // the sweep dimension is dropped because the result belongs to one sweep.
    if (array.is_numeric() && row > 1) {
      for (size_t k = 1; k < var.dims.size(); ++k) {
        const size_t d = var.dims[k];
        out.dims.push_back(d < file.dims.size() ? file.dims[d].name : std::string());
        out.shape.push_back(static_cast<uint32_t>(std::min<uint64_t>(file.dim_len(d), 4294967295u)));
      }
    }
  }
  out.attrs = attrs_of(var.attrs);
  return out;
}

// A variable cut per sweep appears in several sweeps under one name; the set holds it once.
std::set<std::string> kept_names(const mirvok_radar_core::model::Volume& volume) {
  std::set<std::string> out;
  for (const auto& e : volume.extra_variables) out.insert(e.name);
  for (const auto& s : volume.sweeps)
    for (const auto& e : s.extra_variables) out.insert(e.name);
  return out;
}

// The pointers refer into file.vars, so the file must outlive the result and its variables must
// not change meanwhile.
std::vector<const netcdf::NcVar*> in_file_order(const netcdf::NcFile& file) {
  std::vector<const netcdf::NcVar*> out;
  out.reserve(file.vars.size());
  for (const auto& [name, v] : file.vars) out.push_back(&v);
  std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->index < b->index; });
  return out;
}

// Keeps the attributes of variables that exclude does not reject, in file order. Variables without
// attributes leave no entry.
std::vector<mirvok_radar_core::model::VariableAttrs> slotted_variable_attrs(
    const netcdf::NcFile& file, const std::string& group, const std::function<bool(const netcdf::NcVar&)>& exclude) {
  std::vector<mirvok_radar_core::model::VariableAttrs> out;
  for (const auto* v : in_file_order(file)) {
    if (v->attrs.empty() || exclude(*v)) continue;
    out.push_back({attrs_of(v->attrs), group, v->name});
  }
  return out;
}

// Counts attributes only, since read_kept charges values. Attributes copied into several sweeps
// count once per copy, as each copy takes memory.
Status charge_passthrough(const mirvok_radar_core::model::Volume& volume, mirvok_radar_core::DecodeBudget& budget) {
  uint64_t total = attrs_bytes(volume.global_attrs.attrs);
  for (const auto& va : volume.variable_attrs) total = sat_add(total, attrs_bytes(va.attrs));
  for (const auto& e : volume.extra_variables) total = sat_add(total, attrs_bytes(e.attrs));
  for (const auto& s : volume.sweeps) {
    for (const auto& e : s.extra_variables) total = sat_add(total, attrs_bytes(e.attrs));
    total = sat_add(total, attrs_bytes(s.attrs));
    for (const auto& f : s.fields) total = sat_add(total, attrs_bytes(f.attrs.extra));
  }
  // Comparing with what remains avoids an overflow in used + total. On failure used stays
  // unchanged.
  if (total > budget.remaining()) {
    return fail(CfRadialError::limit(fmt::format("{} needs {} more decoded bytes with {} of the {}-byte limit already used",
                                                 "CfRadial attributes", total, budget.used, budget.limit)));
  }
  budget.used += total;
  return {};
}

}  // namespace mirvok_radar_io_cfradial::cfradial
