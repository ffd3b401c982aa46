/*
 * Reads radar gates out of typed row-major storage and appends rows to it. Reading picks the
 * storage type and the transform once per run, then resolves each element to a number or to a
 * status such as no data or undetected. Appending goes through Rows in two steps: prepare widens
 * the buffer and fills skipped rays, then the caller adds its values and finish pads the row and
 * advances the row count. Both sides share the rule that values are laid out as row * gates +
 * gate, and that the list of absent rows is ascending. Failures to grow come back as FieldError
 * instead of exceptions.
 */
#include "mirvok_radar_core/model/field.h"

#include <algorithm>
#include <bit>
#include <new>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"

namespace mirvok_radar_core::model {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_base::Status;

namespace {

constexpr float NaN32 = std::numeric_limits<float>::quiet_NaN();
constexpr uint32_t U32_MAX = std::numeric_limits<uint32_t>::max();

// Compares bit patterns, so 0.0 and -0.0 count as different markers. The else branch assumes a
// 64-bit type, so T has to be float or double.
template <class T>
bool same_float_bits(T a, T b) {
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
  } else {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
  }
}

// The three ways a transform turns an integer code or a stored float into a number. Each is a
// small functor so that a row loop is instantiated once per transform kind.
struct ApplyIcd {
  // Code and arithmetic are in float: with scale 2 and offset 66, code 166 gives (166 - 66) / 2 =
  // 50.
  IcdScaleOffset t;
  float operator()(double v) const { return (static_cast<float>(v) - t.offset) / t.scale; }
};
struct ApplyCf {
  // Computes in double and narrows only the result: code 120 with factor 0.5 and offset -32 gives
  // 28.
  CfScaleOffset t;
  float operator()(double v) const { return static_cast<float>(v * t.scale_factor + t.add_offset); }
};
struct ApplyLevels {
  // Borrowed from the transform, so the functor must not outlive the coding it was made from.
  const LevelTable* t;
  float operator()(double v) const { return t->value(v); }
};

// Calls f with the functor for the active alternative. Because the return type is deduced from
// three return statements, f must return the same type for all three functors.
template <class F>
decltype(auto) with_transform(const LinearTransform& t, F&& f) {
  switch (t.index()) {
    case 0: return f(ApplyIcd{std::get<0>(t.base())});
    case 1: return f(ApplyCf{std::get<1>(t.base())});
    default: return f(ApplyLevels{&std::get<2>(t.base())});
  }
}

// The order of the tests decides which status a code gets when several match: undetect, then fill,
// then range folded, then the valid range. With fill 0 and a valid range of 2 to 255, code 1 is no
// data, and an undetect marker of 1 would still win because it is tested first.
template <class T, class Apply>
GateReading resolve_int(const IntCoding<T>& c, T code, const Apply& apply) {
  if (c.undetect && *c.undetect == code) return GateReading::of_status(GateStatus::Undetect);
  if (c.fill && *c.fill == code) return GateReading::of_status(GateStatus::NoData);
  if (c.range_folded && *c.range_folded == code) return GateReading::of_status(GateStatus::RangeFolded);
  if (c.valid_range && (code < c.valid_range->first || code > c.valid_range->second)) {
    return GateReading::of_status(GateStatus::NoData);
  }
  const float v = apply(static_cast<double>(code));
  // A level table yields NaN for codes it has no number for; those become no data here.
  if (std::isnan(v)) return GateReading::of_status(GateStatus::NoData);
  return GateReading::of(v);
}

template <class T, class Apply>
GateReading resolve_stored_float(const FloatCoding<T>& c, T stored, const Apply& apply) {
  const double value = static_cast<double>(stored);
  // NaN is tested before the markers, so a NaN gate is no data even if the undetect marker is
  // itself NaN.
  if (std::isnan(value)) return GateReading::of_status(GateStatus::NoData);
  if (c.undetect && same_float_bits(*c.undetect, stored)) return GateReading::of_status(GateStatus::Undetect);
  if (c.fill && same_float_bits(*c.fill, stored)) return GateReading::of_status(GateStatus::NoData);
  return GateReading::of(apply(value));
}

// The values of a run of integer codes without their statuses: a marker or an out-of-range
// code reads as NaN, as in resolve_int. The codes are tested without branches, so a field whose
// markers are scattered among its values costs no mispredicted jumps.
template <class T, class Apply>
void read_int_values(const IntCoding<T>& c, const T* codes, size_t n, float* out, const Apply& apply) {
  // The flags are needed because an unset marker is replaced by T{}: without them, code 0 would
  // read as a marker in a coding that defines none.
  const bool has_undetect = c.undetect.has_value();
  const bool has_fill = c.fill.has_value();
  const bool has_folded = c.range_folded.has_value();
  const T undetect = has_undetect ? *c.undetect : T{};
  const T fill = has_fill ? *c.fill : T{};
  const T folded = has_folded ? *c.range_folded : T{};
  // Without a valid range the limits of T make both comparisons false for every code.
  const T lo = c.valid_range ? c.valid_range->first : std::numeric_limits<T>::min();
  const T hi = c.valid_range ? c.valid_range->second : std::numeric_limits<T>::max();
  for (size_t i = 0; i < n; ++i) {
    const T code = codes[i];
    const bool marker = (has_undetect & (code == undetect)) | (has_fill & (code == fill)) |
                        (has_folded & (code == folded)) | (code < lo) | (code > hi);
    // The transform also runs for marker codes, and its result is then dropped by the selection
    // below. It must therefore accept any code of T.
    const float v = apply(static_cast<double>(code));
    out[i] = marker ? NaN32 : v;
  }
}

struct NoTransform {
  float operator()(double v) const { return static_cast<float>(v); }
};

inline void store(GateReading& out, GateReading r) { out = r; }
// Keeps only the number and loses the reason for a missing gate.
inline void store(float& out, GateReading r) { out = r.value; }

// Reads n elements starting at `first` into `out`, with one dispatch on the storage and the
// transform for the whole run.
template <class Out>
void read_run(const FieldData& data, size_t first, size_t n, Out* out) {
  // Nothing is bounds-checked from here on: callers must have made sure that first + n does not
  // exceed the element count.
  std::visit(
      [&](const auto& storage) {
        using S = std::decay_t<decltype(storage)>;
        using T = typename S::Element;
        const T* codes = storage.values.data() + first;
        if constexpr (std::is_integral_v<T>) {
          with_transform(storage.coding.transform, [&](const auto& apply) {
            if constexpr (sizeof(T) == 1) {
              // One-byte codes: resolve all 256 once, then look each gate up.
              if (n >= 512) {
                // Below 512 elements, filling 256 entries would cost too much against the lookups
                // it saves. The entries come from resolve_int, so long and short runs give the
                // same readings.
                std::array<GateReading, 256> table;
                for (int c = 0; c < 256; ++c) {
                  // The table is indexed by the unsigned form of the code, so an int8 code of -1
                  // lands in entry 255, both here and in the lookup.
                  const T code = static_cast<T>(static_cast<uint8_t>(c));
                  table[static_cast<uint8_t>(code)] = resolve_int(storage.coding, code, apply);
                }
                for (size_t i = 0; i < n; ++i) store(out[i], table[static_cast<uint8_t>(codes[i])]);
                return;
              }
            }
            if constexpr (std::is_same_v<Out, float>) {
              read_int_values(storage.coding, codes, n, out, apply);
            } else {
              for (size_t i = 0; i < n; ++i) store(out[i], resolve_int(storage.coding, codes[i], apply));
            }
          });
        } else {
          // Float storage may have no transform at all, unlike integer storage; its values are
          // then only narrowed to float.
          if (!storage.coding.transform) {
            const NoTransform apply;
            for (size_t i = 0; i < n; ++i) store(out[i], resolve_stored_float(storage.coding, codes[i], apply));
          } else {
            with_transform(*storage.coding.transform, [&](const auto& apply) {
              for (size_t i = 0; i < n; ++i) store(out[i], resolve_stored_float(storage.coding, codes[i], apply));
            });
          }
        }
      },
      data.base());
}

// Returns false, with out untouched, when the row does not exist or the storage ends too early. A
// span shorter than the row receives the first gates only, and in a longer one the elements past
// the gate count keep their old contents.
template <class Out>
bool read_row_impl(const Field& f, uint32_t row, std::span<Out> out) {
  if (row >= f.rows) return false;
  const size_t n = std::min<size_t>(out.size(), f.gates);
  // The product is formed in 64 bits: row 70000 of a field with 70000 gates starts at element
  // 4,900,000,000, beyond 32 bits.
  const uint64_t first = static_cast<uint64_t>(row) * f.gates;
  if (first + n > f.data.len()) return false;
  // Absent rows are answered from the list and not from their filler elements, since a coding
  // without a fill marker would read the filler as real values.
  if (f.is_absent_row(row)) {
    for (size_t i = 0; i < n; ++i) store(out[i], GateReading::of_status(GateStatus::NoData));
    return true;
  }
  read_run(f.data, static_cast<size_t>(first), n, out.data());
  return true;
}

// Both tables are indexed by the numeric value of StorageKind, so their entries must stay in
// enumerator order.
constexpr std::array<std::string_view, 7> STORAGE_NAMES = {"uint8", "uint16", "int8",   "int16",
                                                           "int32", "float32", "float64"};
constexpr std::array<size_t, 7> ELEMENT_SIZES = {1, 2, 1, 2, 4, 4, 8};

}  // namespace

