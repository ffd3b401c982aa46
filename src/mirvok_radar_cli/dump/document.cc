#include "mirvok_radar_cli/dump/document.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mirvok_radar_base/text.h"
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

// Below this many gates a dump is written on the calling thread: waking the pool would cost
// more than it saves.
bool worth_sharing(uint64_t gates) { return gates >= 65536; }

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
    if (!compact_) {
      out_.written_array(v.size(), 12, [&](char* p, size_t i) {
        if constexpr (std::is_same_v<I, uint8_t>) {
          const auto& t = BYTE_TEXTS.entries[v[i]];
          std::memcpy(p, t.text, sizeof t.text);
          return p + t.length - 1;  // without the comma
        } else {
          return std::to_chars(p, p + 11, v[i]).ptr;
        }
      });
      return;
    }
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

namespace {

// Every asked field name must match a field of some chosen sweep: a name none has is refused
// with the names there are, so that a misspelt --field is never an empty dump.
mirvok_radar_base::Status<CliError> check_fields(const std::vector<open::LoadedRef>& refs, const Selection& sel) {
  if (sel.fields.empty()) return {};
  std::vector<std::string_view> present;
  for (const auto& r : refs) {
    for (size_t i = 0; i < r.volume->sweeps.size(); ++i) {
      if (sel.sweep && *sel.sweep != i) continue;
      for (const m::Field& f : r.volume->sweeps[i].fields) {
        const std::string_view name = f.name.as_str();
        if (std::find(present.begin(), present.end(), name) == present.end()) present.push_back(name);
      }
    }
  }
  for (const std::string& asked : sel.fields) {
    const bool found = std::any_of(present.begin(), present.end(), [&](std::string_view n) { return mirvok_radar_base::equal_ignoring_ascii_case(asked, n); });
    if (found) continue;
    const std::string names = present.empty() ? std::string("no fields") : fmt::format("{}", fmt::join(present, " "));
    return fail(CliError::of(CliError::Kind::Usage,
                             sel.sweep ? fmt::format("sweep {} has no field matching `{}` (it has {})", *sel.sweep, asked, names)
                                       : fmt::format("no sweep has a field matching `{}` (the file has {})", asked, names)));
  }
  return {};
}

}  // namespace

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
  MIRVOK_TRY(check_fields(refs, sel));
  Document doc;
  if (input.contents.level3) doc.level3 = Level3Doc{&input.contents.level3->message, sel.data};
  if (input.contents.records) doc.records = records::json(*input.contents.records);
  doc.path = open::path_text(input.path);
  doc.size_bytes = input.size;
  doc.format = info::format_name(input.contents);
  static const std::optional<std::string> NO_LABEL;
  // The layout first, then every summary at once on the pool, each into its own slot, so the
  // document is the same at any thread count.
  struct Summary {
    size_t volume;
    size_t sweep;  // slot in the volume's sweeps
    size_t field;  // slot in the sweep's fields; NONE: the sweep's own summary
    size_t index;  // the sweep's index in the volume
    const m::Field* source;
  };
  static constexpr size_t NONE = static_cast<size_t>(-1);
  std::vector<Summary> summaries;
  doc.volumes.resize(refs.size());
  for (size_t v = 0; v < refs.size(); ++v) {
    const auto& r = refs[v];
    VolumeDoc& vd = doc.volumes[v];
    for (size_t i = 0; i < r.volume->sweeps.size(); ++i) {
      if (sel.sweep && *sel.sweep != i) continue;
      const m::Sweep& sweep = r.volume->sweeps[i];
      SweepDoc& sd = vd.sweeps.emplace_back();
      summaries.push_back({v, vd.sweeps.size() - 1, NONE, i, nullptr});
      for (const m::Field& f : sweep.fields) {
        const std::string_view name = f.name.as_str();
        const bool chosen = sel.fields.empty() || std::any_of(sel.fields.begin(), sel.fields.end(), [&](const auto& n) {
                              return mirvok_radar_base::equal_ignoring_ascii_case(n, name);
                            });
        if (!chosen) continue;
        summaries.push_back({v, vd.sweeps.size() - 1, sd.fields.size(), i, &f});
        sd.fields.push_back({json(), sel.data ? &f : nullptr});
      }
    }
    vd.label = input.contents.level3 ? &NO_LABEL : r.label;
  }
  // Per volume its summary and its format metadata, after the sweeps and fields.
  const size_t per_volume = input.contents.level3 ? 1 : 2;
  uint64_t gates = 0;
  for (const Summary& w : summaries) {
    if (w.source != nullptr) gates += uint64_t{w.source->rows} * w.source->gates;
  }
  const auto summarize = [&](size_t j) {
    if (j >= summaries.size()) {
      const size_t v = (j - summaries.size()) / per_volume;
      VolumeDoc& vd = doc.volumes[v];
      if ((j - summaries.size()) % per_volume == 0) vd.volume = summary::volume_metadata(*refs[v].volume, sel.rays);
      else vd.format_metadata = mirvok_radar_io::format_metadata_json(*refs[v].format_metadata);
      return;
    }
    const Summary& w = summaries[j];
    const m::Sweep& sweep = refs[w.volume].volume->sweeps[w.index];
    SweepDoc& sd = doc.volumes[w.volume].sweeps[w.sweep];
    if (w.field == NONE) sd.metadata = summary::sweep_metadata(sweep, w.index, sel.rays);
    else sd.fields[w.field].metadata = summary::field_metadata(*w.source, sweep, sel.rays);
  };
  const size_t jobs = summaries.size() + per_volume * refs.size();
  if (worth_sharing(gates)) {
    tbb::parallel_for(size_t{0}, jobs, summarize);
  } else {
    for (size_t j = 0; j < jobs; ++j) summarize(j);
  }
  return doc;
}

