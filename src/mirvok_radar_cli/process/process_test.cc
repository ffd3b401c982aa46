// The process command's catalogue, options text, report forms, option checks and pipeline on
// small synthetic volumes.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_cli/process/options.h"
#include "mirvok_radar_cli/process/pipeline.h"
#include "mirvok_radar_correct/dealias.h"
#include "mirvok_radar_correct/dealias_pyart.h"
#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"
#include "mirvok_radar_map/volumetric/test_volume.h"
#include "mirvok_radar_retrieve/sweep/test_sweeps.h"

namespace mirvok_radar_cli::process {
namespace {

using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::Polarization;
using mirvok_radar_core::model::Quantity;
using mirvok_radar_core::model::SweepMode;
namespace rt = mirvok_radar_retrieve::testing;

}  // namespace

// gtest finds printers by argument-dependent lookup, which does not look into unnamed namespaces,
// so this one stands between the two and not inside either. A failed comparison then shows an
// entry such as (null, ET, ...), where null means that no sweep could be named.
void PrintTo(const Unavailable& u, std::ostream* os) {
  *os << "(" << (u.sweep ? std::to_string(*u.sweep) : std::string("null")) << ", " << u.product << ", " << u.reason << ")";
}

namespace {
namespace mt = mirvok_radar_map::testing;

// Copies the names in the order the sweep stores them, so a test can check position as well as
// presence: new fields go to the end, and a replaced field moves there.
std::vector<std::string> names(const Sweep& s) {
  std::vector<std::string> n;
  for (const auto& f : s.fields) n.emplace_back(f.name.as_str());
  return n;
}

// The 160 equal values over 40 gates make four rows, the ray count of dual_pol(). Quantity and
// polarization are set explicitly because the pipeline looks sources up by them and ranks
// candidates by polarization.
Field quantity_field(std::string_view name, Quantity q, Polarization p, float value) {
  return rt::with(rt::f32_field(name, 40, std::vector<float>(4 * 40, value)), q, p);
}

// Four rays of 40 gates: reflectivity, a phase ramp and correlation coefficient.
Sweep dual_pol() {
  Sweep s = rt::regular_sweep(4, 40, 250.0);
  // One time per ray, to match the four rays of the sweep.
  s.time.assign(4, 0.0);
  (void)s.add_field(quantity_field("DBZH", Quantity::Reflectivity, Polarization::H, 45.0f));
  std::vector<float> v(160);
  // The remainder is the gate within its ray, so the ramp starts again on each ray: 10.0 at gate
  // 0, 10.5 at gate 1, 29.5 at gate 39. A constant phase would have no slope along the ray.
  for (size_t i = 0; i < v.size(); ++i) v[i] = 10.0f + 0.5f * static_cast<float>(i % 40);
  (void)s.add_field(rt::with(rt::f32_field("PHIDP", 40, std::move(v)), Quantity::DifferentialPhase,
                             Polarization::Unspecified));
  (void)s.add_field(quantity_field("RHOHV", Quantity::CorrelationCoefficient, Polarization::Unspecified, 0.98f));
  return s;
}

// Takes the volume by value and moves it in, so a test that still needs its volume passes a clone.
// The label is there to be found again on the output, which shows that it was carried over with
// the copy.
open::Loaded loaded(Volume v) { return open::Loaded{std::move(v), {}, std::string("label")}; }

// Sets the products alone. Tests change the other members on the returned value, so whatever a
// test does not mention stays as ProcessOptions initializes it.
ProcessOptions asking(std::vector<std::string> products) {
  ProcessOptions o;
  o.products = std::move(products);
  return o;
}

// The fixed positions mark the borders between groups: 0 to 29 are the derivation products, 30 to
// 32 the ones made from velocity, and 33 to 44 the twelve column products. Moving an entry across
// a border, or adding one, must show here.
TEST(Catalogue, FortyFiveEntriesInOrder) {
  const auto p = products();
  ASSERT_EQ(p.size(), 45u);
  EXPECT_EQ(p[0].id, "KDP");
  EXPECT_EQ(p[0].name, "Specific Differential Phase");
  EXPECT_EQ(p[0].scope, "sweep");
  EXPECT_EQ(p[30].id, "VRADDH");
  EXPECT_EQ(p[30].scope, "sweep");
  EXPECT_EQ(p[33].id, "CREF");
  EXPECT_EQ(p[33].scope, "column");
  EXPECT_EQ(p[44].id, "LREF");
  EXPECT_EQ(p[44].scope, "column");
  for (size_t i = 0; i < p.size(); ++i) {
    // Requests match ids without regard to letter case, as "cref" and "CREF" do in the option
    // test, so the catalogue keeps its ids free of lowercase letters.
    for (const char c : p[i].id) EXPECT_FALSE(c >= 'a' && c <= 'z') << p[i].id;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(p[i].id, p[j].id);
  }
  const std::string listed = mirvok_radar_base::json_pretty(products_json());
  // The first 91 characters are the opening bracket and the whole first object with its comma,
  // enough to fix indentation, member order and line breaks without spelling out 45 entries.
  EXPECT_EQ(listed.substr(0, 91), "[\n  {\n    \"id\": \"KDP\",\n    \"name\": \"Specific Differential Phase\",\n    \"scope\": \"sweep\"\n  },");
  EXPECT_EQ(mirvok_radar_base::json_compact(products_json()[32]),
            R"({"id":"RAD_DIV","name":"Radial divergence","scope":"sweep"})");
}

TEST(Options, JsonForms) {
  struct Row {
    const char* name;
    const char* text;
    std::string error;  // empty: reads
  };
  // Error positions are part of the text. The column is that of the last character read when the
  // fault is known: in {"threshold":1} the quote that ends the member name is character 12, and in
  // {"sweeps":[-1]} the digit after the minus is character 13.
  const Row rows[] = {
      {"empty object", "{}", ""},
      {"nulls keep defaults", R"({"band":null,"sweeps":null,"environment":null})", ""},
      {"unknown member", R"({"threshold":1})",
       "unknown field `threshold`, expected one of `products`, `band`, `sweeps`, `overwrite`, `threshold_dbz`, "
       "`height_m`, `freezing_level_m`, `minus20c_level_m`, `dealias_method`, `environment` at line 1 column 12"},
      {"repeated member", R"({"band":"s","band":"c"})", "duplicate field `band` at line 1 column 18"},
      {"array form needs a list first", R"(["KDP"])", "invalid type: string \"KDP\", expected a sequence at line 1 column 6"},
      {"negative sweep", R"({"sweeps":[-1]})", "invalid value: integer `-1`, expected usize at line 1 column 13"},
      {"profile without levels", R"({"environment":{"valid_time":"2024-05-20T21:00:00Z"}})",
       "missing field `levels` at line 1 column 52"},
  };
  // Rows without an error must read as exactly the defaults, so a member given as null has to act
  // like one that is absent.
  for (const auto& row : rows) {
    const auto r = read_process_options(row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << row.name << ": " << r.error().display();
      EXPECT_EQ(*r, ProcessOptions::defaults()) << row.name;
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error().display(), row.error) << row.name;
    }
  }
  const auto d = ProcessOptions::defaults();
  EXPECT_EQ(d.threshold_dbz, 18.3f);
  // The default is a float, and its nearest value to 18.3 lies slightly below it. Widening it to
  // double shows that value; a default kept as the double 18.3 would fail here.
  EXPECT_EQ(static_cast<double>(d.threshold_dbz), 18.299999237060547);
  // Options can also be written by position, with the products list first and later members left
  // out. The outer brackets are the options and the inner ones the list, which is why ["KDP"]
  // fails in the table above: a string stands where the list belongs.
  const auto array = read_process_options(R"([["KDP"]])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->products, std::vector<std::string>{"KDP"});
  EXPECT_EQ(array->dealias_method, "region");
  // An empty list of levels reads, while a missing one is an error, as the last row of the table
  // shows.
  const auto profile = read_environment_profile(R"({"valid_time":"2024-05-20T21:00:00Z","levels":[]})");
  ASSERT_TRUE(profile);
  EXPECT_TRUE(profile->levels.empty());
  // The positional form of a profile is the time followed by the levels. The time "t" is accepted
  // because the reader takes it as plain text; whether it is a valid time is decided by the option
  // checks in process().
  const auto pair = read_environment_profile(R"(["t",[[0,1.5,-2]]])");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->levels, (std::vector<std::array<float, 3>>{{0.0f, 1.5f, -2.0f}}));
  // The message member holds the bare reason, while display() adds the line and column seen in the
  // table.
  EXPECT_EQ(read_environment_profile(R"({"levels":[]})").error().message, "missing field `valid_time`");
}

// The two forms differ in member order. The JSON value sorts its top-level members by name, so
// dealias_diagnostics comes first; the text form keeps a fixed order that begins with inserted.
// Objects nested in the text form are sorted, as the sources and guard entries show.
TEST(Report, BothFormsAreByteExact) {
  ProcessReport r;
  r.inserted = {{0, "KDP"}};
  // An entry without a sweep is written with null in the first place, so the triple keeps its
  // length and the product stays second.
  r.unavailable = {{std::nullopt, "ET", "no eligible PPI reflectivity sweep"}};
  EXPECT_EQ(mirvok_radar_base::json_pretty(report_json(r)),
            "{\n  \"dealias_diagnostics\": null,\n  \"dealias_guard\": [],\n  \"inserted\": [\n    [\n      0,\n      \"KDP\"\n    ]\n  ],\n"
            "  \"skipped_existing\": [],\n  \"sources\": [],\n  \"unavailable\": [\n    [\n      null,\n      \"ET\",\n"
            "      \"no eligible PPI reflectivity sweep\"\n    ]\n  ]\n}");
  EXPECT_EQ(report_json_text(r),
            R"({"inserted":[[0,"KDP"]],"skipped_existing":[],"unavailable":[[null,"ET","no eligible PPI reflectivity sweep"]],"dealias_diagnostics":null,"dealias_guard":[],"sources":[]})");
  // The values are sweep, product, field and input, in that order. The text lists them by member
  // name, so the sweep comes last there.
  r.sources = {{0, "VRADDH", "VRADDH", "VE"}};
  EXPECT_NE(report_json_text(r).find(R"(,"sources":[{"field":"VRADDH","input":"VE","product":"VRADDH","sweep":0}]})"),
            std::string::npos);
  EXPECT_EQ(report_json(r)["sources"][0]["input"], "VE");
  r.sources.clear();
  // Each entry is sweep, patches moved, gates moved and reverted. The second one shows that a
  // reverted sweep is reported even when both of its counts are zero.
  r.dealias_guard = {{2, 3, 40, false}, {5, 0, 0, true}};
  EXPECT_NE(report_json_text(r).find(
                R"("dealias_guard":[{"gates_moved":40,"patches_moved":3,"reverted":false,"sweep":2},)"
                R"({"gates_moved":0,"patches_moved":0,"reverted":true,"sweep":5}])"),
            std::string::npos);
  EXPECT_EQ(report_json(r)["dealias_guard"][1]["reverted"], true);
  r.dealias_diagnostics = DealiasDiagnostics{};
  // JSON has no NaN, so an energy that is not a number must come out as null for the text to stay
  // parseable.
  r.dealias_diagnostics->energy = std::nan("");
  r.dealias_diagnostics->repair_aborts = 3;
  const std::string text = report_json_text(r);
  EXPECT_NE(text.find(R"("dealias_diagnostics":{"box_moved":0,"components":0,"couplet_masked":0,"energy":null,)"
                      R"("enumerated_components":0,"enumeration_beat_heuristic":0,"env_profile_used":false,)"
                      R"("graph_edges":0,"guard_gates_moved":0,"guard_patches_moved":0,"guard_reverted_tilts":0,)"),
            std::string::npos)
      << text;
  // Matching through to the start of dealias_guard fixes velocity_tilts as the last diagnostics
  // member and the guard list as what follows. The count of 3 set above shows that a nonzero value
  // arrives under its own name.
  EXPECT_NE(text.find(R"("repair_aborts":3,"ring_closed":0,"speck_snapped":0,"temporal_prior_used":false,"velocity_tilts":0},"dealias_guard":)"),
            std::string::npos)
      << text;
}

TEST(Pipeline, OptionChecksInOrder) {
  // Two sweeps make 0 and 1 the valid indices, so the row that asks for sweep 2 tests the first
  // index past the end.
  const auto volume = loaded(mt::make_volume({mt::Tilt{}, mt::Tilt{}}));
  struct Row {
    const char* name;
    // Applied to a request for CREF that is valid by itself, so the refusal can come only from
    // what the edit changes.
    std::function<void(ProcessOptions&)> edit;
    std::string message;
  };
  const Row rows[] = {
      {"no product", [](ProcessOptions& o) { o.products.clear(); }, "select at least one product; see `mirvok-radar products`"},
      {"unknown product, quoted", [](ProcessOptions& o) { o.products = {"KDP", "VRADDH_CONFIDENCE", "a\"b"}; },
       "unknown product \"VRADDH_CONFIDENCE\"; see `mirvok-radar products`"},
      {"escaped name", [](ProcessOptions& o) { o.products = {"a\"b\n"}; }, "unknown product \"a\\\"b\\n\"; see `mirvok-radar products`"},
      {"empty sweeps", [](ProcessOptions& o) { o.sweeps = std::vector<uint64_t>{}; },
       "sweeps must be nonempty, unique indices within the input volume"},
      {"repeated sweep", [](ProcessOptions& o) { o.sweeps = std::vector<uint64_t>{0, 0}; },
       "sweeps must be nonempty, unique indices within the input volume"},
      {"sweep past the end", [](ProcessOptions& o) { o.sweeps = std::vector<uint64_t>{2}; },
       "sweeps must be nonempty, unique indices within the input volume"},
      {"negative height", [](ProcessOptions& o) { o.height_m = -1.0f; },
       "threshold_dbz must be finite; height_m must be finite and nonnegative"},
      {"infinite threshold", [](ProcessOptions& o) { o.threshold_dbz = INFINITY; },
       "threshold_dbz must be finite; height_m must be finite and nonnegative"},
      {"NaN freezing level", [](ProcessOptions& o) { o.freezing_level_m = NAN; },
       "hail level heights must be finite and nonnegative"},
      {"levels equal", [](ProcessOptions& o) { o.freezing_level_m = 4000.0f; o.minus20c_level_m = 4000.0f; },
       "minus20c_level_m must be above freezing_level_m"},
      {"method letter case", [](ProcessOptions& o) { o.dealias_method = "Region"; },
       "dealias_method must be region, pyart, or volume"},
      {"band sx", [](ProcessOptions& o) { o.band = "sx"; }, "band must be s, c, or x"},
      {"band l", [](ProcessOptions& o) { o.band = "l"; }, "band must be s, c, or x"},
      {"band checked without products that use it", [](ProcessOptions& o) { o.products = {"CREF"}; o.band = ""; },
       "band must be s, c, or x"},
      {"profile without the volume method",
       [](ProcessOptions& o) { o.environment = EnvironmentProfile{"2024-05-20T21:00:00Z", {}}; },
       "previous and environment require dealias_method=volume"},
      {"bad valid time, no velocity product",
       [](ProcessOptions& o) {
         // The volume method has to be set here. Without it the profile would be refused for the
         // method, and its time would not be the reported error.
         o.dealias_method = "volume";
         // The X stands where the T belongs. The request is for CREF, which needs no velocity, so
         // the time is checked whether or not a dealiasing run would use it.
         o.environment = EnvironmentProfile{"2024-05-20X21:00:00Z", {}};
       },
       "invalid environment valid_time: input contains invalid characters"},
      {"cut valid time",
       [](ProcessOptions& o) {
         o.dealias_method = "volume";
         // The text ends after the minutes. Running out of input has a message of its own,
         // different from the one for a wrong character.
         o.environment = EnvironmentProfile{"2024-05-20T21:00", {}};
       },
       "invalid environment valid_time: premature end of input"},
  };
  for (const auto& row : rows) {
    ProcessOptions o = asking({"CREF"});
    row.edit(o);
    const auto r = process(volume, o);
    ASSERT_FALSE(r) << row.name;
    // Option faults are usage errors, unlike a field that a sweep refuses, which the insert test
    // expects as Failed.
    EXPECT_EQ(r.error().kind, CliError::Kind::Usage) << row.name;
    EXPECT_EQ(r.error().text(), row.message) << row.name;
  }
  // A previous volume needs the volume method too.
  const auto previous = mt::make_volume({mt::Tilt{}});
  // The request has no profile and keeps the default method, so the previous volume alone must
  // bring the refusal.
  const auto r = process(volume, asking({"CREF"}), &previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "previous and environment require dealias_method=volume");
  // Values that pass: -0 height, band "S", a profile with an offset.
  ProcessOptions ok = asking({"cref", "CREF"});
  // Negative zero compares equal to zero and so counts as nonnegative, although its sign bit is
  // set.
  ok.height_m = -0.0f;
  // The band is read without regard to letter case, unlike the dealiasing method, where the table
  // has "Region" refused.
  ok.band = "S";
  ok.dealias_method = "volume";
  ok.environment = EnvironmentProfile{"2024-05-20T23:00:00.5+02:00", {}};
  const auto passed = process(volume, ok, &previous);
  ASSERT_TRUE(passed) << passed.error().text();
  // Both spellings of the product lead to one CREF field, so a product asked for twice is made
  // once and does not collide with itself.
  EXPECT_EQ(passed->report.inserted, (std::vector<std::pair<uint64_t, std::string>>{{0, "CREF"}}));
  EXPECT_FALSE(passed->report.dealias_diagnostics);  // no velocity product asked for
}

TEST(Pipeline, UnavailableReasons) {
  // Sweep 0: reflectivity tilt; sweep 1: velocity without Nyquist; sweep 2: velocity with one.
  mt::Tilt velocity;
  velocity.fixed_angle = 1.5f;
  velocity.field = "VRADH";
  velocity.value = [](uint32_t, uint32_t) { return 5.0f; };
  Volume v = mt::make_volume({mt::Tilt{}, velocity, velocity});
  // One Nyquist value for each of the tilt's 360 rays. Sweep 1 is left without any, and that is
  // the whole difference between the two velocity sweeps.
  v.sweeps[2].ray_variables.nyquist_velocity = std::vector<float>(360, 25.0f);
  ProcessOptions o = asking({"VRADDH", "KDP", "POH", "CREF"});
  o.band = "s";
  // The order is mixed on purpose: the report must come out by ascending sweep, and within a sweep
  // in catalogue order, whatever order the request used.
  o.sweeps = std::vector<uint64_t>{2, 0, 1};
  const auto r = process(loaded(v.clone()), o);
  ASSERT_TRUE(r) << r.error().text();
  // KDP is named before VRADDH although it was asked for second. POH follows the entries of all
  // the sweeps because columns are made last; it carries the base sweep 0 and fails because no
  // freezing level was given.
  const std::vector<Unavailable> expected{
      {0, "KDP", "missing source fields or radar band"},
      {0, "VRADDH", "no radial velocity field"},
      {1, "KDP", "missing source fields or radar band"},
      {1, "VRADDH", "no valid Nyquist velocity"},
      {2, "KDP", "missing source fields or radar band"},
      {0, "POH", "missing geometry, source fields, or required hail-level heights"},
  };
  EXPECT_EQ(r->report.unavailable, expected);
  // Sweep products come before column products, so the sweep numbers in this list need not ascend:
  // sweep 2 stands before the column's base sweep 0.
  EXPECT_EQ(r->report.inserted, (std::vector<std::pair<uint64_t, std::string>>{{2, "VRADDH"}, {0, "CREF"}}));
  EXPECT_EQ(r->output.label, std::optional<std::string>("label"));

  // The volume method on a tilt it cannot solve; no base sweep for the column products.
  Volume only_velocity = mt::make_volume({velocity});
  // A valid Nyquist velocity rules out the reason for a missing one, so that the solver's own
  // reason is what gets reported.
  only_velocity.sweeps[0].ray_variables.nyquist_velocity = std::vector<float>(360, 25.0f);
  only_velocity.sweeps[0].range = mirvok_radar_core::model::ExplicitRange{};  // no gate geometry for the solver
  // AZ_SHEAR is asked for without VRADDH. It is made from dealiased velocity, so the solver has to
  // run for it all the same.
  ProcessOptions volume_method = asking({"AZ_SHEAR", "ET"});
  volume_method.dealias_method = "volume";
  const auto w = process(loaded(only_velocity.clone()), volume_method);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->report.unavailable,
            (std::vector<Unavailable>{{0, "AZ_SHEAR", "volume solver found no usable velocity geometry"},
                                      {std::nullopt, "ET", "no eligible PPI reflectivity sweep"}}));
  // The diagnostics are present once the solver has run, even if it solved nothing; zero velocity
  // tilts tell that case apart from a run without the volume method.
  ASSERT_TRUE(w->report.dealias_diagnostics);
  EXPECT_EQ(w->report.dealias_diagnostics->velocity_tilts, 0u);
}