// ---- Codings -------------------------------------------------------------------------------

std::string_view LevelTable::variant_name() const {
  static constexpr std::array<std::string_view, 3> NAMES = {"Sixteen", "Masked", "LinearLog"};
  return NAMES[index()];
}

// Gives NaN wherever the table has no finite number for x, which the integer readers turn into a
// missing gate.
float LevelTable::value(double x) const {
  switch (index()) {
    case 0: {
      const auto& t = std::get<Sixteen>(base());
      // The fraction is cut off, so 15.9 reads level 15. NaN fails both comparisons and falls
      // through.
      if (x >= 0.0 && x < 16.0) return t.levels[static_cast<size_t>(x)];
      return NaN32;
    }
    case 1: {
      const auto& t = std::get<Masked>(base());
      // Codes below 0 count as 0. The mask is applied before scaling: code 0xC5 with mask 0x7F is
      // 69, and scale 2 with offset 10 gives 69 / 2 - 10 = 24.5.
      const uint32_t code = mirvok_radar_base::saturating_cast<uint32_t>(std::clamp(x, 0.0, 4294967295.0));
      const double v = static_cast<double>(code & t.mask) / static_cast<double>(t.scale) -
                       static_cast<double>(t.offset);
      return std::isfinite(v) ? static_cast<float>(v) : NaN32;
    }
    default: {
      const auto& t = std::get<LinearLog>(base());
      // log_start itself belongs to the exponential part. With log_start 20, linear offset 4 and
      // scale 2, x = 10 gives 3; with log offset 10 and scale 10, x = 30 gives exp(2), about 7.39.
      const double v = x < static_cast<double>(t.log_start)
                           ? (x - static_cast<double>(t.linear_offset)) / static_cast<double>(t.linear_scale)
                           : std::exp((x - static_cast<double>(t.log_offset)) / static_cast<double>(t.log_scale));
      return std::isfinite(v) ? static_cast<float>(v) : NaN32;
    }
  }
}

