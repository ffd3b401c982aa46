// The process pipeline on the KLBB volume with all 45 products: the report against the fields
// the copy holds, the untouched input, and the FM301 file read back with netCDF4 against the
// product functions called on their own. The input and the 45-product run are shared.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iostream>
#include <sstream>

#include "mirvok_radar_base/command_test.h"
#include "mirvok_radar_base/sample_test.h"
#include "mirvok_radar_cli/backend/registry.h"
#include "mirvok_radar_cli/process/pipeline.h"
#include "mirvok_radar_correct/dealias.h"
#include "mirvok_radar_correct/dealias_pyart.h"
#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"
#include "mirvok_radar_map/volumetric/column.h"
#include "mirvok_radar_map/volumetric/products.h"
#include "mirvok_radar_retrieve/shear/llsd.h"
#include "mirvok_radar_retrieve/sweep/derive.h"
#include "mirvok_radar_retrieve/volume/products.h"

namespace mirvok_radar_cli::process {
namespace {

namespace fs = std::filesystem;
using mirvok_radar_core::model::Quantity;
namespace derive = mirvok_radar_retrieve::sweep;
namespace col = mirvok_radar_map::volumetric;
namespace vcol = mirvok_radar_retrieve::volume;

// The buffer starts as NaN, so a gate that a row read leaves unwritten counts as missing and not
// as zero. Widening rows to size_t first keeps the product from wrapping at 32 bits.
std::vector<float> values_of(const Field& f) {
  std::vector<float> v(size_t{f.rows} * f.gates, std::numeric_limits<float>::quiet_NaN());
  for (uint32_t r = 0; r < f.rows; ++r) (void)f.read_row_values(r, std::span(v).subspan(size_t{r} * f.gates, f.gates));
  return v;
}

// Equal values, NaN where the other has NaN.
bool same_values(const std::vector<float>& a, const std::vector<float>& b) {
  // The lengths are compared first because the loop indexes both vectors by the size of the first.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // NaN is unequal to itself, so plain comparison would reject matching gaps. The first half
    // requires the gaps to be in the same places, the second compares only real values.
    if (std::isnan(a[i]) != std::isnan(b[i]) || (!std::isnan(a[i]) && a[i] != b[i])) return false;
  }
  return true;
}

// FNV-1a over every field's name, layout and stored bytes.
uint64_t digest(const Volume& v) {
  uint64_t h = 1469598103934665603ull;
  const auto mix = [&](const void* p, size_t n) {
    // Each byte is mixed into the running state and multiplied, so the result depends on the order
    // of the bytes and of the fields. The multiplication wraps modulo 2^64.
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 1099511628211ull;
  };
  for (const auto& s : v.sweeps) {
    for (const auto& f : s.fields) {
      mix(f.name.as_str().data(), f.name.as_str().size());
      mix(&f.rows, sizeof f.rows);
      mix(&f.gates, sizeof f.gates);
      // The stored values have different element types from field to field, hence the visit and
      // the size taken from the element. Ray variables and geometry are not mixed in, so equal
      // digests speak for the fields only.
      std::visit([&](const auto& d) { mix(d.values.data(), d.values.size() * sizeof(d.values[0])); }, f.data.base());
    }
  }
  return h;
}

// Takes the ids from the catalogue, so a product added there joins the run by itself. The band and
// both hail levels are set because products that need them would otherwise be reported as
// unavailable; 6500 lies above 3000, as the option check demands.
ProcessOptions all_products() {
  ProcessOptions o;
  for (const auto& p : products()) o.products.emplace_back(p.id);
  o.band = "s";
  o.freezing_level_m = 3000.0f;
  o.minus20c_level_m = 6500.0f;
  return o;
}

// Holds the loaded volume and the 45-product result in static members, so that tests of one
// process share them. Tests must treat both as read-only. If the input was not loaded, input_
// stays null and SetUp skips each test.
class KlbbProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path path = fs::path(MIRVOK_SHARED_DATA_DIR) / "nexrad_l2/KLBB20160601_150025_V06";
    if (!fs::exists(path)) return;
    auto input = open::open_path(path, open::OpenSettings{});
    ASSERT_TRUE(input) << input.error().text();
    auto volumes = std::move(*input).into_volumes();
    ASSERT_EQ(volumes.size(), 1u);
    // Under the sanitizers, where each gate read costs about ten times as much, the lowest four
    // of the eleven sweeps: the surveillance and Doppler cuts at 0.5° and 1.5°, the first two
    // being the sweeps the FM301 check makes its sweep products on.
    if (mirvok_radar_base::testing::SAMPLED) volumes[0].volume.sweeps.resize(4);
    // The digest is taken after any cut to four sweeps and before the first run, so later
    // comparisons cover the same sweeps that process() was given.
    input_ = std::make_unique<open::Loaded>(std::move(volumes[0]));
    before_ = digest(input_->volume);
  }
  static void TearDownTestSuite() {
    // Frees both volumes when the suite ends. References handed out by all45() are valid up to
    // this point and not beyond.
    result_.reset();
    input_.reset();
  }
  void SetUp() override {
    if (!input_) GTEST_SKIP() << "no shared data";
  }
  // The run with all 45 products, made once per process on first use (each test runs alone
  // under ctest, so only the tests that need it pay for it).
  static const Processed& all45() {
    if (!result_) {
      auto r = process(*input_, all_products());
      EXPECT_TRUE(r) << r.error().text();
      result_ = std::make_unique<Processed>(std::move(*r));
    }
    return *result_;
  }
  static inline std::unique_ptr<open::Loaded> input_;
  static inline std::unique_ptr<Processed> result_;
  static inline uint64_t before_ = 0;
};

