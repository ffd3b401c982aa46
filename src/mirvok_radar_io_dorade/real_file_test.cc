// The real KLTX sweep file against the same sweep written as CfRadial 1, read by netCDF4-python:
// every gate of every moment within the coding's resolution, and the rays' times, angles, range
// and radar values. Both files come from the same source; they skip when the data is absent.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

#include "mirvok_radar_base/command_test.h"
#include "mirvok_radar_base/sample_test.h"
#include "mirvok_radar_io_dorade/blocks_test.h"
#include "mirvok_radar_io_dorade/builder.h"
#include "mirvok_radar_io_dorade/parse.h"

namespace mirvok_radar_io_dorade {
namespace {

using mirvok_radar_base::testing::SAMPLE_STRIDE;
using testing::read_file;
using testing::shared_data;
using testing::view;

const char* const SWEEP = "dorade/swp.1140703215739.KLTX.317.0.9_SUR_v775";
const char* const CFRADIAL = "cfradial1/cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc";

// One variable as the Python script reports it: values are in row-major order, so the value at row
// r and column c is at r * cols + c.
struct OracleVar {
  size_t rows = 0, cols = 0;
  double resolution = 0.0;
  std::vector<double> values;
};

// Runs the script with the CfRadial file and a fresh temporary directory. It prints one line per
// variable with name, rows, columns and resolution, and leaves the values as raw doubles in a file
// called name.f64. If Python or the file is missing, nothing is printed and the map comes back
// empty, which the tests take as a reason to skip.
std::map<std::string, OracleVar> netcdf_oracle() {
  char dir[] = "/tmp/mirvok_dorade_oracle_XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const auto script = std::filesystem::path(MIRVOK_SOURCE_DIR) / "testdata" / "dorade" / "cfradial_oracle.py";
  const std::string out = mirvok_radar_base::testing::run_command("/usr/bin/python3 '" + script.string() + "' '" + (shared_data() / CFRADIAL).string() + "' " +
                              dir + " 2>/dev/null");
  std::map<std::string, OracleVar> vars;
  std::istringstream in(out);
  std::string name;
  OracleVar v;
  // Stops at the end of the output or at the first line that does not parse, so variables read
  // before it are kept.
  while (in >> name >> v.rows >> v.cols >> v.resolution) {
    const auto bytes = read_file(std::filesystem::path(dir) / (name + ".f64"));
    // The count follows from the file size at 8 bytes per value. Tests compare it, or rows and
    // cols, with the sweep before indexing.
    v.values.resize(bytes.size() / 8);
    std::memcpy(v.values.data(), bytes.data(), v.values.size() * 8);
    vars[name] = v;
  }
  std::filesystem::remove_all(dir);
  return vars;
}

// Reads the sweep and runs the oracle once for the suite, since both are costly; the tests share
// the results and must not change them. A null volume_ means that there was nothing to read, and
// SetUp then skips each test before its body touches either pointer.
class KltxSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(shared_data() / SWEEP)) return;
    const auto bytes = read_file(shared_data() / SWEEP);
    DoradeVolumeBuilder b;
    auto appended = b.append(view(bytes));
    ASSERT_TRUE(appended) << appended.error().message();
    auto v = std::move(b).finish();
    ASSERT_TRUE(v) << v.error().message();
    volume_ = new model::Volume(std::move(*v));
    oracle_ = new std::map<std::string, OracleVar>(netcdf_oracle());
  }
  static void TearDownTestSuite() {
    delete volume_;
    delete oracle_;
    volume_ = nullptr;
    oracle_ = nullptr;
  }
  void SetUp() override {
    if (volume_ == nullptr) GTEST_SKIP() << "no shared data";
  }
  void need_oracle() {
    if (oracle_->empty()) GTEST_SKIP() << "netCDF4-python or the CfRadial file is not available";
  }
  // Uses at(), which throws for an absent name instead of inserting an empty variable as
  // operator[] would.
  static const OracleVar& var(const std::string& name) { return oracle_->at(name); }

  static model::Volume* volume_;
  static std::map<std::string, OracleVar>* oracle_;
};
model::Volume* KltxSweep::volume_ = nullptr;
std::map<std::string, OracleVar>* KltxSweep::oracle_ = nullptr;