std::string_view LinearTransform::variant_name() const {
  static constexpr std::array<std::string_view, 3> NAMES = {"IcdScaleOffset", "CfScaleOffset", "Levels"};
  return NAMES[index()];
}

bool operator==(const IcdScaleOffset& a, const IcdScaleOffset& b) {
  return a.scale == b.scale && a.offset == b.offset;
}
// attr_width takes part, so two transforms that yield the same numbers can still be unequal.
bool operator==(const CfScaleOffset& a, const CfScaleOffset& b) {
  return a.scale_factor == b.scale_factor && a.add_offset == b.add_offset && a.attr_width == b.attr_width;
}
bool operator==(const Sixteen& a, const Sixteen& b) {
  for (size_t i = 0; i < a.levels.size(); ++i) {
    if (!(a.levels[i] == b.levels[i])) return false;
  }
  return true;
}
bool operator==(const Masked& a, const Masked& b) {
  return a.mask == b.mask && a.scale == b.scale && a.offset == b.offset;
}
bool operator==(const LinearLog& a, const LinearLog& b) {
  return a.linear_scale == b.linear_scale && a.linear_offset == b.linear_offset &&
         a.log_start == b.log_start && a.log_scale == b.log_scale && a.log_offset == b.log_offset;
}
bool operator==(const LevelTable& a, const LevelTable& b) {
  // The index check has to come first: std::get throws when b holds another alternative.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) { return x == std::get<std::decay_t<decltype(x)>>(b.base()); }, a.base());
}
bool operator==(const LinearTransform& a, const LinearTransform& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) { return x == std::get<std::decay_t<decltype(x)>>(b.base()); }, a.base());
}

