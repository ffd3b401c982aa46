// Fields (moments) of a sweep: coded value storage in the source's element width, the codings
// that turn codes into values or statuses, and the row-by-row filling that readers use.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/names.h"
#include "mirvok_radar_core/model/range_coord.h"
#include "mirvok_radar_core/model/values.h"

namespace mirvok_radar_core::model {

// ---- Gate readings -------------------------------------------------------------------------

enum class GateStatus : uint8_t { Value = 0, NoData = 1, Undetect = 2, RangeFolded = 3 };

// The status of one gate and, for `Value` only, its number; the other statuses carry NaN.
struct GateReading {
  GateStatus status = GateStatus::NoData;
  float value = std::numeric_limits<float>::quiet_NaN();

  static constexpr GateReading of(float v) { return {GateStatus::Value, v}; }
  static constexpr GateReading of_status(GateStatus s) {
    return {s, std::numeric_limits<float>::quiet_NaN()};
  }
  [[nodiscard]] bool is_value() const { return status == GateStatus::Value; }
  friend bool operator==(const GateReading& a, const GateReading& b) {
    if (a.status != b.status) return false;
    return a.status != GateStatus::Value || a.value == b.value ||
           (std::isnan(a.value) && std::isnan(b.value));
  }
};

// ---- Codings -------------------------------------------------------------------------------

// value = (code − offset) / scale, in 32-bit arithmetic: the coding of Level II moments.
struct IcdScaleOffset {
  float scale = 1.0f;
  float offset = 0.0f;
};

// The width in which writers put scale_factor and add_offset back, as the source had them.
enum class AttrWidth : uint8_t { F32, F64 };
// "F32" or "F64".
[[nodiscard]] inline std::string_view variant_name(AttrWidth w) { return w == AttrWidth::F32 ? "F32" : "F64"; }

// value = code × scale_factor + add_offset, in 64-bit arithmetic (CF packing).
struct CfScaleOffset {
  double scale_factor = 1.0;
  double add_offset = 0.0;
  AttrWidth attr_width = AttrWidth::F32;
};

// 16 levels for codes 0 to 15.
struct Sixteen {
  std::array<float, 16> levels{};
};

// value = (code AND mask) / scale − offset.
struct Masked {
  uint16_t mask = 0;
  float scale = 1.0f;
  float offset = 0.0f;
};

// Codes below log_start: (code − linear_offset) / linear_scale; from log_start on:
// e^((code − log_offset) / log_scale).
struct LinearLog {
  float linear_scale = 1.0f;
  float linear_offset = 0.0f;
  uint16_t log_start = 0;
  float log_scale = 1.0f;
  float log_offset = 0.0f;
};

// The level codings of coded products: `Sixteen`, `Masked`, `LinearLog` (in this order).
class LevelTable : public std::variant<Sixteen, Masked, LinearLog> {
 public:
  using Base = std::variant<Sixteen, Masked, LinearLog>;
  using Base::Base;
  [[nodiscard]] const Base& base() const { return *this; }
  [[nodiscard]] std::string_view variant_name() const;
  // The value of a code given as a 64-bit float, rounded to 32 bits; NaN where the table has none.
  [[nodiscard]] float value(double code) const;
};

// `IcdScaleOffset`, `CfScaleOffset`, `Levels` (in this order).
class LinearTransform : public std::variant<IcdScaleOffset, CfScaleOffset, LevelTable> {
 public:
  using Base = std::variant<IcdScaleOffset, CfScaleOffset, LevelTable>;
  using Base::Base;
  LinearTransform() : Base(IcdScaleOffset{}) {}
  [[nodiscard]] const Base& base() const { return *this; }
  // "IcdScaleOffset", "CfScaleOffset" or "Levels".
  [[nodiscard]] std::string_view variant_name() const;
};

// Numeric equality of all parameters (a NaN parameter never equals).
bool operator==(const IcdScaleOffset& a, const IcdScaleOffset& b);
bool operator==(const CfScaleOffset& a, const CfScaleOffset& b);
bool operator==(const Sixteen& a, const Sixteen& b);
bool operator==(const Masked& a, const Masked& b);
bool operator==(const LinearLog& a, const LinearLog& b);
bool operator==(const LevelTable& a, const LevelTable& b);
bool operator==(const LinearTransform& a, const LinearTransform& b);

// The coding of integer codes of type T. Markers are checked before the valid range and the
// transform: undetect, then fill, then range folded.
template <class T>
struct IntCoding {
  LinearTransform transform;
  std::optional<std::pair<T, T>> valid_range;  // codes outside it are no data
  std::optional<T> fill;                       // "_FillValue"
  std::optional<T> undetect;                   // "_Undetect"
  std::optional<T> range_folded;

