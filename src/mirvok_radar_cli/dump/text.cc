/*
 * Prints a Document as indented text, two spaces per level. write_text sets the order of the
 * sections and passes their JSON parts to write_value. That function and write_entry call each
 * other down the tree: write_value goes through members or elements, and write_entry decides
 * whether a value fits beside its key or needs lines of its own. What fits on one line ends in
 * inline_text.
 */
#include "mirvok_radar_cli/dump/text.h"

#include <algorithm>

#include <fmt/format.h>

#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_base/text.h"

namespace mirvok_radar_cli::dump {

using mirvok_radar_base::terminal_safe;
using nlohmann::json;

namespace {

std::string indentation(size_t indent) { return std::string(2 * indent, ' '); }

// The limit counts bytes, not characters, and a string of exactly 40 is still simple. Nested
// arrays and objects count as complex even when empty.
bool is_complex(const json& e) {
  return e.is_array() || e.is_object() || (e.is_string() && e.get_ref<const std::string&>().size() > 40);
}

// One complex element is enough to split the whole array: [1, 2] stays on one line, but [[1, 2],
// [3, 4]] becomes "[0]: [1, 2]" and "[1]: [3, 4]".
bool has_complex(const json& v) { return v.is_array() && std::any_of(v.begin(), v.end(), is_complex); }

}  // namespace

// Strings appear without quotes, also inside arrays, which are handled by recursion at any depth.
std::string inline_text(const json& value) {
  if (value.is_string()) return terminal_safe(value.get_ref<const std::string&>());
  if (value.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < value.size(); ++i) {
      if (i) out += ", ";
      out += inline_text(value[i]);
    }
    return out + "]";
  }
  return mirvok_radar_base::json_compact(value);
}

// An empty object writes nothing, and a simple value gets a line without a key, so callers print
// the heading first.
Status<std::error_code> write_value(const json& value, size_t indent, TextOut& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) MIRVOK_TRY(write_entry(it.key(), it.value(), indent, out));
    return {};
  }
  if (has_complex(value)) {
    for (size_t i = 0; i < value.size(); ++i) MIRVOK_TRY(write_entry(fmt::format("[{}]", i), value[i], indent, out));
    return {};
  }
  return out.write(indentation(indent) + inline_text(value) + "\n");
}

Status<std::error_code> write_entry(std::string_view key, const json& value, size_t indent, TextOut& out) {
  const std::string p = indentation(indent);
  const std::string shown_key = terminal_safe(key);
  // An empty object is kept out of this branch because write_value would leave its heading with
  // nothing below; it is printed beside its key instead.
  if ((value.is_object() && !value.empty()) || has_complex(value)) {
    MIRVOK_TRY(out.write(p + shown_key + ":\n"));
    return write_value(value, indent + 1, out);
  }
  if (value.is_string() && value.get_ref<const std::string&>().find('\n') != std::string::npos) {
    MIRVOK_TRY(out.write(p + shown_key + ":\n"));
    std::string_view rest = value.get_ref<const std::string&>();
    // Splitting comes before terminal_safe so that line breaks survive as layout. "a\r\nb\n" gives
    // the lines "a" and "b": the final newline leaves rest empty and adds no blank line, while
    // blank lines in the middle are kept.
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      MIRVOK_TRY(out.write(p + "  " + terminal_safe(line) + "\n"));
      // Without this exit, nl + 1 would wrap to 0 after the last line and the loop would never
      // end.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return {};
  }
  return out.write(p + shown_key + ": " + inline_text(value) + "\n");
}

Status<std::error_code> write_text(const Document& doc, TextOut& out) {
  MIRVOK_TRY(out.write(fmt::format("path: {}\nsize_bytes: {}\nformat: {}\n", terminal_safe(doc.path), doc.size_bytes,
                                   doc.format)));
  if (doc.level3) {
    MIRVOK_TRY(out.write("level3:\n"));
    MIRVOK_TRY(write_value(level3_value(*doc.level3->message, doc.level3->data), 1, out));
  }
  if (doc.records) {
    MIRVOK_TRY(out.write("records:\n"));
    MIRVOK_TRY(write_value(*doc.records, 1, out));
  }
  std::string line;
  for (size_t v = 0; v < doc.volumes.size(); ++v) {
    const VolumeDoc& vd = doc.volumes[v];
    MIRVOK_TRY(out.write(fmt::format("volume {}:\n", v)));
    // The label has two levels that can each be unset; the line appears only if both are set.
    if (vd.label && *vd.label) MIRVOK_TRY(out.write(fmt::format("  label: {}\n", terminal_safe(**vd.label))));
    MIRVOK_TRY(write_value(vd.volume, 1, out));
    if (vd.format_metadata) {
      MIRVOK_TRY(out.write("  format_metadata:\n"));
      MIRVOK_TRY(write_value(*vd.format_metadata, 2, out));
    }
    for (const SweepDoc& s : vd.sweeps) {
      const auto index = s.metadata.find("index");
      // A sweep without an "index" is headed "sweep null". The index shows again below, since the
      // metadata is printed whole.
      MIRVOK_TRY(out.write(fmt::format("  sweep {}:\n",
                                       index == s.metadata.end() ? "null" : mirvok_radar_base::json_compact(*index))));
      MIRVOK_TRY(write_value(s.metadata, 2, out));
      for (const FieldDoc& f : s.fields) {
        const auto name = f.metadata.find("name");
        const bool named = name != f.metadata.end() && name->is_string();
        MIRVOK_TRY(out.write(fmt::format("    field {}:\n", named ? terminal_safe(name->get_ref<const std::string&>()) : "?")));
        MIRVOK_TRY(write_value(f.metadata, 3, out));
        // A field without data still shows its metadata.
        if (!f.data) continue;
        MIRVOK_TRY(out.write("      data:\n"));
        const auto& field = *f.data;
        for (uint32_t r = 0; r < field.rows; ++r) {
          line = fmt::format("        {}:", r);
          for (uint32_t g = 0; g < field.gates; ++g) {
            const auto reading = field.gate(r, g);
            // The dash holds the gate's place, so the position in the row remains the gate number:
            // a row 0 whose middle gate alone has a value, 1.5, reads "0: - 1.5 -". A missing
            // reading and one that is not a value look the same.
            if (!reading || !reading->is_value()) {
              line += " -";
            } else {
              line += ' ';
              line += mirvok_radar_base::shortest_float_text(reading->value);
            }
          }
          line += '\n';
          MIRVOK_TRY(out.write(line));
        }
      }
    }
  }
  return {};
}

}  // namespace mirvok_radar_cli::dump
