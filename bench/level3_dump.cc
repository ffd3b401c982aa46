// Prints a JSON line per Level III file named on the command line: message header, description
// block, packets per layer, radial and raster dimensions, generic products and text pages, the
// values tests/python/test_level3.py compares against MetPy's reading of the same files.
//   level3_dump FILE...   (--debug FILE prints the debug form of the whole message instead)
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_io_level3/debug.h"
#include "mirvok_radar_io_level3/level3.h"
#include "mirvok_radar_io_level3/levels.h"
#include "mirvok_radar_io_level3/records.h"

namespace {

using namespace mirvok_radar_io_level3;
using mirvok_radar_io_level3::records::quote;

// Returns the time with its JSON quotes already around it, such as "2016-06-01T15:00:25", so
// callers insert it as it is and must not pass it through quote().
std::string iso(const mirvok_radar_core::model::Instant& t) {
  const auto ymd = t.date();
  return fmt::format("\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}\"", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                     t.hour(), t.minute(), t.second());
}

// Looked up by the index of the variant in Packet::value, so the names must keep the order and
// number of its alternatives.
const char* const PACKET_NAMES[] = {"Radial", "Raster", "DigitalPrecip", "Generic", "Text",
                                    "Symbol", "Vectors", "Contour", "Irm", "Unknown"};

// Builds one complete JSON object. The kind comes first for every packet, and a packet type
// without a branch below gives nothing but its kind.
std::string packet_json(const packets::Packet& p) {
  std::string out = fmt::format("{{\"kind\": \"{}\"", PACKET_NAMES[p.value.index()]);
  if (const auto* r = std::get_if<packets::RadialPacket>(&p.value)) {
    // One sum stands in for the whole level array, so a differing bin shows up without each bin
    // being printed. It is 64 bits wide because it adds up bytes over all radials.
    uint64_t sum = 0;
    for (uint8_t v : r->levels) sum += v;
    out += fmt::format(
        ", \"code\": {}, \"radials\": {}, \"bins\": {}, \"first_bin\": {}, \"scale_factor\": {}, \"i_center\": {}, "
        "\"j_center\": {}, \"levels_sum\": {}, \"start_angles\": [",
        r->code, r->radials.size(), r->num_bins, r->first_bin, r->scale_factor, r->i_center, r->j_center, sum);
    // The separator goes in front of every element but the first, so three angles give "a, b, c"
    // and no radials give an empty array. The other lists here are joined the same way.
    for (size_t k = 0; k < r->radials.size(); ++k) out += fmt::format("{}{}", k ? ", " : "", r->radials[k].start_angle);
    out += "], \"delta_angles\": [";
    for (size_t k = 0; k < r->radials.size(); ++k) out += fmt::format("{}{}", k ? ", " : "", r->radials[k].delta_angle);
    out += "]";
  } else if (const auto* g = std::get_if<packets::GenericPacket>(&p.value)) {
    // The text fields have no quotation marks in the format because quote() supplies them; the
    // numbers go in bare.
    out += fmt::format(", \"code\": {}, \"name\": {}, \"description\": {}, \"product_code\": {}, \"product_type\": {}, "
                       "\"generation_time\": {}, \"radar_name\": {}, \"volume_time\": {}, \"volume_number\": {}, "
                       "\"vcp\": {}, \"components\": [",
                       g->code, quote(g->product.name), quote(g->product.description), g->product.product_code,
                       g->product.product_type, g->product.generation_time, quote(g->product.radar_name),
                       g->product.volume_time, g->product.volume_number, g->product.vcp);
    for (size_t k = 0; k < g->components.size(); ++k) {
      const auto& c = g->components[k].value;
      out += k ? ", " : "";
      if (const auto* rc = std::get_if<packets::generic::GenericRadialComponent>(&c)) {
        // Values are counted radial by radial, since each radial holds its own vector. The sum is
        // signed because the values are: {1, 2} and {-3} give 3 values with sum 0.
        uint64_t n = 0;
        int64_t sum = 0;
        for (const auto& r : rc->radials) {
          n += r.values.size();
          for (int32_t v : r.values) sum += v;
        }
        // Without radials there is no first azimuth to read, so 0 is written instead of indexing
        // an empty vector.
        out += fmt::format("{{\"radials\": {}, \"values\": {}, \"values_sum\": {}, \"bin_size\": {}, \"first_azimuth\": {}}}",
                           rc->radials.size(), n, sum, rc->bin_size, rc->radials.empty() ? 0.0f : rc->radials[0].azimuth);
      } else {
        // Other component types are told apart only by their position in the variant.
        out += fmt::format("{{\"component\": {}}}", c.index());
      }
    }
    out += "]";
  } else if (const auto* s = std::get_if<packets::SymbolPacket>(&p.value)) {
    out += fmt::format(", \"code\": {}", packets::symbols::symbol_code(s->kind));
  } else if (const auto* v = std::get_if<packets::VectorPacket>(&p.value)) {
    out += fmt::format(", \"code\": {}", v->code);
  } else if (const auto* t = std::get_if<packets::TextPacket>(&p.value)) {
    out += fmt::format(", \"code\": {}, \"text\": {}", t->code, quote(t->text));
  }
  return out + "}";
}

// Gives an array of pages, each an array of quoted lines: a page of "a" and "b" followed by an
// empty one becomes [["a", "b"], []].
std::string pages_json(const std::vector<blocks::TextPage>& pages) {
  std::string out = "[";
  for (size_t k = 0; k < pages.size(); ++k) {
    out += k ? ", [" : "[";
    for (size_t l = 0; l < pages[k].lines.size(); ++l) out += (l ? ", " : "") + quote(pages[k].lines[l]);
    out += "]";
  }
  return out + "]";
}

// Returns members without the surrounding braces and without a leading comma, because main has
// already opened the object and written the file name. Optional blocks leave their keys out when
// absent.
std::string product_json(const Level3Product& p) {
  const auto& h = p.message_header;
  const auto& d = p.description;
  // The header and offsets are bare arrays, so a reader depends on the order of the arguments
  // here.
  std::string out = fmt::format(
      "\"kind\": \"product\", \"header\": [{}, {}, {}, {}, {}, {}, {}], \"latitude_deg\": {}, \"longitude_deg\": {}, "
      "\"height_ft\": {}, \"product_code\": {}, \"operational_mode\": {}, \"vcp\": {}, \"sequence_number\": {}, "
      "\"volume_scan_number\": {}, \"volume_scan_time\": {}, \"generation_time\": {}, \"elevation_number\": {}, "
      "\"version\": {}, \"spot_blank\": {}, \"offsets\": [{}, {}, {}], \"compressed\": {}, \"halfwords\": [",
      h.code, h.date, h.time, h.length, h.source_id, h.destination_id, h.num_blocks, d.latitude_deg, d.longitude_deg,
      d.height_ft, d.product_code, d.operational_mode, d.vcp, d.sequence_number, d.volume_scan_number,
      iso(d.volume_scan_time), iso(d.generation_time), d.elevation_number, d.version, d.spot_blank, d.symbology_offset,
      d.graphic_offset, d.tabular_offset, d.compressed ? "true" : "false");
  for (size_t k = 0; k < d.halfwords.size(); ++k) out += fmt::format("{}{}", k ? ", " : "", d.halfwords[k]);
  out += "]";
  // No text header means no key at all, while a header without an identifier gives an empty
  // string.
  if (p.text_header) out += fmt::format(", \"awips_id\": {}", quote(p.text_header->awips_id.value_or("")));
  // What each code 0-255 stands for: the value, or null for flags, classes and undefined codes.
  if (auto lv = levels::DataLevels::from_description(d)) {
    std::string values, topped;
    // The counter is wider than a byte because a uint8_t would wrap from 255 to 0 and the loop
    // would never end.
    for (uint16_t c = 0; c < 256; ++c) {
      const auto level = lv->level(c);
      values += c ? ", " : "";
      if (const auto* v = std::get_if<levels::Value>(&level)) {
        values += fmt::format("{}", v->value);
      } else if (const auto* t = std::get_if<levels::Topped>(&level)) {
        // A topped code appears in both lists: if code 3 is topped at 50, level_values holds 50 at
        // index 3 and level_topped contains 3.
        values += fmt::format("{}", t->value);
        // The separator depends on whether the list is still empty, not on c, since the first
        // topped code need not be 0.
        topped += fmt::format("{}{}", topped.empty() ? "" : ", ", c);
      } else {
        values += "null";
      }
    }
    out += fmt::format(", \"level_values\": [{}], \"level_topped\": [{}]", values, topped);
  }
  if (p.blocks.symbology) {
    out += ", \"layers\": [";
    for (size_t l = 0; l < p.blocks.symbology->layers.size(); ++l) {
      out += l ? ", [" : "[";
      const auto& layer = p.blocks.symbology->layers[l];
      for (size_t k = 0; k < layer.size(); ++k) out += (k ? ", " : "") + packet_json(layer[k]);
      out += "]";
    }
    out += "]";
  }
  if (p.blocks.graphic) out += fmt::format(", \"graphic_pages\": {}", p.blocks.graphic->pages.size());
  if (p.blocks.tabular) {
    // Indexed by the numeric value of the layout enum, so the order must match its enumerators.
    const char* layouts[] = {"Block", "StandAlone", "RadarCodedMessage"};
    out += fmt::format(", \"tabular_layout\": \"{}\", \"tabular_pages\": {}", layouts[static_cast<int>(p.blocks.tabular->layout)],
                       pages_json(p.blocks.tabular->pages));
  }
  return out;
}

}  // namespace