TEST_F(KlbbProcess, InsertsExactlyTheReportedFields) {
  const Volume& in = input_->volume;
  const Volume& out = all45().output.volume;
  const ProcessReport& report = all45().report;
  // all45() has already run by now, so this compares the input after processing with its state at
  // loading.
  EXPECT_EQ(digest(in), before_);
  ASSERT_EQ(out.sweeps.size(), in.sweeps.size());
  for (size_t i = 0; i < in.sweeps.size(); ++i) {
    // The expected order is the input's own fields followed by the reported ones in report order.
    // That holds because nothing was skipped or overwritten, so a field missing from the report,
    // or reported but not inserted, shows up as a difference.
    std::vector<std::string> expected;
    for (const auto& f : in.sweeps[i].fields) expected.emplace_back(f.name.as_str());
    for (const auto& [s, name] : report.inserted) {
      if (s == i) expected.push_back(name);
    }
    std::vector<std::string> got;
    for (const auto& f : out.sweeps[i].fields) got.emplace_back(f.name.as_str());
    EXPECT_EQ(got, expected) << "sweep " << i;
  }
  EXPECT_TRUE(report.skipped_existing.empty());
  EXPECT_FALSE(report.dealias_diagnostics);
  // Every column product is made once, with hail levels given.
  for (const auto& p : products()) {
    if (p.scope != "column") continue;
    size_t made = 0;
    for (const auto& [s, name] : report.inserted) {
      // LREF is the one column product whose field has another name, LLCREF. Each match adds 1, so
      // a column inserted twice fails as well as one left out.
      made += name == (p.id == "LREF" ? std::string("LLCREF") : std::string(p.id));
    }
    EXPECT_EQ(made, 1u) << p.id;
  }
  for (const auto& u : report.unavailable) {
    // Only the reasons that belong to sweep products are allowed. A column product that could not
    // be made carries a different reason and fails here.
    EXPECT_TRUE(u.reason == MISSING_SOURCES || u.reason == NO_VELOCITY || u.reason == NO_NYQUIST)
        << u.product << ": " << u.reason;
  }
  EXPECT_EQ(digest(in), before_);
}

