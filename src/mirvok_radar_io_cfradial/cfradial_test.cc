// The CfRadial 1 decoder on small classic files: ray times in their units and against the
// whole-second reference, calibration times, unit scales, kept missing values, the budget of
// kept variables, and the decoder's refusals.
#include <gtest/gtest.h>

#include "mirvok_radar_io_cfradial/cfradial.h"
#include "mirvok_radar_io_cfradial/cfradial/calibration.h"
#include "mirvok_radar_io_cfradial/cfradial/kept.h"
#include "mirvok_radar_io_cfradial/cfradial/params.h"
#include "mirvok_radar_io_cfradial/cfradial/times.h"
#include "mirvok_radar_io_cfradial/classic_builder_test.h"

namespace mirvok_radar_io_cfradial {
namespace {

using namespace testing;
namespace model = mirvok_radar_core::model;

// Holds four rays by three gates, and a test changes its fields before calling decode(). The time
// dimension is fixed at 4, so times must keep four entries. starts and ends must have equal
// lengths, because both are written on the sweep dimension and starts alone sets its size; the
// builder would silently cut or zero-pad a mismatch.
struct Small {
  std::string time_units = "seconds since 2024-05-01T12:00:00Z";
  std::vector<double> times = {0, 1, 2, 3};
  // A stored code turns into code * 0.5 - 10, so code 2 reads as -9 and code 6 as -7. The tests
  // below rely on both numbers.
  std::vector<CAttr> dbzh_attrs = {float_attr("scale_factor", {0.5f}), float_attr("add_offset", {-10.0f}),
                                   short_attr("_FillValue", {-32768})};
  // These are appended after the built-in variables and must name their dimensions by the ids that
  // builder() hands out.
  std::vector<CVar> more;
  bool with_range = true;
  // One entry per sweep.
  std::vector<int32_t> starts = {0}, ends = {3};