template <class T>
GateReading IntCoding<T>::resolve(T code) const {
  return with_transform(transform, [&](const auto& apply) { return resolve_int(*this, code, apply); });
}

// The body of resolve is defined in this source file, so other sources can link only against the
// element types listed here.
template struct IntCoding<uint8_t>;
template struct IntCoding<uint16_t>;
template struct IntCoding<int8_t>;
template struct IntCoding<int16_t>;
template struct IntCoding<int32_t>;

// For callers that have already compared the value with the markers themselves. The precedence
// matches resolve_stored_float: NaN, undetect, fill, then the number.
GateReading resolve_float(const std::optional<LinearTransform>& transform, bool is_fill, bool is_undetect,
                          double value) {
  if (std::isnan(value)) return GateReading::of_status(GateStatus::NoData);
  if (is_undetect) return GateReading::of_status(GateStatus::Undetect);
  if (is_fill) return GateReading::of_status(GateStatus::NoData);
  if (!transform) return GateReading::of(static_cast<float>(value));
  return GateReading::of(with_transform(*transform, [&](const auto& apply) { return apply(value); }));
}

// ---- Storage -------------------------------------------------------------------------------

std::string_view storage_name(StorageKind k) { return STORAGE_NAMES[static_cast<size_t>(k)]; }
size_t element_size(StorageKind k) { return ELEMENT_SIZES[static_cast<size_t>(k)]; }

size_t FieldData::len() const {
  return std::visit([](const auto& s) { return s.values.size(); }, base());
}

size_t FieldData::capacity() const {
  return std::visit([](const auto& s) { return s.values.capacity(); }, base());
}

Coding FieldData::coding() const {
  return std::visit([](const auto& s) -> Coding { return s.coding; }, base());
}

// ---- Errors --------------------------------------------------------------------------------

FieldError FieldError::storage_mismatch(std::string_view storage, std::string_view row_kind) {
  // Each factory sets the kind and just the members that message() prints for it; the others keep
  // their defaults.
  FieldError e;
  e.kind = Kind::StorageMismatch;
  e.storage = storage;
  e.row_kind = row_kind;
  return e;
}
FieldError FieldError::out_of_order(uint64_t ray, uint64_t rows) {
  FieldError e;
  e.kind = Kind::OutOfOrder;
  e.ray = ray;
  e.rows = rows;
  return e;
}
FieldError FieldError::odd_byte_length(uint64_t length) {
  FieldError e;
  e.kind = Kind::OddByteLength;
  e.length = length;
  return e;
}
FieldError FieldError::dimensions() {
  FieldError e;
  e.kind = Kind::Dimensions;
  return e;
}
FieldError FieldError::too_many_rows(uint64_t rows, uint64_t rays) {
  FieldError e;
  e.kind = Kind::TooManyRows;
  e.rows = rows;
  e.rays = rays;
  return e;
}

std::string FieldError::message() const {
  switch (kind) {
    case Kind::StorageMismatch: return fmt::format("field storage is {}, row is {}", storage, row_kind);
    case Kind::OutOfOrder:
      return fmt::format("row for ray {} pushed after {} rows (rows must be pushed in ray order)", ray, rows);
    case Kind::OddByteLength: return fmt::format("big-endian 16-bit row has odd byte length {}", length);
    case Kind::Dimensions: return "field dimensions exceed u32 or addressable memory";
    case Kind::TooManyRows: return fmt::format("field has {} rows, more than the sweep's {} rays", rows, rays);
  }
  return {};
}

