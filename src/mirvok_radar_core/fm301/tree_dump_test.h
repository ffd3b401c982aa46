// A plain-text printer of FM301 trees for the golden dumps of the tests: every group, dimension,
// variable, value and attribute in tree order, numbers in shortest round-trip form.
#pragma once

#include <string>

#include <fmt/format.h>

#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_core/fm301/layout.h"
#include "mirvok_radar_core/fm301/model_access.h"

namespace mirvok_radar_core::fm301::testing {

// Takes its argument by value so that decltype(v) is the bare type. With a const reference no
// comparison below would match and everything would print as Text. Only the type counts, so
// callers pass a default value T{}.
inline std::string kind_text(auto v) {
  using T = decltype(v);
  if constexpr (std::is_same_v<T, int8_t>) return "I8";
  else if constexpr (std::is_same_v<T, uint8_t>) return "U8";
  else if constexpr (std::is_same_v<T, int16_t>) return "I16";
  else if constexpr (std::is_same_v<T, uint16_t>) return "U16";
  else if constexpr (std::is_same_v<T, int32_t>) return "I32";
  else if constexpr (std::is_same_v<T, uint32_t>) return "U32";
  else if constexpr (std::is_same_v<T, int64_t>) return "I64";
  else if constexpr (std::is_same_v<T, uint64_t>) return "U64";
  else if constexpr (std::is_same_v<T, float>) return "F32";
  else if constexpr (std::is_same_v<T, double>) return "F64";
  else return "Text";
}

// Puts the text between quotes without escaping, so quotes or line breaks inside it appear as they
// are.
inline std::string quote_text(std::string_view s) { return fmt::format("\"{}\"", s); }

// Writes {1, 2} as [1, 2] and an empty span as [].
template <class T>
std::string list_text(std::span<const T> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    if constexpr (std::is_same_v<T, std::string>) {
      out += quote_text(values[i]);
    } else if constexpr (std::is_floating_point_v<T>) {
      out += mirvok_radar_base::shortest_float_text(values[i]);
    } else if constexpr (std::is_unsigned_v<T>) {
      // Widening to 64 bits keeps the value and lets one format call serve every unsigned width;
      // the signed branch does the same.
      out += fmt::format("{}", static_cast<uint64_t>(values[i]));
    } else {
      out += fmt::format("{}", static_cast<int64_t>(values[i]));
    }
  }
  return out + "]";
}

// Puts the kind before the number, so a uint8_t 3 prints as "U8 3" and a change of type shows in a
// dump even when the number stays the same.
inline std::string scalar_text(const model::ScalarValue& s) {
  return access::visit_scalar(s, [](auto v) {
    using T = decltype(v);
    std::string n;
    if constexpr (std::is_floating_point_v<T>) n = mirvok_radar_base::shortest_float_text(v);
    else if constexpr (std::is_unsigned_v<T>) n = fmt::format("{}", static_cast<uint64_t>(v));
    else n = fmt::format("{}", static_cast<int64_t>(v));
    return fmt::format("{} {}", kind_text(T{}), n);
  });
}

// The kind comes from the element type and not from an element, so an empty array still shows it,
// for example "Array U8[]".
inline std::string array_text(const model::ArrayBuf& a) {
  return access::visit_array(a, [](const auto& v) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    return fmt::format("Array {}{}", kind_text(T{}), list_text(std::span<const T>(v)));
  });
}

// The leading word keeps values apart that would otherwise look alike: a one-element array from a
// scalar, or the text "true" from a boolean.
inline std::string attr_value_text(const model::AttrValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        // The alternatives named here are handled first; what is left goes to scalar_text, so a
        // new alternative of the attribute value needs its own branch before the last one.
        if constexpr (std::is_same_v<X, model::ArrayBuf>) return array_text(x);
        else if constexpr (std::is_same_v<X, std::string>) return "Text " + quote_text(x);
        else if constexpr (std::is_same_v<X, bool>) return x ? "Bool true" : "Bool false";
        else return "Scalar " + scalar_text(x);
      },
      v.base());
}