TEST_F(KlbbProcess, Fm301FileHoldsTheProductValues) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP();
  const Volume& in = input_->volume;
  const Volume& out = all45().output.volume;
  // The process id keeps test processes that run at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("mirvok_process_klbb_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    const auto backends = backend::Backends::builtin();
    const auto writer = backends.find(backend::OutputFormat::Fm301);
    ASSERT_TRUE(writer);
    backend::VectorSink sink;
    const auto w = (*writer)->write(backend::WriteSource{&out, &all45().output.format_metadata, std::nullopt},
                                    backend::WriteRequest{}, sink);
    ASSERT_TRUE(w) << w.error().message();
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the script opens it.
    std::ofstream(dir / "out.nc", std::ios::binary)
        .write(reinterpret_cast<const char*>(sink.bytes.data()), static_cast<std::streamsize>(sink.bytes.size()));
  }
  std::ostringstream manifest;
  size_t files = 0;
  // Writes the field's values as raw floats in the machine's byte order to a numbered file, and
  // adds a manifest line with sweep, name, rows, gates and file name. The script needs that line
  // to know the shape, as the value file has no header.
  const auto expect_values = [&](size_t sweep, const Field& f) {
    const std::string file = "v" + std::to_string(files++) + ".f32";
    const auto v = values_of(f);
    std::ofstream(dir / file, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    manifest << "values " << sweep << " " << f.name.as_str() << " " << f.rows << " " << f.gates << " " << file << "\n";
  };
  for (size_t i = 0; i < out.sweeps.size(); ++i) {
    manifest << "fields " << i;
    for (const auto& f : out.sweeps[i].fields) manifest << " " << f.name.as_str();
    manifest << "\n";
  }
  // The sweep products of the first two sweeps, each product function called on its own.
  std::vector<derive::DerivedSweepProduct> every(derive::all_products().begin(), derive::all_products().end());
  // Band S and the full product list match what all_products() asks of the pipeline; other
  // settings would make the two results differ for reasons outside the file.
  const auto config = derive::DerivationConfig::with_products(every, derive::RadarBand::S);
  for (size_t i = 0; i < 2 && i < in.sweeps.size(); ++i) {
    // The derivation adds to the sweep it is given, so it works on a clone. Fields from the
    // original count onwards are the new ones.
    Sweep alone = in.sweeps[i].clone();
    (void)derive::derive_sweep_in_place(alone, config);
    for (size_t k = in.sweeps[i].fields.size(); k < alone.fields.size(); ++k) expect_values(i, alone.fields[k]);
    const Field* velocity = in.sweeps[i].find(Quantity::RadialVelocity);
    if (velocity == nullptr) continue;
    const Field dealiased = mirvok_radar_correct::dealias_velocity(in.sweeps[i], *velocity);
    expect_values(i, dealiased);
    // Both shear fields start from the dealiased velocity made here, as in the pipeline, and
    // differ only in the last argument.
    expect_values(i, mirvok_radar_retrieve::shear::llsd_velocity_derivative(in.sweeps[i], dealiased, false));
    expect_values(i, mirvok_radar_retrieve::shear::llsd_velocity_derivative(in.sweeps[i], dealiased, true));
  }
  // The column functions come from two libraries, each with its own choice of base sweep. The
  // fields are checked under the base of the library that made them, since the two need not agree.
  const size_t base = *col::column_base_sweep(in);
  const size_t volume_base = *vcol::reflectivity_column_base_sweep(in);
  // The assertion leaves only this lambda, so a column that is missing is recorded as a failure
  // and the others are still checked.
  const auto column = [&](size_t sweep, std::optional<Field> f) {
    ASSERT_TRUE(f);
    expect_values(sweep, *f);
  };
  column(base, col::composite_reflectivity(in));
  column(base, col::echo_top(in, 18.3f));
  column(base, col::vil(in));
  column(base, col::vil_density(in));
  // One call gives three of the twelve column products. The levels must equal those in
  // all_products().
  auto hail = col::hail(in, 3000.0f, 6500.0f);
  ASSERT_TRUE(hail);
  expect_values(base, hail->shi);
  expect_values(base, hail->mesh);
  expect_values(base, hail->posh);
  column(base, col::poh(in, 3000.0f));
  column(volume_base, vcol::echo_boundary(in, false, 18.3f));
  column(volume_base, vcol::echo_depth(in, 18.3f));
  column(volume_base, vcol::height_of_max_reflectivity(in));
  column(volume_base, vcol::low_level_composite_reflectivity(in, 3000.0f));
  std::ofstream(dir / "manifest.txt") << manifest.str();
  const auto script = fs::path(MIRVOK_SOURCE_DIR) / "testdata/cli/process/check_fm301.py";
  // Error output is merged in, so a Python traceback ends up in the failure message. The quotes
  // keep paths with spaces whole.
  const std::string said = mirvok_radar_base::testing::run_command(
      "/usr/bin/python3 '" + script.string() + "' '" + (dir / "out.nc").string() + "' '" + dir.string() + "' 2>&1");
  // The directory is removed before the result is judged, so a mismatch does not leave it behind.
  fs::remove_all(dir);
  // The length test keeps substr from starting beyond the end when the script prints fewer than
  // three characters.
  EXPECT_EQ(said.substr(said.size() >= 3 ? said.size() - 3 : 0), "ok\n") << said;
  // Guards against a check that passes because hardly any values were written for comparison.
  EXPECT_GT(files, 40u);
  std::cout << said;
}

