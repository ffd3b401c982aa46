/*
 * Converts model values to JSON and reshapes finished JSON for output. Scalars and typed arrays
 * are converted by visiting their variants, and attribute lists and extra variables are built from
 * those conversions. The reshaping functions work on JSON alone: summarize_arrays and drop_nulls
 * take a value and return the new one, while replace_pairs edits its argument in place. No state
 * is kept between calls.
 */
#include "mirvok_radar_cli/summary/values.h"

#include <algorithm>
#include <set>
#include <string>

namespace mirvok_radar_cli::summary {

namespace m = mirvok_radar_core::model;

// Integers are widened to 64 bits by signedness, and floats go through number, so NaN or infinity
// becomes null.
json scalar_value(const m::ScalarValue& value) {
  return std::visit([](auto v) -> json {
    if constexpr (std::is_floating_point_v<decltype(v)>) return number(v);
    else if constexpr (std::is_signed_v<decltype(v)>) return json(static_cast<int64_t>(v));
    else return json(static_cast<uint64_t>(v));
  }, value);
}

json array_value(const m::ArrayBuf& values) {
  return std::visit([](const auto& vec) -> json {
    using T = typename std::decay_t<decltype(vec)>::value_type;
    if constexpr (std::is_same_v<T, std::string>) {
      json out = json::array();
      for (const auto& s : vec) out.push_back(s);
      return out;
    } else {
      return numbers(std::span<const T>(vec));
    }
  }, values.base());
}

json attr_value(const m::AttrValue& value) {
  if (const auto* a = value.as_array()) return array_value(*a);
  if (const auto* t = value.as_text()) return json(*t);
  if (const auto* b = value.as_bool()) return json(*b);
  // Arrays, texts and bools have returned by now. The scalar pointer is dereferenced untested, so
  // a new kind of attribute needs its own branch above.
  return scalar_value(*value.as_scalar());
}

json attrs_object(const m::Attrs& attrs) {
  json out = json::object();
  // Names whose entry is an array built here from repeats. It tells them from attributes that are
  // arrays themselves: 1, 2, 3 under one name give [1,2,3], but [1,2] followed by 3 gives
  // [[1,2],3].
  std::set<std::string, std::less<>> collected;
  for (const auto& [name, value] : attrs) {
    json v = attr_value(value);
    auto it = out.find(name);
    if (it == out.end()) {
      out[name] = std::move(v);
    } else if (it->is_array() && collected.contains(name)) {
      it->push_back(std::move(v));
    } else {
      json pair = json::array();
      pair.push_back(std::move(*it));
      pair.push_back(std::move(v));
      *it = std::move(pair);
      collected.insert(name);
    }
  }
  return out;
}

std::string_view array_dtype(const m::ArrayBuf& values) {
  // Indexed by the variant's position, so the names must keep the order of ArrayBuf's
  // alternatives.
  static constexpr std::string_view NAMES[] = {"int8",  "uint8", "int16",   "uint16",  "int32",
                                               "uint32", "int64", "float32", "float64", "str"};
  return NAMES[values.index()];
}

json extra_variables(std::span<const m::ExtraVariable> variables, bool full) {
  json out = json::array();
  for (const m::ExtraVariable& v : variables) {
    json o = json::object();
    if (!v.attrs.empty()) o["attrs"] = attrs_object(v.attrs);
    o["dims"] = v.dims;
    o["dtype"] = array_dtype(v.values);
    o["name"] = v.name;
    o["shape"] = v.shape;
    o["values"] = summarize_arrays(array_value(v.values), full);
    out.push_back(std::move(o));
  }
  return out;
}

json summarize_arrays(json value, bool full) {
  if (full) return value;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) *it = summarize_arrays(std::move(*it), false);
    return value;
  }
  if (!value.is_array()) return value;
  // Arrays of 17 or more numbers or nulls are condensed; one of 16, or one holding any other
  // element, is kept and its elements are visited instead.
  const bool numeric = value.size() > 16 && std::all_of(value.begin(), value.end(), [](const json& e) {
                         return e.is_number() || e.is_null();
                       });
  if (!numeric) {
    for (auto& e : value) e = summarize_arrays(std::move(e), false);
    return value;
  }
  uint64_t missing = 0;
  std::optional<double> lo;
  std::optional<double> hi;
  for (const json& e : value) {
    if (e.is_null()) {
      ++missing;
      continue;
    }
    const double d = e.get<double>();
    if (!lo || d < *lo) lo = d;
    if (!hi || d > *hi) hi = d;
  }
  // Integers come out as floats too, in line with min and max.
  const auto as_float = [](const json& e) -> json { return e.is_null() ? json(nullptr) : json(e.get<double>()); };
  json out = json::object();
  out["count"] = value.size();
  out["missing"] = missing;
  out["first"] = as_float(value.front());
  out["last"] = as_float(value.back());
  // With nulls alone there is no minimum, so min and max are left out and missing equals count.
  if (lo) {
    out["min"] = *lo;
    out["max"] = *hi;
  }
  return out;
}

// Works down through nested objects but returns arrays as they are, so nulls inside them keep
// their positions. An object left without members stays as {}.
json drop_nulls(json value) {
  if (!value.is_object()) return value;
  json out = json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it->is_null()) continue;
    out[it.key()] = drop_nulls(std::move(*it));
  }
  return out;
}

void replace_pairs(json& value, std::string_view key, const m::Attrs& pairs) {
  if (!value.is_object()) return;
  // An empty list removes the key; otherwise the key is overwritten, or added if absent.
  if (pairs.empty()) {
    value.erase(std::string(key));
  } else {
    value[std::string(key)] = attrs_object(pairs);
  }
}

}  // namespace mirvok_radar_cli::summary
