/*
 * Exercises merge_volumes, MergeReport::note and fill_f32 on small synthetic volumes. The helpers
 * build sweeps of four rays by default with three gates each, wrap them into volumes and pair
 * those up; each test then compares field names, times, counts or texts of the result. Unless a
 * test says otherwise, parts share the same site, format and time reference, so a single changed
 * property decides the outcome.
 */
#include "mirvok_radar_core/model/merge.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace mirvok_radar_core::model {
namespace merge_test {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The dereference needs a valid time, so s must stay within 0 to 59; second 60 is refused at
// 12:00.
Instant at_second(unsigned s) { return *Instant::from_civil(2026, 12, 15, 12, 0, s); }

// Rays are one second apart starting at t0, so t0 is also the start that the join window compares.
// Each name becomes one field covering all three gates of the range.
Sweep sweep(float angle, double t0, std::vector<const char*> names, std::vector<float> azimuths = {0, 90, 180, 270}) {
  Sweep s;
  s.fixed_angle = angle;
  for (size_t i = 0; i < azimuths.size(); ++i) s.push_ray(t0 + static_cast<double>(i), azimuths[i], angle);
  s.range = UniformRange{3, 125, 250};
  for (const char* n : names) {
    s.fields.push_back(Field::make(FieldName::parse(n), 0, 1, 3,
                                   FieldData(IntData<uint8_t>{std::vector<uint8_t>(azimuths.size() * 3, 7), {}})));
  }
  return s;
}

// The ray times in the sweeps count from reference_second, so changing it alone moves the whole
// part in time.
Volume part(std::vector<Sweep> sweeps, unsigned reference_second = 0, const char* site = "EMDT",
            SourceFormat format = SourceFormat::OdimH5) {
  Volume v;
  v.global_attrs.instrument_name = site;
  v.provenance.source_format = format;
  v.time_reference = at_second(reference_second);
  for (auto& s : sweeps) v.sweeps.push_back(std::move(s));
  return v;
}

// Uses push_back because a braced vector initializer would copy the volumes, and the buffer test
// needs the original storage to survive.
std::vector<Volume> parts_of(Volume a, Volume b) {
  std::vector<Volume> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}

std::vector<std::string> names(const Sweep& s) {
  std::vector<std::string> out;
  for (const auto& f : s.fields) out.emplace_back(f.name.as_str());
  return out;
}

TEST(MergeVolumes, Errors) {
  // The error branch is read directly: an empty list is an error, not an empty volume.
  EXPECT_EQ(merge_volumes({}).error().message(), "no radar volumes to merge");
  // Volumes without sweeps are enough here, because site and format are checked before any sweep
  // is looked at.
  EXPECT_EQ(merge_volumes(parts_of(part({}), part({}, 0, "EMDU"))).error().message(),
            "cannot merge radar volumes from different sites: 'EMDT' vs 'EMDU'");
  EXPECT_EQ(merge_volumes(parts_of(part({}), part({}, 0, "EMDT", SourceFormat::NexradLevel2))).error().message(),
            "cannot merge radar volumes from different source formats: OdimH5 vs NexradLevel2");
  // The site check comes first.
  EXPECT_EQ(merge_volumes(parts_of(part({}), part({}, 0, "X", SourceFormat::Dorade))).error().kind,
            MergeError::Kind::DifferentSites);
}

TEST(MergeVolumes, SinglePartIsSortedAndRenumbered) {
  std::vector<Sweep> s;
  s.push_back(sweep(1.5f, 0, {"DBZH"}));
  s.push_back(sweep(0.5f, 10, {"DBZH"}));
  // This sweep matches the first one in angle and rays and starts 20 s later, yet the two stay
  // separate: joining applies only to sweeps of later parts, and a single part goes straight to
  // sorting.
  s.push_back(sweep(1.5f, 20, {"VRADH"}));
  std::vector<Volume> one;
  one.push_back(part(std::move(s)));
  auto r = merge_volumes(std::move(one));
  ASSERT_TRUE(r);
  const auto& [v, report] = *r;
  EXPECT_EQ(report, MergeReport{});
  EXPECT_FALSE(report.note());
  ASSERT_EQ(v.sweeps.size(), 3u);
  EXPECT_EQ(v.sweeps[0].fixed_angle, 0.5f);
  EXPECT_EQ(names(v.sweeps[1]), std::vector<std::string>{"DBZH"}) << "equal angles keep their order";
  EXPECT_EQ(names(v.sweeps[2]), std::vector<std::string>{"VRADH"});
  for (uint32_t p = 0; p < 3; ++p) {
    EXPECT_EQ(v.sweeps[p].sweep_number, p);
    // Elevation numbers run one ahead of sweep numbers, which start at 0.
    EXPECT_EQ(v.sweeps[p].elevation_number, p + 1);
  }
}

// One incoming sweep with the field names expected per resulting sweep. The report's four numbers
// are moved fields, kept sweeps, kept fields and dropped fields, in that order.
struct JoinCase {
  const char* name;
  Sweep second;
  std::vector<std::vector<std::string>> sweeps_after;
  MergeReport report;
};

TEST(MergeVolumes, JoinsSweepsOfOneCut) {
  std::vector<JoinCase> cases;
  cases.push_back({"moment of the same sweep", sweep(0.5f, 2, {"VRADH"}), {{"DBZH", "VRADH"}}, {1, 0, 0, 0}});
  // Only the duplicate DBZH is dropped; VRADH from the same sweep still moves, hence one moved and
  // one dropped.
  cases.push_back({"same name dropped", sweep(0.5f, 2, {"DBZH", "VRADH"}), {{"DBZH", "VRADH"}}, {1, 0, 0, 1}});
  // One second beyond the 60 s window. The angle had matched, so the sweep counts as kept.
  cases.push_back({"61 s later kept", sweep(0.5f, 61, {"VRADH"}), {{"DBZH"}, {"VRADH"}}, {0, 1, 0, 0}});
  // The window includes its limit: exactly 60 s still joins.
  cases.push_back({"60 s later joins", sweep(0.5f, 60, {"VRADH"}), {{"DBZH", "VRADH"}}, {1, 0, 0, 0}});
  // No base sweep has this angle, so the sweep is added without appearing in the report.
  cases.push_back({"another elevation", sweep(1.5f, 2, {"VRADH"}), {{"DBZH"}, {"VRADH"}}, {0, 0, 0, 0}});
  // The base's first ray is at 0.01, which is 0.03 degrees from 359.98 across north and so within
  // the 0.05 tolerance.
  cases.push_back({"azimuths across north", sweep(0.5f, 2, {"VRADH"}, {359.98f, 90, 180, 270}),
                   {{"DBZH", "VRADH"}}, {1, 0, 0, 0}});
  // The azimuths are about one degree off, far beyond the tolerance, so the rays count as
  // different although angle and time agree.
  cases.push_back({"other rays", sweep(0.5f, 2, {"VRADH"}, {1, 91, 181, 271}), {{"DBZH"}, {"VRADH"}}, {0, 1, 0, 0}});
  {
    Sweep misfit = sweep(0.5f, 2, {"VRADH"});
    // The sweep itself matches, but its gates cannot be placed on the base's range. That is why
    // the count lands in kept fields and not in kept sweeps.
    misfit.range = UniformRange{3, 100, 250};
    cases.push_back({"gates that do not fit", std::move(misfit), {{"DBZH"}, {"VRADH"}}, {0, 0, 1, 0}});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sweep> first;
    // Rebuilt for every case, since the merge consumes its input. The 0.01 azimuth still matches
    // the default 0 of the other cases.
    first.push_back(sweep(0.5f, 0, {"DBZH"}, {0.01f, 90, 180, 270}));
    std::vector<Sweep> second;
    second.push_back(std::move(c.second));
    auto r = merge_volumes(parts_of(part(std::move(first)), part(std::move(second))));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second, c.report);
    std::vector<std::vector<std::string>> after;
    // Where both sweeps have angle 0.5, the base's comes first because the sort is stable.
    for (const auto& s : r->first.sweeps) after.push_back(names(s));
    EXPECT_EQ(after, c.sweeps_after);
  }
}