// Arguments are handled in order, so --debug affects only the files named after it. A file that
// fails to decode is reported in its own output line and the exit status stays 0.
int main(int argc, char** argv) {
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    if (path == "--debug") {
      debug = true;
      continue;
    }
    // A file that cannot be opened leaves the buffer empty, and decode_message then gets zero
    // bytes.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto m = decode_message(std::as_bytes(std::span<const char>(bytes)));
    if (debug) {
      std::printf("%s\n", m ? debug::debug_string(*m).c_str() : m.error().message().c_str());
      continue;
    }
    // The object stays open here; each branch below adds its members and the final printf closes
    // it, so a failed file still yields one JSON line.
    std::string out = fmt::format("{{\"file\": {}, ", quote(path));
    if (!m) {
      out += fmt::format("\"error\": {}", quote(m.error().message()));
    } else if (const auto* p = std::get_if<Level3Product>(&m->value)) {
      out += product_json(*p);
    } else if (std::holds_alternative<messages::GeneralStatusMessage>(m->value)) {
      out += "\"kind\": \"general_status\"";
    } else {
      out += "\"kind\": \"text\"";
    }
    // The text is passed as an argument, not as the format, so a percent sign in a path or text
    // page is printed unchanged.
    std::printf("%s}\n", out.c_str());
  }
  return 0;
}
