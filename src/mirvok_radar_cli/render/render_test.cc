/*
 * Checks field choice, dealiasing, drawing, PNG output, palettes and both render drivers, first on
 * small made-up sweeps and then on real radar files. sweep_with builds the sweeps, TempDir holds
 * the output, and run_render captures the command's two text streams and its error. Decoded pixels
 * are judged by an outside Python script, so those checks need Pillow, and the tests on shared
 * data skip when it is absent. Several tests carry one argument set or sweep list from step to
 * step, so the order of their statements matters.
 */
#include "mirvok_radar_cli/render/render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mirvok_radar_base/command_test.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/render/palette.h"
#include "mirvok_radar_cli/render/png.h"
#include "mirvok_radar_render/color/builtin.h"
#include "mirvok_radar_render/color/sampler.h"

namespace mirvok_radar_cli::render {
namespace {

namespace fs = std::filesystem;
using mirvok_radar_core::model::FieldData;
using mirvok_radar_core::model::FloatData;
using mirvok_radar_core::model::IntCoding;
using mirvok_radar_core::model::IntData;
using mirvok_radar_core::model::Polarization;
using mirvok_radar_core::model::Quantity;
using mirvok_radar_core::model::SweepMode;
using mirvok_radar_core::model::UniformRange;
using mirvok_radar_render::color::Rgba;

fs::path shared(const char* rel) { return fs::path(MIRVOK_SHARED_DATA_DIR) / rel; }
fs::path palette_file(const char* name) { return fs::path(MIRVOK_SOURCE_DIR) / "testdata" / "color_table" / name; }

struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    // The process id keeps test processes that run side by side apart, and the counter separates
    // directories within one process.
    path = fs::temp_directory_path() / ("mirvok_render_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error-code overloads keep a failed cleanup from throwing out of the destructor. Owner
    // access is added first so that the tree can be removed even if a test took it away.
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

Field float_field(std::string_view name, uint32_t gates, std::vector<float> values) {
  FloatData<float> data;
  data.values = std::move(values);
  return Field::make(FieldName::parse(name), 0, 1, gates, FieldData(std::move(data)));
}

// Rays are spread evenly over the circle, 10 degrees apart for the default 36. Values cycle
// through 37 steps from -10 to 26; as 20 gates are no multiple of 37, neighbouring rays differ:
// ray 0 starts at -10 and ray 1 at 10.
Sweep sweep_with(std::vector<std::string_view> names, uint32_t rays = 36, uint32_t gates = 20) {
  Sweep s;
  for (uint32_t i = 0; i < rays; ++i) s.push_ray(0.0, static_cast<float>(i) * 360.0f / static_cast<float>(rays), 0.5f);
  s.range = UniformRange{gates, 500.0, 1000.0};
  s.fixed_angle = 0.5f;
  for (auto n : names) {
    std::vector<float> v(size_t{rays} * gates);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 37) - 10.0f;
    EXPECT_TRUE(s.add_field(float_field(n, gates, std::move(v))).has_value());
  }
  return s;
}

std::string names_of(const std::optional<FieldName>& n) { return n ? std::string(n->as_str()) : "none"; }

TEST(RenderField, Requests) {
  // The order of the names tells the rules apart. VRADV stands before VRADH, so "Velocity" giving
  // VRADH shows ranking and not position, and a field really named "cc" shows that a name beats
  // the alias, which would lead to RHOHV.
  Sweep s = sweep_with({"DBZH", "VRADV", "VRADH", "cc", "RHOHV", "VRAD"});
  struct Case {
    std::string_view request;
    std::string_view want;
  };
  const Case cases[] = {{"dbzh", "DBZH"}, {"Velocity", "VRADH"}, {"VEL", "VRADH"}, {"vel ", "none"},
                        {"CC", "cc"},     {"rho", "RHOHV"},      {"", "none"},       {"kdp", "none"},
                        {"vradv", "VRADV"}};
  for (const auto& c : cases) EXPECT_EQ(names_of(resolve_field(s.fields, c.request)), c.want) << c.request;
  // Two H-polarized velocities: the earlier one.
  Sweep two = sweep_with({"VRADH", "VRAD"});
  two.fields[1].polarization = Polarization::H;
  EXPECT_EQ(names_of(resolve_field(two.fields, "velocity")), "VRADH");
  // Without a request: reflectivity, else the first field.
  EXPECT_EQ(names_of(field_of_sweep(sweep_with({"VRADH", "DBZH"}), std::nullopt)), "DBZH");
  // Neither field is a reflectivity, so the first one stands in; the empty sweep below has nothing
  // to offer.
  EXPECT_EQ(names_of(field_of_sweep(sweep_with({"VRADH", "ZDR"}), std::nullopt)), "VRADH");
  EXPECT_EQ(names_of(field_of_sweep(sweep_with({}), std::nullopt)), "none");
}

TEST(RenderField, Dealias) {
  std::vector<Sweep> sweeps;
  sweeps.push_back(sweep_with({"DBZH", "VRADH"}));
  // One Nyquist velocity for each of the 36 rays. The made-up values reach 26, well past this
  // limit of 10.
  sweeps[0].ray_variables.nyquist_velocity = std::vector<float>(36, 10.0f);
  // Runs dealias on the shared list, so a call that succeeds changes what the later calls see.
  const auto msg = [&](size_t i, std::string_view name) {
    auto r = dealias(sweeps, i, FieldName::parse(name));
    return r ? std::string(r->as_str()) : r.error().text();
  };
  EXPECT_EQ(msg(0, "DBZH"), "field DBZH is not a radial velocity");
  EXPECT_EQ(msg(3, "VRADH"), "sweep index 3 is out of range for 1 sweeps");
  // Lower case fails here because dealias looks up the exact name, unlike resolve_field.
  EXPECT_EQ(msg(0, "vradh"), "field vradh is not available in sweep 0");
  EXPECT_EQ(msg(0, "VRADH"), "VRADDH");
  // Feeds the result back in: it is accepted as dealiased velocity and replaces itself, which is
  // why three fields are expected below and not four.
  EXPECT_EQ(msg(0, "VRADDH"), "VRADDH");
  ASSERT_EQ(sweeps[0].fields.size(), 3u);
  EXPECT_EQ(sweeps[0].fields.back().name.as_str(), "VRADDH");
}

TEST(RenderImage, RasterSweeps) {
  const auto raster = [](uint32_t rows, uint32_t gates) {
    Volume v;
    Sweep s = sweep_with({"DBZH"}, rows, gates);
    s.sweep_mode = SweepMode::parse("raster");
    v.sweeps.push_back(std::move(s));
    return v;
  };
  auto big = render_image(raster(100, 400), 0, FieldName::parse("DBZH"), 1024, 94, nullptr);
  ASSERT_TRUE(big.has_value());
  // The 400 gates are the longer side, so the scale is 1024 / 400 = 2.56 and the 100 rows become
  // 256 pixels.
  EXPECT_EQ(big->width, 1024u);
  EXPECT_EQ(big->height, 256u);
  auto thin = render_image(raster(3, 1), 0, FieldName::parse("DBZH"), 64, 94, nullptr);
  ASSERT_TRUE(thin.has_value());
  // Here the 3 rows are the longer side, so the single gate is 64 / 3 = 21.33 pixels wide, rounded
  // to 21.
  EXPECT_EQ(thin->width, 21u);
  EXPECT_EQ(thin->height, 64u);
  // Pixel (x, y) shows the nearest-lower cell; range-folded and undetect gates stay transparent.
  Volume v = raster(2, 2);
  IntCoding<uint8_t> coding;
  coding.range_folded = 1;
  coding.undetect = 2;
  // Row 0 holds the two reserved codes and row 1 two ordinary values, so each quarter of the image
  // has a known outcome.
  v.sweeps[0].fields[0].data = FieldData(IntData<uint8_t>{{1, 2, 30, 40}, coding});
  auto img = render_image(v, 0, FieldName::parse("DBZH"), 64, 94, nullptr);
  ASSERT_TRUE(img.has_value());
  const auto table = mirvok_radar_render::color::builtin_reflectivity_table();
  const auto px = [&](uint32_t x, uint32_t y) {
    Rgba p;
    std::memcpy(p.data(), img->rgba.data() + (size_t{y} * img->width + x) * 4, 4);
    return p;
  };
  // With 64 pixels for 2 cells the scale is 32: (5, 5) is row 0 gate 0, (40, 5) is row 0 gate 1,
  // (5, 40) is row 1 gate 0, and 63 / 32 = 1.97 still falls in cell 1.
  EXPECT_EQ(px(5, 5), mirvok_radar_render::color::TRANSPARENT);
  EXPECT_EQ(px(40, 5), mirvok_radar_render::color::TRANSPARENT);
  EXPECT_EQ(px(5, 40), table.sample(30.0f));
  EXPECT_EQ(px(63, 63), table.sample(40.0f));
  auto missing = render_image(v, 0, FieldName::parse("ZDR"), 64, 94, nullptr);
  EXPECT_EQ(missing.error().text(), "no field ZDR");
  // The empty check has to come before the drawing loop, where gates - 1 would wrap to the largest
  // uint32_t.
  v.sweeps[0].fields[0].gates = 0;
  EXPECT_EQ(render_image(v, 0, FieldName::parse("DBZH"), 64, 94, nullptr).error().text(), "raster field DBZH is empty");
}

TEST(RenderImage, PaletteRefusesAnOversizedBufferBeforeAllocating) {
  Volume v;
  v.sweeps.push_back(sweep_with({"DBZH"}));
  auto palette = load_palette(palette_file("velocity_kts.pal"));
  ASSERT_TRUE(palette.has_value());
  // A side of 4294967295 at 4 bytes a pixel needs about 7.4e19 bytes, more than 64 bits can count,
  // so the refusal has to come from checked arithmetic and not from a failed allocation.
  auto r = render_image(v, 0, FieldName::parse("DBZH"), std::numeric_limits<uint32_t>::max(), 94, &*palette);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "rendered buffer has the wrong size");
  EXPECT_EQ(render_image(v, 0, FieldName::parse("ZDR"), 64, 94, &*palette).error().text(), "sweep 0 has no field ZDR");
}

TEST(RenderImage, FileNames) {
  Volume v;
  v.global_attrs.instrument_name = "XYZ";
  v.time_reference = *mirvok_radar_core::model::Instant::from_civil(2024, 5, 6, 23, 10, 5);
  EXPECT_EQ(sweep_file_name(v, 3, FieldName::parse("DBZH")), "XYZ_20240506_231005_sweep03_DBZH.png");
  EXPECT_EQ(sweep_file_name(v, 123, FieldName::parse("DBZH")), "XYZ_20240506_231005_sweep123_DBZH.png");
  // The explicit length of 8 keeps the NUL byte in the name. The leading dots go, while the slash,
  // the backslash and the NUL become one underscore each.
  v.global_attrs.instrument_name = std::string("../a\\b\0c", 8);
  EXPECT_EQ(sweep_file_name(v, 0, FieldName::parse("x/y")), "_a_b_c_20240506_231005_sweep00_x_y.png");
  // Names made only of dots shrink to nothing, but the separators around them stay.
  v.global_attrs.instrument_name = "..";
  EXPECT_EQ(sweep_file_name(v, 0, FieldName::parse("..")), "_20240506_231005_sweep00_.png");
  // The two-byte accented letter counts as one character and gives one underscore; the space and
  // the two invalid bytes give one each, four in all.
  v.global_attrs.instrument_name = "K\xc3\xa9 \xff\xfex";
  EXPECT_EQ(sweep_file_name(v, 0, FieldName::parse(".hidden")), "K____x_20240506_231005_sweep00_hidden.png");
}

// Hands the PNG and the expected raw pixels to an outside decoder. stderr is joined to the
// returned text, so a Python error shows up in the failed comparison instead of being lost.
std::string png_check(const fs::path& png, const RgbaImage& image, const fs::path& dir, bool filters = false) {
  const fs::path raw = dir / "raw.rgba";
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(image.rgba.data()),
                                             static_cast<std::streamsize>(image.rgba.size()));
  return mirvok_radar_base::testing::run_command(
      fmt::format("/usr/bin/python3 {}/testdata/render/png_check.py '{}' '{}' {} {}{} 2>&1", MIRVOK_SOURCE_DIR,
                  png.string(), raw.string(), image.width, image.height, filters ? " --filters" : ""));
}