// Does not need the oracle, so it still runs where Python or netCDF4 is absent.
TEST_F(KltxSweep, ShapeAndDescription) {
  const model::Volume& v = *volume_;
  ASSERT_EQ(v.sweeps.size(), 1u);
  const model::Sweep& s = v.sweeps[0];
  EXPECT_EQ(v.instrument_name(), "KLTX");
  EXPECT_EQ(v.provenance.compression, "dorade-hrd-rle");
  EXPECT_EQ(s.ray_count(), 720u);
  EXPECT_EQ(s.fields.size(), 12u);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(v.time_reference, model::Instant::from_civil(2014, 7, 3, 21, 57, 39));
  ASSERT_TRUE(v.global_attrs.history);
  EXPECT_TRUE(v.global_attrs.history->starts_with("!   time-now 01/27/2016")) << *v.global_attrs.history;
}

TEST_F(KltxSweep, EveryGateWithinTheCodingResolution) {
  need_oracle();
  const model::Sweep& s = volume_->sweeps[0];
  size_t compared = 0;
  for (const model::Field& f : s.fields) {
    std::string name(f.name.as_str());
    std::replace(name.begin(), name.end(), '-', '_');  // netCDF names cannot hold '-'
    ASSERT_TRUE(oracle_->contains(name)) << name;
    const OracleVar& o = var(name);
    ASSERT_EQ(o.rows, s.ray_count()) << name;
    ASSERT_EQ(o.cols, f.gates) << name;
    std::vector<float> row(f.gates);
    for (uint32_t r = 0; r < o.rows; ++r) {
      // Fills the whole row with decoded values, and the buffer is reused for each ray, so its
      // size must equal the gate count of the field.
      ASSERT_TRUE(f.read_row_values(r, row));
      for (size_t g = 0; g < o.cols; ++g) {
        const double want = o.values[r * o.cols + g];
        const double got = row[g];
        // Missing gates are handled apart because NaN is not near anything, itself included. Both
        // sides must agree that the gate is missing.
        if (std::isnan(want) || std::isnan(got)) {
          ASSERT_EQ(std::isnan(want), std::isnan(got)) << name << " ray " << r << " gate " << g;
        } else {
          // Rounding to a step moves a value by at most half the step: with a resolution of 0.5
          // the allowed difference is 0.25, plus a small margin for floating-point error.
          ASSERT_NEAR(got, want, o.resolution / 2 + 1e-6) << name << " ray " << r << " gate " << g;
        }
        ++compared;
      }
    }
  }
  // Twelve fields of 720 rays and 112 gates make 967,680 comparisons. The count shows that the
  // loops did not pass by having nothing to compare.
  EXPECT_EQ(compared, 12u * 720 * 112);
}

