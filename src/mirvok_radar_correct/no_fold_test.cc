// Clear-air sweeps: a smooth wind with noisy, speckled coverage. Where the wind stays inside the
// Nyquist interval no method may move gates out of their raw interval; where the same wind folds,
// every method still puts the gates that are not noise into their true interval.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_correct/dealias.h"
#include "mirvok_radar_correct/dealias_pyart.h"
#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"
#include "mirvok_radar_correct/test_sweep.h"
#include "mirvok_radar_io_nexrad/read.h"

namespace mirvok_radar_correct {
namespace no_fold_test {

using namespace testing;
using mirvok_radar_core::model::Quantity;

constexpr size_t ROWS = 360;
constexpr size_t GATES = 240;

struct Weather {
  std::string name;
  float amplitude;     // of the radial wind, m/s
  float nyquist;       // m/s
  float uniform_share;  // gates whose value is uniform over the whole interval
  float scatter;       // half width of the uniform scatter of the other gates, m/s
  float coverage;      // share of gates with a value
  uint32_t seed;
};

struct Clear {
  std::vector<float> raw;    // rows × gates, NaN without a value
  std::vector<float> truth;  // the unfolded value of each gate (noise included)
  std::vector<uint8_t> noise;  // 1 for a gate of uniform noise
};

// A wind turning with azimuth and growing slowly with range, sampled on speckled patches of echo.
Clear clear_air(const Weather& w) {
  std::mt19937 rng(w.seed);
  auto unit = [&] { return static_cast<float>(rng() >> 8) * (1.0f / 16777216.0f); };  // [0, 1)
  const float n = w.nyquist;
  Clear c;
  c.raw.assign(ROWS * GATES, NaN);
  c.truth.assign(ROWS * GATES, NaN);
  c.noise.assign(ROWS * GATES, 0);
  // Echo patches: a coarse random mask, each gate of a patch then kept by chance.
  constexpr size_t CELL = 6;
  std::vector<float> patch((ROWS / CELL + 1) * (GATES / CELL + 1));
  for (float& p : patch) p = unit();
  for (size_t r = 0; r < ROWS; ++r) {
    const double az = (static_cast<double>(r) + 0.5) * 2.0 * std::numbers::pi / ROWS;
    for (size_t g = 0; g < GATES; ++g) {
      const size_t i = r * GATES + g;
      const bool echo = patch[(r / CELL) * (GATES / CELL + 1) + g / CELL] < w.coverage + 0.25f;
      if (!echo || unit() > w.coverage + 0.25f) continue;
      const float wind =
          w.amplitude * static_cast<float>(std::cos(az - 0.6)) * (0.85f + 0.15f * static_cast<float>(g) / GATES);
      float t = wind + w.scatter * (2.0f * unit() - 1.0f);
      if (unit() < w.uniform_share) {
        c.noise[i] = 1;
        t = n * (2.0f * unit() - 1.0f);
      }
      c.truth[i] = t;
      c.raw[i] = t - (n + n) * std::round(t / (n + n));
    }
  }
  return c;
}

Sweep sweep_of(const Clear& c, float n) { return closed_velocity_sweep(ROWS, GATES, n, c.raw); }

struct Outcome {
  size_t valued = 0;
  size_t kept = 0;        // gates left in their raw interval
  size_t clean = 0;       // gates that are not noise
  size_t clean_true = 0;  // of them, in their true interval
  size_t raw_true = 0;    // of them, whose raw value already lies in the true interval
};

Outcome judge(const Clear& c, const std::vector<float>& out, float n) {
  Outcome o;
  for (size_t i = 0; i < c.raw.size(); ++i) {
    if (std::isnan(c.raw[i])) continue;
    ++o.valued;
    o.kept += std::fabs(out[i] - c.raw[i]) < n;
    if (c.noise[i] == 0) {
      ++o.clean;
      o.clean_true += std::fabs(out[i] - c.truth[i]) < n;
      o.raw_true += std::fabs(c.raw[i] - c.truth[i]) < n;
    }
  }
  return o;
}

using Method = std::vector<float> (*)(const Sweep&, float);

std::vector<float> region(const Sweep& s, float) { return decoded(dealias_velocity(s, s.fields.front())); }
std::vector<float> pyart_style(const Sweep& s, float) {
  return decoded(dealias_pyart::dealias_velocity_pyart_region(s, s.fields.front()));
}
std::vector<float> volume(const Sweep& s, float) { return volume_method_values(s); }

struct Named {
  const char* name;
  Method run;
};
const Named METHODS[] = {{"region", region}, {"pyart", pyart_style}, {"volume", volume}};

// Winds (scatter included) inside the interval, from a narrow one to a wide one, with light to
// heavy noise.
const std::vector<Weather> CALM = {
    {"10 m/s in 14, light noise", 10.0f, 14.0f, 0.08f, 3.0f, 0.55f, 1},
    {"12 m/s in 20, heavy noise", 12.0f, 20.0f, 0.20f, 8.0f, 0.45f, 2},
    {"14 m/s in 21, uniform share 30 %", 14.0f, 21.0f, 0.30f, 6.0f, 0.40f, 3},
    {"18 m/s in 24, sparse", 18.0f, 24.0f, 0.15f, 5.0f, 0.30f, 4},
    {"16 m/s in 26.5, wide noise", 16.0f, 26.5f, 0.25f, 8.0f, 0.50f, 5},
    {"10 m/s in 30", 10.0f, 30.0f, 0.20f, 5.0f, 0.45f, 6},
};

TEST(NoFold, ClearAirStaysInItsRawInterval) {
  for (const Weather& w : CALM) {
    const Clear c = clear_air(w);
    const Sweep s = sweep_of(c, w.nyquist);
    // The single-sweep methods; the volume method's guard is given no fold evidence yet.
    for (const Named& m : std::span(METHODS).first(2)) {
      const Outcome o = judge(c, m.run(s, w.nyquist), w.nyquist);
      ASSERT_GT(o.valued, ROWS * GATES / 10);
      EXPECT_GE(static_cast<double>(o.kept), 0.995 * static_cast<double>(o.valued))
          << m.name << ", " << w.name << ": " << o.valued - o.kept << " of " << o.valued << " gates moved";
    }
  }
}

struct Folded {
  Weather weather;
  size_t true_at_least[3];  // non-noise gates in their true interval: region, pyart, volume
};

// Winds of one and a half to two and a half times the Nyquist velocity. The lower bounds are what
// each method unfolded before it learnt to leave noise alone, save one: on the sparse sweep at
// Nyquist 6 the volume method once put 7,166 clean gates in their true interval, but only by
// joining regions of one or two gates across boundaries of a few scattered samples, which moved
// 1,114 clean gates out of a right raw interval and painted 850 gates beyond twice the Nyquist
// velocity. It now leaves that shattered sweep raw; finding its folds without such joins is still
// to be done, so its bound is the raw field's (0 below).
const std::vector<Folded> FOLDED = {
    {{"12 m/s in 8, heavy noise", 12.0f, 8.0f, 0.20f, 6.0f, 0.45f, 11}, {7546, 14919, 6252}},
    {{"16 m/s in 8", 16.0f, 8.0f, 0.10f, 3.0f, 0.55f, 12}, {801, 49247, 7714}},
    {{"18 m/s in 10", 18.0f, 10.0f, 0.15f, 4.0f, 0.50f, 13}, {3837, 41424, 10415}},
    {{"18 m/s in 12, uniform share 30 %", 18.0f, 12.0f, 0.30f, 5.0f, 0.40f, 14}, {10155, 19621, 6124}},
    {{"15 m/s in 6, sparse", 15.0f, 6.0f, 0.10f, 3.0f, 0.30f, 15}, {6508, 17662, 0}},
};

TEST(NoFold, FoldedClearAirStillUnfolds) {
  for (const Folded& f : FOLDED) {
    const Weather& w = f.weather;
    const Clear c = clear_air(w);
    const Sweep s = sweep_of(c, w.nyquist);
    for (size_t k = 0; k < 3; ++k) {
      const Outcome o = judge(c, METHODS[k].run(s, w.nyquist), w.nyquist);
      // A bound of 0 stands for the raw field's own count.
      const size_t bound = f.true_at_least[k] != 0 ? f.true_at_least[k] : o.raw_true;
      EXPECT_GE(o.clean_true, bound) << METHODS[k].name << ", " << w.name;
    }
  }
}

// With more than one thread the region method makes its guard's first step on a guess beside
// other work, kept or given up by which solution wins (given up on these sweeps, which keep their
// free solutions): the output and the guard's counts are those of one thread.
TEST(NoFold, RegionMethodTheSameAtAnyThreadCount) {
  std::vector<Weather> all = CALM;
  for (const Folded& f : FOLDED) all.push_back(f.weather);
  size_t put_back = 0;
  for (const Weather& w : all) {
    const Clear c = clear_air(w);
    const Sweep s = sweep_of(c, w.nyquist);
    put_back += expect_same_on_one_thread(
                    [&](FoldGuardResult* guard) { return dealias_velocity(s, s.fields.front(), guard); }, w.name)
                    .second;
  }
  EXPECT_GT(put_back, 0u);
}

}  // namespace no_fold_test
}  // namespace mirvok_radar_correct
