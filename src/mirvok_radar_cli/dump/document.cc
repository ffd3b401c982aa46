#include "mirvok_radar_cli/dump/document.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "mirvok_radar_cli/info/info.h"
#include "mirvok_radar_cli/records.h"
#include "mirvok_radar_cli/summary/metadata.h"
#include "mirvok_radar_io/metadata_json.h"
#include "mirvok_radar_io_level3/debug.h"

namespace mirvok_radar_cli::dump {

namespace m = mirvok_radar_core::model;
namespace l3 = mirvok_radar_io_level3;
namespace pk = mirvok_radar_io_level3::packets;
using mirvok_radar_base::ValueSink;
using mirvok_radar_base::fail;
using nlohmann::json;

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The text of integers 0 to 255, each followed by a comma.
struct ByteTexts {
  struct Entry {
    char text[4];
    uint8_t length;
  };
  Entry entries[256];
  constexpr ByteTexts() : entries{} {
    for (unsigned v = 0; v < 256; ++v) {
      Entry& e = entries[v];
      uint8_t n = 0;
      if (v >= 100) e.text[n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) e.text[n++] = static_cast<char>('0' + v / 10 % 10);
      e.text[n++] = static_cast<char>('0' + v % 10);
      e.text[n++] = ',';
      e.length = n;
    }
  }
};
constexpr ByteTexts BYTE_TEXTS;

// "[1,2,3]" in place of `text`.
template <class I>
void render_integers(std::span<const I> v, std::string& text) {
  text.resize(2 + v.size() * (std::is_same_v<I, uint8_t> ? 4 : 12));
  char* p = text.data();
  *p++ = '[';
  for (const I e : v) {
    if constexpr (std::is_same_v<I, uint8_t>) {
      const auto& t = BYTE_TEXTS.entries[e];
      std::memcpy(p, t.text, sizeof t.text);
      p += t.length;
    } else {
      p = std::to_chars(p, p + 11, e).ptr;
      *p++ = ',';
    }
  }
  if (v.empty()) ++p;
  p[-1] = ']';
  text.resize(static_cast<size_t>(p - text.data()));
}

// The Level III part of the document goes into the JSON text as it is walked; only the text
// form holds it as a JSON value. Into a compact stream an array of integers goes as one text.
class StreamSink final : public ValueSink {
 public:
  StreamSink(mirvok_radar_base::JsonStream& out, bool compact) : out_(out), compact_(compact) {}
  void begin_object() override { out_.begin_object(); }
  void end_object() override { out_.end_object(); }
  void begin_array() override { out_.begin_array(); }
  void end_array() override { out_.end_array(); }
  void key(std::string_view k) override { out_.key(k); }
  void null() override { out_.null(); }
  void boolean(bool v) override { out_.boolean(v); }
  void integer(int64_t v) override { out_.integer(v); }
  void unsigned_integer(uint64_t v) override { out_.unsigned_integer(v); }
  void real(double v) override { out_.number(v); }
  void text(std::string_view v) override { out_.text(v); }
  void integers(std::span<const uint8_t> v) override { whole(v); }
  void integers(std::span<const int16_t> v) override { whole(v); }
  void integers(std::span<const uint16_t> v) override { whole(v); }
  void integers(std::span<const int32_t> v) override { whole(v); }
  void integers(std::span<const uint32_t> v) override { whole(v); }

 private:
  template <class I>
  void whole(std::span<const I> v) {
    if (!compact_) return ValueSink::integers(v);
    render_integers(v, scratch_);
    out_.number_text(scratch_);
  }