// Every method's guard: what it did to each velocity sweep is in the report, as the method
// itself tells it; the volume method's sums are in its diagnostics too.
TEST(Pipeline, GuardActionsAreReported) {
  // Sweep 0: calm wind with speckle noise; sweep 1: reflectivity; sweep 2: noise only.
  auto noise = [](uint32_t r, uint32_t g, float share) {
    // The noise is a pure hash of ray and gate, not a random generator, so a gate gets the same
    // value whenever it is asked for and every run works on the same volume. The unsigned products
    // wrap, which is well defined.
    const uint32_t h = (r * 2654435761u) ^ (g * 40503u + 0x9e3779b9u);
    const uint32_t k = (h ^ (h >> 15)) * 2246822519u;
    const float u = static_cast<float>((k >> 8) & 0xffff) / 65535.0f;
    const float w = static_cast<float>((k >> 4) & 0xff) / 255.0f;
    // Here w runs from 0 to 1 in steps of 1/255 and decides whether the gate is noise; u sets the
    // value between -10 and 10. With a share of 0.3 the 77 lowest of 256 steps pass, about 30
    // percent of the gates.
    return w < share ? std::optional<float>(-10.0f + 20.0f * u) : std::nullopt;
  };
  mt::Tilt speckled;
  speckled.field = "VRADH";
  speckled.gates = 40;
  // Gates without noise hold a calm wind that rises from 2.0 to 2.39 along the 40 gates, so a
  // speckle stands out from its neighbours.
  speckled.value = [=](uint32_t r, uint32_t g) { return noise(r, g, 0.3f).value_or(2.0f + 0.01f * g); };
  mt::Tilt noisy = speckled;
  noisy.fixed_angle = 2.5f;
  // The largest w is 1.0, so a share of 1.1 gives every gate a value and the optional can be read
  // without a test. A share of 1.0 would leave it empty where w is exactly 1.
  noisy.value = [=](uint32_t r, uint32_t g) { return *noise(r, g, 1.1f); };
  Volume v = mt::make_volume({speckled, mt::Tilt{}, noisy});
  // The Nyquist velocity of 10 equals the limit of the noise, so no noise value lies outside the
  // measurable interval.
  for (const size_t i : {0u, 2u}) v.sweeps[i].ray_variables.nyquist_velocity = std::vector<float>(360, 10.0f);
  for (const char* method : {"region", "pyart", "volume"}) {
    ProcessOptions o = asking({"VRADDH"});
    o.dealias_method = method;
    const auto r = process(loaded(v.clone()), o);
    ASSERT_TRUE(r) << r.error().text();
    std::vector<DealiasGuard> expected;
    mirvok_radar_correct::dealias_v4::V4VolumeSolution whole;
    // The volume method solves all tilts together, so it is called once before the loop; the other
    // two methods are called sweep by sweep.
    if (o.dealias_method == "volume") whole = mirvok_radar_correct::dealias_v4::dealias_volume(v, nullptr, nullptr);
    uint64_t patches = 0, gates = 0, reverted = 0;
    for (const size_t i : {0u, 2u}) {
      mirvok_radar_correct::FoldGuardResult g;
      const Field& vel = v.sweeps[i].fields[0];
      if (o.dealias_method == "region") {
        (void)mirvok_radar_correct::dealias_velocity(v.sweeps[i], vel, &g);
      } else if (o.dealias_method == "pyart") {
        (void)mirvok_radar_correct::dealias_pyart::dealias_velocity_pyart_region(v.sweeps[i], vel, &g);
      } else {
        ASSERT_TRUE(whole.tilts[i]);
        g = whole.tilts[i]->guard;
      }
      patches += g.patches_moved;
      gates += g.gates_moved;
      // The flag adds as 0 or 1, so this counts the reverted sweeps.
      reverted += g.reverted;
      // A sweep on which the guard did nothing gets no entry. The totals above take in both
      // velocity sweeps, listed or not, because the diagnostics sum over the whole volume.
      if (g.patches_moved > 0 || g.reverted) expected.push_back({i, g.patches_moved, g.gates_moved, g.reverted});
    }
    EXPECT_EQ(r->report.dealias_guard, expected) << method;
    if (o.dealias_method == "volume") {
      ASSERT_TRUE(r->report.dealias_diagnostics);
      EXPECT_EQ(r->report.dealias_diagnostics->guard_patches_moved, patches);
      EXPECT_EQ(r->report.dealias_diagnostics->guard_gates_moved, gates);
      EXPECT_EQ(r->report.dealias_diagnostics->guard_reverted_tilts, reverted);
    }
  }
}

