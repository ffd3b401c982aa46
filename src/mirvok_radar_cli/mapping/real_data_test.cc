// Sections and grids of real volumes through the command driver: each document is read back by
// Python's json module and must be the text json.dumps writes for it, holding exactly the
// float32 (or float64) results of the operations called directly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "mirvok_radar_base/command_test.h"
#include "mirvok_radar_cli/mapping/mapping.h"
#include "mirvok_radar_cli/open.h"

namespace mirvok_radar_cli::mapping {
namespace {

namespace fs = std::filesystem;

fs::path shared(const std::string& rel) { return fs::path(MIRVOK_SHARED_DATA_DIR) / rel; }

// The directory shared with the Python check: options and document of the run, one binary file per
// expected array, and a manifest linking the arrays to document keys. Add all arrays before
// calling check(), which writes the manifest.
class Expected {
 public:
  explicit Expected(const std::string& tag)
      : dir_(fs::temp_directory_path() / ("mirvok_mapping_real_" + tag + "_" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Expected() { fs::remove_all(dir_); }
  template <class T>
  void array(const std::string& keys, const std::vector<T>& v) {
    // Numbered file names keep the arrays apart. A first call with "distance_m" writes a0.bin and
    // the manifest line "distance_m a0.bin f32"; a nested key is given as words, as in "fields
    // DBZH".
    const std::string file = "a" + std::to_string(count_++) + ".bin";
    std::ofstream(dir_ / file, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
    // The element size alone picks the type name, so only float and double may be passed.
    manifest_ << keys << " " << file << (sizeof(T) == 4 ? " f32\n" : " f64\n");
  }
  [[nodiscard]] fs::path options(const std::string& text) const {
    std::ofstream(dir_ / "options.json") << text;
    return dir_ / "options.json";
  }
  [[nodiscard]] fs::path output() const { return dir_ / "doc.json"; }
  // Python's verdict on the document: its last line is "ok" when everything matched.
  [[nodiscard]] std::string check() const {
    // The temporary stream closes here, so the manifest is complete on disk before Python starts.
    std::ofstream(dir_ / "manifest.txt") << manifest_.str();
    const auto script = fs::path(MIRVOK_SOURCE_DIR) / "testdata/cli/mapping/check_document.py";
    // Quotes keep the paths whole in the shell, and 2>&1 brings a Python traceback into the
    // returned text, where the failing test prints it.
    return mirvok_radar_base::testing::run_command("/usr/bin/python3 '" + script.string() + "' '" +
                                                   output().string() + "' '" + dir_.string() + "' 2>&1");
  }

 private:
  fs::path dir_;
  std::ostringstream manifest_;
  size_t count_ = 0;
};

// The length is tested first because size() - 3 would wrap around for a shorter text.
bool ends_ok(const std::string& said) { return said.size() >= 3 && said.compare(said.size() - 3, 3, "ok\n") == 0; }

// Loads the files outside the command, for the direct calls. Volumes keep the order of the files,
// and a file with several contributes them all.
std::vector<open::Loaded> volumes_of(const std::vector<fs::path>& files) {
  std::vector<open::Loaded> all;
  for (const auto& f : files) {
    auto input = open::open_path(f, open::OpenSettings{});
    EXPECT_TRUE(input) << input.error().text();
    // EXPECT only records the failure, so a file that did not open must be skipped before its
    // value is used.
    if (!input) continue;
    for (auto& l : std::move(*input).into_volumes()) all.push_back(std::move(l));
  }
  return all;
}

// Runs the command, repeats the same section by a direct call and lets Python compare the two.
// Skipping and ASSERT both return from this helper only, so callers must not add steps that rely
// on its success.
void check_section(const std::string& tag, const fs::path& file, const std::string& options) {
  if (!fs::exists(file)) GTEST_SKIP() << "no shared data";
  Expected e(tag);
  mirvok_radar_base::StringOut said;
  const auto r = run(MappingArgs{{file}, e.options(options), e.output(), false}, false, said);
  ASSERT_TRUE(r) << r.error().text();
  const auto loaded = volumes_of({file});
  // The successful run above already required exactly one volume, so index 0 exists.
  const auto s = section(loaded[0].volume, *parse_section_options(options));
  ASSERT_TRUE(s);
  e.array("distance_m", s->distance_m);
  e.array("height_m", s->height_m);
  e.array("values", s->values);
  const std::string verdict = e.check();
  EXPECT_TRUE(ends_ok(verdict)) << verdict;
  std::cout << verdict;
  EXPECT_NE(verdict.find(" null"), std::string::npos);
}

void check_grid(const std::string& tag, const std::vector<fs::path>& files, const std::string& options,
                const std::string& units) {
  for (const auto& f : files) {
    if (!fs::exists(f)) GTEST_SKIP() << "no shared data";
  }
  Expected e(tag);
  mirvok_radar_base::StringOut said;
  const auto r = run(MappingArgs{files, e.options(options), e.output(), false}, true, said);
  ASSERT_TRUE(r) << r.error().text();
  const auto loaded = volumes_of(files);
  std::vector<const Volume*> volumes;
  // The pointers refer into `loaded`, which must stay alive and unchanged until the grid is
  // computed.
  for (const auto& l : loaded) volumes.push_back(&l.volume);
  const auto g = grid(volumes, *parse_grid_options(options));
  ASSERT_TRUE(g) << g.error().text();
  for (const auto& f : g->fields) e.array("fields " + std::string(f.name.as_str()), f.values);
  e.array("roi_m", g->roi);
  e.array("x_m", g->x);
  e.array("y_m", g->y);
  e.array("z_m", g->z);
  // Copied into a vector because array() takes one; its doubles are compared as f64.
  e.array("origin", std::vector<double>(g->origin.begin(), g->origin.end()));
  const std::string verdict = e.check();
  EXPECT_TRUE(ends_ok(verdict)) << verdict;
  std::cout << verdict;
  std::ifstream in(e.output());
  const std::string doc((std::istreambuf_iterator<char>(in)), {});
  // On failure only the last 400 characters are shown, since the document is large; the size test
  // keeps the subtraction from wrapping for a short one.
  EXPECT_NE(doc.find(units), std::string::npos) << doc.substr(doc.size() > 400 ? doc.size() - 400 : 0);
}

const char* KLBB = "nexrad_l2/KLBB20160601_150025_V06";

TEST(RealDocuments, KlbbSection) {
  check_section("klbb_section", shared(KLBB),
                R"({"field":"DBZH","start_km":[-60,-40],"end_km":[90,70],"width":300,"height":100,"top_m":15000})");
}

// Draws sweep 0 as a panel, so the section endpoints are left at their defaults and only the range
// and the top set the axes.
TEST(RealDocuments, Dow8RhiPanel) {
  check_section("dow8", shared("cfradial1/cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc"),
                R"({"field":"DBZHC","rhi_sweep":0,"width":200,"height":80,"top_m":12000,"max_range_m":30000})");
}

// Four levels from 500 to 6500 m lie 2000 m apart, and 41 points over 200 km lie 5 km apart. The
// fields are requested in reverse byte order to show the sorted units.
TEST(RealDocuments, KlbbGrid) {
  check_grid("klbb_grid", {shared(KLBB)},
             R"({"fields":["VRADH","DBZH"],"shape":[4,41,41],"limits_m":[[500,6500],[-100000,100000],[-100000,100000]]})",
             R"("units":{"DBZH":"dBZ","VRADH":"m s-1"})");
}

// Two radars feed one grid around an explicit origin. Limits run z, y, x, so the north-south
// extent is 300 km and the east-west one 400 km.
TEST(RealDocuments, DeBiltAndJabbekeGrid) {
  check_grid("two_radars", {shared("odim/knmi_polar_volume.h5"), shared("odim/bejab.pvol.hdf")},
             R"({"fields":["DBZH"],"shape":[2,41,41],"limits_m":[[1000,3000],[-150000,150000],[-200000,200000]],
                 "origin":[51.6,4.2,0],"weighting":"cressman","radius_m":4000})",
             R"("units":{"DBZH":"dBZ"})");
}

}  // namespace
}  // namespace mirvok_radar_cli::mapping