  mirvok_radar_base::JsonStream& out_;
  bool compact_;
  std::string scratch_;
};

void write_packet(const pk::Packet& packet, bool data, ValueSink& out) {
  struct Shown {
    uint16_t code;
    const char* kind;
    bool elide;
  };
  const Shown s = std::visit([&](const auto& p) -> Shown {
    using P = std::decay_t<decltype(p)>;
    if constexpr (std::is_same_v<P, pk::RadialPacket>) return {p.code, "radial", true};
    else if constexpr (std::is_same_v<P, pk::RasterPacket>) return {p.code, "raster", true};
    else if constexpr (std::is_same_v<P, pk::DigitalPrecipPacket>) return {p.code, "digital_precip", true};
    else if constexpr (std::is_same_v<P, pk::GenericPacket>) return {p.code, "generic", true};
    else if constexpr (std::is_same_v<P, pk::TextPacket>) return {p.code, "text", false};
    else if constexpr (std::is_same_v<P, pk::SymbolPacket>) return {pk::symbols::symbol_code(p.kind), "symbol", false};
    else if constexpr (std::is_same_v<P, pk::VectorPacket>) return {p.code, "vectors", false};
    else if constexpr (std::is_same_v<P, pk::ContourPacket>) return {p.code, "contour", false};
    else if constexpr (std::is_same_v<P, pk::IrmPacket>) {
      return {static_cast<uint16_t>(std::holds_alternative<pk::irm::Parameters>(p) ? 30 : 31), "other", false};
    } else {
      return {p.code, "unknown", false};
    }
  }, packet.value);
  out.begin_object();
  out.key("code");
  out.text(fmt::format("0x{:04X}", s.code));
  out.key("kind");
  out.text(s.kind);
  out.key("packet");
  // Every kind but Irm shows its record alone, without the {variant: record} around it.
  if (const auto* unknown = std::get_if<pk::UnknownPacket>(&packet.value)) {
    out.begin_object();
    out.key("bytes");
    out.integers(std::span<const uint8_t>(unknown->bytes));
    out.end_object();
  } else if (std::holds_alternative<pk::IrmPacket>(packet.value)) {
    l3::debug::write_json(packet, out, false);
  } else {
    l3::debug::write_record_json(packet, out, s.elide && !data);
  }
  out.end_object();
}

void write_packets(const std::vector<pk::Packet>& packets, bool data, ValueSink& out) {
  out.begin_array();
  for (const auto& p : packets) write_packet(p, data, out);
  out.end_array();
}

// Keys in byte order, as the JSON value of the document holds them.
void write_level3(const l3::Level3Message& message, bool data, ValueSink& out) {
  out.begin_object();
  if (const auto* g = std::get_if<l3::messages::GeneralStatusMessage>(&message.value)) {
    out.key("general_status");
    l3::debug::write_json(*g, out);
    out.key("message");
    out.text("general-status");
  } else if (const auto* t = std::get_if<l3::messages::TextMessage>(&message.value)) {
    out.key("message");
    out.text("text");
    out.key("text");
    out.text(t->text);
    out.key("text_header");
    l3::debug::write_json(t->text_header, out);
  } else {
    const auto& p = std::get<l3::Level3Product>(message.value);
    out.key("description");
    l3::debug::write_json(p.description, out);
    if (const auto& g = p.blocks.graphic) {
      out.key("graphic");
      out.begin_object();
      out.key("layout");
      out.text(g->layout == l3::blocks::GraphicLayout::Pages ? "Pages" : "CellTrend");
      out.key("pages");
      out.begin_array();
      for (const auto& page : g->pages) {
        out.begin_object();
        out.key("number");
        out.unsigned_integer(page.number);
        out.key("packets");
        write_packets(page.packets, data, out);
        out.end_object();
      }
      out.end_array();
      out.end_object();
    }
    out.key("message");
    out.text("product");
    out.key("message_header");
    l3::debug::write_json(p.message_header, out);
    if (p.blocks.symbology) {
      out.key("symbology");
      out.begin_object();
      out.key("layers");
      out.begin_array();
      for (const auto& layer : p.blocks.symbology->layers) write_packets(layer, data, out);
      out.end_array();
      out.end_object();
    }
    if (const auto& t = p.blocks.tabular) {
      static constexpr const char* LAYOUTS[] = {"Block", "StandAlone", "RadarCodedMessage"};
      out.key("tabular");
      out.begin_object();
      out.key("data_bytes");
      out.unsigned_integer(t->bytes.size());
      if (t->description) {
        out.key("description");
        l3::debug::write_json(*t->description, out);
      }
      out.key("layout");
      out.text(LAYOUTS[static_cast<size_t>(t->layout)]);
      if (t->message_header) {
        out.key("message_header");
        l3::debug::write_json(*t->message_header, out);
      }
      out.key("pages");
      out.begin_array();
      for (const auto& page : t->pages) {
        out.begin_array();
        for (const auto& line : page.lines) out.text(line);
        out.end_array();
      }
      out.end_array();
      out.end_object();
    }
    if (p.text_header) {
      out.key("text_header");
      l3::debug::write_json(*p.text_header, out);
    }
  }
  out.end_object();
}

}  // namespace