  [[nodiscard]] ClassicBuilder builder() const {
    ClassicBuilder b;
    // Ids follow the order of the dim() calls: time 0, range 1, sweep 2, string_length 3, r_calib
    // 4. Tests that fill more write these ids as literals, so a new dimension has to go after the
    // existing ones.
    const auto time = b.dim("time", 4);
    const auto range = b.dim("range", 3);
    const auto sweep = b.dim("sweep", static_cast<uint32_t>(starts.size()));
    const auto len = b.dim("string_length", 32);
    b.dim("r_calib", 1);
    b.attrs.push_back(text_attr("Conventions", "CF/Radial"));
    b.vars.push_back({"time", {time}, 6, {text_attr("units", time_units)}, be_values(times)});
    if (with_range) b.vars.push_back({"range", {range}, 5, {}, be_values<float>({0.0f, 250.0f, 500.0f})});
    // The -90 is deliberate: the decoder must bring it into the 0 to 360 range, and
    // SmallFileDecodes expects 270.
    b.vars.push_back({"azimuth", {time}, 5, {}, be_values<float>({0.0f, 90.0f, 180.0f, -90.0f})});
    b.vars.push_back({"elevation", {time}, 5, {}, be_values<float>({0.5f, 0.5f, 0.5f, 0.5f})});
    b.vars.push_back({"fixed_angle", {sweep}, 5, {}, be_values(std::vector<float>(starts.size(), 0.5f))});
    b.vars.push_back({"sweep_start_ray_index", {sweep}, 4, {}, be_values(starts)});
    b.vars.push_back({"sweep_end_ray_index", {sweep}, 4, {}, be_values(ends)});
    std::vector<uint8_t> modes;
    for (size_t i = 0; i < starts.size(); ++i) {
      // Every sweep needs its own full 32-byte row to match the string_length dimension, otherwise
      // the second name would start inside the first row.
      const auto one = chars("azimuth_surveillance", 32);
      modes.insert(modes.end(), one.begin(), one.end());
    }
    b.vars.push_back({"sweep_mode", {sweep, len}, 2, {}, modes});
    std::vector<int16_t> codes;
    // The codes run ray by ray, three gates each, so index 5 is ray 1, gate 2. That one gate holds
    // the fill value and has to decode as no data.
    for (int16_t i = 0; i < 12; ++i) codes.push_back(i == 5 ? -32768 : i);
    b.vars.push_back({"DBZH", {time, range}, 3, dbzh_attrs, be_values(codes)});
    for (const auto& v : more) b.vars.push_back(v);
    return b;
  }
  // The file bytes and the view both end with this call, so the tests depend on the returned
  // volume not pointing into either.
  [[nodiscard]] Result<model::Volume> decode() const {
    const auto bytes = builder().build();
    MIRVOK_TRY_ASSIGN(auto view, netcdf::read_classic(bytes));
    return cfradial::decode_file(view);
  }
};

TEST(Decoder, SmallFileDecodes) {
  auto v = Small{}.decode();
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->sweeps.size(), 1u);
  const auto& s = v->sweeps[0];
  EXPECT_EQ(s.time, (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(s.azimuth, (std::vector<float>{0, 90, 180, 270}));
  // Gate positions 0, 250 and 500 are evenly spaced, so they must collapse to a count, a start and
  // a step instead of staying a list.
  EXPECT_TRUE(s.range == model::RangeCoord(model::UniformRange{3, 0.0, 250.0}));
  const auto* f = s.field("DBZH");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->gate(0, 2), model::GateReading::of(-9.0f));
  EXPECT_EQ(f->gate(1, 2)->status, model::GateStatus::NoData);
  EXPECT_EQ(v->provenance.compression, "cfradial1-netcdf3");
  EXPECT_EQ(v->provenance.source_conventions, "CF/Radial");
}

// Ray times follow the unit of the time variable, and stay relative to the whole-second
// reference when the "since" date has a fraction of a second.
TEST(Decoder, RayTimesFollowUnitsAndTheFlooredReference) {
  // stored is what the time variable holds in its own units; times is what the rays must decode
  // to, in seconds.
  struct Case {
    const char* units;
    std::vector<double> stored;
    std::vector<double> times;
  };
  const std::vector<Case> cases = {
      {"milliseconds since 2024-05-01T12:00:00Z", {0, 500, 1000, 1500}, {0, 0.5, 1, 1.5}},
      {"minutes since 2024-05-01T12:00:00Z", {0, 1, 2, 3}, {0, 60, 120, 180}},
      {"seconds since 2024-05-01T12:00:00.250Z", {0, 1, 2, 3}, {0.25, 1.25, 2.25, 3.25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units);
    Small f;
    f.time_units = c.units;
    f.times = c.stored;
    auto v = f.decode();
    ASSERT_TRUE(v) << v.error().message();
    // All the cases share one reference. For the date ending in .250 the fraction is dropped here
    // and added to each ray instead, so stored 0 becomes 0.25 and the absolute time is unchanged.
    EXPECT_EQ(v->time_reference, *model::Instant::from_civil(2024, 5, 1, 12, 0, 0));
    ASSERT_EQ(v->sweeps[0].time.size(), c.times.size());
    for (size_t i = 0; i < c.times.size(); ++i) EXPECT_DOUBLE_EQ(v->sweeps[0].time[i], c.times[i]);
  }
}

TEST(Decoder, CalibrationTimesAreRelativeToTheVolumeReference) {
  Small f;
  f.time_units = "seconds since 2024-05-01T12:00:00.250Z";
  // Dimensions 4 and 3 are r_calib and string_length, which makes this one calibration with a
  // 32-byte text time.
  f.more.push_back({"r_calib_time", {4, 3}, 2, {}, chars("2024-05-01T12:00:01Z", 32)});
  f.more.push_back({"r_calib_radar_constant_h", {4}, 5, {}, be_values<float>({70.5f})});
  // A calibration variable the decoder has no slot for is not dropped: it ends up in attrs under
  // its name without the r_calib_ prefix.
  f.more.push_back({"r_calib_mystery", {4}, 6, {}, be_values<double>({3.0})});
  auto v = f.decode();
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->calibrations.size(), 1u);
  // Measured from the floored 12:00:00 this is exactly 1. Measured from the date in the units it
  // would be 0.75, which would put calibrations and rays on different clocks.
  EXPECT_EQ(v->calibrations[0].time, 1.0);
  EXPECT_EQ(v->calibrations[0].radar_constant_h, 70.5f);
  ASSERT_EQ(v->calibrations[0].attrs.size(), 1u);
  EXPECT_EQ(v->calibrations[0].attrs[0].first, "mystery");
}

TEST(Decoder, TimeUnitScales) {
  // Matching ignores case and surrounding blanks, and anything from "since" on has no effect on
  // the scale. Absent units and unknown words such as "furlongs" both fall back to seconds rather
  // than failing.
  const std::vector<std::pair<std::optional<std::string_view>, double>> cases = {
      {std::nullopt, 1.0}, {"seconds", 1.0}, {" MS ", 0.001}, {"milliseconds since 2020-01-01", 0.001},
      {"us", 1e-6}, {"microseconds", 1e-6}, {"ns", 1e-9}, {"nanoseconds", 1e-9}, {"minutes", 60.0},
      {"min", 60.0}, {"hours", 3600.0}, {"h", 3600.0}, {"days", 86400.0}, {"furlongs", 1.0},
  };
  for (const auto& [units, scale] : cases) {
    EXPECT_EQ(cfradial::time_units_scale(units), scale) << units.value_or("(none)");
  }
  EXPECT_EQ(cfradial::range_units_to_km_scale(" Kilometers "), 1.0);
  // Without units the range is taken as metres, so the factor to kilometres is 0.001.
  EXPECT_EQ(cfradial::range_units_to_km_scale(std::nullopt), 0.001);
}

// A missing_value that did not become the fill stays with the field.
TEST(Decoder, MissingValueIsKeptUnlessItIsTheFill) {
  struct Case {
    const char* name;
    std::vector<CAttr> attrs;
    bool kept;
    std::optional<int16_t> fill;
  };
  // Only a single missing_value that fits the 16-bit codes may become the fill, and only when
  // there is no _FillValue. 40000 is above the int16 maximum of 32767, so no code could ever equal
  // it and it stays an ordinary attribute.
  const std::vector<Case> cases = {
      {"single missing_value is the fill", {short_attr("missing_value", {-32768})}, false, int16_t{-32768}},
      {"two missing values are no fill", {short_attr("missing_value", {-32768, -1})}, true, std::nullopt},
      {"out of range for the codes", {int_attr("missing_value", {40000})}, true, std::nullopt},
      {"beside _FillValue", {short_attr("_FillValue", {-1}), short_attr("missing_value", {-32768})}, true, int16_t{-1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Small f;
    // This replaces the whole list, so scale_factor and add_offset go away too, and just the
    // attributes of the case are left.
    f.dbzh_attrs = c.attrs;
    auto v = f.decode();
    ASSERT_TRUE(v) << v.error().message();
    const auto* field = v->sweeps[0].field("DBZH");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(model::find_attr(field->attrs.extra, "missing_value") != nullptr, c.kept);
    // std::get throws for any other storage type, so this line also checks that the codes stay
    // int16.
    EXPECT_EQ(std::get<model::IntData<int16_t>>(field->data).coding.fill, c.fill);
  }
}

// Kept variables are charged at their declared size before they are read.
TEST(Decoder, KeptVariablesAreChargedToTheBudget) {
  ClassicBuilder b;
  b.dim("n", 1000);
  // A thousand doubles at 8 bytes each declare 8000 bytes, twice the first limit.
  b.vars.push_back({"big", {0}, 6, {}, be_values(std::vector<double>(1000, 1.0))});
  const auto bytes = b.build();
  auto view = netcdf::read_classic(bytes);
  ASSERT_TRUE(view);
  mirvok_radar_core::DecodeBudget budget;
  budget.limit = 4000;
  auto e = cfradial::extra_variable(*view, *view->var("big"), std::nullopt, budget);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "decode limit exceeded: CfRadial kept variable needs 8000 more decoded bytes with 0 of the 4000-byte limit "
            "already used");
  // The same budget is used again on purpose. Ending at exactly 8000 used shows that the refused
  // call charged nothing, and that a request which just reaches the limit is accepted.
  budget.limit = 8000;
  auto ok = cfradial::extra_variable(*view, *view->var("big"), std::nullopt, budget);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(budget.used, 8000u);
  EXPECT_EQ((*ok)->values.len(), 1000u);
}

TEST(Decoder, RefusesWhatIsNotCfRadial) {
  {
    ClassicBuilder b;
    // With x as the sole dimension, the check on dimensions is the one that answers.
    b.dim("x", 1);
    const auto bytes = b.build();
    auto view = netcdf::read_classic(bytes);
    ASSERT_TRUE(view);
    EXPECT_EQ(cfradial::decode_file(*view).error().message(),
              "invalid message at offset 0: netCDF file lacks time/range dimensions \u2014 not CfRadial 1.x");
  }
  {
    Small f;
    // The range dimension is still declared and only the variable is left out, so the file passes
    // the dimension check and fails on the later one.
    f.with_range = false;
    EXPECT_EQ(f.decode().error().message(), "invalid message at offset 0: CfRadial file lacks the range variable");
  }
  {
    Small f;
    // This file is accepted: a per-sweep variable on dimension 2 is kept as an attribute of its
    // sweep, here with the value 7.
    f.more.push_back({"sweep_number", {2}, 4, {}, be_values<int32_t>({7})});
    auto v = f.decode();
    ASSERT_TRUE(v);
    EXPECT_EQ(model::find_attr(v->sweeps[0].attrs, "sweep_number")->as_f64(), 7.0);
  }
}

TEST(Decoder, OverlappingSweeps) {
  // The empty entry is a sweep without rays. It cannot overlap anything but still keeps its place,
  // so the message names sweeps 0 and 2, whose inclusive ranges 0 to 9 and 5 to 12 share rays 5 to
  // 9.
  std::vector<std::optional<cfradial::SweepRays>> r = {cfradial::SweepRays{0, 9}, std::nullopt, cfradial::SweepRays{5, 12}};
  EXPECT_EQ(cfradial::check_disjoint_sweeps(r).error().message(),
            "invalid message at offset 0: CfRadial sweeps 0 and 2 overlap: sweep_start_ray_index/sweep_end_ray_index "
            "put rays 5..=9 in both");
  // Ray 10 directly follows ray 9, so sweeps that touch without sharing a ray pass.
  r[2] = cfradial::SweepRays{10, 12};
  EXPECT_TRUE(cfradial::check_disjoint_sweeps(r));
}

// Rays of the time axis that no sweep holds (before the first, after the last, between two, or
// those of a sweep whose indices are unusable) are left out with a warning that counts them and
// says which; a file whose sweeps hold every ray gets none.
TEST(Decoder, RaysOutsideEverySweepAreToldOf) {
  struct Case {
    const char* what;
    std::vector<int32_t> starts, ends;
    size_t rays;
    const char* warning;
  };
  // In the fourth case the second sweep runs from 3 to 2, so it is unusable and rays 2 and 3 are
  // lost with it. Neighbouring rays are reported as a run such as 2..=3, separate ones as a list
  // such as 1, 3.
  const std::vector<Case> cases = {
      {"first two rays", {2}, {3}, 2,
       "2 of the file's 4 rays belong to no sweep (sweep_start_ray_index/sweep_end_ray_index) and are left out: rays 0..=1"},
      {"last ray", {0}, {2}, 3,
       "1 of the file's 4 rays belongs to no sweep (sweep_start_ray_index/sweep_end_ray_index) and is left out: ray 3"},
      {"between two sweeps, and after them", {0, 2}, {0, 2}, 2,
       "2 of the file's 4 rays belong to no sweep (sweep_start_ray_index/sweep_end_ray_index) and are left out: rays 1, 3"},
      {"a skipped sweep's", {0, 3}, {1, 2}, 2,
       "2 of the file's 4 rays belong to no sweep (sweep_start_ray_index/sweep_end_ray_index) and are left out: rays 2..=3"},
      {"none", {0, 2}, {1, 3}, 4, nullptr},
  };
  for (const auto& c : cases) {
    Small f;
    f.starts = c.starts;
    f.ends = c.ends;
    auto v = f.decode();
    ASSERT_TRUE(v) << c.what << ": " << v.error().message();
    size_t rays = 0;
    for (const auto& s : v->sweeps) rays += s.ray_count();
    EXPECT_EQ(rays, c.rays) << c.what;
    if (c.warning == nullptr) {
      EXPECT_TRUE(v->provenance.warnings.empty()) << c.what;
    } else {
      // The whole list is compared, so an extra warning of any other sort fails the case as well.
      EXPECT_EQ(v->provenance.warnings, std::vector<std::string>{c.warning}) << c.what;
    }
  }
  // The rays kept are the sweep's own: the file's rays 2 and 3.
  Small f;
  f.starts = {2};
  auto v = f.decode();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->sweeps[0].time, (std::vector<double>{2, 3}));
  // The first kept ray is the file's ray 2, whose first code is 6, and 6 * 0.5 - 10 gives -7.
  // Taking rows from the start of the file would give -10.
  EXPECT_EQ(v->sweeps[0].field("DBZH")->gate(0, 0), model::GateReading::of(-7.0f));
}

TEST(Decoder, FallbackFixedAngle) {
  // The two azimuths lie on either side of north, so a plain average would give 180 instead of 0.
  // The NaN entries must be skipped, or they would spoil both results.
  const std::vector<double> az = {350, 10, NAN};
  const std::vector<double> el = {1, 2, NAN};
  EXPECT_DOUBLE_EQ(cfradial::fallback_fixed_angle(false, az, el), 1.5);
  EXPECT_NEAR(cfradial::fallback_fixed_angle(true, az, el), 0.0, 1e-9);
}

// Ragged storage: rays of 3, 2, 3 and 1 gates gathered into rows padded with the fill value.
TEST(Decoder, RaggedFieldsArePadded) {
  // Each ray takes n_gates points beginning at its start index, out of nine points stored end to
  // end. No sweep variables are written, so the decoder has to treat all four rays as one sweep.
  const auto ragged = [](std::vector<int32_t> n_gates, std::vector<int32_t> starts, std::vector<CAttr> attrs) {
    ClassicBuilder b;
    const auto time = b.dim("time", 4);
    const auto range = b.dim("range", 3);
    const auto points = b.dim("n_points", 9);
    b.vars.push_back({"time", {time}, 6, {text_attr("units", "seconds since 2024-05-01T12:00:00Z")}, be_values<double>({0, 1, 2, 3})});
    b.vars.push_back({"range", {range}, 5, {}, be_values<float>({0.0f, 250.0f, 500.0f})});
    b.vars.push_back({"azimuth", {time}, 5, {}, be_values<float>({0.0f, 90.0f, 180.0f, 270.0f})});
    b.vars.push_back({"elevation", {time}, 5, {}, be_values<float>({1.0f, 1.0f, 1.0f, 1.0f})});
    b.vars.push_back({"ray_n_gates", {time}, 4, {}, be_values(n_gates)});
    b.vars.push_back({"ray_start_index", {time}, 4, {}, be_values(starts)});
    b.vars.push_back({"DBZH", {points}, 3, std::move(attrs), be_values<int16_t>({1, 2, 3, 4, 5, 6, 7, 8, 9})});
    return b.build();
  };
  const auto decode = [](const std::vector<std::byte>& bytes) -> Result<model::Volume> {
    MIRVOK_TRY_ASSIGN(auto view, netcdf::read_classic(bytes));
    return cfradial::decode_file(view);
  };
  {
    const auto bytes = ragged({3, 2, 3, 1}, {0, 3, 5, 8}, {});
    auto v = decode(bytes);
    ASSERT_TRUE(v) << v.error().message();
    const auto& f = std::get<model::IntData<int16_t>>(v->sweeps[0].field("DBZH")->data);
    // Ray 1 holds points 4 and 5 and gets one padding gate; ray 3 holds only point 9 and gets two.
    // With no _FillValue in the file, padding uses -32767, netCDF's default fill for shorts, and
    // the coding must report it so that padded gates are not read as data.
    EXPECT_EQ(f.values, (std::vector<int16_t>{1, 2, 3, 4, 5, -32767, 6, 7, 8, 9, -32767, -32767}));
    EXPECT_EQ(f.coding.fill, int16_t{-32767});
  }
  {
    const auto bytes = ragged({3, 2, 3, 1}, {0, 3, 5, 8}, {short_attr("_FillValue", {-9999})});
    auto v = decode(bytes);
    ASSERT_TRUE(v) << v.error().message();
    const auto& f = std::get<model::IntData<int16_t>>(v->sweeps[0].field("DBZH")->data);
    // Index 5 is the padded gate of ray 1, which now takes the fill declared by the file.
    EXPECT_EQ(f.values[5], -9999);
  }
  // Four gates from index 8 would end at 12, past the 9 points, and 4 is also more than the 3
  // range gates.
  EXPECT_EQ(decode(ragged({3, 2, 3, 4}, {0, 3, 5, 8}, {})).error().message(),
            "invalid message at offset 0: CfRadial ray 3: 4 gates from n_points index 8 do not fit 9 points and 3 range gates");
  // Here the count is fine but the start index already lies beyond the last point.
  EXPECT_EQ(decode(ragged({3, 2, 3, 1}, {0, 3, 5, 10}, {})).error().message(),
            "invalid message at offset 0: CfRadial ray 3: 1 gates from n_points index 10 do not fit 9 points and 3 range gates");
  EXPECT_EQ(decode(ragged({3, -1, 3, 1}, {0, 3, 5, 8}, {})).error().message(),
            "invalid message at offset 0: CfRadial ray_n_gates value -1");
}

TEST(Times, IsoInstants) {
  const auto at = [](int s, uint32_t ns = 0) { return *model::Instant::from_civil(2024, 5, 1, 12, 0, static_cast<unsigned>(s), ns); };
  // Accepted forms may use a blank for the T, repeat the trailing Z, or carry an offset: 14:00 at
  // +02:00 is 12:00 UTC. Seconds are required, a lowercase z is refused, and 30 February must fail
  // instead of rolling over into March.
  const std::vector<std::pair<std::string, std::optional<model::Instant>>> cases = {
      {"2024-05-01T12:00:00Z", at(0)}, {" 2024-05-01 12:00:00 Z ", at(0)}, {"2024-05-01T12:00:00ZZ", at(0)},
      {"2024-05-01T12:00:00.123456789Z", at(0, 123456789)}, {"2024-05-01T14:00:00+02:00", at(0)},
      {"2024-05-01T12:00", std::nullopt}, {"2024-05-01", std::nullopt}, {"2024-02-30T00:00:00", std::nullopt},
      {"2024-05-01T12:00:00z", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cfradial::parse_iso_instant(text), want) << text;
}

}  // namespace
}  // namespace mirvok_radar_io_cfradial