// Same form as array_text but with the word Ref, so a dump shows whether a variable borrows its
// array or owns it.
inline std::string ref_text(const ArrayRef& a) {
  return visit_array(a, [](auto elements) {
    using T = std::remove_const_t<typename decltype(elements)::value_type>;
    return fmt::format("Ref {}{}", kind_text(T{}), list_text(std::span<const T>(elements.data(), elements.size())));
  });
}

// Appends to out and calls itself for child groups. The order is dimensions, variables with their
// attributes, the group's own attributes, then child groups; changing it, or the spacing, changes
// the dumps that tests compare.
inline void dump_group(const Group& g, int depth, std::string& out) {
  // Two spaces per level. The depth must not be negative, since the cast would turn it into a huge
  // length; dump_view starts at 0 and the recursion only adds to it.
  const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
  out += fmt::format("{}group {}\n", pad, quote_text(g.name.view()));
  for (const Dim& d : g.dims) out += fmt::format("{}  dim {} = {}\n", pad, d.name.view(), d.size);
  for (const Variable& v : g.variables) {
    std::string dims;
    for (std::size_t i = 0; i < v.dims.size(); ++i) dims += (i ? ", " : "") + std::string(v.dims[i].view());
    // Only variables with a field source get this part; for the others nothing is printed.
    std::string source = v.source ? fmt::format(" source=({}, {})", v.source->sweep, v.source->field) : "";
    std::string values = std::visit(
        [](const auto& x) -> std::string {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, RefValues>) {
            return ref_text(x.array);
          } else if constexpr (std::is_same_v<X, MappedValues>) {
            const FieldMapping& m = x.mapping;
            // A null order prints as none and an empty one as []. They differ in meaning: null
            // keeps the stored order, while an empty order supplies no rows and leaves only fill.
            std::string order = m.order ? list_text(std::span<const uint32_t>(*m.order)) : "none";
            // Prints the raw storage and also the result of apply_mapping, so a dump covers both
            // the mapping parameters and the values they produce.
            return fmt::format(
                "Mapped fill={} nrays={} native_gates={} start={} stride={} out_gates={} order={}\n"
                "      storage {}\n      laid out {}",
                scalar_text(m.fill), m.nrays, m.native_gates, m.start, m.stride, m.out_gates, order,
                ref_text(x.storage), array_text(apply_mapping(x.storage, m)));
          } else if constexpr (std::is_same_v<X, model::ArrayBuf>) {
            return array_text(x);
          } else if constexpr (std::is_same_v<X, model::ScalarValue>) {
            return "Scalar " + scalar_text(x);
          } else {
            return "Text " + quote_text(x.view());
          }
        },
        v.values);
    // The values start on a line of their own; a mapped variable goes on for two more lines.
    out += fmt::format("{}  var {}({}){}\n{}    = {}\n", pad, v.name.view(), dims, source, pad, values);
    for (const Attr& a : v.attrs) {
      out += fmt::format("{}    attr {} = {}\n", pad, a.name.view(), attr_value_text(a.value));
    }
  }
  for (const Attr& a : g.attrs) out += fmt::format("{}  attr {} = {}\n", pad, a.name.view(), attr_value_text(a.value));
  // Children come last, one level deeper, so each subtree stays in one block.
  for (const Group& c : g.groups) dump_group(c, depth + 1, out);
}

// The whole view: the tree, then the warnings.
inline std::string dump_view(const VolumeView& view) {
  // The warnings follow the whole tree, one per line in the order the view holds them, and a view
  // without warnings adds nothing.
  std::string out;
  dump_group(view.root(), 0, out);
  for (const ViewWarning& w : view.warnings()) out += fmt::format("warning {}\n", w.message());
  return out;
}

}  // namespace mirvok_radar_core::fm301::testing