TEST_F(KltxSweep, RaysRangeAndRadarValues) {
  need_oracle();
  const model::Volume& v = *volume_;
  const model::Sweep& s = v.sweeps[0];
  // A failed ASSERT inside the lambda leaves just the lambda, so the remaining variables are still
  // compared and one run reports every mismatch. Sizes are checked first, as the loop indexes both
  // sides together.
  const auto near_all = [&](const std::string& name, const auto& ours, double tol) {
    const OracleVar& o = var(name);
    ASSERT_EQ(o.values.size(), ours.size()) << name;
    for (size_t i = 0; i < ours.size(); ++i) {
      ASSERT_NEAR(static_cast<double>(ours[i]), o.values[i], tol) << name << " " << i;
    }
  };
  near_all("time", s.time, 0.0005);
  near_all("azimuth", s.azimuth, 1e-4);
  near_all("elevation", s.elevation, 1e-4);
  near_all("range", s.range.centers_f32(), 1e-3);
  near_all("nyquist_velocity", *s.ray_variables.nyquist_velocity, 1e-4);
  near_all("prt", *s.ray_variables.prt, 1e-9);
  near_all("unambiguous_range", *s.ray_variables.unambiguous_range, 1e-2);
  near_all("pulse_width", *s.ray_variables.pulse_width, 1e-12);
  // The tolerance of 0 demands equality, which suits whole-number counts and flags.
  near_all("n_samples", *s.ray_variables.n_samples, 0);
  near_all("antenna_transition", *s.ray_variables.antenna_transition, 0);
  near_all("measured_transmit_power_h", *s.monitoring->radar_measured_transmit_power_h, 1e-3);
  ASSERT_TRUE(s.platform_track);
  near_all("latitude", s.platform_track->latitude, 1e-6);
  near_all("longitude", s.platform_track->longitude, 1e-6);
  near_all("altitude", s.platform_track->altitude, 1e-2);
  // These are single values in the CfRadial file, hence the first entry. The tolerance for the
  // frequency below is 1e3 because it is in hertz.
  EXPECT_NEAR(s.fixed_angle, var("fixed_angle").values[0], 1e-5);
  ASSERT_EQ(v.frequency_hz.size(), 1u);
  EXPECT_NEAR(v.frequency_hz[0], var("frequency").values[0], 1e3);
  EXPECT_NEAR(*v.latitude, var("latitude").values[0], 1e-5);
  EXPECT_NEAR(*v.longitude, var("longitude").values[0], 1e-5);
}

TEST_F(KltxSweep, CutFilesKeepTheirRaysOrFail) {
  // Cut after some rays: the rays before the cut stay and the sweep is incomplete; cut inside
  // the descriptors: the block truncation error.
  const auto bytes = read_file(shared_data() / SWEEP);
  struct Case {
    size_t length;
    std::optional<std::string> error;
  };
  // Half of the file leaves whole rays before the cut, so the read succeeds but is marked
  // incomplete. The cut at 2000 falls in the block at 1944, of which 2000 - 1944 = 56 bytes
  // remain, and no ray has been read by then.
  for (const Case& c : {Case{bytes.size() / 2, std::nullopt},
                        Case{2000, "truncated DORADE block at offset 1944: need 216 bytes, have 56"}}) {
    DoradeVolumeBuilder b;
    auto r = b.append(view(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(c.length))));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    auto v = std::move(b).finish();
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_FALSE(v->sweeps[0].complete);
    // Half of 720 rays would be 360. The bounds are loose because descriptors and compressed rays
    // of varying size shift the exact number.
    EXPECT_GT(v->sweeps[0].ray_count(), 300u);
    EXPECT_LT(v->sweeps[0].ray_count(), 400u);
  }
}

