/*
 * Renders a JSON info record as the terminal report, one formatted line at a time, straight into a
 * TextOut. write_text prints the file line and any Level III summary, then passes the "records"
 * object to write_records_text and each entry of "volumes" to write_volume_text. These read the
 * record through small lookup helpers that turn an absent or wrongly typed value into a dash or a
 * skipped line, so an incomplete record still prints. Nothing is kept between calls, and each
 * write's status is checked, so a failed write ends the report with its error while the earlier
 * lines stay written.
 */
#include "mirvok_radar_cli/info/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"

namespace mirvok_radar_cli::info {

using nlohmann::json;

namespace {

// Returns a pointer into `o`, valid only while `o` lives unchanged. nullptr means the key is
// absent or `o` is no object; a key holding JSON null gives a real pointer. Optional lines test
// this pointer, so a null value still prints, as a dash when it goes through text().
const json* member(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::string t(const json& o, const char* key) { return text(member(o, key)); }
std::string f(const json& o, const char* key, int decimals) { return float_text(member(o, key), decimals); }

// The separator goes between parts only, so an empty list gives an empty string and one part
// stands alone.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

struct MessageName {
  int type;
  const char* name;
};
constexpr MessageName MESSAGE_NAMES[] = {
    {1, "Digital Radar Data"},         {2, "RDA Status Data"},
    {3, "Performance/Maintenance Data"}, {4, "Console Message"},
    {5, "Volume Coverage Pattern"},    {6, "RDA Control Commands"},
    {7, "Volume Coverage Pattern"},    {8, "Clutter Censor Zones"},
    {9, "Request for Data"},           {10, "Console Message"},
    {11, "Loop Back Test"},            {12, "Loop Back Test"},
    {13, "Clutter Filter Bypass Map"}, {14, "Spare"},
    {15, "Clutter Filter Map"},        {16, "Reserved/FAA RMS Only"},
    {17, "Reserved/FAA RMS Only"},     {18, "RDA Adaptation Data"},
    {24, "Reserved/FAA RMS Only"},     {25, "Reserved/FAA RMS Only"},
    {26, "Reserved/FAA RMS Only"},     {29, "Reserved"},
    {31, "Digital Radar Data Generic Format"}, {32, "RDA PRF Data"},
    {33, "RDA Log Data"},
};

// Looks the type up by linear scan, so the table needs no order. Types 20 to 23 share one label
// here instead of four table rows, and any other number without a row falls through to the plain
// form: 19 gives "type 19", while 21 gives "21 Reserved".
std::string message_label(int type) {
  for (const auto& m : MESSAGE_NAMES) {
    if (m.type == type) return fmt::format("{} {}", type, m.name);
  }
  if (type >= 20 && type <= 23) return fmt::format("{} Reserved", type);
  return fmt::format("type {}", type);
}

// A decimal 0 to 255 with an optional leading "+" (leading zeros allowed).
std::optional<int> message_type(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  int v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checking after each digit keeps `v` at 2559 or less before the test, so a key with very many
    // digits cannot overflow the int. "0031" gives 31, "256" gives none.
    if (v > 255) return std::nullopt;
  }
  return v;
}

// Lets a line be written as a call whose status goes straight to MIRVOK_TRY. It borrows the
// output, adds no newline and does no buffering, so callers end their own text with "\n".
class Lines {
 public:
  explicit Lines(TextOut& out) : out_(out) {}
  Status<std::error_code> operator()(std::string_view line) { return out_.write(line); }

