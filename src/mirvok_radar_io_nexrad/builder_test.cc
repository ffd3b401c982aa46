// The volume builder on its own: sweep assignment, time reference, moments becoming fields,
// the sweep cap, and the time-reference move of the finishing step.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/builder.h"

namespace mirvok_radar_io_nexrad::builder {
namespace {

// 2016-06-01 is day 16953 counting 1970-01-01 as day 1; 12:00:00 is 43 200 000 ms.
constexpr uint16_t DAY = 16953;
constexpr uint32_t NOON = 43'200'000;

VolumeBuilder fresh() { return VolumeBuilder("KTST", "AR2V0006.001", (int64_t{DAY} - 1) * 86'400'000 + NOON, Level2Wrapper::Uncompressed); }

size_t ray(VolumeBuilder& b, uint8_t status, uint8_t elnum, float el, uint32_t ms = NOON) {
  auto s = b.sweep_for_radial(status, status, elnum, el);
  EXPECT_TRUE(s.has_value());
  RayHeaderValues v;
  v.radial_status = status;
  v.azimuth_number = static_cast<uint16_t>(b.volume.sweeps[*s].ray_count() + 1);
  auto r = b.push_ray(*s, DAY, ms, 0, 0.0f, el, 0.0f, 0.0f, false, status, status, v, 360);
  EXPECT_TRUE(r.has_value());
  return *s;
}

TEST(Level2Builder, SweepAssignmentCases) {
  struct Case {
    const char* name;
    std::vector<float> pattern;                                // the coverage pattern's cut angles
    std::vector<std::tuple<uint8_t, uint8_t, float>> radials;  // status, elevation number, angle
    std::vector<size_t> rays;                                  // per sweep
    std::vector<uint16_t> numbers = {};                        // per sweep, when given
  };
  const std::vector<float> vcp = {0.5f, 1.5f, 2.4f};
  const Case cases[] = {
      {"a start status always opens a sweep", {}, {{3, 1, 0.5f}, {1, 1, 0.5f}, {0, 1, 0.5f}}, {2, 1}},
      {"an intermediate radial joins by elevation number", {}, {{3, 1, 0.5f}, {0, 2, 1.5f}, {1, 1, 7.0f}}, {2, 1}},
      // A cut whose start was lost keeps to itself: its radials do not join the cut before it at
      // (nearly) the same angle, nor an earlier one.
      {"a numbered radial at another cut's angle opens its own sweep", {}, {{3, 3, 1.42f}, {1, 3, 1.42f}, {1, 4, 1.45f}},
       {2, 1}},
      {"and so at an earlier cut's angle", {}, {{3, 1, 0.5f}, {0, 2, 1.5f}, {1, 3, 0.5f}}, {1, 1, 1}},
      // Radials without a number: the status marks the cuts, the angle checks. A cut's first
      // radials may lie off its angle while the antenna settles, moving a little each radial.
      {"unnumbered radials follow the status", {},
       {{3, 0, 0.71f}, {1, 0, 0.62f}, {1, 0, 0.53f}, {2, 0, 0.48f}, {0, 0, 0.48f}, {1, 0, 0.5f}, {4, 0, 0.5f}},
       {4, 3}},
      {"an unnumbered radial after its cut's end opens a sweep", {}, {{3, 0, 0.5f}, {2, 0, 0.5f}, {1, 0, 0.5f}}, {2, 1}},
      {"an unnumbered radial far from its open cut's angle opens a sweep", {},
       {{3, 0, 0.5f}, {1, 0, 0.5f}, {1, 0, 0.5f}, {1, 0, 0.9f}}, {3, 1}},
      // A number beyond the pattern's cuts is no cut's: the radial goes by status and angle.
      {"a number beyond the pattern stays in its cut", vcp, {{3, 1, 0.5f}, {1, 200, 0.5f}, {2, 1, 0.5f}}, {3}},
      {"a number within the pattern is a cut's", vcp, {{3, 1, 0.5f}, {1, 3, 0.5f}, {2, 1, 0.5f}}, {2, 1}},
      // A cut whose start radial carries no usable number: its numbered radials join it while
      // they lie at its angle, and the sweep takes their number.
      {"a start radial beyond the pattern", vcp, {{3, 1, 0.5f}, {2, 1, 0.5f}, {0, 200, 1.42f}, {1, 2, 1.5f}, {2, 2, 1.5f}},
       {2, 3}, {1, 2}},
      {"a start radial numbered 0", vcp, {{3, 1, 0.5f}, {2, 1, 0.5f}, {0, 0, 1.42f}, {1, 2, 1.5f}, {2, 2, 1.5f}},
       {2, 3}, {1, 2}},
      {"the volume's first radial numbered 0", vcp, {{3, 0, 0.71f}, {1, 1, 0.5f}, {2, 1, 0.5f}}, {3}, {1}},
      {"but not a numbered radial off its angle", vcp, {{3, 1, 0.5f}, {2, 1, 0.5f}, {0, 200, 1.5f}, {1, 3, 2.4f}},
       {2, 1, 1}, {1, 200, 3}},
      {"nor one after its end", vcp, {{3, 1, 0.5f}, {2, 1, 0.5f}, {0, 0, 1.5f}, {2, 0, 1.5f}, {1, 2, 1.5f}}, {2, 2, 1},
       {1, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeBuilder b = fresh();
    b.vcp_cut_angles = c.pattern;
    for (auto [st, n, el] : c.radials) ray(b, st, n, el);
    std::vector<size_t> rays;
    std::vector<uint16_t> numbers;
    for (const auto& sw : b.volume.sweeps) {
      rays.push_back(sw.ray_count());
      numbers.push_back(sw.elevation_number.value_or(0));
    }
    EXPECT_EQ(rays, c.rays);
    if (!c.numbers.empty()) EXPECT_EQ(numbers, c.numbers);
  }
}

// A cut of one radial carries only its start status, so nothing tells it from a cut whose other
// radials were lost: wherever it stands, it reads cut short. The cuts about it read whole.
TEST(Level2Builder, OneRadialCutsReadCutShort) {
  struct Case {
    const char* name;
    std::vector<std::tuple<uint8_t, uint8_t, float>> radials;  // status, elevation number, angle
    std::vector<bool> complete;
  };
  const Case cases[] = {
      {"between two cuts", {{3, 1, 0.5f}, {1, 1, 0.5f}, {2, 1, 0.5f}, {0, 2, 1.5f}, {5, 3, 2.4f}, {4, 3, 2.4f}},
       {true, false, true}},
      {"the last cut", {{3, 1, 0.5f}, {1, 1, 0.5f}, {2, 1, 0.5f}, {5, 2, 1.5f}}, {true, false}},
      {"the only cut", {{3, 1, 0.5f}}, {false}},
      {"followed by a later cut's intermediate radial", {{3, 1, 0.5f}, {2, 1, 0.5f}, {0, 2, 1.5f}, {1, 3, 2.4f}, {4, 3, 2.4f}},
       {true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeBuilder b = fresh();
    for (auto [st, n, el] : c.radials) ray(b, st, n, el);
    auto done = std::move(b).finish();
    ASSERT_TRUE(done.has_value()) << done.error().message();
    std::vector<bool> complete;
    for (const auto& sw : done->volume.sweeps) complete.push_back(sw.complete);
    EXPECT_EQ(complete, c.complete);
    EXPECT_FALSE(done->volume.complete());
    EXPECT_FALSE(done->volume.provenance.warnings.empty());
  }
}

// A cut lost whole between two cuts read, or before the first, makes the volume incomplete with
// a warning naming its elevation number and the angle the coverage pattern gives it. A volume
// ended early (AVSET) or with supplemental low cuts numbered on is whole.
TEST(Level2Builder, CutsLostWholeAreNamed) {
  struct Case {
    const char* name;
    std::vector<float> pattern;
    std::vector<std::pair<uint8_t, float>> cuts;  // elevation number, angle; the last ends the volume
    std::vector<std::string> warnings;
  };
  const std::vector<float> vcp = {0.5f, 1.45f, 2.4f, 3.35f};
  const Case cases[] = {
      {"whole", vcp, {{1, 0.5f}, {2, 1.45f}, {3, 2.4f}, {4, 3.35f}}, {}},
      {"a cut out of the middle", vcp, {{1, 0.5f}, {2, 1.45f}, {4, 3.35f}},
       {"incomplete volume: elevation cut 3 (2.4 deg) is missing between sweeps 1 and 2"}},
      {"two cuts", vcp, {{1, 0.5f}, {4, 3.35f}},
       {"incomplete volume: elevation cut 2 (1.45 deg) is missing between sweeps 0 and 1",
        "incomplete volume: elevation cut 3 (2.4 deg) is missing between sweeps 0 and 1"}},
      {"the first cut", vcp, {{2, 1.45f}, {3, 2.4f}, {4, 3.35f}},
       {"incomplete volume: elevation cut 1 (0.5 deg) is missing before sweep 0"}},
      {"no pattern to give the angle", {}, {{1, 0.5f}, {3, 2.4f}},
       {"incomplete volume: elevation cut 2 is missing between sweeps 0 and 1"}},
      {"ended early by design", vcp, {{1, 0.5f}, {2, 1.45f}}, {}},
      {"a supplemental low cut numbered on", {0.5f, 0.9f, 0.5f, 1.3f}, {{1, 0.5f}, {2, 0.9f}, {3, 0.5f}, {4, 1.3f}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeBuilder b = fresh();
    b.vcp_cut_angles = c.pattern;
    for (size_t k = 0; k < c.cuts.size(); ++k) {
      const auto [n, el] = c.cuts[k];
      ray(b, k == 0 ? 3 : 0, n, el);
      ray(b, k + 1 == c.cuts.size() ? 4 : 2, n, el);
    }
    auto done = std::move(b).finish();
    ASSERT_TRUE(done.has_value()) << done.error().message();
    const auto& v = done->volume;
    EXPECT_EQ(v.provenance.warnings, c.warnings);
    EXPECT_EQ(v.complete(), c.warnings.empty());
    EXPECT_EQ(v.provenance.incomplete,
              c.warnings.empty() ? std::nullopt : std::optional<std::string>(c.warnings.front()));
    for (const auto& sw : v.sweeps) EXPECT_TRUE(sw.complete);
  }
}

// Elevation numbers that name no cut (0, or beyond the coverage pattern's cuts) leave each
// radial in the cut its status and angle put it in, with one warning for them; a lone radial's
// number reads no cut, so no cuts before it are named missing. A cut whose start radial carries
// no usable number takes the number of its other radials; a cut none of whose radials carries
// one counts as the pattern's cut where it stands, when it lies at that cut's angle.
TEST(Level2Builder, RadialsWithoutAUsableNumberKeepTheirCuts) {
  enum class Which { Start, Middle, All };
  struct Stray {
    uint8_t number;
    size_t sweep;
    Which radials;  // of that sweep, carrying `number` instead of their own
  };
  struct Case {
    const char* name;
    std::vector<float> pattern;
    uint8_t number;  // every radial's number (cut k's is k + 1 when this is 1)
    std::optional<Stray> stray;
    size_t sweeps;
    std::vector<std::string> warnings;  // exactly, or none naming a cut missing when empty
    bool whole;
  };
  const std::vector<float> vcp = {0.5f, 1.45f, 2.4f, 3.35f};
  auto beyond = [](uint8_t number, size_t radials) {
    return fmt::format("sweep 1: {} radial{} carr{} elevation number {}, beyond the 4 cuts of the coverage pattern: "
                       "placed by radial status and angle",
                       radials, radials == 1 ? "" : "s", radials == 1 ? "ies" : "y", number);
  };
  auto unnumbered = [](size_t radials) {
    return fmt::format(
        "{} of 12 radials carry no elevation number: their cuts are taken from the radial status and angle", radials);
  };
  const Case cases[] = {
      {"every number 0", vcp, 0, std::nullopt, 4, {unnumbered(12)}, true},
      {"a number beyond the pattern", vcp, 1, Stray{200, 1, Which::Middle}, 4, {beyond(200, 1)}, true},
      {"a stray number with no pattern", {}, 1, Stray{9, 1, Which::Middle}, 5, {}, false},
      {"a start radial beyond the pattern", vcp, 1, Stray{200, 1, Which::Start}, 4, {beyond(200, 1)}, true},
      {"a start radial numbered 0", vcp, 1, Stray{0, 1, Which::Start}, 4, {unnumbered(1)}, true},
      {"the volume's first radial numbered 0", vcp, 1, Stray{0, 0, Which::Start}, 4, {unnumbered(1)}, true},
      {"a whole cut beyond the pattern", vcp, 1, Stray{200, 1, Which::All}, 4, {beyond(200, 3)}, true},
      {"a whole cut numbered 0", vcp, 1, Stray{0, 1, Which::All}, 4, {unnumbered(3)}, true},
      {"a whole cut beyond the pattern, off its cut's angle", {0.5f, 2.0f, 2.4f, 3.35f}, 1,
       Stray{200, 1, Which::All}, 4,
       {beyond(200, 3), "incomplete volume: elevation cut 2 (2 deg) is missing between sweeps 0 and 2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeBuilder b = fresh();
    b.vcp_cut_angles = c.pattern;
    for (uint8_t k = 0; k < 4; ++k) {
      const uint8_t n = c.number == 0 ? 0 : static_cast<uint8_t>(k + 1);
      const float el = vcp[k];
      const uint8_t statuses[3] = {static_cast<uint8_t>(k == 0 ? 3 : 0), 1, static_cast<uint8_t>(k == 3 ? 4 : 2)};
      for (size_t r = 0; r < 3; ++r) {
        const Which which = r == 0 ? Which::Start : Which::Middle;  // the end radial is only in All
        const bool stray = c.stray && c.stray->sweep == k &&
                           (c.stray->radials == Which::All || (r < 2 && c.stray->radials == which));
        ray(b, statuses[r], stray ? c.stray->number : n, el);
      }
    }
    auto done = std::move(b).finish();
    ASSERT_TRUE(done.has_value()) << done.error().message();
    const auto& v = done->volume;
    EXPECT_EQ(v.sweeps.size(), c.sweeps);
    if (!c.warnings.empty()) {
      EXPECT_EQ(v.provenance.warnings, c.warnings);
    } else {
      EXPECT_LE(v.provenance.warnings.size(), 3u);
      for (const auto& w : v.provenance.warnings) EXPECT_EQ(w.find("elevation cut"), std::string::npos) << w;
    }
    EXPECT_EQ(v.complete(), c.whole);
    if (c.whole) {
      for (const auto& sw : v.sweeps) EXPECT_EQ(sw.ray_count(), 3u);
    }
  }
}

TEST(Level2Builder, TheCutCapNamesItsLimit) {
  VolumeBuilder b = fresh();
  for (int i = 0; i < 1024; ++i) ray(b, 0, 1, 0.5f);
  auto s = b.sweep_for_radial(0, 0, 1, 0.5f);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "decode limit exceeded: Level II volume starts more than 1024 elevation cuts");
}

TEST(Level2Builder, TheFirstRayFixesTheReferenceAndFinishMovesItBack) {
  VolumeBuilder b = fresh();
  ray(b, 3, 1, 0.5f, NOON + 750);
  EXPECT_DOUBLE_EQ(b.volume.sweeps[0].time[0], 0.75);
  ray(b, 1, 1, 0.5f, NOON - 2500);  // 2.5 s before the reference
  auto done = std::move(b).finish();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  const auto& v = done->volume;
  EXPECT_EQ(v.time_reference.second_of_day, NOON / 1000 - 3);
  EXPECT_DOUBLE_EQ(v.sweeps[0].time[0], 3.75);
  EXPECT_DOUBLE_EQ(v.sweeps[0].time[1], 0.5);
  EXPECT_EQ(v.global_attrs.ray_times_increase, false);
  EXPECT_EQ(v.sweeps[0].complete, false);  // no radial closed the sweep
}

// Per-ray header columns that do not hold one entry per ray are not attached, and the metadata
// errors say so with the sweep and both counts.
TEST(Level2Builder, RayColumnsOfAnotherCountAreReported) {
  VolumeBuilder b = fresh();
  ray(b, 3, 1, 0.5f);
  ray(b, 1, 1, 0.5f);
  ray(b, 4, 1, 0.5f);
  b.sweep_states[0].columns.radial_status.pop_back();
  auto done = std::move(b).finish();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->metadata.errors,
            std::vector<std::string>{"sweep 0: per-ray header values left out: 2 entries for 3 rays"});
  for (const auto& ev : done->volume.sweeps[0].extra_variables) EXPECT_NE(ev.name, "nexrad_radial_status");
}

MomentData moment(const char* name, uint64_t gates, int first, int spacing, std::vector<uint8_t>& data) {
  MomentData m;
  m.name = {static_cast<uint8_t>(name[0]), static_cast<uint8_t>(name[1]), static_cast<uint8_t>(name[2])};
  m.gate_count = gates;
  m.first_gate_m = first;
  m.gate_spacing_m = spacing;
  m.scale = 2.0f;
  m.offset = 129.0f;
  data.assign(gates, 7);
  m.data = Bytes(reinterpret_cast<const std::byte*>(data.data()), data.size());
  return m;
}

TEST(Level2Builder, MomentsBecomeFields) {
  VolumeBuilder b = fresh();
  std::vector<uint8_t> d0, d1, d2;
  const size_t s = ray(b, 3, 1, 0.5f);
  ASSERT_TRUE(b.push_moment(s, 0, moment("SW ", 10, 250, 250, d0), 360).has_value());
  ray(b, 1, 1, 0.5f);
  // S, W and a NUL byte name the same field through a second slot.
  ASSERT_TRUE(b.push_moment(s, 1, moment("SW\0", 10, 250, 250, d1), 360).has_value());
  // A moment off the sweep's range grid is left out of the sweep, and the sweep's record of what
  // it left out names the moment, its geometry and the rays it lost; the read goes on.
  ASSERT_TRUE(b.push_moment(s, 1, moment("DOP", 10, 260, 250, d2), 360).has_value());
  ASSERT_EQ(b.volume.sweeps[0].fields.size(), 1u);
  ASSERT_EQ(b.sweep_states[0].left_out.size(), 1u);
  const LeftOutGates& lost = b.sweep_states[0].left_out[0];
  EXPECT_EQ(lost.field, "DOP");
  EXPECT_TRUE(lost.whole_moment);
  EXPECT_EQ(lost.first_ray, 1u);
  EXPECT_EQ(lost.rays, 1u);
  EXPECT_EQ(lost.reason,
            "gates (first centre 260 m, spacing 250 m) do not align with the sweep range (first centre 250 m, spacing "
            "250 m)");
  EXPECT_EQ(b.volume.sweeps[0].fields[0].name.as_str(), "WRADH");
  EXPECT_EQ(b.volume.sweeps[0].fields[0].rows, 2u);
  // 16-bit words into 8-bit storage name the field.
  MomentData wide = moment("SW ", 5, 250, 250, d2);
  wide.word_size = WordSize::Bits16;
  ray(b, 1, 1, 0.5f);
  auto bad = b.push_moment(s, 2, wide, 360);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, NexradError::Kind::InvalidMessage);
  EXPECT_NE(bad.error().message().find("moment WRADH: "), std::string::npos);
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::builder