// The import error is discarded; only a working import prints the 1 that is compared.
bool have_pillow() {
  return mirvok_radar_base::testing::run_command("/usr/bin/python3 -c 'import PIL; print(1)' 2>/dev/null") == "1\n";
}

TEST(SavePng, DecodesToTheSameBytesWithOnlyTheThreeChunks) {
  if (!have_pillow()) GTEST_SKIP() << "Pillow is not installed";
  TempDir dir;
  std::mt19937 rng(3);
  RgbaImage noisy{37, 5, std::vector<uint8_t>(37 * 5 * 4)};
  for (auto& b : noisy.rgba) b = static_cast<uint8_t>(rng());
  const RgbaImage clear{64, 64, std::vector<uint8_t>(64 * 64 * 4, 0)};
  // Both images go to the same path, so the first save has to create "sub" and the second has to
  // replace a file.
  for (const RgbaImage* image : {static_cast<const RgbaImage*>(&noisy), &clear}) {
    const fs::path p = dir.path / "sub" / "x.png";
    ASSERT_TRUE(save_png(*image, p).has_value());
    EXPECT_EQ(png_check(p, *image, dir.path), "ok\n");
  }
  if (mirvok_radar_base::testing::run_command("command -v pngcheck").empty()) return;
  // Looks at the image saved last. sort -u folds repeated names, so a file with several IDAT
  // chunks still lists three.
  const auto listing = mirvok_radar_base::testing::run_command(
      fmt::format("pngcheck -v '{}' | awk '$1 == \"chunk\" {{ print $2 }}' | sort -u", (dir.path / "sub" / "x.png").string()));
  EXPECT_EQ(listing, "IDAT\nIEND\nIHDR\n");
}

