/*
 * Turns an FM301 group tree into a JSON value and prints such a value as CDL-like text.
 * group_value walks the typed tree; write_group_text sees nothing but the resulting JSON, so the
 * key names are the contract between the two: a key renamed on one side alone makes the text lose
 * that part or show "?". Names enter the JSON unchanged and go through terminal_safe only on
 * printing. Both functions call themselves for nested groups.
 */
#include "mirvok_radar_cli/dump/fm301.h"

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_cli/dump/text.h"
#include "mirvok_radar_cli/summary/values.h"

namespace mirvok_radar_cli::dump {

namespace fm = mirvok_radar_core::fm301;
namespace m = mirvok_radar_core::model;
using mirvok_radar_base::terminal_safe;
using nlohmann::json;

namespace {

// Indexed by the kind() of referenced and mapped arrays, so the order must follow that enum, and a
// new kind needs an entry here.
constexpr const char* REF_TYPES[] = {"uint8", "uint16", "int8", "int16", "int32", "float32", "float64"};
// Indexed by the position of the alternative held in m::ScalarValue. The order differs from
// REF_TYPES: index 0 is "int8" here and "uint8" there, so the tables can't be swapped or merged.
constexpr const char* SCALAR_TYPES[] = {"int8", "uint8", "int16", "uint16", "int32",
                                        "uint32", "int64", "uint64", "float32", "float64"};

// An empty list gives an empty object, not null; if a name occurs twice, the later value wins.
json attrs_value(const fm::AttrList& attrs) {
  json o = json::object();
  for (const fm::Attr& a : attrs) o[std::string(a.name.view())] = summary::attr_value(a.value);
  return o;
}

// The result points into o, so it must not outlive it. Null means that o is no object or lacks the
// key; a key holding JSON null still gives a pointer.
const json* member(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// Accepts the null that member returns for a missing key. A value of another type also gives the
// fallback, but an empty string stays empty.
std::string string_or(const json* v, const char* fallback) {
  return v && v->is_string() ? terminal_safe(v->get_ref<const std::string&>()) : fallback;
}

}  // namespace

json group_value(const fm::Group& g) {
  json o = json::object();
  o["name"] = g.name.view().empty() ? std::string("/") : std::string(g.name.view());
  json dims = json::object();
  // nlohmann::json keeps object keys sorted, so dimensions come out by name, while variables and
  // subgroups are arrays and keep the order of the tree.
  for (const fm::Dim& d : g.dims) dims[std::string(d.name.view())] = d.size;
  o["dimensions"] = std::move(dims);
  json vars = json::array();
  for (const fm::Variable& v : g.variables) {
    json x = json::object();
    x["name"] = std::string(v.name.view());
    json vd = json::array();
    for (const auto& d : v.dims) vd.push_back(std::string(d.view()));
    x["dims"] = std::move(vd);
    // Only scalars and strings carry a "value"; for arrays the dump gives the element type without
    // the data. The last branch takes whatever alternative is left, so a type added to the variant
    // needs its own branch before it.
    std::visit([&](const auto& values) {
      using V = std::decay_t<decltype(values)>;
      if constexpr (std::is_same_v<V, fm::RefValues>) {
        x["dtype"] = REF_TYPES[static_cast<size_t>(values.array.kind())];
      } else if constexpr (std::is_same_v<V, fm::MappedValues>) {
        x["dtype"] = REF_TYPES[static_cast<size_t>(values.storage.kind())];
      } else if constexpr (std::is_same_v<V, m::ArrayBuf>) {
        x["dtype"] = summary::array_dtype(values);
      } else if constexpr (std::is_same_v<V, m::ScalarValue>) {
        x["dtype"] = SCALAR_TYPES[values.index()];
        x["value"] = summary::scalar_value(values);
      } else {
        x["dtype"] = "string";
        x["value"] = std::string(values.view());
      }
    }, v.values);
    x["attrs"] = attrs_value(v.attrs);
    vars.push_back(std::move(x));
  }
  o["variables"] = std::move(vars);
  o["attrs"] = attrs_value(g.attrs);
  json groups = json::array();
  for (const fm::Group& c : g.groups) groups.push_back(group_value(c));
  o["groups"] = std::move(groups);
  return o;
}

// Expects the shape group_value builds, yet checks the type of every part, so a missing or
// mistyped section is left out. Subgroups are printed one level deeper, before the closing brace
// of their parent.
mirvok_radar_base::Status<std::error_code> write_group_text(const json& value, size_t indent,
                                                            mirvok_radar_base::TextOut& out) {
  const std::string p(2 * indent, ' ');
  MIRVOK_TRY(out.write(fmt::format("{}group: {} {{\n", p, string_or(member(value, "name"), "?"))));
  if (const json* dims = member(value, "dimensions"); dims && dims->is_object() && !dims->empty()) {
    MIRVOK_TRY(out.write(p + "  dimensions:\n"));
    for (auto it = dims->begin(); it != dims->end(); ++it) {
      MIRVOK_TRY(out.write(fmt::format("{}    {} = {} ;\n", p, terminal_safe(it.key()),
                                       mirvok_radar_base::json_compact(it.value()))));
    }
  }
  if (const json* vars = member(value, "variables"); vars && vars->is_array() && !vars->empty()) {
    MIRVOK_TRY(out.write(p + "  variables:\n"));
    for (const json& v : *vars) {
      const std::string name = string_or(member(v, "name"), "?");
      std::string dims;
      if (const json* d = member(v, "dims"); d && d->is_array()) {
        for (const json& e : *d) {
          if (!e.is_string()) continue;
          // An empty dims marks the first name: "azimuth" and "range" become "(azimuth, range)".
          // With no names there are no parentheses either.
          dims += dims.empty() ? "(" : ", ";
          dims += terminal_safe(e.get_ref<const std::string&>());
        }
        if (!dims.empty()) dims += ")";
      }
      const json* val = member(v, "value");
      // A string variable "mode" holding "ppi" prints as "string mode = ppi ;", without quotes; an
      // array has no "value" and ends after its dimensions.
      MIRVOK_TRY(out.write(fmt::format("{}    {} {}{}{} ;\n", p, string_or(member(v, "dtype"), "?"), name, dims,
                                       val ? " = " + inline_text(*val) : std::string())));
      if (const json* attrs = member(v, "attrs"); attrs && attrs->is_object()) {
        for (auto it = attrs->begin(); it != attrs->end(); ++it) {
          MIRVOK_TRY(out.write(fmt::format("{}      {}:{} = {} ;\n", p, name, terminal_safe(it.key()),
                                           inline_text(it.value()))));
        }
      }
    }
  }
  if (const json* attrs = member(value, "attrs"); attrs && attrs->is_object() && !attrs->empty()) {
    MIRVOK_TRY(out.write(p + "  // group attributes:\n"));
    for (auto it = attrs->begin(); it != attrs->end(); ++it) {
      MIRVOK_TRY(out.write(fmt::format("{}    :{} = {} ;\n", p, terminal_safe(it.key()), inline_text(it.value()))));
    }
  }
  if (const json* groups = member(value, "groups"); groups && groups->is_array()) {
    for (const json& g : *groups) MIRVOK_TRY(write_group_text(g, indent + 1, out));
  }
  return out.write(p + "}\n");
}

}  // namespace mirvok_radar_cli::dump