json elide_long_arrays(json value) {
  if (value.is_array()) {
    const bool numbers = value.size() > 64 &&
                         std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_number(); });
    if (numbers) return {{"elided_values", value.size()}};
    for (auto& e : value) e = elide_long_arrays(std::move(e));
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) *it = elide_long_arrays(std::move(*it));
  }
  return value;
}

json packet_value(const pk::Packet& packet, bool data) {
  mirvok_radar_base::ValueTree tree;
  write_packet(packet, data, tree);
  return tree.take();
}

json level3_value(const l3::Level3Message& message, bool data) {
  mirvok_radar_base::ValueTree tree;
  write_level3(message, data, tree);
  return tree.take();
}

void write_level3(const Level3Doc& level3, mirvok_radar_base::JsonStream& out, bool compact) {
  StreamSink sink(out, compact);
  write_level3(*level3.message, level3.data, sink);
}

mirvok_radar_base::Result<Document, CliError> Document::make(const open::Input& input, const Selection& sel) {
  const auto refs = input.volumes();
  if (sel.sweep) {
    size_t most = 0;
    for (const auto& r : refs) most = std::max(most, r.volume->sweeps.size());
    if (*sel.sweep >= most) {
      return fail(CliError::of(CliError::Kind::Usage,
                               fmt::format("--sweep {}: the file has {} sweep(s)", *sel.sweep, most)));
    }
  }
  Document doc;
  if (input.contents.level3) doc.level3 = Level3Doc{&input.contents.level3->message, sel.data};
  if (input.contents.records) doc.records = records::json(*input.contents.records);
  doc.path = open::path_text(input.path);
  doc.size_bytes = input.size;
  doc.format = info::format_name(input.contents);
  static const std::optional<std::string> NO_LABEL;
  for (const auto& r : refs) {
    VolumeDoc vd;
    for (size_t i = 0; i < r.volume->sweeps.size(); ++i) {
      if (sel.sweep && *sel.sweep != i) continue;
      const m::Sweep& sweep = r.volume->sweeps[i];
      SweepDoc sd;
      sd.metadata = summary::sweep_metadata(sweep, i, sel.rays);
      for (const m::Field& f : sweep.fields) {
        const std::string_view name = f.name.as_str();
        const bool chosen = sel.fields.empty() || std::any_of(sel.fields.begin(), sel.fields.end(), [&](const auto& n) {
                              return ascii_iequal(n, name);
                            });
        if (!chosen) continue;
        sd.fields.push_back({summary::field_metadata(f, sweep, sel.rays), sel.data ? &f : nullptr});
      }
      vd.sweeps.push_back(std::move(sd));
    }
    vd.volume = summary::volume_metadata(*r.volume, sel.rays);
    if (!input.contents.level3) vd.format_metadata = mirvok_radar_io::format_metadata_json(*r.format_metadata);
    vd.label = input.contents.level3 ? &NO_LABEL : r.label;
    doc.volumes.push_back(std::move(vd));
  }
  return doc;
}

namespace {

// The text of recently seen gate values, by bit pattern: coded fields repeat few values, so
// most gates are written without formatting a number.
class GateTexts {
 public:
  explicit GateTexts(bool widen) : widen_(widen) {}
  std::string_view text(float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    Slot& s = slots_[(bits ^ (bits >> 13)) % SLOTS];
    if (!s.used || s.bits != bits) {
      const std::string t = widen_ ? mirvok_radar_base::json_number(static_cast<double>(v)) : mirvok_radar_base::json_number(v);
      s.length = static_cast<uint8_t>(std::min(t.size(), sizeof s.text));
      std::memcpy(s.text, t.data(), s.length);
      s.bits = bits;
      s.used = true;
    }
    return {s.text, s.length};
  }

