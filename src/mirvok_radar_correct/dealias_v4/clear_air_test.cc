// The volume dealiaser on sweeps without a fold: clear-air noise, sparse speckled gates and
// near-radar clutter streaks stay in their raw Nyquist interval; the same wind folded still
// unfolds; shared KFTG (clear air and light snow) gets no 50–70 m/s winds.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"
#include "mirvok_radar_correct/dealias_v4/test_volume.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct::dealias_v4 {
namespace {

using namespace testing;
using mirvok_radar_core::model::Quantity;
using mirvok_radar_correct::median_nyquist_mps;
using mirvok_radar_correct::velocity_grid;

TEST(ClearAir, NoFoldInventsNearlyNoFold) {
  // amplitude, Nyquist, noise share, scatter, coverage: the wind stays inside the interval but
  // for its scatter, which takes 1 to 8 % of the gates beyond the Nyquist velocity (truly
  // folded). Hardly a gate is moved to no true interval: noise, or wind to the wrong one.
  const std::vector<ClearAir> cases = {
      {10.0f, 12.0f, 0.15f, 3.0f, 0.6f, 1}, {12.0f, 16.0f, 0.2f, 5.0f, 0.5f, 1},  {18.0f, 24.0f, 0.15f, 8.0f, 0.6f, 3},
      {15.0f, 30.0f, 0.2f, 6.0f, 0.4f, 4},  {14.0f, 20.0f, 0.1f, 4.0f, 0.7f, 5},  {17.0f, 28.0f, 0.25f, 7.0f, 0.5f, 6},
  };
  for (const auto& c : cases) {
    for (const auto* els : {&ONE_TILT, &THREE_TILTS}) {
      const auto w = clear_air_volume(c, *els);
      const Tally t = tally(w.volume, dealias_volume(w.volume, nullptr, nullptr), w.truth);
      ASSERT_GT(t.valued, 0u);
      EXPECT_LE(static_cast<double>(t.invented), 0.005 * static_cast<double>(t.valued))
          << c.amplitude << " at " << c.nyquist << " m/s, " << els->size() << " tilts: " << t.invented << " of "
          << t.valued;
    }
  }
}

TEST(ClearAir, FoldedWindStillUnfolds) {
  // The same noise on a wind of 1.5 to 2.5 × Nyquist (three tilts, seed 1): the gates that are
  // not noise put in their true interval, at least as many as before the fold evidence rule.
  struct Case {
    float amplitude, nyquist, share, scatter;
    size_t at_least;
  };
  const std::vector<Case> cases = {
      {20.0f, 10.0f, 0.15f, 3.0f, 18560}, {30.0f, 16.0f, 0.15f, 4.0f, 25831}, {45.0f, 24.0f, 0.15f, 5.0f, 27242},
      {60.0f, 30.0f, 0.1f, 6.0f, 30942},  {30.0f, 12.0f, 0.15f, 3.0f, 24522},
  };
  for (const auto& c : cases) {
    const auto w = clear_air_volume({c.amplitude, c.nyquist, c.share, c.scatter, 0.6f, 1}, THREE_TILTS);
    const Tally t = tally(w.volume, dealias_volume(w.volume, nullptr, nullptr), w.truth);
    EXPECT_GE(t.right, c.at_least) << c.amplitude << " at " << c.nyquist << " m/s, of " << t.signal;
  }
}

TEST(ClearAir, NearRadarClutterStreaksStayInTheirRawInterval) {
  // A smooth ±20 m/s wind (Nyquist 26), every gate valued, with streaks of clutter along 24
  // rays over the first 24 gates: values scattered over the whole interval. Before, such streaks
  // were lifted by an interval; now no gate goes beyond 2 × Nyquist and the wind keeps its values.
  for (const unsigned seed : {1u, 2u, 3u}) {
    auto w = clear_air_volume({20.0f, 26.0f, 0.0f, 1.0f, 1.0f, seed}, THREE_TILTS);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> any(-26.0f, 26.0f);
    std::vector<std::vector<size_t>> streak(w.volume.sweeps.size());
    for (size_t s = 0; s < w.volume.sweeps.size(); ++s) {
      auto& sw = w.volume.sweeps[s];
      Field* f = sw.field(sw.find(Quantity::RadialVelocity)->name);
      auto& values = std::get<mirvok_radar_core::model::FloatData<float>>(f->data).values;
      for (size_t k = 0; k < 24; ++k) {
        const size_t r = (rng() % 360);
        for (size_t g = 0; g < 24; ++g) {
          if (rng() % 3 == 0) continue;
          values[r * f->gates + g] = any(rng);
          w.truth[s][r * f->gates + g] = NaN;
          streak[s].push_back(r * f->gates + g);
        }
      }
    }
    const auto sol = dealias_volume(w.volume, nullptr, nullptr);
    const Tally t = tally(w.volume, sol, w.truth);
    EXPECT_EQ(t.beyond, 0u) << seed;
    EXPECT_EQ(t.right, t.signal) << seed;
    // None is lifted beyond 2 × Nyquist (above); a few specks of the streaks may still move: a
    // clutter value at the interval's edge opposite the wind, whose step lands it within N/2 of
    // every neighbour, looks as a folded speck in rain does. At most one in forty on each tilt.
    for (size_t s = 0; s < streak.size(); ++s) {
      const auto in = velocity_grid(*w.volume.sweeps[s].find(Quantity::RadialVelocity));
      const auto out = decoded(sol.tilts[s]->field);
      size_t moved = 0;
      for (const size_t i : streak[s]) moved += std::fabs(out[i] - in[i]) > 26.0f;
      EXPECT_LE(moved * 40, streak[s].size()) << seed << " tilt " << s << ": " << moved << " of " << streak[s].size();
    }
  }
}

// Shared KFTG, clear air and light snow (Nyquist 28.4 m/s): raw has no gate beyond 2 × Nyquist;
// the dealiased 0.5° sweep kept 2,403 of them once (patches lifted by one to three intervals),
// and noisy areas lifted by one interval without a fold at their borders kept 278 in all.
TEST(ClearAir, KftgSnowGetsNoInventedWinds) {
  auto vol = read_level2(std::filesystem::path(MIRVOK_SHARED_DATA_DIR).parent_path() / "more-data",
                         "Level2_KFTG_20150430_1419.ar2v");
  if (!vol) GTEST_SKIP() << "no shared KFTG volume";
  const auto sol = dealias_volume(*vol, nullptr, nullptr);
  ASSERT_GT(sol.velocity_tilts, 0u);
  Tally all;
  for (size_t s = 0; s < vol->sweeps.size(); ++s) {
    if (!sol.tilts[s]) continue;
    V4VolumeSolution one;
    one.tilts.resize(vol->sweeps.size());
    one.tilts[s] = V4TiltSolution{sol.tilts[s]->field.clone(), {}, {}, 0, 0, s, 0.0, 0.0, 0.0f, {}};
    const Tally t = tally(*vol, one, {});
    if (s == 1) {
      EXPECT_LT(t.beyond, 250u) << t.beyond << " of " << t.valued;
    }
    all.valued += t.valued;
    all.raw += t.raw;
    all.beyond += t.beyond;
  }
  EXPECT_GE(static_cast<double>(all.raw), 0.99 * static_cast<double>(all.valued)) << all.raw << " of " << all.valued;
  EXPECT_LE(static_cast<double>(all.beyond), 0.001 * static_cast<double>(all.valued)) << all.beyond;
}

}  // namespace
}  // namespace mirvok_radar_correct::dealias_v4
