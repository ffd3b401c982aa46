/*
 * Checks the info records, their text form and the command that writes them. Most tests build
 * model objects or JSON by hand and compare the whole compact JSON or text, so an added, missing
 * or renamed key or a shifted column fails. The command is run on paths that do not exist to reach
 * its error handling. The last test compares real files with stored goldens and is skipped when
 * the shared data is absent.
 */
#include "mirvok_radar_cli/info/info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_cli/info/command.h"
#include "mirvok_radar_cli/info/text.h"

namespace mirvok_radar_cli::info {
namespace {

namespace m = mirvok_radar_core::model;
using mirvok_radar_base::fail;
using mirvok_radar_base::json_compact;
using mirvok_radar_base::StringOut;
using nlohmann::json;

// Renders a record into memory. EXPECT_TRUE does not stop the test, so a refused write still
// returns the text gathered so far for the comparison.
std::string text_of(const json& record) {
  StringOut out;
  EXPECT_TRUE(write_text(record, out));
  return out.take();
}

// Makes a sweep with the given range and number of rays. The rays go in through push_ray, so the
// ray count follows from the data and is not set by hand.
m::Sweep sweep_with(m::RangeCoord range, size_t rays) {
  m::Sweep s;
  s.range = std::move(range);
  for (size_t i = 0; i < rays; ++i) s.push_ray(static_cast<double>(i), static_cast<float>(i), 0.5f);
  return s;
}

// For the regular case the last centre is 125 + 3 × 250 = 875 m, and half a spacing more gives the
// outer edge at 1000 m, hence 1.0 km. Explicit centres have no spacing to add, so their maximum is
// the last centre, also 1000 m. Without gates the first gate and the maximum range are null in
// both forms.
TEST(Info, SweepRangeGeometry) {
  struct Case {
    const char* name;
    m::RangeCoord range;
    const char* expected;
  };
  const Case cases[] = {
      {"regular", m::UniformRange{4, 125.0, 250.0},
       R"({"first_gate_m":125.0,"gate_spacing_m":250.0,"gates":4,"max_range_km":1.0})"},
      {"no gates", m::UniformRange{0, 125.0, 250.0},
       R"({"first_gate_m":null,"gate_spacing_m":250.0,"gates":0,"max_range_km":null})"},
      {"explicit", m::ExplicitRange{{250.0f, 500.0f, 1000.0f}},
       R"({"first_gate_m":250.0,"gate_spacing_m":null,"gates":3,"max_range_km":1.0})"},
      {"explicit empty", m::ExplicitRange{{}},
       R"({"first_gate_m":null,"gate_spacing_m":null,"gates":0,"max_range_km":null})"},
  };
  for (const Case& c : cases) {
    m::Volume v;
    v.sweeps.push_back(sweep_with(c.range, 2));
    const json s = volume_info(std::nullopt, v, {})["sweeps"][0];
    // Only the four range keys are compared, so other sweep keys can change without touching this
    // test.
    const json picked = {{"first_gate_m", s["first_gate_m"]}, {"gate_spacing_m", s["gate_spacing_m"]},
                         {"gates", s["gates"]}, {"max_range_km", s["max_range_km"]}};
    EXPECT_EQ(json_compact(picked), c.expected) << c.name;
  }
}

// A partial volume names its cut sweeps; a whole one has no such key.
TEST(Info, IncompleteSweepsAreListed) {
  struct Case {
    const char* name;
    std::vector<bool> complete;
    const char* expected;  // nullptr: no key
  };
  // The expected numbers are positions counted from 0: in the third case sweeps 0 and 2 are cut
  // and sweep 1, between them, is not listed.
  const Case cases[] = {
      {"whole volume", {true, true}, nullptr},
      {"last sweep cut", {true, false}, "[1]"},
      {"two sweeps cut", {false, true, false}, "[0,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m::Volume v;
    for (bool done : c.complete) {
      v.sweeps.push_back(sweep_with(m::UniformRange{4, 125.0, 250.0}, 2));
      // Overwrites the flag after the sweep is in the volume, so the default value of `complete`
      // does not matter here.
      v.sweeps.back().complete = done;
    }
    const json e = volume_info(std::nullopt, v, {});
    if (c.expected == nullptr) {
      EXPECT_FALSE(e.contains("incomplete_sweeps"));
    } else {
      EXPECT_EQ(json_compact(e["incomplete_sweeps"]), c.expected);
    }
  }
}

// The reader's warnings are listed in the order noticed; a volume without any has no such key.
TEST(Info, ReaderWarningsAreListed) {
  m::Volume v;
  EXPECT_FALSE(volume_info(std::nullopt, v, {}).contains("warnings"));
  v.provenance.warn("sweep 0 lacks a field");
  v.provenance.warn("a field was renamed");
  // Repeats the first warning; the expected list holds it once, at the place where it was first
  // noticed.
  v.provenance.warn("sweep 0 lacks a field");
  EXPECT_EQ(json_compact(volume_info(std::nullopt, v, {})["warnings"]), R"(["sweep 0 lacks a field","a field was renamed"])");
}

// An empty volume shows which keys are always present. The position keys are null, while label,
// VCP, ray times and warnings are left out altogether.
TEST(Info, VolumeWithoutSweepsAndUnknownPosition) {
  m::Volume v;
  // 400'000'000 is the nanosecond part and is printed as ".400", three digits with the trailing
  // zeros kept.
  v.time_reference = *m::Instant::from_civil(2024, 5, 1, 12, 34, 56, 400'000'000);
  const json e = volume_info(std::nullopt, v, {});
  EXPECT_EQ(json_compact(e),
            R"({"altitude_m":null,"latitude_deg":null,"longitude_deg":null,"platform_type":"fixed","ray_count":0,)"
            R"("site":"","source_format":"unknown","sweep_count":0,"sweeps":[],)"
            R"("time_reference":"2024-05-01T12:34:56.400Z"})");
  // A default input has no Level III message, no records and no volumes, so format_name reaches
  // its "unknown" result, and neither a "level3" nor a "records" key appears.
  open::Input input;
  input.path = "x";
  EXPECT_EQ(json_compact(file_info(input)), R"({"format":"unknown","path":"x","size_bytes":0,"volumes":[]})");
}

TEST(Info, RdaBuildAndLevel3Elevation) {
  // 200 is the last value read as tenths and 201 the first read as hundredths, which is why the
  // text drops from "20.0" to "2.01".
  for (const auto& [build, text] : std::vector<std::pair<uint16_t, const char*>>{
           {190, "19.0"}, {200, "20.0"}, {201, "2.01"}, {1810, "18.1"}, {1805, "18.05"}, {1900, "19.0"}}) {
    EXPECT_EQ(rda_build_text(build), text) << build;
  }
  EXPECT_EQ(level3_elevation_deg(94, 5), 0.5f);
  // The product is computed in float, so 13 × 0.1 widens to 1.3000000715255737. Computing it in
  // double would give 1.3 and change the records.
  EXPECT_EQ(static_cast<double>(*level3_elevation_deg(16, 13)), 1.3000000715255737);
  // Code 37 lies in the gap between the ranges ending at 30 and starting at 43, so the halfword is
  // not read as an angle.
  EXPECT_EQ(level3_elevation_deg(37, 5), std::nullopt);
  EXPECT_EQ(level3_elevation_deg(195, 0xFFFB), -0.5f);
}

TEST(InfoText, Formatters) {
  // 0.125 and 2.5 are exact in binary, so they are true halves and round to the even digit: "0.12"
  // and "2". Integers are accepted as numbers too, while a string, like a null pointer, gives "-".
  const json a = 0.125, b = 2.5, c = 3, d = -1, e = "x", n = nullptr;
  EXPECT_EQ(float_text(&a, 2), "0.12");
  EXPECT_EQ(float_text(&b, 0), "2");
  EXPECT_EQ(float_text(&c, 1), "3.0");
  EXPECT_EQ(float_text(&d, 0), "-1");
  EXPECT_EQ(float_text(&e, 1), "-");
  EXPECT_EQ(float_text(nullptr, 1), "-");
  EXPECT_EQ(text(&n), "-");
  EXPECT_EQ(text(&e), "x");
  const json list = {0, 1, 2};
  EXPECT_EQ(text(&list), "[0,1,2]");
  // Units step by 1000 and three significant digits are kept. The unit is chosen before rounding,
  // so 999999 shows as "1000 kB" and not as 1 MB.
  for (const auto& [bytes, shown] : std::vector<std::pair<uint64_t, const char*>>{
           {999, "999 B"}, {1234, "1.23 kB"}, {12345, "12.3 kB"}, {999999, "1000 kB"}, {1234567890123, "1.23 TB"}}) {
    EXPECT_EQ(human_bytes(bytes), shown);
  }
  // The text has three characters in five bytes. Padding to width 5 adds two spaces, so the width
  // counts characters; counted in bytes, nothing would be added.
  EXPECT_EQ(pad("\xC3\xA9t\xC3\xA9", 5, true), "  \xC3\xA9t\xC3\xA9");
}

// Both records are written by hand and lack many keys, so the text must put "-" in place of each
// missing value and still print the line.
TEST(InfoText, Level3AndRecordSections) {
  const json product = {{"format", "NEXRAD Level III"}, {"path", "p"}, {"size_bytes", 1234}, {"volumes", json::array()},
                        {"level3", {{"message", "product"}, {"mnemonic", "N0Q"}, {"product_name", "Digital Reflectivity"},
                                    {"product_code", 94}, {"symbology_packets", 1}, {"graphic_pages", 2},
                                    {"tabular_pages", 3}, {"no_data_array", "why"}}}};
  EXPECT_EQ(text_of(product),
            "p  1.23 kB  NEXRAD Level III\n"
            "  product   N0Q Digital Reflectivity (-), code 94\n"
            "  header    - -\n"
            "  time      volume scan -, generated -\n"
            "  radar     - N - E - ft, VCP -, elevation - (- deg)\n"
            "  blocks    1 symbology packets, 2 graphic pages, 3 tabular pages\n"
            "  data      none: why\n");
  // The message keys are chosen to test parsing and order. The lines come out by number, so 5
  // precedes 19 although "19" sorts before "5" as text. "+7" is read as 7, while "x", "-1" and
  // "256" produce no line. Type 19 has no name and is shown as "type 19".
  const json records = {{"format", "NEXRAD Level II records"}, {"path", "c"}, {"size_bytes", 999},
                        {"records", {{"record_bytes", 10},
                                     {"messages", {{"31", 7}, {"2", 1}, {"5", 2}, {"x", 1}, {"20", 7}, {"19", 7},
                                                   {"+7", 1}, {"-1", 1}, {"256", 1}}},
                                     {"elevations", json::array({{{"elevation_number", 1}, {"elevation_deg", 0.5},
                                                                  {"radials", 3}, {"moments", {"REF", "VEL"}},
                                                                  {"radial_statuses", {3, 1}}}})},
                                     {"errors", {"bad record"}},
                                     {"more_errors", 4}}},
                        {"volumes", json::array()}};
  EXPECT_EQ(text_of(records),
            "c  999 B  NEXRAD Level II records\n"
            "  header    none (an intermediate real-time chunk or a bare record)\n"
            "  records   10 bytes decompressed\n"
            "  message   1 x 2 RDA Status Data\n"
            "  message   2 x 5 Volume Coverage Pattern\n"
            "  message   1 x 7 Volume Coverage Pattern\n"
            "  message   7 x type 19\n"
            "  message   7 x 20 Reserved\n"
            "  message   7 x 31 Digital Radar Data Generic Format\n"
            "  cut   1   0.50 deg, 3 radials, azimuth - to -, - to -, status [3,1], REF VEL\n"
            "  error     bad record\n");
}

// Builds an input around one message. A given reason is stored in place of a volume and later
// becomes "no_data_array"; without one a default volume is stored and that key stays absent. The
// Level III part is held by a unique pointer, so it is moved into the contents.
open::Input level3_input(mirvok_radar_io_level3::Level3Message message, std::optional<std::string> reason) {
  open::Input in;
  in.path = "l3";
  auto l3 = std::make_unique<open::Level3Input>(open::Level3Input{std::move(message), std::string()});
  if (reason) l3->volume = std::move(*reason);
  else l3->volume = mirvok_radar_core::model::Volume{};
  in.contents.level3 = std::move(l3);
  return in;
}

// Covers the three message kinds in turn. The product is used twice, first with a known code and
// empty blocks, then with an unknown code, a symbology block and a text header.
TEST(Info, Level3Blocks) {
  namespace l3 = mirvok_radar_io_level3;
  l3::Level3Product p;
  p.description.product_code = 94;
  // Index 29 is halfword 30. Code 94 is in the elevation ranges, so the 5 stored here reads as 0.5
  // degrees.
  p.description.halfwords[29] = 5;
  json b = file_info(level3_input({p}, std::nullopt))["level3"];
  EXPECT_EQ(b["elevation_deg"], 0.5);
  EXPECT_EQ(b["symbology_packets"], 0);
  EXPECT_EQ(b["mnemonic"], "DR");  // the product table's mnemonic for code 94
  EXPECT_FALSE(b.contains("wmo_heading") || b.contains("graphic_pages") || b.contains("tabular_pages") ||
               b.contains("no_data_array"));
  // The halfword still holds 5, but code 9999 is in no range and not in the product table, so the
  // elevation, mnemonic, name and kind all disappear.
  p.description.product_code = 9999;
  p.blocks.symbology.emplace().layers.resize(2);
  // Layer 0 stays empty and layer 1 gets three packets, so the total must be 3, which differs from
  // the two layers.
  p.blocks.symbology->layers[1].resize(3);
  p.text_header.emplace().wmo_heading = "SDUS54 KOUN 202016";
  b = file_info(level3_input({p}, "the product has no radial, raster or generic data array"))["level3"];
  EXPECT_FALSE(b.contains("mnemonic") || b.contains("product_name") || b.contains("kind") || b.contains("elevation_deg"));
  EXPECT_EQ(b["symbology_packets"], 3);
  EXPECT_EQ(b["wmo_heading"], "SDUS54 KOUN 202016");
  EXPECT_EQ(b["no_data_array"], "the product has no radial, raster or generic data array");
  l3::messages::TextMessage t;
  t.text = "hello";
  t.text_header.wmo_heading = "NOUS";
  // The text message has a heading but no AWIPS identifier, so the record leaves "awips_id" out,
  // and "text_bytes" is the length of "hello".
  const json r = file_info(level3_input({t}, "a text message has no data"));
  EXPECT_EQ(json_compact(r["level3"]),
            R"({"message":"text","no_data_array":"a text message has no data","text_bytes":5,"wmo_heading":"NOUS"})");
  EXPECT_EQ(r["format"], "NEXRAD Level III");
  EXPECT_EQ(text_of(r), "l3  0 B  NEXRAD Level III\n  message   text NOUS\n  data      none: a text message has no data\n");
  // A default General Status Message has no text header, so no "wmo_heading" key is written.
  const json g = file_info(level3_input({l3::messages::GeneralStatusMessage{}}, "a General Status Message has no data"));
  EXPECT_EQ(json_compact(g["level3"]), R"({"message":"general-status","no_data_array":"a General Status Message has no data"})");
}

// With two missing files run still tries the second, writes both messages to `err` and returns
// only the tally. With one file it returns that file's own error instead.
TEST(InfoCommand, SeveralFilesAndFailures) {
  StringOut out, err;
  InfoArgs args;
  args.files = {"/nonexistent/a", "/nonexistent/b"};
  auto r = run(args, out, err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "2 of 2 files did not decode");
  EXPECT_EQ(err.text(), "mirvok-radar: /nonexistent/a: No such file or directory\n"
                        "mirvok-radar: /nonexistent/b: No such file or directory\n");
  args.json = true;
  StringOut jout;
  ASSERT_FALSE(run(args, jout, err));
  // The array is written although run failed, and each failed file keeps its place in it, so index
  // 1 is the second path.
  EXPECT_EQ(json_compact(json::parse(jout.text())[1]), R"({"error":"/nonexistent/b: No such file or directory","path":"/nonexistent/b"})");
  args.files = {"/nonexistent/a"};
  EXPECT_EQ(run(args, jout, err).error().text(), "/nonexistent/a: No such file or directory");
}

// A sink that takes `allowed` writes and refuses the rest.
class Refusing final : public mirvok_radar_base::TextOut {
 public:
  explicit Refusing(int allowed) : allowed_(allowed) {}
  mirvok_radar_base::Status<std::error_code> write(std::string_view s) override {
    // The counter is tested before it drops: with 12 allowed, writes 1 to 12 succeed and the 13th
    // is refused. A refused write adds nothing to `text`.
    if (allowed_-- <= 0) return fail(std::make_error_code(std::errc::broken_pipe));
    text.append(s);
    return {};
  }
  std::string text;

 private:
  int allowed_;
};

// The first volume fills every optional line and the second has nothing but an empty sweep list,
// so one comparison shows both the full layout and the lines that vanish: scan, level2, partial,
// warnings and the sweep table.
TEST(InfoText, VolumeSectionAndSweepTable) {
  // The mode is longer than its 22-character column. It is printed whole and pushes the rest of
  // the row to the right. The null Nyquist value shows as "-", and `complete` being false adds
  // "(incomplete)".
  json sweep = {{"index", 0}, {"fixed_angle_deg", 0.5}, {"mode", "a_mode_longer_than_twenty_two"}, {"rays", 360},
                {"gates", 1832}, {"gate_spacing_m", 250.0}, {"max_range_km", 458.125}, {"nyquist_mps", nullptr},
                {"fields", {"DBZH", "VRADH"}}, {"complete", false}};
  // The site and a warning hold control bytes, which must come out as visible "\x1b" and "\x07"
  // text so that a record cannot drive the terminal. The altitude 370.5 is an exact half and
  // rounds to the even 370.
  json v1 = {{"site", "KTLX\x1b]0;x\x07"}, {"latitude_deg", nullptr}, {"longitude_deg", -97.25}, {"altitude_m", 370.5},
             {"time_reference", "2024-05-01T00:00:00Z"}, {"source_format", "NEXRAD Level II"}, {"vcp", 212},
             {"nexrad", {{"metadata_messages", json::array()}}}, {"sweep_count", 1}, {"ray_count", 360},
             {"sweeps", {sweep}}, {"label", "m1"}, {"incomplete_sweeps", {0}},
             {"warnings", {"sweep 0 lacks\x1b[2J a field", "a field was renamed"}}};
  json v2 = {{"sweeps", json::array()}};
  const json record = {{"path", "f"}, {"size_bytes", 12345}, {"format", "NEXRAD Level II"}, {"volumes", {v1, v2}}};
  const std::string expected =
      "f  12.3 kB  NEXRAD Level II\n"
      "volume 0: m1\n"
      "  site      KTLX\\x1b]0;x\\x07  - N  -97.2500 E  370 m\n"
      "  time      2024-05-01T00:00:00Z\n"
      "  source    NEXRAD Level II\n"
      "  scan      VCP 212\n"
      "  level2    RDA build -, metadata messages none\n"
      "  sweeps    1 sweeps, 360 rays\n"
      "  partial   incomplete volume: sweep 0 cut short\n"
      "  warning   sweep 0 lacks\\x1b[2J a field\n"
      "  warning   a field was renamed\n"
      "  sweep  angle  mode                    rays gates  gate_m range_km nyq_m/s  fields\n"
      "      0   0.50  a_mode_longer_than_twenty_two   360  1832     250    458.1       -  DBZH VRADH  (incomplete)\n"
      "volume 1\n"
      "  site      -  - N  - E  - m\n"
      "  time      -\n"
      "  source    -\n"
      "  sweeps    - sweeps, - rays\n";
  EXPECT_EQ(text_of(record), expected);
  const std::string heading = "  sweep  angle  mode                    rays gates  gate_m range_km nyq_m/s  fields\n";
  EXPECT_EQ(heading.size(), 84u);
  // A write refused inside the table keeps the lines before it.
  Refusing refusing(12);
  EXPECT_FALSE(write_text(record, refusing));
  EXPECT_EQ(refusing.text, expected.substr(0, expected.find(heading) + heading.size()));
}

// Every real file's record and text against the goldens the script made.
TEST(InfoGoldens, RealFiles) {
  const std::filesystem::path goldens = std::filesystem::path(MIRVOK_SOURCE_DIR) / "testdata/inspect/info";
  // The path is relative to the directory the test runs in, unlike the goldens, which are found
  // through the source directory.
  if (!std::filesystem::exists("../shared/data")) GTEST_SKIP() << "no shared data";
  size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(goldens)) {
    if (entry.path().extension() != ".json") continue;
    std::string rel = entry.path().stem().string();
    // A golden's name is the data file's path with "/" written as "__", plus ".json":
    // "a__b.nc.json" stands for "a/b.nc". Each pass removes one pair and adds no underscore, so
    // the loop ends.
    for (size_t p; (p = rel.find("__")) != std::string::npos;) rel.replace(p, 2, "/");
    const std::string path = "../shared/data/" + rel;
    // Goldens whose data file is absent are passed over, so a partial data set can still be
    // tested.
    if (!std::filesystem::exists(path)) continue;
    // These are the settings run builds when no station is named and all_stations is off, so the
    // goldens match what the command prints.
    auto input = open::open_path(path, {std::nullopt, false, true});
    // A file that does not open ends the whole test here, because the record below needs the
    // value; a mismatch further down only marks a failure and the loop goes on.
    ASSERT_TRUE(input) << path << ": " << input.error().text();
    const json record = file_info(*input);
    std::ifstream j(entry.path());
    const std::string want_json((std::istreambuf_iterator<char>(j)), {});
    // json_pretty leaves off the final newline; run adds it in the same way when it writes the
    // record.
    EXPECT_EQ(mirvok_radar_base::json_pretty(record) + "\n", want_json) << path;
    std::ifstream t(std::filesystem::path(entry.path()).replace_extension(".txt"));
    const std::string want_text((std::istreambuf_iterator<char>(t)), {});
    EXPECT_EQ(text_of(record), want_text) << path;
    ++checked;
  }
  // Without this check the test would pass when the data directory exists but matches none of the
  // goldens.
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace mirvok_radar_cli::info
