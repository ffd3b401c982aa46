// The FM301 trees of three small volumes in every flavour, first dimension and passthrough,
// compared with the text dumps in testdata/fm301/. Set MIRVOK_REGENERATE_GOLDEN=1 to rewrite
// the dumps (testdata/fm301/regenerate.sh), then review the difference by hand.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "mirvok_radar_core/fm301/fixtures_test.h"
#include "mirvok_radar_core/fm301/tree_dump_test.h"

namespace mirvok_radar_core::fm301 {
namespace {

// Renders each fixture volume under eight option sets into one text and compares that text with a
// stored file. dump_all joins a labelled section per option set, and check_golden optionally
// rewrites the file before reading it back and comparing. Labels and their order are part of the
// stored text, so changing either changes all three files.
struct Combo {
  const char* label;
  ViewOptions options;
};

// The three flags follow the label: true for wmo, for first_dim=auto and for passthrough=all.
const Combo COMBOS[] = {
    {"flavor=xradar first_dim=auto passthrough=flavor", {false, true, false}},
    {"flavor=xradar first_dim=auto passthrough=all", {false, true, true}},
    {"flavor=xradar first_dim=time passthrough=flavor", {false, false, false}},
    {"flavor=xradar first_dim=time passthrough=all", {false, false, true}},
    {"flavor=wmo first_dim=auto passthrough=flavor", {true, true, false}},
    {"flavor=wmo first_dim=auto passthrough=all", {true, true, true}},
    {"flavor=wmo first_dim=time passthrough=flavor", {true, false, false}},
    {"flavor=wmo first_dim=time passthrough=all", {true, false, true}},
};

std::string dump_all(const model::Volume& volume, const ExtraAttrs* extra) {
  std::string out;
  for (const Combo& c : COMBOS) {
    out += fmt::format("=== {}\n", c.label);
    auto view = VolumeView::build(volume, c.options, extra);
    // A failed build is written as text and the loop goes on, so an error for one option set is
    // compared like any other output.
    if (!view) {
      out += fmt::format("error {}\n", view.error().message());
    } else {
      out += testing::dump_view(*view);
    }
  }
  return out;
}

void check_golden(const std::string& file, const std::string& actual) {
  const std::string path = std::string(MIRVOK_SOURCE_DIR) + "/testdata/fm301/" + file;
  // Only a value starting with 1 rewrites the file; unset or 0 just compares.
  if (const char* regen = std::getenv("MIRVOK_REGENERATE_GOLDEN"); regen != nullptr && *regen == '1') {
    // The temporary stream closes at the end of this statement, so the text is on file before it
    // is opened for reading below. Binary mode keeps line ends unchanged.
    std::ofstream(path, std::ios::binary) << actual;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "tree differs from " << path;
}

TEST(Fm301Golden, PpiVolumeWithTwoSweepsAndMixedFields) {
  const model::Volume v = testing::ppi_volume();
  check_golden("ppi_two_sweeps.txt", dump_all(v, nullptr));
}

TEST(Fm301Golden, RhiSweep) {
  const model::Volume v = testing::rhi_volume();
  check_golden("rhi_sweep.txt", dump_all(v, nullptr));
}

TEST(Fm301Golden, InstrumentGroupsAndPassthrough) {
  const model::Volume v = testing::instrument_volume();
  // Passed by pointer, so it must outlive the dump_all call.
  const testing::TestExtraAttrs extra;
  check_golden("instrument_groups.txt", dump_all(v, &extra));
}

}  // namespace
}  // namespace mirvok_radar_core::fm301