TEST(MergeVolumes, MovesBuffersAndFillsRayVariables) {
  std::vector<Sweep> first;
  first.push_back(sweep(0.5f, 0, {"DBZH"}));
  // The two NaN entries take 30 from the second part while the two 20s stay, giving 30, 20, 30,
  // 20.
  first[0].ray_variables.nyquist_velocity = std::vector<float>{NaN, 20, NaN, 20};
  std::vector<Sweep> second;
  second.push_back(sweep(0.5f, 1, {"VRADH"}));
  second[0].ray_variables.nyquist_velocity = std::vector<float>{30, 30, 30, 30};
  // The first part has no n_samples at all, so the whole vector is taken over.
  second[0].ray_variables.n_samples = std::vector<int32_t>{64, 64, 64, 64};
  second[0].range = UniformRange{2, 250, 500};  // coarser gates lie on the finer range with stride 2
  // Recorded before the merge; finding the same address afterwards shows that the gate values were
  // moved through every step and not copied.
  const uint8_t* buffer = std::get<IntData<uint8_t>>(second[0].fields[0].data.base()).values.data();
  auto r = merge_volumes(parts_of(part(std::move(first)), part(std::move(second))));
  ASSERT_TRUE(r);
  const Sweep& s = r->first.sweeps[0];
  ASSERT_EQ(s.fields.size(), 2u);
  EXPECT_EQ(std::get<IntData<uint8_t>>(s.fields[1].data.base()).values.data(), buffer);
  EXPECT_EQ(s.fields[1].first_gate, 0u);
  EXPECT_EQ(s.fields[1].gate_stride, 2u);
  EXPECT_EQ(*s.ray_variables.nyquist_velocity, (std::vector<float>{30, 20, 30, 20}));
  EXPECT_EQ(*s.ray_variables.n_samples, (std::vector<int32_t>{64, 64, 64, 64}));
}

