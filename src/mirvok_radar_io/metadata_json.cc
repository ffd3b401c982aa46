/*
 * Renders a metadata record as a stream of sink events by walking its type at compile time. emit()
 * is the centre: it picks a branch from the static type of a value and calls itself for whatever
 * the value contains, while the field names come from the describe tables. The public functions
 * differ in the sink they feed and in whether the record is wrapped under "nexrad". Keys are
 * sorted before they are sent, so the order of the output does not depend on the order of
 * declaration.
 */
#include "mirvok_radar_io/metadata_json.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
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

// These traits tell emit() the shape of a type: the primary template answers false and a partial
// specialization answers true for the one shape it matches.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
// A fixed array counts as a vector because emit() needs nothing but iteration from either.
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

// Goes through the shortest decimal text so that the double shows the digits of the float.
// Widening 0.48339844f directly would give 0.4833984375; parsing its text gives 0.48339844. NaN
// and the infinities have no JSON number and become null.
void float_value(ValueSink& out, float v) {
  if (!std::isfinite(v)) return out.null();
  out.real(std::stod(mirvok_radar_base::shortest_float_text(v)));
}

void instant_value(ValueSink& out, const Instant& t) {
  const auto ymd = t.date();
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), t.hour(),
                              t.minute(), t.second());
  // The fraction is cut to milliseconds, not rounded: 1,999,999 ns gives ".001". The test looks at
  // nanoseconds, so 500 ns still writes ".000".
  if (t.subsec_nanos() != 0) s += fmt::format(".{:03}", t.subsec_nanos() / 1'000'000);
  out.text(s + "Z");
}

// The enumerator's value is the index into its name list, so the list must follow the enumerator
// values from 0 without gaps. A value past the end is written as its number.
template <class E>
void enum_value(ValueSink& out, E e) {
  const auto i = static_cast<size_t>(e);
  if (i < d::Enum<E>::names.size()) return out.text(d::Enum<E>::names[i]);
  out.unsigned_integer(i);
}

void unknown_value(ValueSink& out, uint64_t code) {
  out.begin_object();
  out.key("Unknown");
  out.unsigned_integer(code);
  out.end_object();
}

// Declared ahead because emit_field and emit_table call it before its definition, and lookup by
// argument would not find it for types such as float.
template <class T>
void emit(ValueSink& out, const T& v);

// One instantiation per field gives every field of T the same function signature, which lets
// sorted_fields keep them in one array of pointers.
template <class T, size_t I>
void emit_field(ValueSink& out, const T& v) {
  emit(out, v.*(std::get<I>(d::Record<T>::fields).member));
}

// A record's fields by name, so that objects come out with their keys sorted ("@type", which
// sorts before every field name, comes first).
template <class T>
const auto& sorted_fields() {
  using Emit = void (*)(ValueSink&, const T&);
  // Built and sorted once per record type, on the first call; later calls return the same array.
  static const auto fields = [] {
    constexpr size_t n = std::tuple_size_v<std::decay_t<decltype(d::Record<T>::fields)>>;
    std::array<std::pair<std::string_view, Emit>, n> out{};
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((out[I] = {std::get<I>(d::Record<T>::fields).name, &emit_field<T, I>}), ...);
    }(std::make_index_sequence<n>{});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }();
  return fields;
}

// A table-driven record: one key per row; the rows of one record part sit in a nested record
// named after the part, in the order the parts first appear.
template <class T>
void emit_table(ValueSink& out, const T& record) {
  const auto& rows = d::Table<T>::rows;
  // Rows without a value, or values without a row, are left out.
  const size_t n = std::min(rows.size(), record.values.size());
  const auto emit_row = [&](size_t i) {
    out.key(rows[i].name);
    std::visit([&](const auto& x) { emit(out, x); }, record.values[i]);
  };
  out.begin_object();
  out.key("@type");
  out.text(d::Table<T>::name);
  // Keys sorted: the rows without a part and the parts, each part's rows within it.
  std::vector<std::pair<std::string_view, size_t>> keys;  // (key, row; n for a part)
  for (size_t i = 0; i < n; ++i) {
    if (rows[i].section.empty()) {
      keys.emplace_back(rows[i].name, i);
    } else if (std::none_of(keys.begin(), keys.end(), [&](const auto& k) { return k.first == rows[i].section; })) {
      keys.emplace_back(rows[i].section, n);
    }
  }
  std::sort(keys.begin(), keys.end());
  // Row numbers are below n, so n itself marks a part. Take three rows: "b" without a part, then
  // "y" and "x" in part "a". The keys are (b, 0) and (a, 3), sorted to a, b, and the output is "a"
  // with x and y inside, then "b".
  for (const auto& [key, row] : keys) {
    if (row < n) {
      emit_row(row);
      continue;
    }
    std::vector<std::pair<std::string_view, size_t>> part;
    for (size_t i = 0; i < n; ++i) {
      if (rows[i].section == key) part.emplace_back(rows[i].name, i);
    }
    std::sort(part.begin(), part.end());
    out.key(key);
    out.begin_object();
    out.key("@type");
    out.text(key);
    for (const auto& p : part) emit_row(p.second);
    out.end_object();
  }
  out.end_object();
}