// ---- Row-by-row filling --------------------------------------------------------------------

template <class T>
Result<std::vector<T>, FieldError> widen_rows(const std::vector<T>& values, uint32_t rows, uint32_t old_gates,
                                              uint32_t new_gates, T fill) {
  // Builds a new buffer, so the caller's values are still intact if this fails. new_gates must be
  // at least old_gates, or the resize at the end of the loop would cut rows short.
  const auto total = mirvok_radar_base::checked_mul<uint64_t>(rows, new_gates);
  if (!total || *total > std::vector<T>().max_size()) return fail(FieldError::dimensions());
  std::vector<T> out;
  try {
    out.reserve(static_cast<size_t>(*total));
  } catch (const std::exception&) {
    return fail(FieldError::dimensions());
  }
  // Two rows of 3 gates widened to 5 turn abcdef into abc, two fills, def, two fills. Sizing to (r
  // + 1) * new_gates also fills up a row whose old values were missing or incomplete.
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t begin = r * old_gates;
    const uint64_t end = std::min<uint64_t>(begin + old_gates, values.size());
    if (begin < end) {
      out.insert(out.end(), values.begin() + static_cast<std::ptrdiff_t>(begin),
                 values.begin() + static_cast<std::ptrdiff_t>(end));
    }
    out.resize((r + 1) * new_gates, fill);
  }
  return out;
}

// Readies the buffer so that the row for `ray` can be appended at its end, and returns the gate
// count that row must reach. With 2 rows of 3 gates, ray 4 and 5 new values, the buffer is widened
// to 10 elements, two fill rows bring it to 20, and rays 2 and 3 are listed as absent. The row
// count stays put until finish.
template <class T>
Result<uint32_t, FieldError> Rows::prepare(std::vector<T>& values, uint64_t ray, uint64_t row_len, T fill) {
  if (ray < rows) return fail(FieldError::out_of_order(ray, rows));
  // finish stores ray + 1 in 32 bits, so the highest ray accepted is 4294967294.
  if (ray > U32_MAX - 1) return fail(FieldError::dimensions());
  try {
    if (row_len > gates) {
      if (row_len > U32_MAX) return fail(FieldError::dimensions());
      const auto new_gates = static_cast<uint32_t>(row_len);
      if (rows > 0) {
        if (gates > 0) {
          MIRVOK_TRY_ASSIGN(values, widen_rows(values, rows, gates, new_gates, fill));
        } else {
          // Rows pushed so far were all empty and own no elements; they get their full width of
          // fill here, since later offsets count row * gates.
          const auto total = mirvok_radar_base::checked_mul<uint64_t>(rows, new_gates);
          if (!total || *total > values.max_size()) return fail(FieldError::dimensions());
          values.assign(static_cast<size_t>(*total), fill);
        }
      }
      gates = new_gates;
    }
    if (ray > rows) {
      const auto count = mirvok_radar_base::checked_mul<uint64_t>(ray - rows, gates);
      if (!count || *count > values.max_size() - values.size()) return fail(FieldError::dimensions());
      values.insert(values.end(), static_cast<size_t>(*count), fill);
      // Skipped rays are appended in ascending order, which the binary search in is_absent_row
      // relies on.
      for (uint64_t r = rows; r < ray; ++r) absent_rows.push_back(static_cast<uint32_t>(r));
    }
  } catch (const std::exception&) {
    return fail(FieldError::dimensions());
  }
  return gates;
}

template <class T>
void Rows::finish(std::vector<T>& values, size_t start, uint32_t row_gates, uint64_t ray, T fill) {
  // `start` is the buffer size before the row's own values went in. A row of 3 values in a field
  // of 5 gates gets 2 fills; a zero-length row becomes all fill.
  values.resize(start + row_gates, fill);
  // Taken from the ray and not incremented, so the gap rows added by prepare are counted too.
  rows = static_cast<uint32_t>(ray + 1);
}