TEST_F(KlbbProcess, VolumeAndPyartDealiasing) {
  const Volume& in = input_->volume;
  ProcessOptions o;
  o.products = {"VRADDH", "RAD_DIV"};
  o.dealias_method = "volume";
  o.environment = EnvironmentProfile{"2016-06-01T15:00:25Z", {{0.0f, 5.0f, 10.0f}, {3000.0f, 10.0f, 20.0f}}};
  const auto r = process(*input_, o);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->report.dealias_diagnostics);
  EXPECT_GT(r->report.dealias_diagnostics->velocity_tilts, 0u);
  EXPECT_GT(r->report.dealias_diagnostics->nodes, 0u);
  const std::string text = report_json_text(r->report);
  EXPECT_NE(text.find("\"env_profile_used\":true"), std::string::npos) << text.substr(text.find("dealias"));
  // The solution's own fields and confidence bytes, tilt by tilt.
  namespace v4 = mirvok_radar_correct::dealias_v4;
  // The instant is the same moment as the valid_time text above, so the direct call gets the
  // profile that process() builds from its options.
  v4::env_profile::EnvProfile profile{o.environment->levels, *mirvok_radar_core::model::Instant::from_civil(2016, 6, 1, 15, 0, 25)};
  const auto solution = v4::dealias_volume(in, nullptr, &profile);
  size_t confidences = 0;
  for (size_t i = 0; i < in.sweeps.size(); ++i) {
    const Sweep& s = r->output.volume.sweeps[i];
    const Field* vr = s.field("VRADDH");
    const Field* conf = s.field("VRADDH_CONFIDENCE");
    // A tilt the solver could not use must have no VRADDH field at all. The size is tested first
    // because it guards the index.
    if (i >= solution.tilts.size() || !solution.tilts[i]) {
      EXPECT_EQ(vr, nullptr) << i;
      continue;
    }
    ASSERT_NE(vr, nullptr) << i;
    ASSERT_NE(conf, nullptr) << i;
    EXPECT_TRUE(same_values(values_of(*vr), values_of(solution.tilts[i]->field))) << i;
    const auto c = values_of(*conf);
    ASSERT_EQ(c.size(), solution.tilts[i]->confidence.size());
    // The solution keeps confidence as bytes while the field is read back as floats, hence the
    // cast. Asserting stops at the first wrong gate instead of printing one failure for each.
    for (size_t k = 0; k < c.size(); ++k) ASSERT_EQ(c[k], static_cast<float>(solution.tilts[i]->confidence[k])) << k;
    EXPECT_EQ(conf->attrs.units, std::optional<std::string>("1"));
    EXPECT_EQ(conf->attrs.qualified_variables, std::vector<mirvok_radar_core::model::FieldName>{vr->name});
    // RAD_DIV writes its field as DIVSHEAR, and it must be there on each tilt that was solved.
    EXPECT_NE(s.field("DIVSHEAR"), nullptr);
    ++confidences;
  }
  // Without this the loop could pass with no tilt solved and nothing compared.
  EXPECT_GT(confidences, 0u);

  // The pyart method on one sweep: the Py-ART-style region field, nothing for the others.
  ProcessOptions p;
  p.products = {"VRADDH"};
  p.dealias_method = "pyart";
  p.sweeps = std::vector<uint64_t>{1};
  const auto q = process(*input_, p);
  ASSERT_TRUE(q) << q.error().text();
  // The list of sweeps limits the work to sweep 1, so no other velocity sweep may appear here.
  EXPECT_EQ(q->report.inserted, (std::vector<std::pair<uint64_t, std::string>>{{1, "VRADDH"}}));
  EXPECT_FALSE(q->report.dealias_diagnostics);
  const Field* velocity = in.sweeps[1].find(Quantity::RadialVelocity);
  EXPECT_TRUE(same_values(values_of(*q->output.volume.sweeps[1].field("VRADDH")),
                          values_of(mirvok_radar_correct::dealias_pyart::dealias_velocity_pyart_region(in.sweeps[1], *velocity))));
}

}  // namespace
}  // namespace mirvok_radar_cli::process
