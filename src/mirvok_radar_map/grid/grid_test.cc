// Gridding: the checks and their messages, origins, radii, weightings on tiny cases, gates
// without a finite position, bounded work, thread independence and steady memory.
#include "mirvok_radar_map/grid/grid.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "mirvok_radar_map/volumetric/test_volume.h"

namespace mirvok_radar_map::grid {
namespace {

using namespace mirvok_radar_map::testing;

// Leaves origin unset, so a single volume is gridded about its own radar and several about the
// first one.
GridGeometry box(size_t nz, size_t ny, size_t nx, double half = 20000.0, double top = 4000.0) {
  GridGeometry g;
  g.shape = {nz, ny, nx};
  g.limits = {std::pair{0.0, top}, std::pair{-half, half}, std::pair{-half, half}};
  return g;
}

Volume small_volume() {
  Tilt a, b;
  a.fixed_angle = 0.5f;
  a.gates = 40;
  // Values vary with both ray and gate, so a gate landing in the wrong cell can change the result:
  // ray 8, gate 4 holds 1 + 1 = 2.
  a.value = [](uint32_t r, uint32_t g) { return static_cast<float>(r % 7) + 0.25f * static_cast<float>(g); };
  b = a;
  b.fixed_angle = 2.5f;
  return make_volume({a, b});
}

// Without explicit parameters this means a constant 500 m radius and Barnes2 weighting.
mirvok_radar_base::Result<CartesianGrid, GridError> run(const std::vector<const Volume*>& vols, const GridGeometry& g,
                                                        GridParams p = {}) {
  const std::vector<FieldName> names{FieldName::parse("DBZH")};
  return grid_from_volumes(vols, names, g, p);
}

TEST(Grid, ChecksInOrderWithTheirMessages) {
  const Volume v = small_volume();
  Volume no_alt = small_volume();
  // One missing coordinate is enough for the volume to count as having no position.
  no_alt.altitude.reset();
  GridGeometry bad_limit = box(2, 3, 3);
  bad_limit.limits[1].second = NaN;
  GridGeometry bad_origin = box(2, 3, 3);
  bad_origin.origin = std::array<double, 3>{35.0, INFINITY, 0.0};
  struct Case {
    std::vector<const Volume*> vols;
    GridGeometry g;
    std::string message;
  };
  // The one field doubles the cell count: 256 × 1024 × 513 × 2 = 268959744. The next case
  // multiplies to 2^72, which overflows and is reported as the largest uint64. The swapped volume
  // pair shows that the error names the index of the volume without a position.
  for (const Case& c : {
           Case{{}, box(2, 3, 3), "no radar volume to grid"},
           Case{{&v}, box(0, 101, 101), "grid shape (0, 101, 101) has an empty dimension"},
           Case{{&v}, box(256, 1024, 513), "grid of 268959744 cells exceeds the 268435456-cell limit"},
           Case{{&v}, box(size_t{1} << 40, size_t{1} << 30, 2),
                "grid of 18446744073709551615 cells exceeds the 268435456-cell limit"},
           Case{{&v}, bad_limit, "grid limits and origin must be finite"},
           Case{{&v}, bad_origin, "grid limits and origin must be finite"},
           Case{{&v, &no_alt}, box(2, 3, 3), "volume 1 has no radar latitude, longitude and altitude"},
           Case{{&no_alt, &v}, box(2, 3, 3), "volume 0 has no radar latitude, longitude and altitude"},
       }) {
    const auto r = run(c.vols, c.g);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Grid, OneVolumeWithoutPositionGridsRelativeToTheRadar) {
  Volume v = small_volume();
  // Longitude stays set, yet the origin reports NaN for both horizontal coordinates, because a
  // partial position counts as none. The unset altitude becomes 0.
  v.latitude.reset();
  v.altitude.reset();
  const auto r = run({&v}, box(3, 5, 5));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(std::isnan(r->origin[0]) && std::isnan(r->origin[1]));
  EXPECT_EQ(r->origin[2], 0.0);
  EXPECT_EQ(r->z, (std::vector<double>{0.0, 2000.0, 4000.0}));
  EXPECT_EQ(r->x[0], -20000.0);
  EXPECT_EQ(r->fields.size(), 1u);
}

TEST(Grid, DefaultBeamRadius) {
  const RoiFunction f = RoiFunction::make(RoiBeam{1, 1, 1, 1, 1, 250}, {{0.0f, 0.0f, 0.0f}});
  EXPECT_FLOAT_EQ(f.beam_factor, 0.0174550649f);
  EXPECT_EQ(f.radius(0.0f, 0.0f, 0.0f), 250.0f);
  // 100000 m × 0.0174551 is about 1745.5 m; at the radar itself the product is 0 and the 250 m
  // minimum applies.
  EXPECT_NEAR(f.radius(0.0f, 100000.0f, 0.0f), 1745.5f, 0.1f);
  // The second radar stands on the tested point, so its 250 m beats the 1745.5 m proposed by the
  // first.
  const RoiFunction two = RoiFunction::make(RoiBeam{1, 1, 1, 1, 1, 250}, {{0.0f, 0.0f, 0.0f}, {0.0f, 100000.0f, 0.0f}});
  EXPECT_EQ(two.radius(0.0f, 100000.0f, 0.0f), 250.0f);
  const RoiFunction nan_site = RoiFunction::make(RoiBeam{1, 1, 1, 1, 1, 250}, {{NaN, NaN, NaN}, {0.0f, 0.0f, 0.0f}});
  EXPECT_EQ(nan_site.radius(0.0f, 0.0f, 0.0f), 250.0f);
  // Directly above, 0.5 × 2000 gives 1000 m; at the radar the sum is 0 and the 300 m minimum
  // applies.
  const RoiFunction dist = RoiFunction::make(RoiDistance{0.5f, 0.01f, 300.0f}, {{0.0f, 0.0f, 0.0f}});
  EXPECT_EQ(dist.radius(2000.0f, 0.0f, 0.0f), 1000.0f);
  EXPECT_EQ(dist.radius(0.0f, 0.0f, 0.0f), 300.0f);
}

TEST(Grid, OneLevelAndFlatAxes) {
  const Volume v = small_volume();
  GridGeometry g = box(1, 4, 4);
  // Equal limits over four cells give a spacing of 0, so gates are offered to column 0 only and
  // columns 1 to 3 must stay NaN.
  g.limits[2] = {5000.0, 5000.0};
  GridParams p;
  p.roi = RoiConstant{3000.0f};
  const auto r = run({&v}, g, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, (std::vector<double>(4, 5000.0)));
  for (size_t iy = 0; iy < 4; ++iy) {
    for (size_t ix = 1; ix < 4; ++ix) EXPECT_TRUE(std::isnan(r->fields[0].values[iy * 4 + ix]));
  }
}

TEST(Grid, NearestTiesKeepTheEarlierSweepAndRadiusEdges) {
  Tilt a;
  a.azimuth = {0.0f};
  a.elevation = {0.0f};
  a.gates = 1;
  a.first_m = 1000.0;
  a.value = [](uint32_t, uint32_t) { return 1.0f; };
  Tilt b = a;
  b.value = [](uint32_t, uint32_t) { return 2.0f; };
  const Volume v = make_volume({a, b});
  // Repeats the beam formulas of the gridding code for elevation 0, so that height and northing
  // match the gate and the distance is exactly the 300 m easting.
  const double h = std::sqrt(1000.0 * 1000.0 + 8494666.666666666 * 8494666.666666666) - 8494666.666666666;
  const double s = 8494666.666666666 * std::asin(1000.0 / (8494666.666666666 + h));
  // One cell 300 m east of the gate, at its height.
  GridGeometry g;
  // One-cell axes accept a gate at any distance, which leaves the decision to the radius test in
  // the weighting loop.
  g.shape = {1, 1, 1};
  g.limits = {std::pair{h, h}, std::pair{s, s}, std::pair{300.0, 300.0}};
  struct Case {
    GridWeighting w;
    float radius;
    float expect;
  };
  const float edge = static_cast<float>(300.0);
  // Both gates sit at the same place, so Nearest keeps 1 from the first sweep while equal weights
  // average to (1 + 2) / 2 = 1.5. At the exact edge Nearest excludes the gate, Barnes2 still
  // counts it, and Cressman gives it weight 0 and so NaN.
  for (const Case c : {Case{GridWeighting::Nearest, 400.0f, 1.0f}, Case{GridWeighting::Nearest, edge, NaN},
                       Case{GridWeighting::Barnes2, edge, 1.5f}, Case{GridWeighting::Cressman, edge, NaN},
                       Case{GridWeighting::Cressman, 400.0f, 1.5f}, Case{GridWeighting::Barnes, 200.0f, NaN}}) {
    GridParams p;
    p.weighting = c.w;
    p.roi = RoiConstant{c.radius};
    const auto r = run({&v}, g, p);
    ASSERT_TRUE(r);
    const float got = r->fields[0].values[0];
    if (std::isnan(c.expect)) {
      EXPECT_TRUE(std::isnan(got)) << static_cast<int>(c.w) << " " << c.radius;
    } else {
      EXPECT_FLOAT_EQ(got, c.expect) << static_cast<int>(c.w) << " " << c.radius;
    }
  }
}

TEST(Grid, GatesWithoutAFinitePositionAreDropped) {
  const Volume clean = small_volume();
  Volume bad = small_volume();
  for (size_t s = 0; s < bad.sweeps.size(); ++s) {
    Sweep& sw = bad.sweeps[s];
    // Alternates between the two angles: ray 0 loses its azimuth, ray 17 its elevation, ray 34 its
    // azimuth again.
    for (size_t i = 0; i < sw.azimuth.size(); i += 17) {
      (i % 2 == 0 ? sw.azimuth[i] : sw.elevation[i]) = NaN;
    }
  }
  GridParams p;
  p.roi = RoiConstant{4000.0f};
  const auto a = run({&bad}, box(3, 9, 9), p);
  ASSERT_TRUE(a);
  // Index iz × 81 is the first corner of each level. One NaN gate added to a sum would make that
  // cell NaN.
  for (size_t iz = 0; iz < 3; ++iz) EXPECT_TRUE(std::isfinite(a->fields[0].values[iz * 81])) << iz;
  // A second radar whose site is present but not finite adds nothing and spoils nothing.
  Volume nan_site = small_volume();
  nan_site.latitude = NaN;
  GridGeometry g = box(3, 9, 9);
  // A given origin puts both runs in the same projected frame; without it the single volume would
  // skip projection.
  g.origin = std::array<double, 3>{35.0, -97.0, 300.0};
  const auto one = run({&clean}, g, p);
  const auto two = run({&clean, &nan_site}, g, p);
  ASSERT_TRUE(one && two);
  // Comparing bytes lets cells that are NaN in both grids count as equal, which a float comparison
  // would not.
  EXPECT_EQ(0, std::memcmp(one->fields[0].values.data(), two->fields[0].values.data(), one->fields[0].values.size() * 4));
}

TEST(Grid, UnboundedWorkFailsAtOnce) {
  const Volume v = small_volume();
  GridParams p;
  // This radius covers the whole box, so a gate costs up to 21 × 301 × 301 = 1902621 visits and
  // about 9030 such gates pass the limit.
  p.roi = RoiConstant{1e9f};
  const auto huge = run({&v}, box(21, 301, 301), p);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, GridError::Kind::TooMuchWork);
  EXPECT_NE(huge.error().message().find("17179869184-visit limit"), std::string::npos) << huge.error().message();
  GridParams q;
  q.roi = RoiConstant{500.0f};
  // With the field factor this is exactly 2^28 cells, which the size check still allows. Levels
  // lie about 0.00003 m apart, so a 500 m radius spans up to about 2^25 of them per gate, and the
  // work limit stops the call before the field array is allocated.
  const auto tall = run({&v}, box(size_t{1} << 27, 1, 1), q);
  ASSERT_FALSE(tall);
  EXPECT_EQ(tall.error().kind, GridError::Kind::TooMuchWork);
}

std::vector<float> grid_at(int threads, const Volume& v, GridWeighting w) {
  tbb::task_arena arena(threads);
  std::vector<float> out;
  // The gridding code reads the concurrency of the current arena, so the thread count also changes
  // the split: 8 chunks for one thread, 80 for eight on this 5 × 40 × 40 box.
  arena.execute([&] {
    GridParams p;
    p.weighting = w;
    p.roi = RoiBeam{1, 1, 1, 1, 1, 250};
    auto r = run({&v}, box(5, 40, 40), p);
    out = std::move(r->fields[0].values);
    // Appending the radii lets one byte comparison cover both arrays.
    out.insert(out.end(), r->roi.begin(), r->roi.end());
  });
  return out;
}

TEST(Grid, SameBytesAtAnyThreadCount) {
  const Volume v = small_volume();
  // Barnes2 would show a changed order of float additions, and Nearest a changed order among ties.
  for (const GridWeighting w : {GridWeighting::Barnes2, GridWeighting::Nearest}) {
    const auto one = grid_at(1, v, w);
    for (const int t : {2, 8}) {
      const auto other = grid_at(t, v, w);
      ASSERT_EQ(one.size(), other.size());
      EXPECT_EQ(0, std::memcmp(one.data(), other.data(), one.size() * sizeof(float))) << t;
    }
  }
}

size_t resident_kb() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  // The second number in statm counts resident pages; the factor 4 holds for pages of 4 KiB.
  return resident * 4;
}

TEST(Grid, MemoryStaysFlatOverRepeatedCalls) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed blocks in quarantine, so the resident size grows";
#endif
  const Volume v = small_volume();
  (void)grid_at(8, v, GridWeighting::Barnes2);
  // Measured after a first call, so that worker threads and allocator pools set up once are not
  // counted as growth.
  const size_t before = resident_kb();
  for (int i = 0; i < 100; ++i) (void)grid_at(8, v, GridWeighting::Barnes2);
  EXPECT_LT(resident_kb(), before + 8 * 1024);
}

}  // namespace
}  // namespace mirvok_radar_map::grid