// Lists the row templates defined in this source file for one element type; a new storage type
// needs its own use of it at the end.
#define MIRVOK_ROWS_INSTANTIATE(T)                                                                   \
  template Result<std::vector<T>, FieldError> widen_rows<T>(const std::vector<T>&, uint32_t, uint32_t, \
                                                            uint32_t, T);                            \
  template Result<uint32_t, FieldError> Rows::prepare<T>(std::vector<T>&, uint64_t, uint64_t, T);    \
  template void Rows::finish<T>(std::vector<T>&, size_t, uint32_t, uint64_t, T);                     \
  template T Field::storage_fill<T>() const;                                                         \
  template Status<FieldError> Field::push_row<T>(uint64_t, std::span<const T>, T, std::string_view);

// ---- Field ---------------------------------------------------------------------------------

Field Field::make(FieldName name, uint32_t first_gate, uint32_t gate_stride, uint32_t gates, FieldData data) {
  // The name is classified first because the next line moves it away.
  const auto [quantity, polarization] = classify(name.as_str());
  Field f(std::move(name));
  f.first_gate = first_gate;
  f.gate_stride = gate_stride;
  f.gates = gates;
  // Only complete rows count: 14 elements at 4 gates make 3 rows. The length has to be read before
  // data is moved, and zero gates must not reach the division.
  f.rows = gates == 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(data.len() / gates, U32_MAX));
  f.data = std::move(data);
  f.quantity = quantity;
  f.polarization = polarization;
  return f;
}

bool Field::is_absent_row(uint32_t row) const {
  return std::binary_search(absent_rows.begin(), absent_rows.end(), row);
}

// An empty result means the gate does not exist, while a gate in an absent row exists and reads as
// no data.
std::optional<GateReading> Field::gate(uint32_t row, uint32_t g) const {
  if (g >= gates || row >= rows) return std::nullopt;
  if (is_absent_row(row)) return GateReading::of_status(GateStatus::NoData);
  const uint64_t i = static_cast<uint64_t>(row) * gates + g;
  if (i >= data.len()) return std::nullopt;
  GateReading r;
  read_run(data, static_cast<size_t>(i), 1, &r);
  return r;
}

bool Field::read_row(uint32_t row, std::span<GateReading> out) const { return read_row_impl(*this, row, out); }

bool Field::read_row_values(uint32_t row, std::span<float> out) const { return read_row_impl(*this, row, out); }

std::optional<std::pair<double, double>> Field::native_geometry(uint32_t first_gate, uint32_t gate_stride,
                                                                const RangeCoord& range) {
  // A stride of 0 is treated as 1.
  const size_t stride = std::max<uint32_t>(gate_stride, 1);
  if (const auto* e = range.explicit_centers()) {
    // As on a uniform range: the field's first gate covers `stride` range gates from
    // `first_gate` on; its centre is the middle of that block, and its spacing runs to the
    // next block (the mean spacing of the centres left, times the stride, where the centres
    // end before it).
    const auto& c = e->centers_m;
    const size_t at = first_gate;
    if (at >= c.size()) return std::nullopt;
    const auto centre = [&](size_t i) { return static_cast<double>(c[i]); };
    // A block that runs past the last centre is cut there. For centres 100, 200, 400, 700, gate 0
    // with stride 2 has its centre at 150 and a spacing of 400 - 100 = 300.
    const size_t last = std::min(at + stride - 1, c.size() - 1);
    double spacing = 0.0;
    if (at + stride < c.size()) {
      spacing = centre(at + stride) - centre(at);
    } else if (at + 1 < c.size()) {
      // With the same centres, gate 2 and stride 4, the spacing is 4 * (700 - 400) / 1 = 1200 and
      // the centre 550. When the field starts at the very last centre, the spacing stays 0.
      spacing = static_cast<double>(stride) * (centre(c.size() - 1) - centre(at)) / static_cast<double>(c.size() - 1 - at);
    }
    return std::pair{(centre(at) + centre(last)) / 2, spacing};
  }
  const auto& u = *range.uniform();
  const double s = u.spacing_m;
  const double n = static_cast<double>(stride) * s;
  // Starts at the near edge of the first range gate and goes to the middle of the block. First
  // centre 125, spacing 250, first gate 2 and stride 4 give 0 + 500 + 500 = 1000, with a spacing
  // of 1000.
  return std::pair{(u.first_center_m - s / 2) + static_cast<double>(first_gate) * s + n / 2, n};
}