namespace {

using mirvok_radar_base::TextBuffer;

// The text of recently seen gate values, by bit pattern: coded fields repeat few values, so
// most gates are written without formatting a number.
class GateTexts {
 public:
  // Room for the text of any number: a widened 32-bit value takes at most 23 characters
  // ("-1.2345678901234567e-05").
  static constexpr size_t LONGEST = 27;

  // The slots come zeroed from calloc, so a fresh table costs no writes: only the pages of
  // the slots used are ever touched.
  explicit GateTexts(bool widen)
      : widen_(widen), slots_(static_cast<Slot*>(std::calloc(SLOTS, sizeof(Slot)))) {
    if (!slots_) throw std::bad_alloc();
  }

  std::string_view text(float v) {
    const Slot& s = slot(v);
    return {s.text, s.length};
  }
  // Writes the text of `v` at `p`, which has room for LONGEST bytes; returns its end.
  char* put(char* p, float v) {
    const Slot& s = slot(v);
    std::memcpy(p, s.text, LONGEST);
    return p + s.length;
  }

 private:
  static constexpr unsigned SLOT_BITS = 12;
  static constexpr size_t SLOTS = size_t{1} << SLOT_BITS;
  struct Slot {
    uint32_t bits;
    uint8_t length;  // 0: empty
    char text[LONGEST];
  };
  struct Free {
    void operator()(Slot* p) const { std::free(p); }
  };

  const Slot& slot(float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    Slot& s = slots_.get()[(bits * 0x9E3779B1u) >> (32 - SLOT_BITS)];
    if (s.length == 0 || s.bits != bits) {
      scratch_.clear();
      if (widen_) mirvok_radar_base::append_json_number(scratch_, static_cast<double>(v));
      else mirvok_radar_base::append_json_number_f32(scratch_, v);
      s.length = static_cast<uint8_t>(std::min(scratch_.size(), LONGEST));
      std::memcpy(s.text, scratch_.data(), s.length);
      s.bits = bits;
    }
    return s;
  }