// Each row's filter is chosen for it: rows of at most 256 colours (what a colour table draws,
// indexed colour in all but form) go unfiltered, smooth truecolour rows get a filter, and every
// image decodes to its pixels.
TEST(SavePng, FiltersAreChosenRowByRow) {
  if (!have_pillow()) GTEST_SKIP() << "Pillow is not installed";
  TempDir dir;
  const uint32_t w = 300, h = 4;
  RgbaImage image{w, h, std::vector<uint8_t>(size_t{w} * h * 4, 0)};
  const auto put = [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    uint8_t* p = image.rgba.data() + (size_t{y} * w + x) * 4;
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  };
  for (uint32_t x = 0; x < w; ++x) {
    // Row 0 is left all zero, a single colour. In this row x / 75 * 60 steps through 0, 60, 120
    // and 180.
    put(x, 1, static_cast<uint8_t>(x / 75 * 60), 20, 200, 255);                  // 4 colours
    // Red wraps at 256, but green is 128 by then instead of 0, so all 300 pixels differ and the
    // row is past the limit of 256.
    put(x, 2, static_cast<uint8_t>(x), static_cast<uint8_t>(x / 2), 90, 255);     // 300 colours
    // Exactly at the limit: pixels 256 to 299 repeat the first 44 colours, so the row must still
    // go unfiltered.
    put(x, 3, static_cast<uint8_t>(x % 256), 0, 7, 255);                         // 256 colours
  }
  const fs::path p = dir.path / "rows.png";
  ASSERT_TRUE(save_png(image, p).has_value());
  const std::string checked = png_check(p, image, dir.path, true);
  // The reply is "ok" followed by one filter number per row. PNG filter types run from 0 to 4, one
  // digit each, so rows 0 to 3 sit at positions 3, 5, 7 and 9.
  ASSERT_EQ(checked.substr(0, 5), "ok 0 ") << checked;
  EXPECT_EQ(checked[5], '0') << checked;
  EXPECT_NE(checked[7], '0') << checked;
  EXPECT_EQ(checked.substr(8), " 0\n") << checked;
}

