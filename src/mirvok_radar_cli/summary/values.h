// Model values as JSON for the metadata summaries and the FM301 tree dump: attribute values,
// typed arrays, attribute lists and extra variables, and the reshaping of what a summary built
// (attribute lists replaced, nulls dropped, long numeric arrays condensed to statistics).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mirvok_radar_core/model/values.h"

namespace mirvok_radar_cli::summary {

using nlohmann::json;

// A 64-bit float as a JSON number, null when not finite.
[[nodiscard]] inline json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
// A 32-bit float widened to 64 bits.
[[nodiscard]] inline json number(float v) { return number(static_cast<double>(v)); }
template <class T>
[[nodiscard]] json optional_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) return number(*v);
  else return json(*v);
}
// One JSON element per value, floats widened and non-finite ones null.
template <class T>
[[nodiscard]] json numbers(std::span<const T> values) {
  json out = json::array();
  auto& a = out.get_ref<json::array_t&>();
  a.reserve(values.size());
  for (const T& v : values) {
    if constexpr (std::is_floating_point_v<T>) a.push_back(number(v));
    else a.emplace_back(v);
  }
  return out;
}

[[nodiscard]] json attr_value(const mirvok_radar_core::model::AttrValue& value);
[[nodiscard]] json scalar_value(const mirvok_radar_core::model::ScalarValue& value);
[[nodiscard]] json array_value(const mirvok_radar_core::model::ArrayBuf& values);
[[nodiscard]] json attrs_object(const mirvok_radar_core::model::Attrs& attrs);
// "int8" .. "float64", "str" in ArrayBuf order.
[[nodiscard]] std::string_view array_dtype(const mirvok_radar_core::model::ArrayBuf& values);
// Callers pass a non-empty list.
[[nodiscard]] json extra_variables(std::span<const mirvok_radar_core::model::ExtraVariable> variables, bool full);
[[nodiscard]] json summarize_arrays(json value, bool full);
[[nodiscard]] json drop_nulls(json value);
void replace_pairs(json& value, std::string_view key, const mirvok_radar_core::model::Attrs& pairs);

}  // namespace mirvok_radar_cli::summary