 private:
  static constexpr size_t SLOTS = 4093;
  struct Slot {
    uint32_t bits = 0;
    bool used = false;
    uint8_t length = 0;
    char text[26];
  };
  bool widen_;
  std::vector<Slot> slots_ = std::vector<Slot>(SLOTS);
};

// Each gate in its 32-bit shortest form, or (`widen`) as the 32-bit value widened to 64 bits.
void write_gates(const m::Field& f, mirvok_radar_base::JsonStream& out, bool widen) {
  GateTexts texts(widen);
  const auto number = [&](float v) { out.number_text(texts.text(v)); };
  out.begin_array();
  std::vector<m::GateReading> row(f.gates);
  for (uint32_t r = 0; r < f.rows; ++r) {
    out.begin_array();
    if (f.read_row(r, row)) {
      for (const m::GateReading& g : row) {
        if (g.is_value() && std::isfinite(g.value)) number(g.value);
        else out.null();
      }
    } else {
      for (uint32_t g = 0; g < f.gates; ++g) {
        const auto reading = f.gate(r, g);
        if (reading && reading->is_value() && std::isfinite(reading->value)) number(reading->value);
        else out.null();
      }
    }
    out.end_array();
  }
  out.end_array();
}

// An object's members, then the record's own member after them.
void members(const json& object, mirvok_radar_base::JsonStream& out) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    out.key(it.key());
    out.value(it.value());
  }
}

// An object's members with one more member, `extra`, written at its place in key order.
template <class Extra>
void members_sorted(const json& object, std::string_view extra_key, bool with_extra, const Extra& extra,
                    mirvok_radar_base::JsonStream& out) {
  bool placed = !with_extra;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!placed && extra_key < it.key()) {
      out.key(extra_key);
      extra();
      placed = true;
    }
    out.key(it.key());
    out.value(it.value());
  }
  if (!placed) {
    out.key(extra_key);
    extra();
  }
}

}  // namespace

void write_sorted_json(const Document& doc, mirvok_radar_base::JsonStream& out) {
  out.begin_object();
  out.key("format");
  out.text(doc.format);
  if (doc.level3) {
    out.key("level3");
    write_level3(*doc.level3, out, true);
  }
  out.key("path");
  out.text(doc.path);
  if (doc.records) {
    out.key("records");
    out.value(*doc.records);
  }
  out.key("size_bytes");
  out.unsigned_integer(doc.size_bytes);
  out.key("volumes");
  out.begin_array();
  for (const VolumeDoc& v : doc.volumes) {
    out.begin_object();
    if (v.format_metadata) {
      out.key("format_metadata");
      out.value(*v.format_metadata);
    }
    if (v.label && *v.label) {
      out.key("label");
      out.text(**v.label);
    }
    out.key("sweeps");
    out.begin_array();
    for (const SweepDoc& s : v.sweeps) {
      out.begin_object();
      members_sorted(s.metadata, "fields", true, [&] {
        out.begin_array();
        for (const FieldDoc& f : s.fields) {
          out.begin_object();
          members_sorted(f.metadata, "data", f.data != nullptr, [&] { write_gates(*f.data, out, true); }, out);
          out.end_object();
        }
        out.end_array();
      }, out);
      out.end_object();
    }
    out.end_array();
    out.key("volume");
    out.value(v.volume);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

void write_json(const Document& doc, mirvok_radar_base::JsonStream& out) {
  out.begin_object();
  out.key("path");
  out.text(doc.path);
  out.key("size_bytes");
  out.unsigned_integer(doc.size_bytes);
  out.key("format");
  out.text(doc.format);
  if (doc.level3) {
    out.key("level3");
    write_level3(*doc.level3, out, false);
  }
  if (doc.records) {
    out.key("records");
    out.value(*doc.records);
  }
  out.key("volumes");
  out.begin_array();
  for (const VolumeDoc& v : doc.volumes) {
    out.begin_object();
    if (v.label && *v.label) {
      out.key("label");
      out.text(**v.label);
    }
    out.key("volume");
    out.value(v.volume);
    if (v.format_metadata) {
      out.key("format_metadata");
      out.value(*v.format_metadata);
    }
    out.key("sweeps");
    out.begin_array();
    for (const SweepDoc& s : v.sweeps) {
      out.begin_object();
      members(s.metadata, out);
      out.key("fields");
      out.begin_array();
      for (const FieldDoc& f : s.fields) {
        out.begin_object();
        members(f.metadata, out);
        if (f.data) {
          out.key("data");
          write_gates(*f.data, out, false);
        }
        out.end_object();
      }
      out.end_array();
      out.end_object();
    }
    out.end_array();
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

mirvok_radar_base::Status<std::error_code> write_json(const Document& doc, mirvok_radar_base::TextOut& out) {
  mirvok_radar_base::JsonStream s(out, true);
  write_json(doc, s);
  s.raw("\n");
  return s.finish();
}

}  // namespace mirvok_radar_cli::dump
