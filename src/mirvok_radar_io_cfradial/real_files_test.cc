// Real CfRadial 1 files (netCDF-4) and their classic copies decode to the same volume.
#include <gtest/gtest.h>

#include "mirvok_radar_io_cfradial/test_util.h"

namespace mirvok_radar_io_cfradial {
namespace {

using testing::classic_copy;
using testing::decode_bytes;
using testing::read_file;
using testing::shared_data;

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
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_FALSE(v->sweeps.empty());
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

void expect_same_volume(const mirvok_radar_core::model::Volume& a, const mirvok_radar_core::model::Volume& b) {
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
      EXPECT_EQ(f.data.kind(), g.data.kind());
      ASSERT_EQ(f.rows, g.rows);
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
    auto original = decode_bytes(read_file(f));
    ASSERT_TRUE(original) << original.error().message();
    for (const char* kind : {"classic", "64-bit-offset"}) {
      SCOPED_TRACE(f.string() + " " + kind);
      auto copy = classic_copy(f, kind);
      if (!copy) GTEST_SKIP() << "nccopy is not available";
      const auto bytes = read_file(*copy);
      auto v = decode_bytes(bytes);
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(v->provenance.compression, "cfradial1-netcdf3");
      expect_same_volume(*original, *v);
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_io_cfradial
