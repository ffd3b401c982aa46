#include "mirvok_radar_io/metadata_json.h"

#include <cmath>
#include <memory>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_io_nexrad/passthrough/describe.h"

namespace mirvok_radar_io {
namespace {

namespace d = mirvok_radar_io_nexrad::describe;
namespace msg = mirvok_radar_io_nexrad::messages;
using mirvok_radar_core::model::Instant;
using nlohmann::json;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T, size_t N>
struct IsVector<std::array<T, N>> : std::true_type {};
template <class T>
struct IsUnique : std::false_type {};
template <class T>
struct IsUnique<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsCoded : std::false_type {};
template <class K, class C>
struct IsCoded<msg::Coded<K, C>> : std::true_type {};
template <class T>
struct IsCodedEnum : std::false_type {};
template <class K, class C>
struct IsCodedEnum<msg::CodedEnum<K, C>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

// A 32-bit float as the shortest decimal that reads back to it; not finite gives null.
json float_json(float v) {
  if (!std::isfinite(v)) return nullptr;
  return std::stod(mirvok_radar_base::shortest_float_text(v));
}

json instant_json(const Instant& t) {
  const auto ymd = t.date();
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), t.hour(),
                              t.minute(), t.second());
  if (t.subsec_nanos() != 0) s += fmt::format(".{:03}", t.subsec_nanos() / 1'000'000);
  return s + "Z";
}

template <class E>
json enum_json(E e) {
  const auto i = static_cast<size_t>(e);
  return i < d::Enum<E>::names.size() ? json(std::string(d::Enum<E>::names[i])) : json(i);
}

json unknown_json(uint64_t code) { return json{{"Unknown", code}}; }

template <class T>
json value_json(const T& v);

json table_value_json(const msg::TableValue& v) {
  return std::visit([](const auto& x) { return value_json(x); }, v);
}

// A table-driven record: one key per row; rows of a record part sit in a nested record named
// after the part.
template <class T>
json table_json(const T& record) {
  json out = json::object();
  out["@type"] = std::string(d::Table<T>::name);
  const auto& rows = d::Table<T>::rows;
  for (size_t i = 0; i < rows.size() && i < record.values.size(); ++i) {
    json value = table_value_json(record.values[i]);
    if (rows[i].section.empty()) {
      out[std::string(rows[i].name)] = std::move(value);
      continue;
    }
    json& part = out[std::string(rows[i].section)];
    if (part.is_null()) part = json{{"@type", std::string(rows[i].section)}};
    part[std::string(rows[i].name)] = std::move(value);
  }
  return out;
}

template <class T>
json value_json(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_same_v<T, float>) {
    return float_json(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::isfinite(v) ? json(v) : json(nullptr);
  } else if constexpr (std::is_integral_v<T>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::byte>) {
    return static_cast<unsigned>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, Instant>) {
    return instant_json(v);
  } else if constexpr (d::IsEnum<T>) {
    return enum_json(v);
  } else if constexpr (IsCoded<T>::value) {
    if (v.kind == decltype(v.kind)::Unknown) return unknown_json(v.code);
    return enum_json(v.kind);
  } else if constexpr (IsCodedEnum<T>::value) {
    if (const auto* code = std::get_if<1>(&v.value)) return unknown_json(*code);
    return enum_json(std::get<0>(v.value));
  } else if constexpr (IsOptional<T>::value) {
    return v ? value_json(*v) : json(nullptr);
  } else if constexpr (IsUnique<T>::value) {
    return v ? value_json(*v) : json(nullptr);
  } else if constexpr (IsVariant<T>::value) {
    return std::visit(
        [&](const auto& x) { return json{{std::string(d::Variant<T>::names[v.index()]), value_json(x)}}; }, v);
  } else if constexpr (d::IsNewtype<T>) {
    return json{{std::string(d::Newtype<T>::name), value_json(v.*d::Newtype<T>::value)}};
  } else if constexpr (d::IsTable<T>) {
    return table_json(v);
  } else if constexpr (d::IsRecord<T>) {
    json out = json::object();
    out["@type"] = std::string(d::Record<T>::name);
    std::apply([&](const auto&... f) { ((out[std::string(f.name)] = value_json(v.*(f.member))), ...); },
               d::Record<T>::fields);
    return out;
  } else if constexpr (IsVector<T>::value || std::is_array_v<T>) {
    json out = json::array();
    for (const auto& x : v) out.push_back(value_json(x));
    return out;
  } else {
    static_assert(sizeof(T) == 0, "a metadata type without a field list");
  }
}

}  // namespace

nlohmann::json nexrad_metadata_json(const mirvok_radar_io_nexrad::passthrough::NexradMetadata& metadata) {
  return value_json(metadata);
}

std::optional<nlohmann::json> format_metadata_json(const FormatMetadata& metadata) {
  if (!metadata.nexrad) return std::nullopt;
  json out = json::object();
  out["nexrad"] = nexrad_metadata_json(*metadata.nexrad);
  return out;
}

}  // namespace mirvok_radar_io
