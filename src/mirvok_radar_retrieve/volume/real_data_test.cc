// The twelve column fields on real volumes, cell by cell against the NumPy column sampler in
// testdata/map/columns_ref.py.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "mirvok_radar_map/testing/oracle_test_util.h"
#include "mirvok_radar_map/volumetric/products.h"
#include "mirvok_radar_retrieve/volume/products.h"

namespace mirvok_radar_retrieve::volume {
namespace {

using namespace mirvok_radar_map::testing;
namespace vol = mirvok_radar_map::volumetric;

void check_twelve(const std::string& file, bool hail_expected) {
  const auto v = read_shared(file);
  if (!v) GTEST_SKIP() << "no shared data " << file;
  OracleDir dir;
  dir.dump_volume(*v);
  const auto put = [&](const std::string& name, const std::optional<Field>& f) {
    // A failed assertion here leaves only the lambda, so a missing product is recorded and the
    // remaining ones are still written.
    ASSERT_TRUE(f) << name;
    dir.write("out_" + name + ".f32", OracleDir::values_of(*f));
  };
  put("CREF", vol::composite_reflectivity(*v));
  put("ET", vol::echo_top(*v, 18.3f));
  put("VIL", vol::vil(*v));
  put("VILD", vol::vil_density(*v));
  put("POH", vol::poh(*v, 3000.0f));
  auto hail = vol::hail(*v, 3000.0f, 6500.0f);
  // Outside the lambda the assertion ends the whole check, which protects the dereferences below.
  ASSERT_TRUE(hail);
  put("SHI", std::move(hail->shi));
  put("MESH", std::move(hail->mesh));
  put("POSH", std::move(hail->posh));
  put("EBASE", echo_boundary(*v, false, 20.0f));
  // Stored under its own name because ET already holds the map library's echo top at 18.3.
  put("ET109", echo_boundary(*v, true, 20.0f));
  put("EDEPTH", echo_depth(*v, 20.0f));
  put("HMAX", height_of_max_reflectivity(*v));
  put("LLCREF", low_level_composite_reflectivity(*v, 3000.0f));
  // These arguments repeat the thresholds and heights passed above, so a change to one needs the
  // same change to the other.
  const std::string out = dir.run("/usr/bin/python3", "columns_ref.py", "18.3 3000 6500 20 3000");
  size_t fields = 0;
  for (const Comparison& c : comparisons(out)) {
    ++fields;
    EXPECT_EQ(c.nan_mismatch, 0u) << file << ": " << c.name;
    EXPECT_EQ(c.value_mismatch, 0u) << file << ": " << c.name;
    const bool hail_field = c.name == "POH" || c.name == "SHI" || c.name == "MESH" || c.name == "POSH";
    // Two maps of nothing but NaN would also agree, so each field must hold at least one value,
    // except the hail fields where no hail is expected.
    if (hail_expected || !hail_field) {
      EXPECT_GT(c.values, 0u) << file << ": " << c.name;
    }
  }
  // One comparison for each of the 13 put calls; without this count, output with no comparisons
  // would pass the loop unchecked.
  EXPECT_EQ(fields, 13u) << out;
  std::cout << out;
}

TEST(RealVolumes, KlbbColumnFieldsEqualTheNumPySampler) { check_twelve("nexrad_l2/KLBB20160601_150025_V06", true); }
TEST(RealVolumes, DeBiltColumnFieldsEqualTheNumPySampler) { check_twelve("odim/knmi_polar_volume.h5", false); }
TEST(RealVolumes, JabbekeColumnFieldsEqualTheNumPySampler) { check_twelve("odim/bejab.pvol.hdf", false); }

}  // namespace
}  // namespace mirvok_radar_retrieve::volume