TEST(MergeVolumes, EarlierPartMovesTheReference) {
  std::vector<Sweep> first;
  first.push_back(sweep(0.5f, 0, {"DBZH"}));
  // The base's reference is 10 s and the other part's is 0 s, so the merge must move the base back
  // to the earlier reference and add 10 to its own times.
  Volume base = part(std::move(first), 10);
  base.calibrations.push_back(RadarCalibration{});
  // Expected to become 12.0, shifted by the same 10 s as the ray times.
  base.calibrations[0].time = 2.0;
  base.time_coverage = std::pair{at_second(10), at_second(13)};
  std::vector<Sweep> second;
  second.push_back(sweep(1.5f, 0, {"DBZH"}));
  Volume earlier = part(std::move(second), 0);
  earlier.time_coverage = std::pair{at_second(0), at_second(3)};
  auto r = merge_volumes(parts_of(std::move(base), std::move(earlier)));
  ASSERT_TRUE(r);
  const Volume& v = r->first;
  EXPECT_EQ(v.time_reference, at_second(0));
  EXPECT_EQ(v.sweeps[0].time[0], 10.0) << "base ray times grow by 10 s";
  EXPECT_EQ(v.sweeps[1].time[0], 0.0);
  EXPECT_EQ(*v.calibrations[0].time, 12.0) << "calibration times stay on the ray times' reference";
  // Begin comes from the earlier part and end from the base, so the result covers both.
  EXPECT_EQ(v.time_coverage, (std::pair{at_second(0), at_second(13)}));

  // A later part's ray times are shifted onto the base's reference.
  std::vector<Sweep> a;
  a.push_back(sweep(0.5f, 0, {"DBZH"}));
  std::vector<Sweep> b;
  b.push_back(sweep(0.5f, 0, {"VRADH"}));
  // References 0 and 30 s turn the second sweep's start from 0 into 30, still inside the 60 s
  // window.
  auto joined = merge_volumes(parts_of(part(std::move(a), 0), part(std::move(b), 30)));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->first.sweeps.size(), 1u) << "30 s apart joins";
}