template <class T>
void emit(ValueSink& out, const T& v) {
  // The order of the branches matters: bool is also an integral type and float also a
  // floating-point type, so each must be caught before the general test.
  if constexpr (std::is_same_v<T, bool>) {
    out.boolean(v);
  } else if constexpr (std::is_same_v<T, float>) {
    float_value(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (std::isfinite(v)) {
      out.real(v);
    } else {
      out.null();
    }
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out.integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    out.unsigned_integer(v);
  } else if constexpr (std::is_same_v<T, std::byte>) {
    out.unsigned_integer(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.text(v);
  } else if constexpr (std::is_same_v<T, Instant>) {
    instant_value(out, v);
  } else if constexpr (d::IsEnum<T>) {
    enum_value(out, v);
  } else if constexpr (IsCoded<T>::value) {
    // This form keeps a kind and its code side by side, and the code is written only for the
    // Unknown kind: {Operate, 16} becomes "Operate", {Unknown, 7} becomes {"Unknown": 7}.
    if (v.kind == decltype(v.kind)::Unknown) return unknown_value(out, v.code);
    enum_value(out, v.kind);
  } else if constexpr (IsCodedEnum<T>::value) {
    // This form holds either the known enumerator (alternative 0) or the raw code (alternative 1).
    if (const auto* code = std::get_if<1>(&v.value)) return unknown_value(out, *code);
    enum_value(out, std::get<0>(v.value));
  } else if constexpr (IsOptional<T>::value || IsUnique<T>::value) {
    // An unset value is written as null, so its key stays in the enclosing object.
    if (v) {
      emit(out, *v);
    } else {
      out.null();
    }
  } else if constexpr (IsVariant<T>::value) {
    out.begin_object();
    // The names are indexed by the position of the alternative and must be kept in the order of
    // the variant's types.
    out.key(d::Variant<T>::names[v.index()]);
    std::visit([&](const auto& x) { emit(out, x); }, v);
    out.end_object();
  } else if constexpr (d::IsNewtype<T>) {
    out.begin_object();
    out.key(d::Newtype<T>::name);
    emit(out, v.*d::Newtype<T>::value);
    out.end_object();
  } else if constexpr (d::IsTable<T>) {
    emit_table(out, v);
  } else if constexpr (d::IsRecord<T>) {
    out.begin_object();
    out.key("@type");
    out.text(d::Record<T>::name);
    // Inside this loop emit_field is the function pointer from the sorted array and hides the
    // template of the same name.
    for (const auto& [name, emit_field] : sorted_fields<T>()) {
      out.key(name);
      emit_field(out, v);
    }
    out.end_object();
  } else if constexpr (IsVector<T>::value || std::is_array_v<T>) {
    out.begin_array();
    for (const auto& x : v) emit(out, x);
    out.end_array();
  } else {
    // The condition depends on T, so it fails only when emit() is instantiated for a type that no
    // branch accepts. A new field of such a type stops the build instead of vanishing from the
    // output.
    static_assert(sizeof(T) == 0, "a metadata type without a field list");
  }
}

}  // namespace

bool visit_format_metadata(const FormatMetadata& metadata, ValueSink& sink) {
  // Only the Level II metadata has a JSON form; a Level III product has none.
  const auto* nexrad = metadata.nexrad();
  if (nexrad == nullptr) return false;
  sink.begin_object();
  sink.key("nexrad");
  emit(sink, *nexrad);
  sink.end_object();
  return true;
}

// Returns the bare record, without the "nexrad" key that format_metadata_json puts around it.
nlohmann::json nexrad_metadata_json(const mirvok_radar_io_nexrad::passthrough::NexradMetadata& metadata) {
  mirvok_radar_base::ValueTree sink;
  emit(sink, metadata);
  return sink.take();
}

std::optional<nlohmann::json> format_metadata_json(const FormatMetadata& metadata) {
  mirvok_radar_base::ValueTree sink;
  if (!visit_format_metadata(metadata, sink)) return std::nullopt;
  return sink.take();
}

}  // namespace mirvok_radar_io