TEST(Pipeline, ReportedNamesAreTheFieldsTheDerivationWrote) {
  // The sweep's own KDP is V-polarized; the new KDP ranks above it once inserted, but KDP_TEX
  // was made from the sweep's own field and is named after it.
  Sweep s = dual_pol();
  (void)s.add_field(quantity_field("KDPV", Quantity::SpecificDifferentialPhase, Polarization::V, 1.0f));
  Volume v;
  v.sweeps.push_back(std::move(s));
  // KDP_TEX is asked for first and kdp in lowercase, yet KDP is inserted first. If the texture
  // took its name from the fields present after that, it would be called KDP_TEX.
  ProcessOptions o = asking({"KDP_TEX", "kdp"});
  o.band = "s";
  const auto r = process(loaded(std::move(v)), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(names(r->output.volume.sweeps[0]),
            (std::vector<std::string>{"DBZH", "PHIDP", "RHOHV", "KDPV", "KDP", "KDPV_TEX"}));
  EXPECT_EQ(r->report.inserted, (std::vector<std::pair<uint64_t, std::string>>{{0, "KDP"}, {0, "KDPV_TEX"}}));
}

// A sweep with two velocity fields is dealiased from the one of best rank, and the report says
// which; products named after their input say theirs. Column products have no entry.
TEST(Pipeline, SourcesNameTheFieldEachProductWasMadeFrom) {
  mt::Tilt velocity;
  velocity.field = "VEL";
  velocity.value = [](uint32_t, uint32_t g) { return 2.0f + 0.05f * static_cast<float>(g); };
  Volume v = mt::make_volume({mt::Tilt{}, velocity});
  v.sweeps[1].ray_variables.nyquist_velocity = std::vector<float>(360, 25.0f);
  // Cloning gives the second velocity the same shape and values, so the choice between the two can
  // rest only on their name, polarization and position.
  Field ve = v.sweeps[1].fields[0].clone();
  ve.name = FieldName::parse("VE");
  ve.polarization = Polarization::V;
  // Both fields are given the radial velocity quantity explicitly, so that both are candidates in
  // the lookup by quantity.
  ve.quantity = Quantity::RadialVelocity;
  v.sweeps[1].fields[0].polarization = Polarization::H;
  v.sweeps[1].fields[0].quantity = Quantity::RadialVelocity;
  ASSERT_TRUE(v.sweeps[1].add_field(std::move(ve)));
  for (const bool ve_first : {false, true}) {
    Volume w = v.clone();
    if (ve_first) std::swap(w.sweeps[1].fields[0], w.sweeps[1].fields[1]);
    // The name is copied into a string because the volume it belongs to is moved into process() on
    // the next line.
    const std::string chosen(w.sweeps[1].find(Quantity::RadialVelocity)->name.as_str());
    const auto r = process(loaded(std::move(w)), asking({"VRADDH", "AZ_SHEAR", "VEL_TEX", "CREF"}));
    ASSERT_TRUE(r) << r.error().text();
    // Each entry is sweep, product, field and input. AZ_SHEAR shows that product and field can
    // differ, as it writes AZSHEAR. It is made from dealiased velocity, yet its input is given as
    // the measured field that the dealiasing started from.
    EXPECT_EQ(r->report.sources, (std::vector<ProductSource>{{1, "VEL_TEX", chosen + "_TEX", chosen},
                                                             {1, "VRADDH", "VRADDH", chosen},
                                                             {1, "AZ_SHEAR", "AZSHEAR", chosen}}))
        << ve_first;
    EXPECT_EQ(chosen, "VEL");  // horizontal polarization ranks first, wherever the field stands
  }
}

// A product whose output field the sweep already holds is kept out: listed as skipped in the
// report, with the product it belongs to, and not counted as made.
TEST(Pipeline, ProductsKeptOutByAnExistingFieldAreNamed) {
  mt::Tilt velocity;
  velocity.field = "VRADH";
  velocity.value = [](uint32_t, uint32_t) { return 5.0f; };
  Volume v = mt::make_volume({mt::Tilt{}, velocity});
  v.sweeps[1].ray_variables.nyquist_velocity = std::vector<float>(360, 25.0f);
  const auto first = process(loaded(v.clone()), asking({"VRADDH", "CREF", "REF_TEX"}));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->report.kept_existing.empty());
  // The first run's output is the input here, so each of the three products finds its field
  // already in place.
  const auto again = process(first->output, asking({"VRADDH", "CREF", "REF_TEX"}));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->report.inserted.empty());
  EXPECT_TRUE(again->report.sources.empty());
  // This list pairs the product with the field that kept it out: REF_TEX would have written
  // DBZH_TEX. The skipped_existing list below holds the same three cases by sweep and field name
  // only.
  EXPECT_EQ(again->report.kept_existing, (std::vector<ProductKept>{{0, "REF_TEX", "DBZH_TEX"},
                                                                   {1, "VRADDH", "VRADDH"},
                                                                   {0, "CREF", "CREF"}}));
  EXPECT_EQ(again->report.skipped_existing,
            (std::vector<std::pair<uint64_t, std::string>>{{0, "DBZH_TEX"}, {1, "VRADDH"}, {0, "CREF"}}));
  ProcessOptions replace = asking({"VRADDH"});
  replace.overwrite = true;
  const auto replaced = process(first->output, replace);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_TRUE(replaced->report.kept_existing.empty());
  // The sweep already holds a VRADDH from the first run, but the replacement is again made from
  // VRADH. Dealiasing its own earlier result would name VRADDH as the input.
  EXPECT_EQ(replaced->report.sources, (std::vector<ProductSource>{{1, "VRADDH", "VRADDH", "VRADH"}}));
}