  [[nodiscard]] GateReading resolve(T code) const;
  friend bool operator==(const IntCoding&, const IntCoding&) = default;
};

// The markers and optional transform of float storage; markers match by bit pattern.
template <class T>
struct FloatCoding {
  std::optional<T> fill;
  std::optional<T> undetect;
  std::optional<LinearTransform> transform;

  friend bool operator==(const FloatCoding&, const FloatCoding&) = default;
};

// Applies a float storage's coding to a value widened to 64 bits.
[[nodiscard]] GateReading resolve_float(const std::optional<LinearTransform>& transform, bool is_fill,
                                        bool is_undetect, double value);

// ---- Storage -------------------------------------------------------------------------------

template <class T>
struct IntData {
  using Element = T;
  std::vector<T> values;
  IntCoding<T> coding;
};

template <class T>
struct FloatData {
  using Element = T;
  std::vector<T> values;
  FloatCoding<T> coding;
};

enum class StorageKind : uint8_t { U8, U16, I8, I16, I32, F32, F64 };

// "uint8", "uint16", "int8", "int16", "int32", "float32", "float64".
[[nodiscard]] std::string_view storage_name(StorageKind k);
[[nodiscard]] size_t element_size(StorageKind k);

// The coding of a storage without its values, with the storage's seven alternatives. Equal when
// the alternative and every parameter are equal, floats by number.
using Coding = std::variant<IntCoding<uint8_t>, IntCoding<uint16_t>, IntCoding<int8_t>,
                            IntCoding<int16_t>, IntCoding<int32_t>, FloatCoding<float>,
                            FloatCoding<double>>;

// A field's stored elements, row-major: `U8`, `U16`, `I8`, `I16`, `I32`, `F32`, `F64`.
class FieldData
    : public std::variant<IntData<uint8_t>, IntData<uint16_t>, IntData<int8_t>, IntData<int16_t>,
                          IntData<int32_t>, FloatData<float>, FloatData<double>> {
 public:
  using Base = std::variant<IntData<uint8_t>, IntData<uint16_t>, IntData<int8_t>, IntData<int16_t>,
                            IntData<int32_t>, FloatData<float>, FloatData<double>>;
  using Base::Base;
  FieldData() : Base(FloatData<float>{}) {}

  [[nodiscard]] const Base& base() const { return *this; }
  [[nodiscard]] Base& base() { return *this; }
  [[nodiscard]] StorageKind kind() const { return static_cast<StorageKind>(index()); }
  [[nodiscard]] std::string_view storage_name() const { return model::storage_name(kind()); }
  [[nodiscard]] size_t element_size() const { return model::element_size(kind()); }
  // Number of stored elements.
  [[nodiscard]] size_t len() const;
  // Reserved elements (the bytes a storage occupies are this times the element size).
  [[nodiscard]] size_t capacity() const;
  [[nodiscard]] Coding coding() const;
};

// ---- Attributes ----------------------------------------------------------------------------

// What a field carries beyond its name record; everything empty or absent for a new field.
struct FieldAttrs {
  std::vector<FieldName> qualified_variables;
  std::vector<FieldName> ancillary_variables;
  std::vector<int64_t> flag_values;
  std::vector<int64_t> flag_masks;
  std::vector<std::string> flag_meanings;
  Attrs extra;  // further attributes, in source order
  std::optional<std::string> thresholding_xml;
  // When present they replace the name record's columns in outputs.
  std::optional<std::string> standard_name;
  std::optional<std::string> long_name;
  std::optional<std::string> units;
  std::optional<float> sampling_ratio;
  std::optional<float> fold_limit_lower;
  std::optional<float> fold_limit_upper;
  std::optional<bool> is_discrete;
  std::optional<bool> field_folds;
  std::optional<bool> is_quality_field;
};

// ---- Errors --------------------------------------------------------------------------------

// The error of filling a field's storage.
struct FieldError {
  enum class Kind : uint8_t { StorageMismatch, OutOfOrder, OddByteLength, Dimensions, TooManyRows };
  Kind kind = Kind::Dimensions;
  std::string storage;   // StorageMismatch: the storage kind name
  std::string row_kind;  // StorageMismatch: the row kind the caller names
  uint64_t ray = 0;      // OutOfOrder
  uint64_t rows = 0;     // OutOfOrder, TooManyRows
  uint64_t length = 0;   // OddByteLength
  uint64_t rays = 0;     // TooManyRows

  static FieldError storage_mismatch(std::string_view storage, std::string_view row_kind);
  static FieldError out_of_order(uint64_t ray, uint64_t rows);
  static FieldError odd_byte_length(uint64_t length);
  static FieldError dimensions();
  static FieldError too_many_rows(uint64_t rows, uint64_t rays);