template <class T>
T Field::storage_fill() const {
  // Without a fill marker, integers fall back to 0 and floats to NaN. A T other than the stored
  // element type gets T{}, not the field's marker.
  return std::visit(
      [](const auto& s) -> T {
        using S = std::decay_t<decltype(s)>;
        if constexpr (!std::is_same_v<typename S::Element, T>) {
          return T{};
        } else if constexpr (std::is_integral_v<T>) {
          return s.coding.fill.value_or(T{0});
        } else {
          return s.coding.fill.value_or(std::numeric_limits<T>::quiet_NaN());
        }
      },
      data.base());
}

Status<FieldError> Field::push_absent_rows_to(uint64_t ray_count) {
  if (ray_count < rows) return fail(FieldError::too_many_rows(rows, ray_count));
  if (ray_count == rows) return {};
  return std::visit(
      [&](auto& s) -> Status<FieldError> {
        using T = typename std::decay_t<decltype(s)>::Element;
        const T fill = storage_fill<T>();
        Rows r = rows_view();
        // Treats the last missing ray as a row of length 0. Going from 3 rows to 6, prepare adds
        // and lists rays 3 and 4, finish appends ray 5, and that one has to be listed separately
        // below.
        MIRVOK_TRY_ASSIGN(const uint32_t g, r.prepare(s.values, ray_count - 1, 0, fill));
        try {
          r.finish(s.values, s.values.size(), g, ray_count - 1, fill);
          absent_rows.push_back(static_cast<uint32_t>(ray_count - 1));
        } catch (const std::exception&) {
          return fail(FieldError::dimensions());
        }
        return {};
      },
      data.base());
}

void Field::reserve_rows(size_t n) {
  size_t more = 0;
  // An overflowing or unobtainable size is ignored without an error, as pushing rows does not
  // depend on the reservation.
  if (__builtin_mul_overflow(n, static_cast<size_t>(gates), &more)) return;
  std::visit(
      [&](auto& s) {
        if (more > s.values.max_size() - s.values.size()) return;
        try {
          s.values.reserve(s.values.size() + more);
        } catch (const std::exception&) {
          // A hint only: rows still grow as they arrive.
        }
      },
      data.base());
}

template <class T>
Status<FieldError> Field::push_row(uint64_t ray, std::span<const T> row, T fill, std::string_view row_kind) {
  // Stays null unless the storage holds exactly T; rows are not converted between element types.
  std::vector<T>* values = nullptr;
  std::visit(
      [&](auto& s) {
        if constexpr (std::is_same_v<typename std::decay_t<decltype(s)>::Element, T>) values = &s.values;
      },
      data.base());
  if (values == nullptr) return fail(FieldError::storage_mismatch(data.storage_name(), row_kind));
  Rows r = rows_view();
  MIRVOK_TRY_ASSIGN(const uint32_t g, r.prepare(*values, ray, row.size(), fill));
  // Must be read after prepare, which may have widened the buffer or added gap rows.
  const size_t start = values->size();
  try {
    values->insert(values->end(), row.begin(), row.end());
    r.finish(*values, start, g, ray, fill);
  } catch (const std::exception&) {
    values->resize(start);
    return fail(FieldError::dimensions());
  }
  return {};
}

// These uses must follow the template definitions above, and they cover the seven element types
// named in STORAGE_NAMES.
MIRVOK_ROWS_INSTANTIATE(uint8_t)
MIRVOK_ROWS_INSTANTIATE(uint16_t)
MIRVOK_ROWS_INSTANTIATE(int8_t)
MIRVOK_ROWS_INSTANTIATE(int16_t)
MIRVOK_ROWS_INSTANTIATE(int32_t)
MIRVOK_ROWS_INSTANTIATE(float)
MIRVOK_ROWS_INSTANTIATE(double)

}  // namespace mirvok_radar_core::model