// Every real sweep file cut on the block boundaries of its descriptors, its first and last three
// rays and every 40th ray (every 320th under the sanitizers, where each cut read costs about ten
// times as much), and 4 bytes into the header of the block after each: no cut reads as a whole
// sweep unless it keeps every RDAT block of the file, and each incomplete one says why.
TEST(DoradeRealFiles, CutsOnBlockBoundariesAreIncompleteUnlessNoDataIsLost) {
  const auto dir = shared_data() / "dorade";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no shared data";
  size_t cuts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::vector<uint8_t> bytes = read_file(entry.path());
    const auto big_endian = detect_byte_order(view(bytes));
    ASSERT_TRUE(big_endian) << entry.path();
    // The file's own block walk: where each block starts, where its rays start, where its last
    // RDAT block ends.
    std::vector<size_t> starts, ryib_starts, ryib_ends;
    size_t last_rdat_end = 0;
    // The subtraction is unsigned and relies on pos staying within the file; the length check
    // below ensures that by stopping at a block that runs past the end.
    for (size_t pos = 0; bytes.size() - pos >= 8;) {
      const auto length = *read_num<int32_t>(view(bytes), pos + 4, *big_endian);
      if (length < 8 || static_cast<size_t>(length) > bytes.size() - pos) break;
      const std::string id(bytes.begin() + static_cast<ptrdiff_t>(pos), bytes.begin() + static_cast<ptrdiff_t>(pos) + 4);
      starts.push_back(pos);
      // The start is noted before pos moves on and the end after it, so the two lists run in
      // parallel.
      if (id == "RYIB") ryib_starts.push_back(pos);
      pos += static_cast<size_t>(length);
      if (id == "RYIB") ryib_ends.push_back(pos);
      if (id == "RDAT") last_rdat_end = pos;
    }
    // With at least 7 rays, early is index 3 and late is index 4 or higher, so the two zones that
    // are tested in full do not overlap.
    ASSERT_GT(ryib_starts.size(), 6u) << entry.path();
    // Adds the uncut file as a last case, which must read as complete.
    starts.push_back(bytes.size());
    const size_t early = ryib_starts[3];
    const size_t late = ryib_starts[ryib_starts.size() - 3];
    for (size_t i = 0; i < starts.size(); ++i) {
      const size_t b = starts[i];
      const auto ray = std::find(ryib_starts.begin(), ryib_starts.end(), b);
      const bool sampled = ray != ryib_starts.end() &&
                           static_cast<size_t>(ray - ryib_starts.begin()) % (40 * SAMPLE_STRIDE) == 0;
      // Drops blocks strictly between the fourth ray from the start and the third from the end,
      // unless the block opens a sampled ray.
      if (b > early && b < late && !sampled) continue;
      // A cut at b + 4 keeps the id of the next block but not its length, so fewer than 8 bytes
      // remain and the walk must treat that as the end.
      for (const size_t cut : {b, b + 4}) {
        // Below 8 bytes the byte order cannot be determined, which is a different error from the
        // one expected here.
        if (cut < 8 || cut > bytes.size()) continue;
        ++cuts;
        const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut));
        // A ray counts as soon as its RYIB block is whole, even when none of its data follows.
        const size_t rays = static_cast<size_t>(
            std::count_if(ryib_ends.begin(), ryib_ends.end(), [&](size_t r) { return r <= cut; }));
        DoradeVolumeBuilder builder;
        auto appended = builder.append(view(prefix));
        if (rays == 0) {
          ASSERT_FALSE(appended) << entry.path() << " cut at " << cut;
          EXPECT_EQ(appended.error().message(), "invalid message at offset 0: DORADE sweep contains no rays");
          continue;
        }
        ASSERT_TRUE(appended) << entry.path() << " cut at " << cut << ": " << appended.error().message();
        auto v = std::move(builder).finish();
        ASSERT_TRUE(v) << v.error().message();
        // Blocks after the last RDAT carry no gates, so losing them leaves the sweep complete.
        const bool whole = cut >= last_rdat_end;
        EXPECT_EQ(v->sweeps[0].ray_count(), rays) << cut;
        EXPECT_EQ(v->sweeps[0].complete, whole) << entry.path() << " cut at " << cut;
        const auto said = std::count_if(v->provenance.warnings.begin(), v->provenance.warnings.end(),
                                        [](const std::string& w) { return w.starts_with("DORADE sweep 0 is incomplete: "); });
        // An incomplete sweep must say so exactly once, and a complete one not at all.
        EXPECT_EQ(said, whole ? 0 : 1) << entry.path() << " cut at " << cut;
      }
    }
  }
  // Fails if the directory held no files to cut, which would otherwise pass unnoticed.
  EXPECT_GT(cuts, 100u);
}

}  // namespace
}  // namespace mirvok_radar_io_dorade
