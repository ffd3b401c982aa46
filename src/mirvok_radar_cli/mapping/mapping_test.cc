// The section and grid commands: option texts, the checks of both operations, the command
// driver's files and refusals, and the documents of real volumes read back by Python's json.
#include "mirvok_radar_cli/mapping/mapping.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "mirvok_radar_base/command_test.h"
#include "mirvok_radar_cli/backend/registry.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_map/volumetric/test_volume.h"

namespace mirvok_radar_cli::mapping {
namespace {

namespace fs = std::filesystem;
namespace mt = mirvok_radar_map::testing;
using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::SweepMode;

// A scratch directory that lives as long as the object: made empty on construction and removed
// with all its contents at the end of the test, also when an ASSERT returns early.
struct TempDir {
  fs::path path;
  // The process id in the name keeps test processes running at the same time apart, so each can
  // clear its directory without touching another's.
  explicit TempDir(const std::string& tag)
      : path(fs::temp_directory_path() / ("mirvok_mapping_" + tag + "_" + std::to_string(::getpid()))) {
    // A directory left by an earlier process with the same id is cleared first. Otherwise an old
    // output could make a run fail because the file exists.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path put(const std::string& name, const std::string& text) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(path / name, std::ios::binary) << text;
    return path / name;
  }
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a missing
// output shows up as a failed comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A PPI of reflectivity and velocity, then an RHI of velocity only.
Volume small_volume() {
  // The first sweep keeps the tilt's default field, which the tests read as DBZH. Its values vary
  // by ray and gate: ray 41, gate 10 gives 1 + 1.0 = 2.0.
  mt::Tilt ppi;
  ppi.value = [](uint32_t r, uint32_t g) { return static_cast<float>(r % 40) + 0.1f * static_cast<float>(g); };
  mt::Tilt rhi;
  rhi.field = "VRADH";
  rhi.mode = SweepMode::Kind::Rhi;
  rhi.fixed_angle = 90.0f;
  // 31 rays at azimuth 90, matched by the 31 elevations 0 to 30 pushed below. The two lists
  // describe the same rays, so their lengths must change together.
  rhi.azimuth = std::vector<float>(31, 90.0f);
  for (int i = 0; i <= 30; ++i) rhi.elevation.push_back(static_cast<float>(i));
  Volume v = mt::make_volume({ppi, rhi});
  // Cloning the RHI's own field gives NCP the rows and gates of that sweep. NCP exists on no other
  // sweep, which the section checks use to get a field that is present but has no PPI data.
  Field ncp = v.sweeps[1].fields[0].clone();
  ncp.name = FieldName::parse("NCP");
  // Set but empty, which differs from no units at all; the last check of the section test depends
  // on it.
  ncp.attrs.units = "";
  (void)v.sweeps[1].add_field(std::move(ncp));
  // The reference is read only while the new field is being built, before add_field changes the
  // list it points into. VRADH gets the same rows and gates as DBZH and the constant 3.0.
  const auto& dbz = v.sweeps[0].fields[0];
  (void)v.sweeps[0].add_field(
      Field::make(FieldName::parse("VRADH"), 0, 1, dbz.gates,
                  mirvok_radar_core::model::FieldData(mirvok_radar_core::model::FloatData<float>{
                      std::vector<float>(size_t{dbz.rows} * dbz.gates, 3.0f), {}})));
  return v;
}

// The volume as an FM301 file, for the driver's inputs.
fs::path write_volume(const Volume& v, const fs::path& path) {
  const auto backends = backend::Backends::builtin();
  backend::VectorSink sink;
  const auto writer = backends.find(backend::OutputFormat::Fm301);
  EXPECT_TRUE(writer);
  const auto r = (*writer)->write(backend::WriteSource{&v, nullptr, std::nullopt}, backend::WriteRequest{}, sink);
  EXPECT_TRUE(r) << r.error().message();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(sink.bytes.data()), static_cast<std::streamsize>(sink.bytes.size()));
  return path;
}

// Pins the exact texts and positions of refused options, then the values that result when keys are
// left out.
TEST(MappingOptions, ReaderMessages) {
  struct Row {
    const char* name;
    bool grid;
    std::string text;
    std::string message;
  };
  // Lines and columns count from 1, and the column is that of the last character read when the
  // error is found. In {"width":4,"width":5} the second key spans columns 12 to 18, so the
  // duplicate is reported at 18. The nested brackets stop at column 3: the first opens the
  // options, the second the field list, and the third stands where a name is expected.
  const Row rows[] = {
      {"grid without limits", true, "{\n  \"fields\": [\"DBZH\"],\n  \"shape\": [1, 2, 3]\n}",
       "missing field `limits_m` at line 4 column 1"},
      {"unknown section key", false, R"({"fields":1})",
       "unknown field `fields`, expected one of `field`, `start_km`, `end_km`, `width`, `height`, `top_m`, "
       "`smooth`, `rhi_sweep`, `max_range_m` at line 1 column 9"},
      {"repeated key", false, R"({"width":4,"width":5})", "duplicate field `width` at line 1 column 18"},
      {"negative count", false, R"({"width":-4})", "invalid value: integer `-4`, expected usize at line 1 column 11"},
      {"fraction in a count", false, R"({"height":2.5})",
       "invalid type: floating point `2.5`, expected usize at line 1 column 13"},
      {"text after the value", false, "{} {}", "trailing characters at line 1 column 4"},
      {"cut text", true, R"({"fields":["DBZH")", "EOF while parsing a list at line 1 column 17"},
      {"deep nesting fails at the first wrong type", true, std::string(100000, '['),
       "invalid type: sequence, expected a string at line 1 column 3"},
      {"grid array form too short", true, R"([["DBZH"]])",
       "invalid length 1, expected struct GridOptions with 6 elements at line 1 column 10"},
  };
  for (const auto& row : rows) {
    const auto error = row.grid ? parse_grid_options(row.text).error() : parse_section_options(row.text).error();
    EXPECT_EQ(error.kind, CliError::Kind::Usage) << row.name;
    EXPECT_EQ(error.text(), row.message) << row.name;
  }
  // Every section key may be left out, so an empty object equals the defaults. For a grid the
  // fields, shape and limits are required.
  const auto defaults = parse_section_options("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, SectionOptions::defaults());
  EXPECT_EQ(defaults->width, 512u);
  EXPECT_EQ(defaults->end_km, (std::pair<float, float>{100.0f, 0.0f}));
  // Whole numbers are accepted where a double is wanted, a null radius reads like a missing one,
  // and the missing weighting falls back to the default name.
  const auto g = parse_grid_options(
      R"({"fields":["DBZH"],"shape":[1,2,3],"limits_m":[[0,1],[2,3.5],[-4,5]],"origin":[1,2,3],"radius_m":null})");
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->weighting, "barnes2");
  EXPECT_EQ(g->limits_m[1], (std::pair<double, double>{2.0, 3.5}));
  EXPECT_EQ(g->origin, (std::array<double, 3>{1.0, 2.0, 3.0}));
}

// Each row changes a valid request in one respect and expects one message. Where a row breaks more
// than one rule, the message also fixes the order of the checks.
TEST(Section, Checks) {
  const Volume v = small_volume();
  struct Row {
    const char* name;
    std::function<void(SectionOptions&)> edit;
    CliError::Kind kind;
    std::string message;
  };
  const auto usage = CliError::Kind::Usage;
  const std::string dims = "section dimensions must be >=2 and total at most 4194304 samples";
  const std::string coords = "section coordinates must be finite and heights/range positive";
  // The sample limit is inclusive: 2048 x 2048 = 4194304 passes and goes on to fail on the field
  // name, while 2049 x 2048 = 4196352 is refused. With both sides 2^33 the product is 2^66, which
  // is 0 in 64 bits, so a plain multiplication would let it through. NCP passes the name check but
  // is on no PPI, so that row is a failure and not a usage error.
  const Row rows[] = {
      {"one column", [](SectionOptions& o) { o.width = 1; }, usage, dims},
      {"2049 x 2048", [](SectionOptions& o) { o.width = 2049; o.height = 2048; }, usage, dims},
      {"product overflows", [](SectionOptions& o) { o.width = uint64_t{1} << 33; o.height = uint64_t{1} << 33; }, usage, dims},
      {"2048 x 2048 passes the size check", [](SectionOptions& o) { o.width = 2048; o.height = 2048; o.field = "NONE"; },
       usage, "no field NONE"},
      {"NaN start", [](SectionOptions& o) { o.start_km.first = NAN; }, usage, coords},
      {"zero top", [](SectionOptions& o) { o.top_m = 0.0f; }, usage, coords},
      {"range tested without RHI", [](SectionOptions& o) { o.max_range_m = -1.0f; }, usage, coords},
      {"names are exact", [](SectionOptions& o) { o.field = "dbzh"; }, usage, "no field dbzh"},
      {"RHI index", [](SectionOptions& o) { o.rhi_sweep = 2; }, usage, "RHI sweep index out of range"},
      {"PPI as RHI", [](SectionOptions& o) { o.rhi_sweep = 0; }, usage, "selected sweep is not an RHI"},
      {"RHI without the field", [](SectionOptions& o) { o.rhi_sweep = 1; }, usage, "RHI sweep lacks requested field"},
      {"same endpoints", [](SectionOptions& o) { o.end_km = o.start_km; }, usage, "section endpoints must differ"},
      {"a field only on the RHI has no columns",
       [](SectionOptions& o) { o.field = "NCP"; },
       CliError::Kind::Failed, "no usable geometry for this section"},
  };
  for (const auto& row : rows) {
    // Small dimensions that pass the size check, set before the edit so that a row can override
    // them.
    SectionOptions o;
    o.width = 16;
    o.height = 8;
    row.edit(o);
    const auto r = section(v, o);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().kind, row.kind) << row.name;
    EXPECT_EQ(r.error().text(), row.message) << row.name;
  }
  SectionOptions rhi;
  rhi.field = "VRADH";
  rhi.rhi_sweep = 1;
  rhi.start_km = rhi.end_km;  // not compared for an RHI panel
  // Five columns over 40000 m lie 40000 / 4 = 10000 m apart, both ends included. Three rows from
  // the default top of 20000 m give 20000, 10000 and 0. The shape is rows first, hence {3, 5} and
  // 15 values.
  rhi.width = 5;
  rhi.height = 3;
  rhi.max_range_m = 40000.0f;
  const auto panel = section(v, rhi);
  ASSERT_TRUE(panel) << panel.error().text();
  EXPECT_EQ(panel->shape, (std::pair<uint64_t, uint64_t>{3, 5}));
  EXPECT_EQ(panel->distance_m, (std::vector<float>{0.0f, 10000.0f, 20000.0f, 30000.0f, 40000.0f}));
  EXPECT_EQ(panel->height_m, (std::vector<float>{20000.0f, 10000.0f, 0.0f}));
  EXPECT_EQ(panel->units, std::optional<std::string>("m s-1"));
  EXPECT_EQ(panel->values.size(), 15u);
  rhi.field = "NCP";
  EXPECT_EQ(section(v, rhi)->units, std::optional<std::string>(""));  // an empty units text stays
}

TEST(Grid, Checks) {
  const Volume v = small_volume();
  const Volume* volumes[] = {&v};
  struct Row {
    const char* name;
    std::function<void(GridOptions&)> edit;
    std::string message;
  };
  // The size check counts stored values, not just cells: 1024 x 1024 x 2048 = 2147483648 cells,
  // times two for the one field and the radius, gives the 4294967296 in the message. The limits
  // row with 1.0 down to -1.0 is refused, but equal limits are accepted further down.
  const Row rows[] = {
      {"no field", [](GridOptions& o) { o.fields.clear(); }, "select at least one field, without duplicates"},
      {"repeated field", [](GridOptions& o) { o.fields = {"DBZH", "DBZH"}; }, "select at least one field, without duplicates"},
      {"decreasing limits", [](GridOptions& o) { o.limits_m[2] = {1.0, -1.0}; }, "grid limits must be finite and increasing"},
      {"infinite limit", [](GridOptions& o) { o.limits_m[0].second = INFINITY; }, "grid limits must be finite and increasing"},
      {"longitude 361", [](GridOptions& o) { o.origin = std::array<double, 3>{0.0, 361.0, 0.0}; }, "invalid grid origin"},
      {"NaN latitude", [](GridOptions& o) { o.origin = std::array<double, 3>{NAN, 0.0, 0.0}; }, "invalid grid origin"},
      {"zero radius", [](GridOptions& o) { o.radius_m = 0.0f; }, "radius_m must be finite and positive"},
      {"reserved name", [](GridOptions& o) { o.fields = {"DBZH", "ROI"}; }, "ROI, x, y, z, and crs are reserved grid output names"},
      {"names are exact", [](GridOptions& o) { o.fields = {"DBZH", "dbzh"}; }, "no source has field dbzh"},
      {"weighting letter case", [](GridOptions& o) { o.weighting = "Barnes"; }, "unknown grid weighting"},
      {"too many values (cells times fields and radius)", [](GridOptions& o) { o.shape = {1024, 1024, 2048}; },
       "grid of 4294967296 cells exceeds the 268435456-cell limit"},
      {"empty axis", [](GridOptions& o) { o.shape = {0, 3, 3}; },
       mirvok_radar_map::grid::GridError{mirvok_radar_map::grid::GridError::Kind::EmptyDimension, {0, 3, 3}}.message()},
  };
  // A request that passes every check, built anew for each row so that no edit carries over. Five
  // points from -50000 to 50000 m lie 25000 m apart, which is the spacing found in the document
  // below.
  const auto base = [] {
    GridOptions o;
    o.fields = {"DBZH"};
    o.shape = {2, 5, 5};
    o.limits_m = {{{0.0, 2000.0}, {-50000.0, 50000.0}, {-50000.0, 50000.0}}};
    return o;
  };
  for (const auto& row : rows) {
    GridOptions o = base();
    row.edit(o);
    const auto r = grid(volumes, o);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().kind, CliError::Kind::Usage) << row.name;
    EXPECT_EQ(r.error().text(), row.message) << row.name;
  }
  // Valid options without a volume have a refusal of their own, so an empty span is allowed as an
  // argument.
  EXPECT_EQ(grid({}, base()).error().text(), "no radar volume to grid");
  GridOptions ok = base();
  // Asked for with VRADH first, while the document must start with DBZH: its keys follow byte
  // order, not the order of the request.
  ok.fields = {"VRADH", "DBZH"};
  ok.origin = std::array<double, 3>{35.0, 300.0, 300.0};  // a longitude of 300 passes
  ok.limits_m[0] = {1000.0, 1000.0};                         // equal limits pass
  ok.weighting = "nearest";
  const auto r = grid(volumes, ok);
  ASSERT_TRUE(r) << r.error().text();
  mirvok_radar_base::StringOut text;
  mirvok_radar_base::JsonStream json(text, false);
  write_grid_document(json, *r, grid_units(volumes, *r));
  ASSERT_TRUE(json.finish());
  const std::string& doc = text.text();
  EXPECT_EQ(doc.rfind(R"({"fields":{"DBZH":[)", 0), 0u) << doc.substr(0, 40);
  EXPECT_NE(doc.find(R"(],"VRADH":[)"), std::string::npos);
  EXPECT_NE(doc.find(R"("shape":[2,5,5],"units":{"DBZH":"dBZ","VRADH":"m s-1"},"x_m":[-50000.0,-25000.0,0.0,)"),
            std::string::npos)
      << doc;
  // Equal limits with two levels repeat the same height instead of dividing by the zero extent.
  EXPECT_NE(doc.find(R"("z_m":[1000.0,1000.0]})"), std::string::npos);
}

