// Small helpers through which the FM301 builder makes and reads the data model's value types
// (scalars, arrays, attribute values, field storage), kept in one place.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/values.h"

namespace mirvok_radar_core::fm301::access {

template <class T>
[[nodiscard]] inline model::ScalarValue scalar(T v) {
  return model::ScalarValue(std::in_place_type<T>, v);
}

template <class T>
[[nodiscard]] inline model::ArrayBuf array(std::vector<T> v) {
  return model::ArrayBuf(std::move(v));
}

[[nodiscard]] inline model::AttrValue text(std::string v) { return model::AttrValue(std::move(v)); }
[[nodiscard]] inline model::AttrValue text(std::string_view v) {
  return model::AttrValue(std::string(v));
}
[[nodiscard]] inline model::AttrValue text(const char* v) { return model::AttrValue(std::string(v)); }
[[nodiscard]] inline model::AttrValue truth_text(bool v) { return text(v ? "true" : "false"); }
template <class T>
[[nodiscard]] inline model::AttrValue scalar_attr(T v) {
  return model::AttrValue(scalar(v));
}
[[nodiscard]] inline model::AttrValue attr(model::ScalarValue v) { return model::AttrValue(std::move(v)); }
[[nodiscard]] inline model::AttrValue attr(model::ArrayBuf v) { return model::AttrValue(std::move(v)); }

// Calls fn(value) with the scalar's number in its own type.
template <class Fn>
decltype(auto) visit_scalar(const model::ScalarValue& s, Fn&& fn) {
  return std::visit(std::forward<Fn>(fn), s);
}

// Calls fn(const std::vector<T>&) with the array's elements in their own type (std::string for
// text arrays).
template <class Fn>
decltype(auto) visit_array(const model::ArrayBuf& a, Fn&& fn) {
  return std::visit(std::forward<Fn>(fn), a.base());
}

// Calls fn(storage) with the field's storage alternative (model::IntData<T> or FloatData<T>).
template <class Fn>
decltype(auto) visit_storage(const model::FieldData& data, Fn&& fn) {
  return std::visit(std::forward<Fn>(fn), data.base());
}

template <class S>
struct StorageTraits;
template <class T>
struct StorageTraits<model::IntData<T>> {
  using Element = T;
  static constexpr bool is_float = false;
};
template <class T>
struct StorageTraits<model::FloatData<T>> {
  using Element = T;
  static constexpr bool is_float = true;
};

}  // namespace mirvok_radar_core::fm301::access