TEST(Pipeline, InsertSkipsOrReplacesAtTheEnd) {
  std::vector<Sweep> sweeps;
  sweeps.push_back(dual_pol());
  ProcessReport report;
  // Keeping the existing field is a success, not an error: the call only records the skip, and the
  // old value 45 stays in place of the new 1.
  ASSERT_TRUE(insert(sweeps, 0, quantity_field("DBZH", Quantity::Reflectivity, Polarization::H, 1.0f), false, report));
  EXPECT_EQ(report.skipped_existing, (std::vector<std::pair<uint64_t, std::string>>{{0, "DBZH"}}));
  EXPECT_EQ(rt::values_of(sweeps[0].fields[0])[0], 45.0f);
  const auto replaced = insert(sweeps, 0, quantity_field("DBZH", Quantity::Reflectivity, Polarization::H, 1.0f), true, report);
  ASSERT_TRUE(replaced) << replaced.error().text();
  // Overwriting removes the old field and appends the new one, so DBZH moves from first to last
  // place. Code that holds field positions or pointers across such a call cannot rely on them.
  EXPECT_EQ(names(sweeps[0]), (std::vector<std::string>{"PHIDP", "RHOHV", "DBZH"}));
  EXPECT_EQ(report.inserted, (std::vector<std::pair<uint64_t, std::string>>{{0, "DBZH"}}));
  // A field the sweep cannot hold fails with the sweep's own message.
  const auto bad = insert(sweeps, 0, rt::f32_field("X", 40, std::vector<float>(40 * 9, 1.0f)), false, report);
  // 360 values over 40 gates make nine rows, which do not fit a sweep of four rays.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, CliError::Kind::Failed);
  EXPECT_EQ(output_name("KDP_TEX", sweeps[0].fields), "KDP_TEX");
  // The name follows the source field: with PHIDP present, PHI_TEX becomes PHIDP_TEX. KDP_TEX
  // above keeps its id, as this sweep has no specific differential phase to name it after.
  EXPECT_EQ(output_name("PHI_TEX", sweeps[0].fields), "PHIDP_TEX");
  // In lowercase this is not recognized as a derivation id and comes back unchanged, so callers
  // have to pass the catalogue's spelling.
  EXPECT_EQ(output_name("phi_tex", sweeps[0].fields), "phi_tex");
  EXPECT_EQ(output_name("AZ_SHEAR", sweeps[0].fields), "AZ_SHEAR");
}

}  // namespace
}  // namespace mirvok_radar_cli::process