  bool widen_;
  std::unique_ptr<Slot, Free> slots_;
  std::string scratch_;
};

// Each gate in its 32-bit shortest form, one line per value (the pretty form).
void write_gates(const m::Field& f, mirvok_radar_base::JsonStream& out) {
  GateTexts texts(false);
  const auto number = [&](float v) { out.number_text(texts.text(v)); };
  out.begin_array();
  std::vector<float> row(f.gates);
  for (uint32_t r = 0; r < f.rows; ++r) {
    if (f.read_row_values(r, row)) {
      out.written_array(row.size(), GateTexts::LONGEST, [&](char* p, size_t g) {
        const float v = row[g];
        if (std::isfinite(v)) return texts.put(p, v);
        std::memcpy(p, "null", 4);
        return p + 4;
      });
      continue;
    }
    out.begin_array();
    for (uint32_t g = 0; g < f.gates; ++g) {
      const auto reading = f.gate(r, g);
      if (reading && reading->is_value() && std::isfinite(reading->value)) number(reading->value);
      else out.null();
    }
    out.end_array();
  }
  out.end_array();
}

// Rows [first, last) of a field as compact text, each gate widened to 64 bits: the field's
// opening bracket before row 0, a comma before every later row, the closing bracket after the
// last row. Consecutive row ranges joined in order give the field's whole array.
void render_rows(const m::Field& f, uint32_t first, uint32_t last, GateTexts& texts, std::vector<float>& row,
                 TextBuffer& out) {
  row.resize(f.gates);
  const size_t per_row = size_t{f.gates} * (GateTexts::LONGEST + 1) + 4;
  if (first == 0) out.append("[");
  for (uint32_t r = first; r < last; ++r) {
    char* p = out.reserve(per_row);
    if (r != 0) *p++ = ',';
    *p++ = '[';
    const auto gate = [&](bool value, float v) {
      if (value && std::isfinite(v)) {
        p = texts.put(p, v);
      } else {
        std::memcpy(p, "null", 4);
        p += 4;
      }
      *p++ = ',';
    };
    if (f.read_row_values(r, row)) {
      for (const float v : row) gate(true, v);
    } else {
      for (uint32_t g = 0; g < f.gates; ++g) {
        const auto reading = f.gate(r, g);
        gate(reading && reading->is_value(), reading ? reading->value : 0.0f);
      }
    }
    if (f.gates != 0) --p;  // the comma after the last gate
    *p++ = ']';
    out.commit(p);
  }
  if (last == f.rows) out.append("]");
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

// The sorted text cut where gates go: each piece is the text before a run of rows of a field
// or before a large value written apart (the last piece has nothing after it).
struct Piece {
  std::string before;
  const json* value = nullptr;
  const m::Field* field = nullptr;
  uint32_t first = 0;
  uint32_t last = 0;
};

class PieceOut final : public mirvok_radar_base::TextOut {
 public:
  PieceOut() { pieces.emplace_back(); }
  mirvok_radar_base::Status<std::error_code> write(std::string_view text) override {
    pieces.back().before.append(text);
    return {};
  }
  void value_of(const json& v) {
    pieces.back().value = &v;
    pieces.emplace_back();
  }
  // Rows of about PIECE_BYTES of text each, so that large fields are shared among threads.
  void rows_of(const m::Field& f) {
    constexpr uint64_t PIECE_GATES = 32768;
    const uint32_t step = static_cast<uint32_t>(std::max<uint64_t>(1, PIECE_GATES / std::max<uint32_t>(f.gates, 1)));
    uint32_t first = 0;
    do {
      const uint32_t last = f.rows - first > step ? first + step : f.rows;
      Piece& p = pieces.back();
      p.field = &f;
      p.first = first;
      p.last = last;
      pieces.emplace_back();
      first = last;
    } while (first < f.rows);
  }
  std::vector<Piece> pieces;
};

// The document's sorted compact text with gates left out, cut into pieces at each field's data.
std::vector<Piece> sorted_pieces(const Document& doc) {
  PieceOut pieces;
  mirvok_radar_base::JsonStream out(pieces, false);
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
      // The largest value beside the gates (every metadata record of a Level II file).
      out.key("format_metadata");
      out.value_in_sink();
      pieces.value_of(*v.format_metadata);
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
          members_sorted(f.metadata, "data", f.data != nullptr, [&] {
            out.value_in_sink();
            pieces.rows_of(*f.data);
          }, out);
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
  (void)out.finish();  // the sink never fails
  return std::move(pieces.pieces);
}

// What follows a piece's own text: its value, compact, or its rows.
void render_piece(const Piece& p, GateTexts& texts, std::vector<float>& row, TextBuffer& out) {
  if (p.value != nullptr) {
    mirvok_radar_base::BufferOut sink(out);
    mirvok_radar_base::JsonStream s(sink, false);
    s.value(*p.value);
    (void)s.finish();  // the sink never fails
  } else if (p.field != nullptr) {
    render_rows(*p.field, p.first, p.last, texts, row, out);
  }
}

}  // namespace

void write_sorted_json(const Document& doc, TextBuffer& out) {
  std::vector<Piece> pieces = sorted_pieces(doc);
  // The room the gates and the text between them can take at most, reserved at once (up to
  // RESERVE_AT_ONCE): only the pages written are ever backed, and the block seldom moves.
  constexpr uint64_t RESERVE_AT_ONCE = uint64_t{1} << 30;
  uint64_t gates = 0, most = 0;
  for (const Piece& p : pieces) {
    most += p.before.size();
    if (p.field == nullptr) continue;
    gates += uint64_t{p.last - p.first} * p.field->gates;
    most += uint64_t{p.last - p.first} * (uint64_t{p.field->gates} * (GateTexts::LONGEST + 1) + 4) + 2;
  }
  (void)out.try_reserve(static_cast<size_t>(std::min(most, RESERVE_AT_ONCE)));
  if (!worth_sharing(gates)) {
    GateTexts texts(true);
    std::vector<float> row;
    for (const Piece& p : pieces) {
      out.append(p.before);
      render_piece(p, texts, row, out);
    }
    return;
  }
  // In waves of about WAVE_GATES gates: the wave's runs of rows are written on the pool into
  // texts of their own, then copied side by side into `out`, also on the pool (the copy pages
  // the text in). The text is the same at any thread count, and the wave's texts, reused from
  // wave to wave, are all that is held beside it.
  constexpr uint64_t WAVE_GATES = uint64_t{1} << 20;
  tbb::enumerable_thread_specific<GateTexts> caches([] { return GateTexts(true); });
  tbb::enumerable_thread_specific<std::vector<float>> rows;
  std::vector<TextBuffer> texts;
  std::vector<size_t> offsets;
  for (size_t first = 0; first < pieces.size();) {
    size_t last = first;
    for (uint64_t wave = 0; last < pieces.size() && (last == first || wave < WAVE_GATES); ++last) {
      const Piece& p = pieces[last];
      if (p.field != nullptr) wave += uint64_t{p.last - p.first} * p.field->gates;
    }
    const size_t count = last - first;
    if (texts.size() < count) texts.resize(count);
    tbb::parallel_for(size_t{0}, count, [&](size_t k) {
      const Piece& p = pieces[first + k];
      texts[k].clear();
      render_piece(p, caches.local(), rows.local(), texts[k]);
    });
    offsets.assign(count + 1, 0);
    for (size_t k = 0; k < count; ++k) offsets[k + 1] = offsets[k] + pieces[first + k].before.size() + texts[k].size();
    char* base = out.reserve(offsets[count]);
    tbb::parallel_for(size_t{0}, count, [&](size_t k) {
      std::string& before = pieces[first + k].before;
      char* p = base + offsets[k];
      if (!before.empty()) std::memcpy(p, before.data(), before.size());
      if (!texts[k].empty()) std::memcpy(p + before.size(), texts[k].data(), texts[k].size());
      std::string().swap(before);
    });
    out.commit(base + offsets[count]);
    first = last;
  }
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
          write_gates(*f.data, out);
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
