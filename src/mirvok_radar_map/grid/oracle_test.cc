// Small grids against the brute-force gridder of testdata/map/grid_ref.py for all four
// weightings (two synthetic radars, and the real KLBB and De Bilt + Jabbeke volumes), and the
// projection against pyproj when the oracle venv has it.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>

#include "mirvok_radar_base/sample_test.h"
#include "mirvok_radar_map/grid/grid.h"
#include "mirvok_radar_map/testing/oracle_test_util.h"
#include "mirvok_radar_map/volumetric/test_volume.h"

namespace mirvok_radar_map::grid {
namespace {

using namespace mirvok_radar_map::testing;

struct Case {
  std::vector<const Volume*> volumes;
  GridGeometry geometry;
  RoiSpec roi;
  std::string field = "DBZH";
};

std::string roi_text(const RoiSpec& r) {
  std::ostringstream o;
  o.precision(9);
  if (const auto* c = std::get_if<RoiConstant>(&r)) o << "roi constant " << c->radius;
  if (const auto* b = std::get_if<RoiBeam>(&r)) {
    o << "roi beam " << b->z_scale << " " << b->y_scale << " " << b->x_scale << " " << b->beam_count << " "
      << b->beam_spacing << " " << b->min_radius;
  }
  return o.str();
}

void expect_brute_force(const Case& c, const std::string& python = "/usr/bin/python3") {
  OracleDir dir;
  for (size_t k = 0; k < c.volumes.size(); ++k) {
    std::filesystem::create_directory(dir.path() / ("v" + std::to_string(k)));
    OracleDir sub;  // writes into its own folder, then moves
    sub.dump_volume(*c.volumes[k], c.field);
    for (const auto& e : std::filesystem::directory_iterator(sub.path())) {
      std::filesystem::copy_file(e.path(), dir.path() / ("v" + std::to_string(k)) / e.path().filename());
    }
  }
  const std::vector<FieldName> names{FieldName::parse(c.field)};
  const std::pair<GridWeighting, const char*> weightings[] = {{GridWeighting::Barnes2, "barnes2"},
                                                              {GridWeighting::Barnes, "barnes"},
                                                              {GridWeighting::Cressman, "cressman"},
                                                              {GridWeighting::Nearest, "nearest"}};
  // Every weighting is gridded; the brute-force script, which loops over the gates in Python
  // for each weighting it is given, checks a sample of them under the sanitizers (where the
  // plain build's full check would only repeat).
  std::string compared;
  size_t compared_count = 0;
  for (size_t k = 0; k < std::size(weightings); ++k) {
    const auto& [w, name] = weightings[k];
    GridParams p;
    p.roi = c.roi;
    p.weighting = w;
    const auto g = grid_from_volumes(c.volumes, names, c.geometry, p);
    ASSERT_TRUE(g) << g.error().message();
    dir.write(std::string("out_") + name + ".f32", g->fields[0].values);
    if (w == GridWeighting::Barnes2) dir.write("roi.f32", g->roi);
    if (mirvok_radar_base::testing::sampled(k)) {
      compared += std::string(" ") + name;
      ++compared_count;
    }
  }
  std::ostringstream params;
  params.precision(17);
  const auto& [nz, ny, nx] = c.geometry.shape;
  params << "shape " << nz << " " << ny << " " << nx << "\nlimits";
  for (const auto& [lo, hi] : c.geometry.limits) params << " " << lo << " " << hi;
  params << "\norigin";
  if (c.geometry.origin) {
    for (double v : *c.geometry.origin) params << " " << v;
  } else {
    params << " none";
  }
  params << "\n" << roi_text(c.roi) << "\nfactors 1 1 1\nvolumes " << c.volumes.size()
         << "\nweightings" << compared << "\n";
  dir.text("params.txt", params.str());
  // Projection table for pyproj: forward rows and inverse rows.
  std::vector<double> proj;
  for (int i = 0; i < 40; ++i) {
    const double lat0 = 51.0 + 0.1 * i, lon0 = 3.0 + 0.07 * i;
    const double lat = lat0 + 0.9 * std::sin(i), lon = lon0 + 1.3 * std::cos(1.7 * i);
    const auto [x, y] = aeqd_forward(lat0, lon0, lat, lon);
    proj.insert(proj.end(), {lat0, lon0, lat, lon, x, y});
    const double px = 150000.0 * std::sin(0.3 * i), py = -120000.0 * std::cos(0.5 * i);
    const auto [la, lo] = aeqd_inverse(lat0, lon0, px, py);
    proj.insert(proj.end(), {lat0, lon0, la, lo, px, py});
  }
  dir.write("proj.f64", proj);
  const bool pyproj = python != "/usr/bin/python3" || venv_has("pyproj");
  const std::string out = dir.run(pyproj && venv_has("pyproj") ? oracle_python() : python, "grid_ref.py");
  size_t lines = 0;
  for (const Comparison& r : comparisons(out)) {
    ++lines;
    EXPECT_EQ(r.nan_mismatch, 0u) << out;
    EXPECT_EQ(r.value_mismatch, 0u) << out;
    EXPECT_GT(r.values, 0u) << out;
  }
  EXPECT_GE(lines, compared_count + (venv_has("pyproj") ? 2u : 1u)) << out;  // the weightings, the radii, pyproj
}

GridGeometry geometry(size_t nz, size_t ny, size_t nx, double top, double half, double cy = 0.0, double cx = 0.0) {
  GridGeometry g;
  g.shape = {nz, ny, nx};
  g.limits = {std::pair{0.0, top}, std::pair{cy - half, cy + half}, std::pair{cx - half, cx + half}};
  return g;
}

TEST(GridOracle, TwoSyntheticRadars) {
  Tilt a, b;
  a.gates = 40;
  a.value = [](uint32_t r, uint32_t g) { return static_cast<float>((r * 7 + g * 3) % 50) - 5.0f; };
  b = a;
  b.fixed_angle = 3.0f;
  Volume one = make_volume({a, b});
  one.latitude = 52.0;
  one.longitude = 4.0;
  Volume two = make_volume({b, a});
  two.latitude = 52.2;
  two.longitude = 4.3;
  two.altitude = 50.0;
  two.sweeps[0].fields[0].absent_rows = {};
  Case c{{&one, &two}, geometry(4, 25, 25, 3000.0, 40000.0, 10000.0, 10000.0), RoiBeam{1, 1, 1, 1, 1, 250}};
  expect_brute_force(c);
  c.roi = RoiConstant{2500.0f};
  c.geometry.origin = std::array<double, 3>{52.1, 4.1, 10.0};
  expect_brute_force(c);
}

TEST(GridOracle, KlbbNearTheRadar) {
  const auto v = read_shared("nexrad_l2/KLBB20160601_150025_V06");
  if (!v) GTEST_SKIP() << "no shared data";
  Case c{{&*v}, geometry(3, 13, 13, 4000.0, 12000.0, 20000.0, -15000.0), RoiConstant{1500.0f}};
  expect_brute_force(c);
}

TEST(GridOracle, DeBiltAndJabbeke) {
  const auto a = read_shared("odim/knmi_polar_volume.h5");
  const auto b = read_shared("odim/bejab.pvol.hdf");
  if (!a || !b) GTEST_SKIP() << "no shared data";
  Case c{{&*a, &*b}, geometry(2, 9, 9, 2000.0, 40000.0), RoiBeam{1, 1, 1, 1, 1, 250}};
  c.geometry.origin = std::array<double, 3>{51.6, 4.4, 0.0};
  expect_brute_force(c);
}


// Py-ART grids the same reflectivity with the same options (Barnes2, constant 1500 m radius,
// origin at the radar). Py-ART filters gates by its own masks and places them from its own
// reading of the file, so the grids agree within stated bounds, not bit for bit: at most 1 % of
// cells filled by one side only, and 99 % of common cells within 0.5 dBZ.
TEST(GridOracle, KlbbAgreesWithPyartGridFromRadars) {
  const auto v = read_shared("nexrad_l2/KLBB20160601_150025_V06");
  if (!v) GTEST_SKIP() << "no shared data";
  if (!venv_has("pyart")) GTEST_SKIP() << "no Py-ART in the PyPI venv (build/pypi-venv or $MIRVOK_PEER_PYTHON)";
  GridGeometry g;
  g.shape = {11, 101, 101};
  g.limits = {std::pair{0.0, 10000.0}, std::pair{-100000.0, 100000.0}, std::pair{-100000.0, 100000.0}};
  GridParams p;
  p.roi = RoiConstant{1500.0f};
  const std::vector<const Volume*> vols{&*v};
  const std::vector<FieldName> names{FieldName::parse("DBZH")};
  const auto r = grid_from_volumes(vols, names, g, p);
  ASSERT_TRUE(r);
  OracleDir dir;
  dir.write("ours.f32", r->fields[0].values);
  const auto script = std::filesystem::path(MIRVOK_SOURCE_DIR) / "bench" / "grid_pyart.py";
  const std::string ms = mirvok_radar_base::testing::run_command(
      oracle_python() + " '" + script.string() + "' '" + shared_data("nexrad_l2/KLBB20160601_150025_V06").string() +
      "' '" + (dir.path() / "pyart.f32").string() + "' 11 101 101 0 10000 -100000 100000 -100000 100000 constant 1500 2>/dev/null");
  ASSERT_FALSE(ms.empty());
  const std::string out = dir.run(oracle_python(), "compare_pyart.py",
                                  "'" + (dir.path() / "ours.f32").string() + "' '" + (dir.path() / "pyart.f32").string() + "'");
  std::istringstream l(out.substr(std::min(out.find("pyart cells"), out.size())));
  std::string k0, k1, k2, k3, k4, k5, k6;
  size_t cells = 0;
  double one_sided = 1, within = 0, median = 0, p99 = 0;
  ASSERT_TRUE(l >> k0 >> k1 >> cells >> k2 >> one_sided >> k3 >> within >> k4 >> median >> k5 >> p99) << out;
  std::cout << out;
  EXPECT_LT(one_sided, 0.01) << out;
  EXPECT_GT(within, 0.99) << out;
}


// The De Bilt and Jabbeke volumes on one grid (2 km level, ±250 km about a point between them),
// kept as a PNG when MIRVOK_MAP_IMAGES names a folder; both radars must fill cells.
TEST(GridOracle, DeBiltAndJabbekeOnOneGrid) {
  const auto a = read_shared("odim/knmi_polar_volume.h5");
  const auto b = read_shared("odim/bejab.pvol.hdf");
  if (!a || !b) GTEST_SKIP() << "no shared data";
  GridGeometry g;
  g.origin = std::array<double, 3>{51.6, 4.4, 0.0};
  g.shape = {2, 251, 251};
  g.limits = {std::pair{1000.0, 2000.0}, std::pair{-250000.0, 250000.0}, std::pair{-250000.0, 250000.0}};
  GridParams p;
  p.roi = RoiBeam{1, 1, 1, 1, 1, 250};
  const std::vector<const Volume*> both{&*a, &*b};
  const std::vector<const Volume*> only_a{&*a};
  const std::vector<FieldName> names{FieldName::parse("DBZH")};
  const auto r = grid_from_volumes(both, names, g, p);
  const auto ra = grid_from_volumes(only_a, names, g, p);
  ASSERT_TRUE(r && ra);
  size_t filled = 0, filled_a = 0;
  for (size_t i = 0; i < r->fields[0].values.size(); ++i) {
    filled += std::isfinite(r->fields[0].values[i]) ? 1 : 0;
    filled_a += std::isfinite(ra->fields[0].values[i]) ? 1 : 0;
  }
  EXPECT_GT(filled_a, 1000u);
  EXPECT_GT(filled, filled_a + 1000);
  if (const char* keep = std::getenv("MIRVOK_MAP_IMAGES")) {
    OracleDir dir;
    dir.write("grid.f32", r->fields[0].values);
    std::cout << dir.run("/usr/bin/python3", "grid_png.py",
                         "grid.f32 2 251 251 1 '" + (std::filesystem::path(keep) / "debilt_jabbeke.png").string() + "'");
  }
}

}  // namespace
}  // namespace mirvok_radar_map::grid