 private:
  TextOut& out_;
};

// Eight columns, then the field list and the tail: ten placeholders. It is passed through
// fmt::runtime, so a mismatch with the arguments in table_row shows up as an exception at run time
// and not as a compile error.
const std::string_view ROW_FORMAT = "  {} {}  {} {} {} {} {} {}  {}{}\n";

// The heading and the sweep rows both go through here, which is what keeps them aligned. The third
// column, the mode, is the one padded on the right because it holds words; the others are
// right-aligned. The field list comes last, unpadded, since its length varies.
std::string table_row(const std::array<std::string, 8>& c, std::string_view fields, std::string_view tail) {
  return fmt::format(fmt::runtime(ROW_FORMAT), pad(c[0], 5, true), pad(c[1], 6, true), pad(c[2], 22, false),
                     pad(c[3], 5, true), pad(c[4], 5, true), pad(c[5], 7, true), pad(c[6], 8, true),
                     pad(c[7], 7, true), fields, tail);
}

}  // namespace

// Strings are treated apart from other values because compact JSON would put quotes around them.
// Numbers, booleans, arrays and objects take the JSON form, so 12 prints as 12.
std::string text(const json* value) {
  if (value == nullptr || value->is_null()) return "-";
  if (value->is_string()) return mirvok_radar_base::terminal_safe(value->get_ref<const std::string&>());
  return mirvok_radar_base::json_compact(*value);
}

std::string float_text(const json* value, int decimals) {
  if (value == nullptr || !value->is_number()) return "-";
  const double v = value->get<double>();
  if (!std::isfinite(v)) return "-";
  // printf rounds the exact binary value, an exact tie to the even digit.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string human_bytes(uint64_t n) {
  if (n <= 999) return fmt::format("{} B", n);
  static constexpr const char* UNITS[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1000.0;
  size_t unit = 0;
  // Stops at the last unit, so sizes of 1000 TB and more keep growing in TB instead of running
  // past the end of UNITS.
  while (v >= 1000.0 && unit < 3) {
    v /= 1000.0;
    ++unit;
  }
  // The number of decimals is chosen before rounding. 999999 bytes is 999.999 kB, still below
  // 1000, so it stays in kB and rounds to "1000 kB".
  const int decimals = v < 10.0 ? 2 : v < 100.0 ? 1 : 0;
  const json number = v;
  return fmt::format("{} {}", float_text(&number, decimals), UNITS[unit]);
}

std::string pad(std::string_view s, size_t width, bool right) {
  size_t points = 0;
  for (char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é", two bytes long,
    // counts as one and gets two spaces at width 3. Counting bytes would misalign columns holding
    // non-ASCII text.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++points;
  }
  if (points >= width) return std::string(s);
  const std::string fill(width - points, ' ');
  return right ? fill + std::string(s) : std::string(s) + fill;
}

// The header and records lines are printed whatever the object holds. The message, cut and error
// lines appear only when their key holds the expected object or array.
Status<std::error_code> write_records_text(const json& records, TextOut& out) {
  Lines line(out);
  if (records.is_object() && records.contains("tape")) {
    MIRVOK_TRY(line(fmt::format("  header    {} {} {}\n", t(records, "tape"), t(records, "site"), t(records, "header_time"))));
  } else {
    MIRVOK_TRY(line("  header    none (an intermediate real-time chunk or a bare record)\n"));
  }
  MIRVOK_TRY(line(fmt::format("  records   {} bytes decompressed\n", t(records, "record_bytes"))));
  if (const json* messages = member(records, "messages"); messages && messages->is_object()) {
    std::vector<std::pair<int, std::string>> pairs;
    for (auto it = messages->begin(); it != messages->end(); ++it) {
      // Keys that are not message numbers are skipped without a line. The count goes through
      // text(), so a count of another JSON type still prints.
      if (const auto type = message_type(it.key())) pairs.emplace_back(*type, text(&it.value()));
    }
    // JSON object keys come in string order, which puts "13" before "2"; sorting by the parsed
    // number restores numeric order. Keys such as "5" and "+5" parse alike, stay separate lines
    // and are ordered by their count text.
    std::sort(pairs.begin(), pairs.end());
    for (const auto& [type, count] : pairs) {
      MIRVOK_TRY(line(fmt::format("  message   {} x {}\n", count, message_label(type))));
    }
  }
  if (const json* cuts = member(records, "elevations"); cuts && cuts->is_array()) {
    for (const json& e : *cuts) {
      std::vector<std::string> moments;
      if (const json* ms = member(e, "moments"); ms && ms->is_array()) {
        for (const json& mo : *ms) moments.push_back(text(&mo));
      }
      MIRVOK_TRY(line(fmt::format("  cut {}   {} deg, {} radials, azimuth {} to {}, {} to {}, status {}, {}\n",
                                  pad(t(e, "elevation_number"), 3, true), f(e, "elevation_deg", 2), t(e, "radials"),
                                  f(e, "azimuth_first_deg", 2), f(e, "azimuth_last_deg", 2), t(e, "first_time"),
                                  t(e, "last_time"), t(e, "radial_statuses"), join(moments, " "))));
    }
  }
  if (const json* errors = member(records, "errors"); errors && errors->is_array()) {
    for (const json& e : *errors) MIRVOK_TRY(line(fmt::format("  error     {}\n", text(&e))));
  }
  return {};
}

// Writes one volume's block. `index` is printed as passed, counting from zero, and `count` only
// decides whether the heading line is needed to tell several volumes apart.
Status<std::error_code> write_volume_text(const json& v, size_t index, size_t count, TextOut& out) {
  Lines line(out);
  if (count > 1) {
    const json* label = member(v, "label");
    MIRVOK_TRY(line(fmt::format("volume {}{}\n", index, label ? ": " + text(label) : std::string())));
  }
  std::string site = t(v, "site");
  if (const json* name = member(v, "site_name")) site = fmt::format("{} ({})", site, text(name));
  MIRVOK_TRY(line(fmt::format("  site      {}  {} N  {} E  {} m\n", site, f(v, "latitude_deg", 4),
                              f(v, "longitude_deg", 4), f(v, "altitude_m", 0))));
  std::string time = t(v, "time_reference");
  if (const json* rays = member(v, "ray_times")) {
    time = fmt::format("{}  (rays {} to {})", time, t(*rays, "start"), t(*rays, "end"));
  }
  MIRVOK_TRY(line(fmt::format("  time      {}\n", time)));
  std::vector<std::string> source = {t(v, "source_format")};
  // The format is always the first item, as a dash if missing, while these three are left out when
  // absent so that the line has no empty places.
  for (const char* key : {"source_version", "conventions", "compression"}) {
    if (const json* x = member(v, key)) source.push_back(text(x));
  }
  MIRVOK_TRY(line(fmt::format("  source    {}\n", join(source, ", "))));
  const json* vcp = member(v, "vcp");
  const json* scan_name = member(v, "scan_name");
  if (vcp || scan_name) {
    std::vector<std::string> scan;
    if (vcp) scan.push_back("VCP " + mirvok_radar_base::json_compact(*vcp));
    if (scan_name) scan.push_back(text(scan_name));
    MIRVOK_TRY(line(fmt::format("  scan      {}\n", join(scan, ", "))));
  }
  if (const json* nexrad = member(v, "nexrad")) {
    std::vector<std::string> messages;
    if (const json* ms = member(*nexrad, "metadata_messages"); ms && ms->is_array()) {
      for (const json& mo : *ms) messages.push_back(text(&mo));
    }
    std::string problems;
    if (const json* errors = member(*nexrad, "metadata_errors"); errors && errors->is_array()) {
      problems = fmt::format(", {} metadata problems", errors->size());
    }
    MIRVOK_TRY(line(fmt::format("  level2    RDA build {}, metadata messages {}{}\n", t(*nexrad, "rda_build"),
                                messages.empty() ? std::string("none") : join(messages, " "), problems)));
  }
  MIRVOK_TRY(line(fmt::format("  sweeps    {} sweeps, {} rays\n", t(v, "sweep_count"), t(v, "ray_count"))));
  // The list of cut sweeps takes precedence over the general message. An empty list must not match
  // here, or it would hide a text under "incomplete" and print a line with no sweep numbers.
  if (const json* cut = member(v, "incomplete_sweeps"); cut && cut->is_array() && !cut->empty()) {
    std::vector<std::string> indices;
    for (const json& x : *cut) indices.push_back(text(&x));
    MIRVOK_TRY(line(fmt::format("  partial   incomplete volume: sweep {} cut short\n", join(indices, ", "))));
  } else if (const json* stop = member(v, "incomplete"); stop && stop->is_string()) {
    MIRVOK_TRY(line(fmt::format("  partial   {}\n", text(stop))));
  }
  if (const json* warnings = member(v, "warnings"); warnings && warnings->is_array()) {
    for (const json& w : *warnings) MIRVOK_TRY(line(fmt::format("  warning   {}\n", text(&w))));
  }
  const json* sweeps = member(v, "sweeps");
  if (sweeps && sweeps->is_array() && !sweeps->empty()) {
    MIRVOK_TRY(line(table_row({"sweep", "angle", "mode", "rays", "gates", "gate_m", "range_km", "nyq_m/s"}, "fields", "")));
    for (const json& s : *sweeps) {
      std::vector<std::string> fields;
      if (const json* fs = member(s, "fields"); fs && fs->is_array()) {
        for (const json& x : *fs) fields.push_back(text(&x));
      }
      const json* complete = member(s, "complete");
      // Only an explicit false marks the row. A missing or non-boolean "complete" leaves the tail
      // empty, so a record without that key does not look damaged.
      const bool incomplete = complete && complete->is_boolean() && !complete->get<bool>();
      MIRVOK_TRY(line(table_row({t(s, "index"), f(s, "fixed_angle_deg", 2), t(s, "mode"), t(s, "rays"), t(s, "gates"),
                                 f(s, "gate_spacing_m", 0), f(s, "max_range_km", 1), f(s, "nyquist_mps", 1)},
                                join(fields, " "), incomplete ? "  (incomplete)" : "")));
    }
  }
  return {};
}

Status<std::error_code> write_text(const json& record, TextOut& out) {
  Lines line(out);
  uint64_t size = 0;
  if (const json* s = member(record, "size_bytes");
      s && s->is_number_integer() && (s->is_number_unsigned() || s->get<int64_t>() >= 0)) {
    size = s->get<uint64_t>();
  }
  MIRVOK_TRY(line(fmt::format("{}  {}  {}\n", t(record, "path"), human_bytes(size), t(record, "format"))));
  if (const json* l3 = member(record, "level3"); l3 && l3->is_object()) {
    const json* message = member(*l3, "message");
    if (message && message->is_string()) {
      // "product" selects the full product summary; any other string gets the one-line message
      // form. If the message is missing or no string, both are skipped, yet the no_data_array
      // reason below can still print.
      if (message->get_ref<const std::string&>() == "product") {
        const json& p = *l3;
        MIRVOK_TRY(line(fmt::format("  product   {} {} ({}), code {}\n", t(p, "mnemonic"), t(p, "product_name"),
                                    t(p, "kind"), t(p, "product_code"))));
        MIRVOK_TRY(line(fmt::format("  header    {} {}\n", t(p, "wmo_heading"), t(p, "awips_id"))));
        MIRVOK_TRY(line(fmt::format("  time      volume scan {}, generated {}\n", t(p, "volume_scan_time"),
                                    t(p, "generation_time"))));
        MIRVOK_TRY(line(fmt::format("  radar     {} N {} E {} ft, VCP {}, elevation {} ({} deg)\n",
                                    f(p, "latitude_deg", 4), f(p, "longitude_deg", 4), t(p, "height_ft"), t(p, "vcp"),
                                    t(p, "elevation_number"), f(p, "elevation_deg", 2))));
        std::vector<std::string> blocks = {fmt::format("{} symbology packets", t(p, "symbology_packets"))};
        // The symbology count is always listed, whereas the graphic and tabular page counts appear
        // only if their keys exist, so an absent block is not shown as a dash.
        if (const json* g = member(p, "graphic_pages")) blocks.push_back(mirvok_radar_base::json_compact(*g) + " graphic pages");
        if (const json* tp = member(p, "tabular_pages")) blocks.push_back(mirvok_radar_base::json_compact(*tp) + " tabular pages");
        MIRVOK_TRY(line(fmt::format("  blocks    {}\n", join(blocks, ", "))));
      } else {
        MIRVOK_TRY(line(fmt::format("  message   {} {}\n", text(message), t(*l3, "wmo_heading"))));
      }
    }
    if (const json* reason = member(*l3, "no_data_array")) {
      MIRVOK_TRY(line(fmt::format("  data      none: {}\n", text(reason))));
    }
  }
  if (const json* records = member(record, "records")) MIRVOK_TRY(write_records_text(*records, out));
  if (const json* volumes = member(record, "volumes"); volumes && volumes->is_array()) {
    for (size_t i = 0; i < volumes->size(); ++i) MIRVOK_TRY(write_volume_text((*volumes)[i], i, volumes->size(), out));
  }
  return {};
}

}  // namespace mirvok_radar_cli::info
