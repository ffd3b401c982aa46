// Real CfRadial 1 files (netCDF-4) and their classic copies decode to the same volume.
#include <gtest/gtest.h>

#include "mirvok_radar_io_cfradial/test_util.h"

namespace mirvok_radar_io_cfradial {
namespace {

using testing::classic_copy;
using testing::decode_bytes;
using testing::read_file;
using testing::shared_data;

// Directory iteration has no fixed order, so the sort makes runs and their traces repeatable. A
// missing directory gives an empty list, which the callers turn into a skipped test rather than a
// failure. Directory entries are taken without a look at their extension, so a stray file there
// would be decoded too.
std::vector<std::filesystem::path> cfradial1_files() {
  std::vector<std::filesystem::path> out;
  const auto dir = shared_data() / "cfradial1";
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RealFiles, Netcdf4DecodesToSealedVolumes) {
  const auto files = cfradial1_files();
  if (files.empty()) GTEST_SKIP() << "no shared data";
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    auto bytes = read_file(f);
    auto v = decode_bytes(bytes);
    // Must be an ASSERT: the lines below dereference v, which holds no volume after a failed
    // decode.
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_FALSE(v->sweeps.empty());
    // decode_bytes chooses the reader by the first byte, and an HDF5 file does not begin with 'C'.
    // This string shows that the file came in through the netCDF-4 path.
    EXPECT_EQ(v->provenance.compression, "cfradial1-netcdf4");
    for (const auto& s : v->sweeps) {
      EXPECT_FALSE(s.fields.empty());
      EXPECT_GT(s.ray_count(), 0u);
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_io_cfradial

namespace mirvok_radar_io_cfradial {
namespace {

// Comparisons are exact, with no tolerance, because both files are meant to hold the same stored
// numbers. A failed ASSERT leaves only this function; the calling test carries on with its next
// copy.
void expect_same_volume(const mirvok_radar_core::model::Volume& a, const mirvok_radar_core::model::Volume& b) {
  // The sweep count has to match before the loop, which indexes b by the positions of a. The field
  // and row counts further down are asserted for the same reason.
  ASSERT_EQ(a.sweeps.size(), b.sweeps.size());
  EXPECT_EQ(a.time_reference, b.time_reference);
  EXPECT_EQ(a.instrument_name(), b.instrument_name());
  EXPECT_EQ(a.latitude, b.latitude);
  EXPECT_EQ(a.frequency_hz, b.frequency_hz);
  EXPECT_EQ(a.calibrations, b.calibrations);
  EXPECT_EQ(a.extra_variables, b.extra_variables);
  for (size_t i = 0; i < a.sweeps.size(); ++i) {
    const auto& s = a.sweeps[i];
    const auto& t = b.sweeps[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.fixed_angle, t.fixed_angle);
    EXPECT_EQ(s.time, t.time);
    EXPECT_EQ(s.azimuth, t.azimuth);
    EXPECT_EQ(s.elevation, t.elevation);
    EXPECT_TRUE(s.range == t.range);
    EXPECT_EQ(s.ray_variables.nyquist_velocity, t.ray_variables.nyquist_velocity);
    EXPECT_EQ(s.extra_variables, t.extra_variables);
    ASSERT_EQ(s.fields.size(), t.fields.size());
    for (size_t k = 0; k < s.fields.size(); ++k) {
      const auto& f = s.fields[k];
      const auto& g = t.fields[k];
      EXPECT_EQ(f.name, g.name);
      // The kind of the stored data has to survive the copy too, not just the values it decodes
      // to.
      EXPECT_EQ(f.data.kind(), g.data.kind());
      ASSERT_EQ(f.rows, g.rows);
      // Each buffer is sized from its own field and reused for all its rows. The gate counts have
      // no check of their own: vectors of different length compare unequal, so a difference shows
      // up at the first row.
      std::vector<mirvok_radar_core::model::GateReading> ra(f.gates), rb(g.gates);
      for (uint32_t r = 0; r < f.rows; ++r) {
        f.read_row(r, ra);
        g.read_row(r, rb);
        ASSERT_EQ(ra, rb) << f.name.as_str() << " row " << r;
      }
    }
  }
}

TEST(RealFiles, ClassicCopiesDecodeLikeTheNetcdf4Files) {
  const auto files = cfradial1_files();
  if (files.empty()) GTEST_SKIP() << "no shared data";
  for (const auto& f : files) {
    // Decoded once per file and then compared with both of its classic copies.
    auto original = decode_bytes(read_file(f));
    ASSERT_TRUE(original) << original.error().message();
    for (const char* kind : {"classic", "64-bit-offset"}) {
      SCOPED_TRACE(f.string() + " " + kind);
      auto copy = classic_copy(f, kind);
      // classic_copy gives none when the nccopy command does not succeed. GTEST_SKIP returns from
      // the whole test, so the files that follow are not compared either.
      if (!copy) GTEST_SKIP() << "nccopy is not available";
      const auto bytes = read_file(*copy);
      auto v = decode_bytes(bytes);
      ASSERT_TRUE(v) << v.error().message();
      // Both classic kinds start with 'C' and go through the header reader, so they share this one
      // string, in contrast to "cfradial1-netcdf4" for the original.
      EXPECT_EQ(v->provenance.compression, "cfradial1-netcdf3");
      expect_same_volume(*original, *v);
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_io_cfradial

namespace mirvok_radar_io_cfradial {
namespace {

// The same KLTX sweep as CfRadial 1 and as CfRadial 2: the same instrument description, from
// root variables and "r_calib_" variables in one, instrument groups in the other.
TEST(RealFiles, SameRadarInBothLayouts) {
  const auto one = shared_data() / "cfradial1" / "cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc";
  const auto two = shared_data() / "cfradial2" / "cfrad2.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc";
  // The comparison needs both files, so one of them missing is enough to skip.
  if (!std::filesystem::exists(one) || !std::filesystem::exists(two)) GTEST_SKIP() << "no shared data";
  auto a = decode_bytes(read_file(one));
  auto b = decode_bytes(read_file(two));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  // decode_bytes tells the two layouts apart with cfradial_layout after opening the HDF5 file.
  // This confirms that the second file took the CfRadial 2 branch, so that the test does not
  // compare one reader with itself.
  EXPECT_EQ(b->source_format(), mirvok_radar_core::model::SourceFormat::CfRadial2);
  EXPECT_EQ(b->provenance.compression, "cfradial2-netcdf4");
  EXPECT_EQ(a->time_reference, b->time_reference);
  EXPECT_EQ(a->frequency_hz, b->frequency_hz);
  EXPECT_EQ(a->beam_width_h_deg, b->beam_width_h_deg);
  EXPECT_EQ(a->antenna_gain_h_db, b->antenna_gain_h_db);
  // Exactly one calibration and one sweep are asserted on each side before element 0 is used.
  ASSERT_EQ(a->calibrations.size(), 1u);
  ASSERT_EQ(b->calibrations.size(), 1u);
  EXPECT_EQ(a->calibrations[0].entries(), b->calibrations[0].entries());
  EXPECT_EQ(a->calibrations[0].time, b->calibrations[0].time);
  EXPECT_EQ(a->latitude, b->latitude);
  ASSERT_EQ(a->sweeps.size(), 1u);
  ASSERT_EQ(b->sweeps.size(), 1u);
  const auto& s = a->sweeps[0];
  const auto& t = b->sweeps[0];
  EXPECT_EQ(s.time, t.time);
  EXPECT_EQ(s.azimuth, t.azimuth);
  EXPECT_TRUE(s.range == t.range);
  EXPECT_EQ(s.ray_variables.nyquist_velocity, t.ray_variables.nyquist_velocity);
  ASSERT_TRUE(t.monitoring.has_value());
  EXPECT_TRUE(t.monitoring->radar_measured_transmit_power_h.has_value());
  ASSERT_EQ(s.fields.size(), t.fields.size());
  for (size_t k = 0; k < s.fields.size(); ++k) {
    // Fields are matched by name, so the two files may list them in different orders. Together
    // with the equal counts above, a field absent from the second file is caught by the null
    // check.
    const auto* g = t.field(s.fields[k].name);
    ASSERT_NE(g, nullptr) << s.fields[k].name.as_str();
    std::vector<mirvok_radar_core::model::GateReading> ra(s.fields[k].gates), rb(g->gates);
    for (uint32_t r = 0; r < s.fields[k].rows; ++r) {
      s.fields[k].read_row(r, ra);
      g->read_row(r, rb);
      ASSERT_EQ(ra, rb) << s.fields[k].name.as_str() << " row " << r;
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_io_cfradial