TEST(SavePng, FailedWriteLeavesWhatWasThere) {
  TempDir dir;
  const RgbaImage image{64, 64, std::vector<uint8_t>(64 * 64 * 4, 9)};
  // Replacing an existing image works; a target that cannot be replaced (a directory that holds
  // a file) fails, stays as it was, and no temporary file is left beside it.
  const fs::path p = dir.path / "old.png";
  ASSERT_TRUE(save_png(image, p).has_value());
  ASSERT_TRUE(save_png(RgbaImage{64, 64, std::vector<uint8_t>(64 * 64 * 4, 1)}, p).has_value());
  const fs::path blocked = dir.path / "blocked.png";
  // The inner directory makes the target non-empty, so a rename cannot take its place.
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(save_png(image, blocked).has_value());
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  // The two entries are old.png and blocked.png; a temporary file left behind would be a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}

TEST(Palette, LoadsBandedTables) {
  auto t = load_palette(palette_file("velocity_kts.pal"));
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(t->name(), "velocity_kts");
  EXPECT_EQ(t->product(), "BV");
  EXPECT_EQ(t->sample_mode(), mirvok_radar_render::color::SampleMode(mirvok_radar_render::color::Banded{}));
  ASSERT_EQ(t->stops().size(), 6u);
  // The stop of -64 is expected after scaling by 0.514444, which is about -32.92.
  EXPECT_EQ(t->stops()[0].value, -64.0f * 0.514444f);
  EXPECT_EQ(t->range_folded_color(), (Rgba{120, 0, 160, 245}));
  auto scaled = load_palette(palette_file("reflectivity_crlf_nbsp.pal"));
  ASSERT_TRUE(scaled.has_value()) << scaled.error().text();
  EXPECT_EQ(scaled->stops()[1].value, 5.0f);
  // The table comes out Interpolated although load_palette passes Banded as the default, so the
  // file's own text decides.
  EXPECT_EQ(scaled->sample_mode(), mirvok_radar_render::color::SampleMode(mirvok_radar_render::color::Interpolated{}));
  EXPECT_EQ(palette_name("dir/a.b.pal"), "a.b");
  EXPECT_EQ(palette_name("dir/.pal"), ".pal");
  EXPECT_EQ(palette_name("dir/name"), "name");
  // A trailing slash leaves an empty last component, which has no stem to take.
  EXPECT_EQ(palette_name("dir/"), "palette");
  // The invalid byte turns into U+FFFD, whose UTF-8 form is the three bytes EF BF BD.
  EXPECT_EQ(palette_name(std::string("x\xff.pal")), "x\xEF\xBF\xBD");
}

TEST(Palette, Errors) {
  TempDir dir;
  const auto text = [](const fs::path& p) {
    auto r = load_palette(p);
    return r ? std::string("ok") : r.error().text();
  };
  const auto shown = [](const fs::path& p) { return open::path_text(p); };
  EXPECT_EQ(text(palette_file("one_stop.pal")),
            shown(palette_file("one_stop.pal")) + ": not a GR2Analyst color table: color table needs at least two color stops");
  EXPECT_EQ(text(palette_file("bad_line.pal")),
            shown(palette_file("bad_line.pal")) +
                ": not a GR2Analyst color table: invalid color table line 1: expected value plus RGB or RGBA components");
  const fs::path missing = dir.path / "missing.pal";
  EXPECT_EQ(text(missing), shown(missing) + ": No such file or directory");
  const fs::path bad_utf8 = dir.path / "latin1.pal";
  // 0xE9 opens a three-byte UTF-8 sequence that "t" cannot continue, so the text is refused before
  // its colour lines are parsed.
  std::ofstream(bad_utf8) << "product: \xE9t\xE9\ncolor: 0 0 0 0\ncolor: 1 0 0 0\n";
  EXPECT_EQ(text(bad_utf8), shown(bad_utf8) + ": " + std::make_error_code(std::errc::illegal_byte_sequence).message());
  // Only a regular file is read: a device or a FIFO (even one without a writer) is refused at once.
  EXPECT_EQ(text("/dev/zero"), "/dev/zero: is a character device, not a regular file");
  EXPECT_EQ(text(dir.path), shown(dir.path) + ": is a directory, not a regular file");
  const fs::path fifo = dir.path / "fifo.pal";
  // No writer opens this FIFO, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(text(fifo), shown(fifo) + ": is a FIFO, not a regular file");
}

// ---- The command on real files -------------------------------------------------------------

struct RunResult {
  std::string out, err, error;
};

// error is empty on success, so comparing it with "" checks for success and prints the message
// when the run fails.
RunResult run_render(RenderArgs args) {
  mirvok_radar_base::StringOut out, err;
  auto r = run(args, out, err);
  return {out.text(), err.text(), r ? "" : r.error().text()};
}

TEST(RenderCommand, RealFiles) {
  if (!fs::exists(shared("nexrad_l2/KLBB20160601_150025_V06"))) GTEST_SKIP() << "shared data absent";
  const bool pillow = have_pillow();
  TempDir dir;
  struct Case {
    const char* file;
    std::optional<std::string> field;
    std::optional<size_t> sweep;
    std::string want_field;
  };
  // An empty want_field leaves the drawn field unchecked. The first four cases name it, to cover
  // the default choice, the quantity words and a plain field name.
  const Case cases[] = {
      {"nexrad_l2/KLBB20160601_150025_V06", std::nullopt, std::nullopt, "DBZH"},
      {"nexrad_l2/KLBB20160601_150025_V06", "velocity", std::nullopt, "VRADH"},
      {"nexrad_l2/KLBB20160601_150025_V06", "zdr", 0, "ZDR"},
      {"nexrad_l2/KLBB20160601_150025_V06", "PHIDP", 0, "PHIDP"},
      {"nexrad_l3/KOUN_SDUS54_N0QTLX_201305202016", std::nullopt, std::nullopt, ""},
      {"nexrad_l3/KOUN_SDUS54_N0UTLX_201305202016", std::nullopt, std::nullopt, ""},
      {"nexrad_l3/KOUN_SDUS84_DPRTLX_201305202016", std::nullopt, std::nullopt, ""},
      {"odim/knmi_polar_volume.h5", std::nullopt, std::nullopt, ""},
      {"odim/T_PAZA63_C_LFPW_20230420065041.h5", std::nullopt, std::nullopt, ""},
      {"cfradial1/cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc", std::nullopt, std::nullopt, ""},
      {"cfradial2/cfrad2.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc", std::nullopt, std::nullopt, ""},
      {"dorade/swp.1140703215739.KLTX.317.0.9_SUR_v775", std::nullopt, std::nullopt, ""},
      {"cfradial1/example_cfradial_ppi.nc", std::nullopt, std::nullopt, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    RenderArgs args;
    args.file = shared(c.file);
    args.output = dir.path / fmt::format("{}.png", n++);
    args.field = c.field;
    args.sweep = c.sweep;
    const auto r = run_render(args);
    ASSERT_EQ(r.error, "") << c.file;
    EXPECT_TRUE(r.out.starts_with(fmt::format("wrote {} (sweep ", args.output.string()))) << r.out;
    if (!c.want_field.empty()) {
      EXPECT_TRUE(r.out.ends_with(" deg, " + c.want_field + ")\n")) << r.out;
    }
    EXPECT_EQ(r.err, "");
    if (pillow) {
      // The written file decodes to exactly the image the Python driver makes of the same volume.
      auto input = open::open_path(args.file, {});
      auto volumes = std::move(*input).into_volumes();
      // image_from_volume reads neither path; clearing both shows that the image rests on the
      // volume and the drawing options alone.
      RenderArgs same = args;
      same.file.clear();
      same.output.clear();
      auto image = image_from_volume(volumes.front().volume, same);
      ASSERT_TRUE(image.has_value()) << image.error().text();
      EXPECT_EQ(png_check(args.output, *image, dir.path), "ok\n") << c.file;
    }
  }
}

TEST(RenderCommand, SweepsPalettesDealiasingAndErrors) {
  const fs::path klbb = shared("nexrad_l2/KLBB20160601_150025_V06");
  if (!fs::exists(klbb)) GTEST_SKIP() << "shared data absent";
  TempDir dir;
  RenderArgs args;
  args.file = klbb;
  args.output = dir.path / "one.png";
  // args is carried through the first part of the test and changed a little at a time, so each
  // check relies on settings left by the ones above it.
  args.sweep = 99;
  EXPECT_TRUE(run_render(args).error.starts_with("--sweep 99: the file has "));
  args.sweep = 0;
  args.field = "KDP";
  // KDP is tried as a field name and then as a quantity word before it is refused, and the message
  // lists what the sweep does have.
  EXPECT_TRUE(run_render(args).error.starts_with("sweep 0 has no field matching `KDP` (it has DBZH "));
  // Cleared because the two options are exclusive on the command line; run itself follows
  // all_sweeps when both are set.
  args.sweep.reset();
  args.all_sweeps = true;
  args.output = dir.path / "all";
  EXPECT_EQ(run_render(args).error, "no sweep has a field matching `KDP`");

  // Every sweep with velocity, dealiased, with a palette: one file per sweep, named by sweep.
  args.field = "velocity";
  args.dealias = true;
  args.palette = palette_file("velocity_kts.pal");
  args.size = 256;
  const auto r = run_render(args);
  ASSERT_EQ(r.error, "");
  const auto lines = std::count(r.out.begin(), r.out.end(), '\n');
  EXPECT_GT(lines, 3);
  // Ties the report to the directory: two sweeps sharing a file name would leave fewer files than
  // lines.
  EXPECT_EQ(std::distance(fs::directory_iterator(args.output), fs::directory_iterator()), lines);
  EXPECT_NE(r.out.find("_sweep01_VRADDH.png (sweep 1, "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("_sweep00_"), std::string::npos) << r.out;  // the split cut 0 has no velocity
  for (const auto& entry : fs::directory_iterator(args.output)) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("KLBB_20160601_15")) << entry.path();
  }
  args.palette = dir.path / "none.pal";
  EXPECT_TRUE(run_render(args).error.ends_with("none.pal: No such file or directory"));

  // The RHI note.
  const fs::path rhi = shared("cfradial1/cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc");
  RenderArgs r2;
  r2.file = rhi;
  r2.output = dir.path / "rhi.png";
  const auto rr = run_render(r2);
  ASSERT_EQ(rr.error, "");
  // The note goes to err and the run still succeeds, so an RHI is drawn and not refused.
  EXPECT_EQ(rr.err, "note: sweep 0 is an RHI; it is drawn as a plan view (azimuth around, range out)\n");
  // A Level III product without a volume.
  RenderArgs r3;
  r3.file = shared("nexrad_l3/KOUN_SDUS34_NVWTLX_201305202016");
  r3.output = dir.path / "vwp.png";
  EXPECT_TRUE(run_render(r3).error.ends_with(": holds no sweep data to render")) << run_render(r3).error;
}

TEST(RenderCommand, PythonDriverLeavesTheVolumeAlone) {
  const fs::path klbb = shared("nexrad_l2/KLBB20160601_150025_V06");
  if (!fs::exists(klbb)) GTEST_SKIP() << "shared data absent";
  auto input = open::open_path(klbb, {});
  auto volumes = std::move(*input).into_volumes();
  const Volume& volume = volumes.front().volume;
  const Volume before = volume.clone();
  RenderArgs args;
  const auto refused = [&](uint32_t size, uint8_t fraction) {
    // A fresh argument set names no sweep or field, leaving the bounds under test as the reason
    // for a refusal.
    RenderArgs a;
    a.size = size;
    a.range_fraction = fraction;
    auto r = image_from_volume(volume, a);
    return r ? std::string("ok") : r.error().text();
  };
  // Each pair breaks one bound by a single step and keeps the other value legal.
  for (auto [size, fraction] : {std::pair{63u, 94}, {8193u, 94}, {1024u, 0}, {1024u, 101}}) {
    EXPECT_EQ(refused(size, static_cast<uint8_t>(fraction)), "size must be 64..8192 and range_fraction 1..100");
  }
  args.sweep = 1;
  args.field = "vel";
  args.dealias = true;
  args.size = 128;
  auto image = image_from_volume(volume, args);
  ASSERT_TRUE(image.has_value()) << image.error().text();
  // A dealiased field would be appended at the end, so an unchanged count and last name show that
  // the work went into the clone.
  EXPECT_EQ(volume.sweeps[1].fields.size(), before.sweeps[1].fields.size());
  EXPECT_EQ(volume.sweeps[1].fields.back().name.as_str(), before.sweeps[1].fields.back().name.as_str());
  args.sweep = 999;
  EXPECT_EQ(image_from_volume(volume, args).error().text(), "sweep index out of range");
  // A named sweep without the field and a search that finds no sweep at all give different
  // messages.
  args.sweep = 0;
  args.field = "kdp";
  EXPECT_EQ(image_from_volume(volume, args).error().text(), "requested field is not in this sweep");
  args.sweep.reset();
  EXPECT_EQ(image_from_volume(volume, args).error().text(), "no sweep has the requested field");
}

// Sampled pixels of KLBB reflectivity against a nearest-ray, nearest-gate reference computed
// in double precision, away from ray seams and gate edges.
TEST(RenderCommand, PixelsMatchTheNearestRayAndGate) {
  const fs::path klbb = shared("nexrad_l2/KLBB20160601_150025_V06");
  if (!fs::exists(klbb)) GTEST_SKIP() << "shared data absent";
  auto input = open::open_path(klbb, {});
  auto volumes = std::move(*input).into_volumes();
  const Volume& volume = volumes.front().volume;
  const Sweep& sweep = volume.sweeps[0];
  const Field& field = *sweep.field("DBZH");
  // std::get throws unless the field holds 8-bit codes, which the byte palette needs: it is
  // indexed by raw code and gives the colour.
  const auto& data = std::get<IntData<uint8_t>>(field.data.base());
  const auto palette = mirvok_radar_render::color::build_byte_palette(
      data.coding, mirvok_radar_render::color::builtin_reflectivity_table());
  const auto geometry = *field.native_geometry(sweep.range);
  const uint32_t side = 1024;
  auto image = render_image(volume, 0, field.name, side, 94, nullptr);
  ASSERT_TRUE(image.has_value());

  // Repeats the renderer's geometry in double precision: the centre is 511.5, and a radius of
  // 511.5 * 0.94 = 480.81 pixels stands for max_range.
  const double c = (side - 1) * 0.5;
  const double radius = c * 0.94;
  const double max_range = geometry.first + field.gates * geometry.second;
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(11);
  std::uniform_int_distribution<uint32_t> coord(0, side - 1);
  size_t compared = 0;
  for (int k = 0; k < 200000; ++k) {
    const uint32_t col = coord(rng), row = coord(rng);
    // Rows count downwards, so y is turned round to make up positive.
    const double x = col - c, y = c - row;
    const double d = std::hypot(x, y);
    // Close to the centre many rays share one pixel, so the nearest ray is no firm reference
    // there.
    if (d > radius || d < 5) continue;
    // Converts pixel distance to a fractional gate index. At d = radius it equals field.gates, one
    // past the last gate, which is why the index is range-checked after rounding.
    const double g = (max_range * d / radius - geometry.first) / geometry.second;
    // Halves are where lround changes gate; within 0.02 of one, single and double precision could
    // settle on different gates.
    if (std::fabs(g - std::floor(g) - 0.5) < 0.02) continue;
    const long gate = std::lround(g);
    if (gate < 0 || gate >= static_cast<long>(field.gates)) continue;
    // With x as the first argument, atan2 measures clockwise from up: x = 1 and y = 0 give 90
    // degrees.
    double az = std::atan2(x, y) * 180.0 / std::numbers::pi;
    if (az < 0) az += 360.0;
    size_t best = 0, second = 0;
    double best_d = 1e9, second_d = 1e9;
    for (size_t r = 0; r < sweep.azimuth.size(); ++r) {
      // remainder takes the short way round the circle, so 359.9 and 0.1 are 0.2 degrees apart and
      // not 359.8.
      const double diff = std::fabs(std::remainder(az - static_cast<double>(sweep.azimuth[r]), 360.0));
      // Keeps the two closest rays, since the gap between their distances tells how near the pixel
      // lies to a seam.
      if (diff < best_d) {
        second = best, second_d = best_d;
        best = r, best_d = diff;
      } else if (diff < second_d) {
        second = r, second_d = diff;
      }
    }
    (void)second;
    // Spans are measured from azimuths rounded to the 0.1 degree bins: keep clear of the seams.
    if (second_d - best_d < 0.3 || best_d > 1.0) continue;
    // Codes lie ray after ray with field.gates to a ray, so ray 2 and gate 5 are at 2 *
    // field.gates + 5.
    const Rgba want = palette[data.values[best * field.gates + static_cast<size_t>(gate)]];
    if (want[3] == 0) continue;  // another candidate may show through
    Rgba got;
    std::memcpy(got.data(), image->rgba.data() + (size_t{row} * side + col) * 4, 4);
    ASSERT_EQ(got, want) << col << "," << row << " ray " << best << " gate " << gate << " az " << az << " best "
                         << best_d << " second " << second_d << " g " << g;
    ++compared;
  }
  // Many draws are skipped above; this floor stops the test from passing with next to nothing
  // compared.
  EXPECT_GT(compared, 500u);
}

}  // namespace
}  // namespace mirvok_radar_cli::render