// The steps share one output path and build on each other: refusals while no output exists, a
// first success, then runs against an existing file with and without force.
TEST(Run, FilesAndRefusals) {
  TempDir dir("run");
  const fs::path input = write_volume(small_volume(), dir.path / "in.nc");
  // Nothing here creates "sub", so the first successful run has to make the parent directory
  // itself.
  const fs::path out = dir.path / "sub" / "out.json";
  const auto run_with = [&](std::vector<fs::path> files, const fs::path& options, bool grid_command, bool force,
                            mirvok_radar_base::StringOut& said) {
    return run(MappingArgs{std::move(files), options, out, force}, grid_command, said);
  };
  mirvok_radar_base::StringOut said;
  const auto section_opts = dir.put("section.json", R"({"width":4,"height":3,"end_km":[20,0]})");
  // The options file is broken as well, yet the message is about the volumes: their number is
  // checked before the options are parsed.
  const auto two = run_with({input, input}, dir.put("broken.json", "{"), false, false, said);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "section requires exactly one volume");
  EXPECT_EQ(two.error().exit_status(), 2);

  const auto missing = run_with({input}, dir.path / "none.json", false, false, said);
  EXPECT_EQ(missing.error().text(), (dir.path / "none.json").string() + ": No such file or directory");
  EXPECT_EQ(missing.error().exit_status(), 1);
  // Only a regular file is read: a device or a FIFO without a writer is refused at once.
  const auto endless = run_with({input}, "/dev/zero", false, false, said);
  EXPECT_EQ(endless.error().text(), "/dev/zero: is a character device, not a regular file");
  const fs::path fifo = dir.path / "fifo";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a reader
  // that opened it first would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto piped = run_with({input}, fifo, true, false, said);
  EXPECT_EQ(piped.error().text(), fifo.string() + ": is a FIFO, not a regular file");
  const auto bad_text = run_with({input}, dir.put("bad.json", "{\"width\":\"4\"}"), false, false, said);
  EXPECT_EQ(bad_text.error().text(), "invalid type: string \"4\", expected usize at line 1 column 12");
  EXPECT_FALSE(fs::exists(out));

  ASSERT_TRUE(run_with({input}, section_opts, false, false, said));
  // The refused runs wrote to the same sink, so an exact match also shows that they printed
  // nothing.
  EXPECT_EQ(said.text(), "wrote " + out.string() + "\n");
  const std::string first = slurp(out);
  // The 20 km line has four columns, 20000 / 3 m apart. The distances are float32 values written
  // with all the digits of their double form, hence 6666.66650390625 and not 6666.67.
  EXPECT_EQ(first.rfind(R"({"distance_m":[0.0,6666.66650390625,13333.3330078125,20000.0],"field":"DBZH",)", 0), 0u)
      << first;
  EXPECT_NE(first.find(R"("height_m":[20000.0,10000.0,0.0],"shape":[3,4],"units":"dBZ","values":[)"), std::string::npos);
  EXPECT_EQ(first.back(), '}');

  // An existing output is refused after the computation and left untouched; force replaces it.
  std::ofstream(out) << "keep";
  const auto exists = run_with({input}, section_opts, false, false, said);
  EXPECT_EQ(exists.error().text(), out.string() + " exists (pass --force to replace it)");
  EXPECT_EQ(slurp(out), "keep");
  // 16384 cubed is 2^42 cells, far above the limit of 2^28. Force is on here and in the next run,
  // so only the refusal itself keeps the old output in place.
  const auto hostile = dir.put("huge.json", R"({"fields":["DBZH"],"shape":[16384,16384,16384],
      "limits_m":[[0,1],[0,1],[0,1]]})");
  const auto huge = run_with({input}, hostile, true, true, said);
  EXPECT_EQ(huge.error().exit_status(), 2);
  // 41 x 401 x 401 = 6592841 cells, twice that with the radius, stays within the cell limit, and
  // 1e9 m is a finite positive radius. The refusal must therefore come from the combination of
  // grid and radius.
  const auto wide = dir.put("wide.json", R"({"fields":["DBZH"],"shape":[41,401,401],"radius_m":1e9,
      "limits_m":[[0,20000],[-200000,200000],[-200000,200000]]})");
  const auto far = run_with({input}, wide, true, true, said);
  EXPECT_EQ(far.error().exit_status(), 2) << far.error().text();
  EXPECT_EQ(slurp(out), "keep");
  ASSERT_TRUE(run_with({input}, section_opts, false, true, said));
  // The forced run gives the same bytes as the first one: the document depends only on the input
  // and the options.
  EXPECT_EQ(slurp(out), first);
  for (const auto& e : fs::directory_iterator(out.parent_path())) EXPECT_EQ(e.path(), out);  // no temporaries left

  // Printing the line fails with the output-writing error.
  class Refusing final : public mirvok_radar_base::TextOut {
   public:
    // Fails every write. The document goes to its own file, so with force on, the run gets as far
    // as the "wrote" line and fails there.
    mirvok_radar_base::Status<std::error_code> write(std::string_view) override {
      return mirvok_radar_base::fail(std::make_error_code(std::errc::no_space_on_device));
    }
  } refusing;
  const auto unprinted = run(MappingArgs{{input}, section_opts, out, true}, false, refusing);
  EXPECT_EQ(unprinted.error().text(), "writing output: No space left on device");
}

}  // namespace
}  // namespace mirvok_radar_cli::mapping
