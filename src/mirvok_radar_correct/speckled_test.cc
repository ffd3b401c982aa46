// A wind beyond the Nyquist velocity seen by a speckled echo: about half the gates of every ray
// hold a value, scattered, so that most regions are a gate or two. The region method joins
// across the short gaps and unfolds it as it unfolds a whole echo; the Py-ART-style method
// bridges gaps by itself.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "mirvok_radar_correct/dealias.h"
#include "mirvok_radar_correct/dealias_pyart.h"
#include "mirvok_radar_correct/test_sweep.h"

namespace mirvok_radar_correct {
namespace {

using namespace testing;

constexpr size_t ROWS = 360;
constexpr size_t GATES = 200;
constexpr float N = 20.0f;

struct Speckled {
  std::vector<float> truth, raw;
};

// A wind turning with azimuth whose core reaches `core` × N, with a scatter of ±3 m/s, each gate
// valued with the chance `coverage`.
Speckled speckled_wind(float core, float coverage, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> scatter(-3.0f, 3.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Speckled s{std::vector<float>(ROWS * GATES, NaN), std::vector<float>(ROWS * GATES, NaN)};
  for (size_t r = 0; r < ROWS; ++r) {
    const double az = (static_cast<double>(r) + 0.5) * 2.0 * std::numbers::pi / ROWS;
    for (size_t g = 0; g < GATES; ++g) {
      if (unit(rng) > coverage) continue;
      const size_t i = r * GATES + g;
      s.truth[i] = core * N * static_cast<float>(std::cos(az)) + scatter(rng);
      s.raw[i] = s.truth[i] - 2.0f * N * std::round(s.truth[i] / (2.0f * N));
    }
  }
  return s;
}

TEST(Speckled, WindBeyondNyquistUnfoldsAsOnAWholeEcho) {
  struct Case {
    float core, coverage;
  };
  // A jet just beyond the interval (its edge gates fall on either side of it from gate to gate)
  // and one half an interval beyond, each on an echo of 60 % and 50 % of the gates. Before the
  // gaps were bridged the region method put 1,525 of 7,662 folded gates of the jet at 50 % in
  // their true interval and moved 2,282 right ones out of it.
  const std::vector<Case> cases = {{1.08f, 0.6f}, {1.08f, 0.5f}, {1.5f, 0.6f}, {1.5f, 0.5f}};
  for (const Case& c : cases) {
    const Speckled w = speckled_wind(c.core, c.coverage, 7);
    const Sweep s = closed_velocity_sweep(ROWS, GATES, N, w.raw);
    const std::vector<std::pair<std::string, std::vector<float>>> outputs = {
        {"region", decoded(dealias_velocity(s, s.fields.front()))},
        {"pyart", decoded(dealias_pyart::dealias_velocity_pyart_region(s, s.fields.front()))},
    };
    for (const auto& [name, out] : outputs) {
      size_t folded = 0, fixed = 0, right = 0, broken = 0, valued = 0, invented = 0;
      for (size_t i = 0; i < w.raw.size(); ++i) {
        if (std::isnan(w.raw[i])) {
          // A gap filled for the solve keeps no value.
          invented += !std::isnan(out[i]);
          continue;
        }
        ++valued;
        const bool ok = std::fabs(out[i] - w.truth[i]) < N;
        if (std::fabs(w.raw[i] - w.truth[i]) > N) {
          ++folded;
          fixed += ok;
        } else {
          ++right;
          broken += !ok;
        }
      }
      const std::string what = name + ", core " + std::to_string(c.core) + " N on " + std::to_string(c.coverage);
      ASSERT_GT(folded, 5000u) << what;
      EXPECT_GE(fixed * 1000, folded * 995) << what << ": " << fixed << " of " << folded;
      EXPECT_LE(broken * 1000, right) << what << ": " << broken << " of " << right;
      EXPECT_EQ(invented, 0u) << what;
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_correct
