// Attribute values, typed arrays and the variables a format carries beyond the model's own
// slots, with the rules for recognising and reordering per-ray attribute arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirvok_radar_core::model {

// One number of one of ten kinds, in this order: I8, U8, I16, U16, I32, U32, I64, U64, F32, F64.
using ScalarValue =
    std::variant<int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float, double>;

// "I8" .. "F64": the alternative's name (the JSON key of reports).
[[nodiscard]] std::string_view kind_name(const ScalarValue& v);
// The number as a 64-bit float (U64 as unsigned, I64 as signed; nearest float).
[[nodiscard]] double scalar_as_f64(const ScalarValue& v);
// Same kind and the same bits (floats by bit pattern).
[[nodiscard]] bool same_scalar(const ScalarValue& a, const ScalarValue& b);

// A typed list of values of one kind, in this order: I8, U8, I16, U16, I32, U32, I64, F32, F64,
// Text. There is no unsigned 64-bit kind. Multi-dimensional arrays are stored flat, row-major;
// the shape lives with the owner. Equality compares floats by bit pattern (NaN equals the same
// NaN, 0.0 differs from -0.0).
class ArrayBuf
    : public std::variant<std::vector<int8_t>, std::vector<uint8_t>, std::vector<int16_t>,
                          std::vector<uint16_t>, std::vector<int32_t>, std::vector<uint32_t>,
                          std::vector<int64_t>, std::vector<float>, std::vector<double>,
                          std::vector<std::string>> {
 public:
  using Base = std::variant<std::vector<int8_t>, std::vector<uint8_t>, std::vector<int16_t>,
                            std::vector<uint16_t>, std::vector<int32_t>, std::vector<uint32_t>,
                            std::vector<int64_t>, std::vector<float>, std::vector<double>,
                            std::vector<std::string>>;
  using Base::Base;
  ArrayBuf() = default;

  [[nodiscard]] const Base& base() const { return *this; }
  [[nodiscard]] Base& base() { return *this; }

  [[nodiscard]] size_t len() const;
  [[nodiscard]] bool empty() const { return len() == 0; }
  // "I8" .. "Text".
  [[nodiscard]] std::string_view kind_name() const;
  [[nodiscard]] bool is_text() const { return index() == 9; }
  // Element size in bytes (0 for Text).
  [[nodiscard]] size_t element_size() const;

  // Element `index` as a 64-bit float; none for Text or past the end.
  [[nodiscard]] std::optional<double> get_f64(size_t index) const;
  // The rows named by `order` (a row is `row_len` consecutive elements), in that order; none when
  // an index names no whole row. Every index is checked before anything is allocated.
  [[nodiscard]] std::optional<ArrayBuf> take_rows(size_t row_len, std::span<const uint32_t> order) const;
  // An empty array of the same kind.
  [[nodiscard]] ArrayBuf empty_like() const;

  friend bool operator==(const ArrayBuf& a, const ArrayBuf& b);
};

enum class RayAlignment : uint8_t { NotPerRay, KnownPerRay, UnknownPerRay };

// An attribute value: Array, Text, Bool or Scalar (in this order).
class AttrValue : public std::variant<ArrayBuf, std::string, bool, ScalarValue> {
 public:
  using Base = std::variant<ArrayBuf, std::string, bool, ScalarValue>;
  using Base::Base;
  AttrValue() : Base(std::string()) {}
  AttrValue(const char* text) : Base(std::string(text)) {}  // NOLINT: a literal is a text
  AttrValue(std::string_view text) : Base(std::string(text)) {}  // NOLINT

  [[nodiscard]] const Base& base() const { return *this; }
  // "Array", "Text", "Bool" or "Scalar".
  [[nodiscard]] std::string_view kind_name() const;

  [[nodiscard]] const ArrayBuf* as_array() const { return std::get_if<ArrayBuf>(this); }
  [[nodiscard]] const std::string* as_text() const { return std::get_if<std::string>(this); }
  [[nodiscard]] const bool* as_bool() const { return std::get_if<bool>(this); }
  [[nodiscard]] const ScalarValue* as_scalar() const { return std::get_if<ScalarValue>(this); }

  // A numeric reading: a scalar's number, 1 or 0 for a truth value, the element of a one-element
  // numeric array; none otherwise.
  [[nodiscard]] std::optional<double> as_f64() const;
  // Whether this value, as attribute `name` of a sweep with `ray_count` rays, is an array of one
  // entry per ray, and whether the name is known to be per ray.
  [[nodiscard]] RayAlignment ray_alignment(std::string_view name, size_t ray_count) const;
  // The value with its per-ray array put into `order` (entry i is old entry order[i]); any
  // other value, or mismatching lengths or indices, an unchanged copy.
  [[nodiscard]] AttrValue in_ray_order(size_t ray_count, std::span<const uint32_t> order) const;

  friend bool operator==(const AttrValue& a, const AttrValue& b);
};

// Ordered (name, value) pairs; the order is part of every output.
using Attrs = std::vector<std::pair<std::string, AttrValue>>;

// The value of the attribute `name`, the first of that name; nullptr when absent.
[[nodiscard]] const AttrValue* find_attr(const Attrs& attrs, std::string_view name);
// Appends (name, value) unless an attribute of that name is present (the earlier one is kept);
// answers whether it was added.
bool push_attr_if_absent(Attrs& attrs, std::string name, AttrValue value);

// A variable the model carries without a slot of its own, at volume or sweep level.
struct ExtraVariable {
  std::string name;
  // Dimension names, outermost first ("time" first for one row per ray).
  std::vector<std::string> dims;
  // One length per dimension; empty for a variable without dimensions (one value).
  std::vector<uint32_t> shape;
  ArrayBuf values;  // row-major
  Attrs attrs;

  // Whether dims and shape describe the value count (same length, product of the shape equal
  // to the number of values; no dimensions means one value).
  [[nodiscard]] bool shape_matches() const;

  friend bool operator==(const ExtraVariable&, const ExtraVariable&) = default;
};

// The attributes the source file attached to one of its own variables, kept so that a writer
// of the same format can put them back.
struct VariableAttrs {
  Attrs attrs;
  // Group that held the variable; empty when they apply to the variable in any sweep group.
  std::string group;
  std::string variable;

  friend bool operator==(const VariableAttrs&, const VariableAttrs&) = default;
};

}  // namespace mirvok_radar_core::model