  [[nodiscard]] std::string message() const;
  friend bool operator==(const FieldError&, const FieldError&) = default;
};

// ---- Row-by-row filling --------------------------------------------------------------------

// A working view of a field's row count, gate count and absent rows while rows arrive. Per ray
// and field a reader calls prepare, appends the row's elements, then finish.
struct Rows {
  uint32_t& rows;
  uint32_t& gates;
  std::vector<uint32_t>& absent_rows;

  // Makes the storage ready for the row of `ray` with `row_len` elements: widens earlier rows
  // when the row is longer, appends fill rows (recorded as absent) for skipped rays. Returns the
  // gate count the row must occupy.
  template <class T>
  mirvok_radar_base::Result<uint32_t, FieldError> prepare(std::vector<T>& values, uint64_t ray,
                                                          uint64_t row_len, T fill);
  // After the row's elements were appended at `start`: pads (or cuts) it to `gates` elements and
  // sets rows to ray + 1.
  template <class T>
  void finish(std::vector<T>& values, size_t start, uint32_t gates, uint64_t ray, T fill);
};

// The storage re-laid out with `new_gates` elements per row, padded with `fill`.
template <class T>
mirvok_radar_base::Result<std::vector<T>, FieldError> widen_rows(const std::vector<T>& values, uint32_t rows,
                                                                 uint32_t old_gates, uint32_t new_gates,
                                                                 T fill);

// ---- Field ---------------------------------------------------------------------------------

// One quantity of one sweep: rows (rays) by gates, row-major; the element of row r and gate g is
// at r × gates + g. Moves freely; a copy is made only through clone().
struct Field {
  FieldName name;
  FieldAttrs attrs;
  std::vector<uint32_t> absent_rows;  // ascending rays without data for this field
  FieldData data;
  uint32_t first_gate = 0;   // index on the sweep's range where the first gate begins
  uint32_t gate_stride = 1;  // range gates per field gate (0 reads as 1)
  uint32_t rows = 0;
  uint32_t gates = 0;
  Polarization polarization = Polarization::Unspecified;
  Quantity quantity = Quantity::Other;

  // Field::new: rows = stored elements / gates (0 for 0 gates, capped at 2^32−1); quantity and
  // polarization classified from the short name alone.
  [[nodiscard]] static Field make(FieldName name, uint32_t first_gate, uint32_t gate_stride,
                                  uint32_t gates, FieldData data);

  Field(Field&&) noexcept = default;
  Field& operator=(Field&&) noexcept = default;
  explicit Field(const Field&) = default;
  Field& operator=(const Field&) = delete;
  ~Field() = default;
  [[nodiscard]] Field clone() const { return Field(*this); }

  // One gate; none when row or gate lie outside the field or beyond the storage.
  [[nodiscard]] std::optional<GateReading> gate(uint32_t row, uint32_t gate) const;
  // The readings of min(out.size(), gates) gates of `row`, dispatching on storage and coding
  // once for the row; false (and nothing written) when the row lies outside the field or the
  // storage. An absent row reads as NoData throughout.
  bool read_row(uint32_t row, std::span<GateReading> out) const;
  // As read_row, giving only numbers: NaN for every gate that is not a value.
  bool read_row_values(uint32_t row, std::span<float> out) const;

  [[nodiscard]] bool is_absent_row(uint32_t row) const;

  // Centre of the field's first own gate and the spacing of its gates, in metres, on `range`.
  [[nodiscard]] static std::optional<std::pair<double, double>> native_geometry(
      uint32_t first_gate, uint32_t gate_stride, const RangeCoord& range);
  [[nodiscard]] std::optional<std::pair<double, double>> native_geometry(const RangeCoord& range) const {
    return native_geometry(first_gate, gate_stride, range);
  }

  [[nodiscard]] Rows rows_view() { return Rows{rows, gates, absent_rows}; }
  // Pads the field with absent rows up to `ray_count` rows.
  mirvok_radar_base::Status<FieldError> push_absent_rows_to(uint64_t ray_count);
  // Reserves room for `n` more rows of the current gate count; contents do not change. A
  // reservation the allocator refuses is skipped (the rows then grow as they arrive).
  void reserve_rows(size_t n);
  // The fill of the storage kind: the integer coding's fill code or 0; the float fill marker or NaN.
  template <class T>
  [[nodiscard]] T storage_fill() const;

  // prepare, append and finish one row of `ray` in one call. The row's element type must be the
  // storage's; otherwise StorageMismatch naming the storage and `row_kind`.
  template <class T>
  mirvok_radar_base::Status<FieldError> push_row(uint64_t ray, std::span<const T> row, T fill,
                                                 std::string_view row_kind);

 private:
  explicit Field(FieldName n) : name(std::move(n)) {}
};

}  // namespace mirvok_radar_core::model
