/*
 * Builds small radar volumes and Level III messages in memory, dumps them and compares the text
 * with exact expected strings or with a second way of computing the same value. Volumes go from
 * the builders through `input_of` into an `open::Input`, then `Document::make` picks sweeps and
 * fields, and a writer turns the document into declared-order JSON, sorted JSON or plain text.
 * Documents borrow from their input, so each test keeps the input in a named variable until the
 * writing is done. Level III records are checked against their debug text read back as JSON.
 * Sorted output is also compared between one and eight threads, on built data and on real files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_base/sample_test.h"
#include "mirvok_radar_cli/dump/document.h"
#include "mirvok_radar_cli/dump/fm301.h"
#include "mirvok_radar_cli/dump/text.h"
#include "mirvok_radar_core/fm301/build.h"
#include "mirvok_radar_io/debug_json.h"
#include "mirvok_radar_io_level3/debug.h"
#include "mirvok_radar_io_level3/level3.h"
#include "mirvok_radar_io_nexrad/summary.h"

namespace mirvok_radar_cli::dump {
namespace {

namespace m = mirvok_radar_core::model;
using mirvok_radar_base::json_compact;
using mirvok_radar_base::StringOut;
using nlohmann::json;

// The row count is not passed: four values at two gates read back as two rows. Tests that need
// rows without values set `rows` afterwards. A gate of -1 counts as undetect, so the writers show
// it as having no value.
m::Field field(const char* name, std::vector<float> values, uint32_t gates) {
  m::FloatData<float> d;
  d.values = std::move(values);
  d.coding.undetect = -1.0f;
  return m::Field::make(m::FieldName::parse(name), 0, 1, gates, m::FieldData(std::move(d)));
}

// Each sweep has two rays and two fields of 2 x 2 gates. The DBZH gates cover the cases the
// writers tell apart: 0.1, which has no exact binary form, then NaN, undetect and a whole number.
m::Volume volume(size_t sweeps) {
  m::Volume v;
  for (size_t i = 0; i < sweeps; ++i) {
    m::Sweep s;
    s.sweep_number = static_cast<uint32_t>(i);
    s.range = m::UniformRange{2, 125.0, 250.0};
    s.push_ray(0, 1, 0.5f);
    s.push_ray(1, 2, 0.5f);
    s.fields.push_back(field("DBZH", {0.1f, std::numeric_limits<float>::quiet_NaN(), -1.0f, 12.0f}, 2));
    s.fields.push_back(field("VRADH", {1, 2, 3, 4}, 2));
    v.sweeps.push_back(std::move(s));
  }
  return v;
}

// The path ends in a byte that is not valid UTF-8, so each writer has to replace it with U+FFFD,
// seen in the expected texts as EF BF BD. No label or format metadata is given, and the format
// stays at its default, shown as "unknown".
open::Input input_of(std::vector<m::Volume> volumes) {
  open::Input in;
  in.path = "in\xFF";
  in.size = 10;
  for (auto& v : volumes) in.contents.volumes.push_back({std::move(v), {}, std::nullopt});
  return in;
}

std::string json_of(const Document& d) {
  StringOut out;
  EXPECT_TRUE(write_json(d, out));
  return out.take();
}

// A sweep index applies to each volume by itself. Index 4 exists only in the volume of five
// sweeps; the volume of three stays in the document with an empty sweep list. The choice is
// refused only when no volume has the index, and the message gives the largest count, 5, not the
// sum of 8.
TEST(DumpDocument, SweepChoiceAndFieldNames) {
  std::vector<m::Volume> vs;
  vs.push_back(volume(3));
  vs.push_back(volume(5));
  const open::Input in = input_of(std::move(vs));
  Selection sel;
  sel.sweep = 4;
  auto doc = Document::make(in, sel);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->volumes[0].sweeps.empty());
  ASSERT_EQ(doc->volumes[1].sweeps.size(), 1u);
  EXPECT_EQ(doc->volumes[1].sweeps[0].metadata["index"], 4);
  sel.sweep = 5;
  auto refused = Document::make(in, sel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "--sweep 5: the file has 5 sweep(s)");
  EXPECT_EQ(refused.error().exit_status(), 2);
  // An input that holds a record summary and no volumes counts as having zero sweeps, so even
  // index 0 is refused.
  open::Input records;
  records.contents.records = std::make_shared<const mirvok_radar_io_nexrad::summary::RecordSummary>();
  sel.sweep = 0;
  EXPECT_EQ(Document::make(records, sel).error().text(), "--sweep 0: the file has 0 sweep(s)");

  sel.sweep.reset();
  // Names match whatever their case, a name given twice selects its field once, and an empty list
  // selects both fields.
  for (const auto& [names, shown] : std::vector<std::pair<std::vector<std::string>, size_t>>{
           {{"dbzh"}, 1}, {{"Dbzh", "DBZH"}, 1}, {{}, 2}, {{"vradh", "dbzh"}, 2}}) {
    sel.fields = names;
    EXPECT_EQ(Document::make(in, sel)->volumes[0].sweeps[0].fields.size(), shown);
  }
}

// A field name that no chosen sweep has is a usage error naming the fields there are, never
// a dump of sweeps without fields.
TEST(DumpDocument, FieldNoSweepHasIsRefused) {
  // ZDR is present only in sweep 0 of the second volume, and the third volume has no sweeps. A
  // field is therefore accepted if one chosen sweep in one volume has it, and the refusal lists
  // the names of the whole file once each.
  std::vector<m::Volume> vs;
  vs.push_back(volume(2));
  vs.push_back(volume(1));
  vs[1].sweeps[0].fields.push_back(field("ZDR", {0, 0, 0, 0}, 2));
  vs.push_back(volume(0));
  const open::Input in = input_of(std::move(vs));
  open::Input empty;
  empty.path = "none";
  empty.contents.records = std::make_shared<const mirvok_radar_io_nexrad::summary::RecordSummary>();
  // A null `error` marks a selection that must succeed; otherwise the text must match exactly and
  // the exit status must be 2.
  struct Case {
    const char* name;
    const open::Input* input;
    std::optional<size_t> sweep;
    std::vector<std::string> fields;
    const char* error;
  };
  // Sweep 1 exists only in the first volume, so asking for ZDR there fails although the file has
  // it elsewhere, and the message then lists that sweep's fields only. The element type is spelled
  // out because nested braces give the loop nothing to deduce it from.
  for (const Case& c : std::initializer_list<Case>{
           {"unknown name", &in, std::nullopt, {"NOPE"}, "no sweep has a field matching `NOPE` (the file has DBZH VRADH ZDR)"},
           {"second name unknown", &in, std::nullopt, {"DBZH", "KDP"},
            "no sweep has a field matching `KDP` (the file has DBZH VRADH ZDR)"},
           {"only in another sweep", &in, 1, {"ZDR"}, "sweep 1 has no field matching `ZDR` (it has DBZH VRADH)"},
           {"no volume at all", &empty, std::nullopt, {"DBZH"}, "no sweep has a field matching `DBZH` (the file has no fields)"},
           {"in one volume's sweep", &in, 0, {"ZDR"}, nullptr},
           {"known name", &in, std::nullopt, {"VRADH"}, nullptr},
       }) {
    Selection sel;
    sel.sweep = c.sweep;
    sel.fields = c.fields;
    auto doc = Document::make(*c.input, sel);
    if (c.error == nullptr) {
      EXPECT_TRUE(doc) << c.name;
      continue;
    }
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().text(), c.error) << c.name;
    EXPECT_EQ(doc.error().exit_status(), 2) << c.name;
  }
}

TEST(DumpDocument, JsonFormWithGateData) {
  std::vector<m::Volume> vs;
  vs.push_back(volume(1));
  const open::Input in = input_of(std::move(vs));
  Selection sel;
  sel.data = true;
  sel.fields = {"DBZH"};
  auto doc = Document::make(in, sel);
  ASSERT_TRUE(doc);
  const std::string text = json_of(*doc);
  const json parsed = json::parse(text);
  // Key order is checked on the raw text, because a parsed `nlohmann::json` object keeps its keys
  // sorted and has lost the written order.
  EXPECT_TRUE(text.starts_with("{\n  \"path\": \"in\xEF\xBF\xBD\",\n  \"size_bytes\": 10,\n  \"format\": \"unknown\""));
  // The gates 0.1, NaN, -1 and 12 are cut into rows of two; NaN and undetect both become null.
  EXPECT_EQ(json_compact(parsed["volumes"][0]["sweeps"][0]["fields"][0]["data"]), "[[0.1,null],[null,12.0]]");
  // One gate per line, in the 32-bit shortest form.
  EXPECT_NE(text.find(" 0.1,\n"), std::string::npos);
  // Values that are not set leave their key out altogether instead of writing null.
  EXPECT_FALSE(parsed["volumes"][0].contains("label"));
  EXPECT_FALSE(parsed["volumes"][0].contains("format_metadata"));
  // Field members come first, "data" last; the sweep's "fields" after its metadata.
  EXPECT_LT(text.find("\"stats\""), text.find("\"data\""));
  EXPECT_EQ(parsed["volumes"][0]["sweeps"][0].items().begin().key(), "complete");

  m::Volume empty;
  m::Sweep s;
  // Two empty shapes have to stay distinct: one row of zero gates gives [[]], and zero rows of
  // three gates give [].
  s.range = m::UniformRange{0, 0.0, 250.0};
  s.push_ray(0, 0, 0);
  s.fields.push_back(field("DBZH", {}, 0));
  // With no values and no gates there is nothing to derive a row count from, so it is set by hand.
  s.fields[0].rows = 1;
  s.fields.push_back(field("VRADH", {}, 3));
  empty.sweeps.push_back(std::move(s));
  std::vector<m::Volume> evs;
  evs.push_back(std::move(empty));
  const open::Input ein = input_of(std::move(evs));
  // An empty field list selects both fields again, while `data` stays set from above.
  sel.fields.clear();
  const json e = json::parse(json_of(*Document::make(ein, sel)));
  EXPECT_EQ(json_compact(e["volumes"][0]["sweeps"][0]["fields"][0]["data"]), "[[]]");
  EXPECT_EQ(json_compact(e["volumes"][0]["sweeps"][0]["fields"][1]["data"]), "[]");
}

TEST(DumpDocument, SortedCompactFormStreamsWidenedGates) {
  std::vector<m::Volume> vs;
  vs.push_back(volume(2));
  const open::Input in = input_of(std::move(vs));
  for (const bool data : {false, true}) {
    Selection sel;
    sel.data = data;
    auto doc = Document::make(in, sel);
    ASSERT_TRUE(doc);
    mirvok_radar_base::TextBuffer out;
    write_sorted_json(*doc, out);
    const std::string sorted(out.view());
    // Already in the form the sorted value writer gives: keys in order, no blanks.
    const json parsed = json::parse(sorted);
    // Parsing sorts the keys, so writing the parsed value again gives the same bytes only if the
    // streamed text already had sorted keys, no blanks and the same number forms.
    EXPECT_EQ(json_compact(parsed), sorted);
    EXPECT_TRUE(sorted.starts_with("{\"format\":\"unknown\",\"path\":\"in\xEF\xBF\xBD\",\"size_bytes\":10,\"volumes\":[{\"sweeps\":"));
    // Parsing the declared-order form drops its key order, which leaves only the content to
    // compare with the sorted form.
    json declared = json::parse(json_of(*doc));
    json widened = parsed;
    for (size_t s = 0; s < 2; ++s) {
      for (size_t f = 0; f < 2; ++f) {
        auto& a = widened["volumes"][0]["sweeps"][s]["fields"][f];
        auto& b = declared["volumes"][0]["sweeps"][s]["fields"][f];
        EXPECT_EQ(a.contains("data"), data);
        // Neither form has a "data" key here, and the assignments below would add one.
        if (!data) continue;
        if (f == 0) {
          EXPECT_EQ(json_compact(a["data"]), "[[0.10000000149011612,null],[null,12.0]]");
        }
        // The gates differ by design: 0.1 in one form is 0.10000000149011612 in the other, and
        // they parse to different doubles. Both are blanked so that the rest of the document can
        // be compared as a whole.
        a["data"] = nullptr;
        b["data"] = nullptr;
      }
    }
    EXPECT_EQ(widened, declared);
  }
}

namespace l3 = mirvok_radar_io_level3;
namespace pk = mirvok_radar_io_level3::packets;

// Where two texts first differ, for failure messages that stay short.
std::string first_difference(const std::string& a, const std::string& b) {
  // If one text is the start of the other, `i` stops at the shorter length. `from` is never beyond
  // `i`, so `substr` stays in range for both. A difference at 100 shows the characters from 60 to
  // 139.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const size_t from = i < 40 ? 0 : i - 40;
  return "at " + std::to_string(i) + ": " + a.substr(from, 80) + " | " + b.substr(from, 80);
}

// Compares without EXPECT_EQ, which would print both texts in full. Being a macro, it reports the
// caller's line, evaluates each text once, and the do-while lets it stand as the single statement
// of an `if`.
#define EXPECT_SAME_TEXT(a, b, what)                               \
  do {                                                            \
    const std::string x_ = (a), y_ = (b);                         \
    EXPECT_TRUE(x_ == y_) << (what) << " " << first_difference(x_, y_); \
  } while (false)

// What the document showed before it wrote records straight from their field lists: the debug
// text read back as JSON, the {variant: record} around a packet taken off, long arrays elided.
json packet_by_text(const pk::Packet& p, bool data) {
  // Unknown packets return before the eliding step, so their bytes stay whole whatever `data`
  // says.
  if (const auto* u = std::get_if<pk::UnknownPacket>(&p.value)) {
    return {{"bytes", u->bytes}};
  }
  json whole = mirvok_radar_io::to_json(l3::debug::debug_string(p));
  // The IRM value is compared as it stands, with no outer key taken off.
  if (std::holds_alternative<pk::IrmPacket>(p.value)) return whole;
  // The outer object has the variant name as its key, so its first value is the record itself.
  json record = std::move(whole.begin().value());
  // Only these four kinds have long arrays shortened; a long array in another kind is expected
  // whole even without `data`.
  const bool elided = std::holds_alternative<pk::RadialPacket>(p.value) || std::holds_alternative<pk::RasterPacket>(p.value) ||
                      std::holds_alternative<pk::DigitalPrecipPacket>(p.value) ||
                      std::holds_alternative<pk::GenericPacket>(p.value);
  return elided && !data ? elide_long_arrays(std::move(record)) : record;
}

template <class T>
std::string record_by_text(const T& v) {
  return json_compact(mirvok_radar_io::to_json(l3::debug::debug_string(v)));
}

// Collects symbology packets layer by layer, then graphic packets page by page. The pointers
// borrow from `p`, so the product must outlive the list.
std::vector<const pk::Packet*> packets_of(const l3::Level3Product& p) {
  std::vector<const pk::Packet*> out;
  if (p.blocks.symbology) {
    for (const auto& layer : p.blocks.symbology->layers) {
      for (const auto& packet : layer) out.push_back(&packet);
    }
  }
  if (p.blocks.graphic) {
    for (const auto& page : p.blocks.graphic->pages) {
      for (const auto& packet : page.packets) out.push_back(&packet);
    }
  }
  return out;
}

// The stream takes a pretty flag and `write_level3` a compact flag, so one is the negation of the
// other; they must agree, since compact mode puts integer arrays into the stream as whole texts.
// The stream is finished before its text is taken.
std::string stream_text(const l3::Level3Message& message, bool data, bool compact) {
  StringOut out;
  mirvok_radar_base::JsonStream s(out, !compact);
  write_level3(Level3Doc{&message, data}, s, compact);
  EXPECT_TRUE(s.finish());
  return out.take();
}

// Every record and packet of a message against its debug text read back, and the streamed
// "level3" value against the JSON value the text form prints.
void check_message(const l3::Level3Message& message, const std::string& what) {
  // `data` decides whether long arrays are shortened, and compact or pretty decides how integer
  // arrays are written, so the four combinations are checked separately.
  for (const bool data : {false, true}) {
    const json value = level3_value(message, data);
    EXPECT_SAME_TEXT(stream_text(message, data, true), json_compact(value), what);
    EXPECT_SAME_TEXT(stream_text(message, data, false), mirvok_radar_base::json_pretty(value), what);
  }
  // A status message is compared as one record and has no packets to walk, so the check ends here.
  if (const auto* g = std::get_if<l3::messages::GeneralStatusMessage>(&message.value)) {
    EXPECT_SAME_TEXT(json_compact(level3_value(message, false)["general_status"]), record_by_text(*g), what);
    return;
  }
  const auto* p = std::get_if<l3::Level3Product>(&message.value);
  // Other kinds, such as a free text message, get only the stream comparison above.
  if (p == nullptr) return;
  const json value = level3_value(message, false);
  EXPECT_SAME_TEXT(json_compact(value["description"]), record_by_text(p->description), what);
  EXPECT_SAME_TEXT(json_compact(value["message_header"]), record_by_text(p->message_header), what);
  if (p->text_header) EXPECT_SAME_TEXT(json_compact(value["text_header"]), record_by_text(*p->text_header), what);
  for (const pk::Packet* packet : packets_of(*p)) {
    // `packet_value` puts the record under "packet", beside its code and kind, so only that part
    // is compared with the debug text.
    for (const bool data : {false, true}) {
      EXPECT_SAME_TEXT(json_compact(packet_value(*packet, data)["packet"]), json_compact(packet_by_text(*packet, data)),
                       what + " " + l3::debug::debug_string(*packet).substr(0, 60));
    }
  }
}

// Every file that decodes counts; under the sanitizers, where each packet's text costs about ten
// times as much, every SAMPLE_STRIDE-th of them (in name order) is checked.
TEST(DumpLevel3, RecordsWrittenAsTheirDebugTextReadsBack) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  // A directory that does not exist is passed over; the count at the end still requires enough
  // decoded files.
  for (const fs::path& dir : {fs::path("../shared/data/nexrad_l3"), fs::path(MIRVOK_SOURCE_DIR) / "testdata/level3_decode"}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) paths.push_back(entry.path());
    }
  }
  // Directory iteration has no fixed order, and sampling goes by position, so sorting keeps the
  // checked files the same from run to run.
  std::sort(paths.begin(), paths.end());
  size_t files = 0;
  for (const fs::path& path : paths) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto message = l3::decode_message(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!message) continue;
    // `files` counts decoded files only, so files that fail to decode do not shift the sampling.
    if (mirvok_radar_base::testing::sampled(files)) check_message(*message, path.filename().string());
    ++files;
  }
  // Without this the test would pass having compared nothing when the data is absent.
  EXPECT_GT(files, 5u);
}

// Built packets reach values that real files may lack: non-finite numbers, negative zero, very
// large and small floats, broken UTF-8, and arrays just around the length where shortening starts.
TEST(DumpLevel3, EdgeValuesWrittenAsTheirDebugTextReadsBack) {
  namespace g = pk::generic;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 65 entries is one more than the longest array kept whole, so this list is shortened when
  // `data` is off.
  std::vector<float> finite(65, 0.5f);
  finite[0] = 1e15f;
  finite[1] = 0.1f;
  finite[2] = -0.0f;
  finite[3] = 1e-5f;
  finite[4] = 3.4e38f;
  // The same 65 entries with one NaN: both ways of building the record must agree on whether such
  // a list may be shortened.
  std::vector<float> with_nan = finite;
  with_nan[5] = nan;
  std::vector<int32_t> negative(70, -7);
  g::GenericPacket generic;
  generic.code = 28;
  // Bytes the quoted form escapes, a two-byte lead taking a byte that is no continuation, a
  // lone continuation byte, valid two- and three-byte characters.
  generic.product.name = std::string("a\"b\\c\t\x01\x7F", 8) + "\xC2\x80\xC0\xA2\xC2\x41\x80\xAD\xC3\xA9\xE2\x80\x99";
  // The explicit length of 7 keeps the NUL inside the string; without it the text would end after
  // "nul".
  generic.product.description = std::string("nul\0end", 7);
  generic.product.radar_latitude = nan;
  generic.product.radar_height = std::numeric_limits<float>::infinity();
  generic.product.elevation_angle = 0.1f;
  generic.product.parameters.push_back({"id", "k=v;x=\xFF"});
  g::GenericGridComponent grid;
  grid.dimensions = {65, 1};
  grid.data.values.values = finite;
  g::GenericGridComponent grid_nan;
  grid_nan.data.values.values = with_nan;
  g::GenericGridComponent grid_ints;
  grid_ints.data.values.values = negative;
  g::GenericAreaComponent area;
  area.points = {{1.5f, -2.0f}, {nan, 1e20f}};
  g::GenericEventComponent event;
  // A grid inside an event checks that nested components are written and shortened like top-level
  // ones.
  event.components.push_back({grid});
  generic.components = {{grid}, {grid_nan}, {grid_ints}, {area}, {event}, {g::UndecodedComponent{9, std::vector<uint8_t>(80, 1)}}};

  // 64 levels is the longest array kept whole; the copy below has 65 and is shortened without
  // `data`.
  pk::RadialPacket radial64{16, 0, 64, 0, 0, 999, {{0, 10}, {-5, 10}}, std::vector<uint8_t>(64, 255)};
  pk::RadialPacket radial65 = radial64;
  radial65.levels.assign(65, 0);
  pk::RasterPacket raster{186, pk::raster::IntensityGrid{}, {2, 2, std::vector<uint8_t>(100, 9)}};
  pk::TextPacket text{8, 3, -1, 2, "\xB0 \"hail\"\n"};
  // The order matters further down: index 0 and 1 are the radials of 64 and 65 levels, and index 4
  // is the text packet reused on the graphic page.
  const std::vector<pk::Packet> packets = {
      {radial64}, {radial65}, {raster}, {generic}, {text},
      {pk::irm::IrmPacket{pk::irm::Parameters{{0.25f, nan, -1e-7f, 1e16f, 2.0f}}}},
      {pk::UnknownPacket{99, std::vector<uint8_t>(70, 200)}}};
  for (const auto& packet : packets) {
    for (const bool data : {false, true}) {
      EXPECT_SAME_TEXT(json_compact(packet_value(packet, data)["packet"]), json_compact(packet_by_text(packet, data)),
                       l3::debug::debug_string(packet).substr(0, 60));
    }
  }
  EXPECT_EQ(json_compact(packet_value(packets[1], false)["packet"]["levels"]), R"({"elided_values":65})");
  EXPECT_EQ(packet_value(packets[0], false)["packet"]["levels"].size(), 64u);

  // The same packets are placed in a symbology layer and one on a graphic page, so that
  // `check_message` reaches them through both containers and also compares the streamed form.
  l3::Level3Product product;
  product.text_header = l3::header::TextHeader{std::nullopt, "SDUS54 KOUN 202016", "", "", "", "\xE9", std::nullopt};
  product.description.latitude_deg = 35.333;
  product.description.longitude_deg = -97.278;
  product.blocks.symbology = l3::blocks::Symbology{{packets}};
  product.blocks.graphic = l3::blocks::GraphicAlphanumeric{{{1, {packets[4]}}}, l3::blocks::GraphicLayout::CellTrend};
  l3::blocks::TabularAlphanumeric tabular;
  tabular.layout = l3::blocks::TabularLayout::RadarCodedMessage;
  tabular.pages = {{{"line \xFF", ""}}};
  tabular.description = product.description;
  product.blocks.tabular = tabular;
  check_message(l3::Level3Message{product}, "built product");
  l3::messages::GeneralStatusMessage status;
  status.mode.value = 7;
  status.elevations_deg = {0.5, 1e-9, 19.5};
  check_message(l3::Level3Message{status}, "built status");
  check_message(l3::Level3Message{l3::messages::TextMessage{*product.text_header, "free text \x01"}}, "built text");
}

// Arrays of up to 64 numbers stay, longer ones become an object holding their count, and one null
// keeps the whole array. Nested objects are searched too. An unknown packet keeps its 70 bytes
// because its record is not shortened.
TEST(DumpDocument, ElideLongArrays) {
  const auto numbers = [](size_t n) { return json(std::vector<int>(n, 1)); };
  EXPECT_EQ(elide_long_arrays(numbers(64)), numbers(64));
  EXPECT_EQ(json_compact(elide_long_arrays(numbers(65))), R"({"elided_values":65})");
  json with_null = numbers(65);
  with_null[3] = nullptr;
  EXPECT_EQ(elide_long_arrays(with_null), with_null);
  EXPECT_EQ(json_compact(elide_long_arrays(json{{"a", {{"b", numbers(70)}}}})), R"({"a":{"b":{"elided_values":70}}})");
  mirvok_radar_io_level3::packets::Packet unknown{mirvok_radar_io_level3::packets::UnknownPacket{16, std::vector<uint8_t>(70, 7)}};
  const json u = packet_value(unknown, false);
  EXPECT_EQ(u["code"], "0x0010");
  EXPECT_EQ(u["kind"], "unknown");
  EXPECT_EQ(u["packet"]["bytes"].size(), 70u);
}

// `indent` counts levels of two spaces: level 1 starts the line with two blanks, level 2 with
// four.
std::string entry(std::string_view key, const json& v, size_t indent) {
  StringOut out;
  EXPECT_TRUE(write_entry(key, v, indent, out));
  return out.take();
}

TEST(DumpText, EntriesAndInlineValues) {
  // A string of 40 bytes still fits an inline array, while one of 41 puts each element on its own
  // line. The limit does not apply to a string that is the entry's own value.
  const std::string s41(41, 'x'), s40(40, 'y');
  EXPECT_EQ(entry("k", s41, 0), "k: " + s41 + "\n");
  EXPECT_EQ(entry("k", json::array({s41, 1}), 0), "k:\n  [0]: " + s41 + "\n  [1]: 1\n");
  EXPECT_EQ(entry("k", json::array({s40, s40}), 0), "k: [" + s40 + ", " + s40 + "]\n");
  EXPECT_EQ(entry("k", json::object(), 1), "  k: {}\n");
  EXPECT_EQ(entry("k", json::array(), 1), "  k: []\n");
  // Text with line breaks becomes an indented block: CRLF counts as one break and a final newline
  // adds no empty line. A blank line in the middle keeps its indent, as the next case shows.
  EXPECT_EQ(entry("note", "first\r\nsecond\n", 1), "  note:\n    first\n    second\n");
  EXPECT_EQ(entry("note", "a\n\nb", 0), "note:\n  a\n  \n  b\n");
  EXPECT_EQ(entry("items", json::array({{{"a", 1}}}), 2), "    items:\n      [0]:\n        a: 1\n");
  // 21 two-byte characters make 42 bytes, and the array is no longer written inline, so the limit
  // counts bytes and not characters.
  std::string wide;
  for (int i = 0; i < 21; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(entry("w", json::array({wide}), 0), "w:\n  [0]: " + wide + "\n");
  // The escape byte is written as visible text, so a dumped value cannot steer the terminal.
  EXPECT_EQ(entry("esc", "\x1b[31mred", 0), "esc: \\x1b[31mred\n");
  StringOut out;
  ASSERT_TRUE(write_value(json(3.5), 0, out));
  // An empty object at the top level adds nothing, so only the number's line is in the output.
  ASSERT_TRUE(write_value(json::object(), 0, out));
  EXPECT_EQ(out.text(), "3.5\n");
  // Inline objects use compact JSON with quoted strings; inline arrays use ", " and bare strings.
  EXPECT_EQ(inline_text(json{{"a", "b"}}), R"({"a":"b"})");
  EXPECT_EQ(inline_text(json::array({json::array({1, 2}), "s", nullptr})), "[[1, 2], s, null]");
}

TEST(DumpText, DocumentWithGateLines) {
  std::vector<m::Volume> vs;
  vs.push_back(volume(1));
  const open::Input in = input_of(std::move(vs));
  Selection sel;
  sel.data = true;
  // With one field chosen, its gate lines can be matched exactly. Each line starts with the row
  // number; NaN and undetect both show as "-", and 12.0 loses its fraction.
  sel.fields = {"DBZH"};
  StringOut out;
  ASSERT_TRUE(write_text(*Document::make(in, sel), out));
  const std::string& t = out.text();
  EXPECT_TRUE(t.starts_with("path: in\xEF\xBF\xBD\nsize_bytes: 10\nformat: unknown\nvolume 0:\n"));
  EXPECT_NE(t.find("\n  sweep 0:\n    complete: true\n"), std::string::npos);
  EXPECT_NE(t.find("\n    field DBZH:\n      absent_rows: 0\n"), std::string::npos);
  EXPECT_NE(t.find("\n      data:\n        0: 0.1 -\n        1: - 12\n"), std::string::npos);
}

TEST(Fm301Dump, GroupValueAndText) {
  namespace fm = mirvok_radar_core::fm301;
  // The root has no name and is shown as "/". The child group is left empty to show that the JSON
  // form keeps its empty members, while the text form leaves out their headings.
  fm::Group root;
  root.dims.push_back({"time", 3});
  root.variables.push_back(fm::var("volume_number", m::ScalarValue(int32_t{7})));
  root.variables.push_back(fm::var("nan", m::ScalarValue(std::numeric_limits<float>::quiet_NaN()), {}, {{"a", m::AttrValue(m::ArrayBuf(std::vector<int32_t>{1, 2}))}}));
  root.variables.push_back(fm::var("site", fm::TreeText::owned("KTLX"), {"time"}));
  root.attrs.push_back({"title", "t"});
  fm::Group child;
  child.name = "sweep_0";
  root.groups.push_back(std::move(child));
  const json v = group_value(root);
  EXPECT_EQ(json_compact(v),
            R"({"attrs":{"title":"t"},"dimensions":{"time":3},"groups":[{"attrs":{},"dimensions":{},"groups":[],)"
            R"("name":"sweep_0","variables":[]}],"name":"/","variables":[{"attrs":{},"dims":[],"dtype":"int32",)"
            R"("name":"volume_number","value":7},{"attrs":{"a":[1,2]},"dims":[],"dtype":"float32","name":"nan",)"
            R"("value":null},{"attrs":{},"dims":["time"],"dtype":"string","name":"site","value":"KTLX"}]})");
  StringOut out;
  // The text is written from the JSON value, not from the group, so NaN has already become null by
  // then.
  ASSERT_TRUE(write_group_text(v, 0, out));
  EXPECT_EQ(out.text(),
            "group: / {\n"
            "  dimensions:\n"
            "    time = 3 ;\n"
            "  variables:\n"
            "    int32 volume_number = 7 ;\n"
            "    float32 nan = null ;\n"
            "      nan:a = [1, 2] ;\n"
            "    string site(time) = KTLX ;\n"
            "  // group attributes:\n"
            "    :title = t ;\n"
            "  group: sweep_0 {\n"
            "  }\n"
            "}\n");
}

}  // namespace
}  // namespace mirvok_radar_cli::dump

namespace mirvok_radar_cli::dump {
namespace {

// Gates as the sorted text must give them: null unless a finite value, else the 32-bit value
// widened to 64 bits in its shortest round-trip form.
json widened_gates(const m::Field& f) {
  // Rows and the outer list start as `json::array()`, because a default `json` is null and an
  // empty field would then print null instead of []. The cast to double makes the value print in
  // its 64-bit form.
  json rows = json::array();
  for (uint32_t r = 0; r < f.rows; ++r) {
    json row = json::array();
    for (uint32_t g = 0; g < f.gates; ++g) {
      const auto v = f.gate(r, g);
      if (v && v->is_value() && std::isfinite(v->value)) row.push_back(static_cast<double>(v->value));
      else row.push_back(nullptr);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(DumpDocument, SortedGatesAreTheSameAtAnyThreadCount) {
  // Large fields are cut into row runs written on the pool; many distinct values share the
  // value cache's slots; empty fields and rows keep their brackets.
  constexpr uint32_t ROWS = 3001, GATES = 37;
  std::vector<float> values(size_t{ROWS} * GATES);
  for (size_t i = 0; i < values.size(); ++i) {
    // The first match wins: index 143 divides by 11 and 13 and is NaN. The last case repeats after
    // 9001 indices and runs from about -45 to 45, so index 1 gives about -44.99.
    values[i] = i % 11 == 0   ? std::numeric_limits<float>::quiet_NaN()
                : i % 13 == 0 ? std::numeric_limits<float>::infinity()
                : i % 17 == 0 ? -1.0f  // undetect
                              : static_cast<float>(static_cast<int>(i % 9001) - 4500) * 0.01f;
  }
  m::Volume v;
  m::Sweep s;
  s.range = m::UniformRange{GATES, 125.0, 250.0};
  for (uint32_t r = 0; r < ROWS; ++r) s.push_ray(r, static_cast<float>(r % 360), 0.5f);
  s.fields.push_back(field("DBZH", values, GATES));
  s.fields.back().rows = ROWS;
  // A field with rows but no gates must give 3001 empty rows, and the next one, with gates but no
  // rows, a single empty list.
  s.fields.push_back(field("VRADH", {}, 0));
  s.fields.back().rows = ROWS;
  s.fields.push_back(field("ZDR", {}, GATES));
  s.fields.back().rows = 0;
  v.sweeps.push_back(std::move(s));
  std::vector<m::Volume> vs;
  vs.push_back(std::move(v));
  const open::Input in = input_of(std::move(vs));
  Selection sel;
  sel.data = true;
  auto doc = Document::make(in, sel);
  ASSERT_TRUE(doc);
  // The limit holds only while `limit` lives, so it is created before the writing and ends with
  // the call. If two limits overlapped, TBB would apply the smaller one.
  const auto text_at = [&](int threads) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    mirvok_radar_base::TextBuffer out;
    write_sorted_json(*doc, out);
    return std::string(out.view());
  };
  const std::string one = text_at(1);
  EXPECT_EQ(one, text_at(8));
  const json parsed = json::parse(one);
  EXPECT_EQ(json_compact(parsed), one);
  const auto& fields = in.contents.volumes[0].volume.sweeps[0].fields;
  for (const m::Field& f : fields) {
    // The expected gates are computed one by one from the input's fields and searched for as one
    // text, so a lost, repeated or misplaced row run makes the search fail.
    const std::string data = "\"data\":" + json_compact(widened_gates(f));
    EXPECT_NE(one.find(data), std::string::npos) << f.name.as_str();
  }
  EXPECT_NE(one.find("\"data\":[[],[],"), std::string::npos);
  EXPECT_NE(one.find("\"data\":[]"), std::string::npos);
}

}  // namespace
}  // namespace mirvok_radar_cli::dump

namespace mirvok_radar_cli::dump {
namespace {

TEST(DumpDocument, SortedTextOfRealFilesIsTheSameAtOneThread) {
  // Files with the format metadata as a piece of its own, many sweeps and several waves; under
  // the sanitizers, where a real file costs about ten times as much, the first alone.
  const char* const files[] = {"nexrad_l2/example_nexrad_archive_msg31_compressed.ar2v", "odim/bejab.pvol.hdf"};
  // A stride of 1 takes both files; a stride of 2 or more leaves only the first.
  for (size_t k = 0; k < std::size(files); k += mirvok_radar_base::testing::SAMPLE_STRIDE) {
    const char* rel = files[k];
    const std::filesystem::path path = std::filesystem::path(MIRVOK_SHARED_DATA_DIR) / rel;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared data";
    auto input = open::open_path(path, open::OpenSettings{std::nullopt, false, true});
    ASSERT_TRUE(input) << input.error().text();
    Selection sel;
    sel.data = true;
    // Here the document is also made under the thread limit, so both the making and the writing
    // have to give the same result at one and at eight threads.
    const auto text_at = [&](int threads) {
      const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      auto doc = Document::make(*input, sel);
      EXPECT_TRUE(doc);
      mirvok_radar_base::TextBuffer out;
      write_sorted_json(*doc, out);
      return std::string(out.view());
    };
    const std::string all = text_at(8);
    EXPECT_EQ(all, text_at(1)) << rel;
    EXPECT_EQ(json_compact(json::parse(all)), all) << rel;
  }
}

}  // namespace
}  // namespace mirvok_radar_cli::dump