// A merged volume keeps the base's records only: every part's warnings, and the first part that
// stopped short, come along naming their part.
TEST(MergeVolumes, CarriesEveryPartsWarningsAndIncompleteness) {
  Volume a = part({});
  // With a path the label includes it in parentheses; the other two parts have none and are named
  // by number only.
  a.provenance.source_path = "a.ar2v";
  a.provenance.warnings = {"sweep 0 renamed"};
  Volume b = part({});
  b.provenance.warnings = {"the input ends inside a record: truncated LDM record 3", "position absent"};
  b.provenance.incomplete = "incomplete volume: the input ends inside sweep 1";
  Volume c = part({});
  // Part 2 is already incomplete, so this text is not carried over: only the first in part order
  // is kept.
  c.provenance.incomplete = "incomplete volume: the input ends after sweep 0 with no end-of-volume radial";
  std::vector<Volume> parts = parts_of(std::move(a), std::move(b));
  parts.push_back(std::move(c));
  auto r = merge_volumes(std::move(parts));
  ASSERT_TRUE(r);
  const Volume& v = r->first;
  EXPECT_EQ(v.provenance.warnings,
            (std::vector<std::string>{"part 1 of 3 (a.ar2v): sweep 0 renamed",
                                      "part 2 of 3: the input ends inside a record: truncated LDM record 3",
                                      "part 2 of 3: position absent"}));
  EXPECT_EQ(v.provenance.incomplete, "part 2 of 3: incomplete volume: the input ends inside sweep 1");
  // The base part had no incompleteness of its own; the one carried over from part 2 makes the
  // merged volume incomplete.
  EXPECT_FALSE(v.complete());
  // A single part keeps its own texts unchanged.
  Volume d = part({});
  d.provenance.warnings = {"w"};
  std::vector<Volume> one;
  one.push_back(std::move(d));
  auto single = merge_volumes(std::move(one));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->first.provenance.warnings, std::vector<std::string>{"w"});
  EXPECT_TRUE(single->first.complete());
}

TEST(MergeReport, Note) {
  // Moved fields alone are the expected outcome and produce no line.
  EXPECT_FALSE((MergeReport{3, 0, 0, 0}.note()));
  // Four different counts show that each number lands in its own place in the sentence.
  EXPECT_EQ(*(MergeReport{1, 2, 3, 4}.note()),
            "note: merge moved 1 field(s); kept 2 sweep(s) of other rays or collection time and 3 field(s) of other "
            "gates as sweeps of their own; dropped 4 field(s) whose name the sweep already had");
}

TEST(FillF32, Rules) {
  std::optional<std::vector<float>> target;
  // Two entries for three rays: the source is ignored and the absent target stays absent.
  fill_f32(target, std::vector<float>{1, 2}, 3);
  EXPECT_FALSE(target) << "source of another length";
  fill_f32(target, std::vector<float>{1, 2, 3}, 3);
  EXPECT_EQ(*target, (std::vector<float>{1, 2, 3}));
  // Only the NaN entries are replaced; the 5 is kept over the source's 2.
  target = std::vector<float>{NaN, 5, NaN};
  fill_f32(target, std::vector<float>{1, 2, 3}, 3);
  EXPECT_EQ(*target, (std::vector<float>{1, 5, 3}));
  // A target of the wrong length is replaced as a whole, so its 9 does not survive.
  target = std::vector<float>{9};
  fill_f32(target, std::vector<float>{1, 2, 3}, 3);
  EXPECT_EQ(*target, (std::vector<float>{1, 2, 3}));
}

}  // namespace merge_test
}  // namespace mirvok_radar_core::model
