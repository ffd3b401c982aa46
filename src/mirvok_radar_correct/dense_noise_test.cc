// Noise on every gate beside a folded echo (a radar that thresholds nothing beyond its echo): the
// region and volume methods leave the noise in its raw interval and still unfold the echo.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "mirvok_radar_correct/dealias.h"
#include "mirvok_radar_correct/noise.h"
#include "mirvok_radar_correct/test_sweep.h"

namespace mirvok_radar_correct {
namespace dense_noise_test {

using namespace testing;

constexpr size_t ROWS = 360;
constexpr size_t GATES = 240;

struct Dense {
  std::vector<float> raw, truth;
  std::vector<uint8_t> noise;
};

// A wind of `amplitude` turning with azimuth (±`scatter` m/s) on every gate of the near part of
// each ray (up to gate `echo_end`), noise uniform over the interval on every gate beyond it.
Dense dense(float amplitude, float n, float scatter, size_t echo_end, uint32_t seed) {
  std::mt19937 rng(seed);
  auto unit = [&] { return static_cast<float>(rng() >> 8) * (1.0f / 16777216.0f); };
  Dense d;
  d.raw.assign(ROWS * GATES, NaN);
  d.truth.assign(ROWS * GATES, NaN);
  d.noise.assign(ROWS * GATES, 0);
  for (size_t r = 0; r < ROWS; ++r) {
    const double az = (static_cast<double>(r) + 0.5) * 2.0 * std::numbers::pi / ROWS;
    for (size_t g = 0; g < GATES; ++g) {
      const size_t i = r * GATES + g;
      float t = amplitude * static_cast<float>(std::cos(az - 0.6)) * (0.85f + 0.15f * static_cast<float>(g) / GATES) +
                scatter * (2.0f * unit() - 1.0f);
      if (g >= echo_end) {
        d.noise[i] = 1;
        t = n * (2.0f * unit() - 1.0f);
      }
      d.truth[i] = t;
      d.raw[i] = t - (n + n) * std::round(t / (n + n));
    }
  }
  return d;
}

// Without the noise left out the volume method moved 70–80 % of the noise by one or two
// intervals, and the region method put the whole wind an interval off in two of these cases.
TEST(DenseNoise, NoiseStaysRawAndTheEchoUnfolds) {
  for (const float n : {10.0f, 20.0f}) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      const Dense d = dense(1.5f * n, n, 1.0f, GATES / 2, seed);
      const Sweep s = closed_velocity_sweep(ROWS, GATES, n, d.raw);
      for (const bool region : {true, false}) {
        const auto out = region ? decoded(dealias_velocity(s, s.fields.front())) : volume_method_values(s);
        size_t noise = 0, noise_raw = 0, wind = 0, wind_true = 0, beyond = 0;
        for (size_t i = 0; i < out.size(); ++i) {
          beyond += !(std::fabs(out[i]) <= 2.0f * n);
          if (d.noise[i]) {
            ++noise;
            noise_raw += std::fabs(out[i] - d.raw[i]) < n;
          } else {
            ++wind;
            wind_true += std::fabs(out[i] - d.truth[i]) < n;
          }
        }
        const std::string what = std::string(region ? "region" : "volume") + ", N " + std::to_string(n) + ", seed " +
                                 std::to_string(seed);
        EXPECT_GE(static_cast<double>(noise_raw), 0.99 * static_cast<double>(noise)) << what;
        EXPECT_GE(static_cast<double>(wind_true), 0.99 * static_cast<double>(wind)) << what;
        EXPECT_LE(beyond * 1000, out.size()) << what << ": " << beyond << " gates beyond 2N";
      }
    }
  }
}

struct Found {
  size_t noise = 0;  // noise gates found
  size_t echo = 0;   // echo gates taken for noise
};

Found found(const Dense& d, float n) {
  const auto gates = noise_gates(d.raw, std::vector<float>(ROWS, n), ROWS, GATES, true);
  Found f;
  for (const auto& [i, v] : gates) {
    EXPECT_EQ(v, d.raw[i]);
    ++(d.noise[i] ? f.noise : f.echo);
  }
  return f;
}

// The rule follows from the sweep's own differences of neighbouring gates: noise is told from
// wind only where the wind's differences stay well inside the interval.
TEST(DenseNoise, NoiseIsFoundOnlyWhereItStandsApart) {
  // Calm or folded, a smooth wind beside dense noise: nearly all the noise, (nearly) no echo.
  for (const float amplitude : {0.6f, 1.5f, 2.5f}) {
    const Dense d = dense(amplitude * 12.0f, 12.0f, 1.5f, GATES / 2, 7);
    const Found f = found(d, 12.0f);
    EXPECT_GE(f.noise, ROWS * GATES / 2 * 98 / 100) << amplitude;
    EXPECT_LE(f.echo, ROWS * GATES / 2 / 1000) << amplitude;
  }
  // A wind whose scatter spans most of the interval: noise and wind differ alike, so none.
  EXPECT_EQ(found(dense(12.0f, 8.0f, 6.0f, GATES / 2, 8), 8.0f).noise, 0u);
  // No noise on the sweep (the echo fills every ray): none.
  const Found whole = found(dense(18.0f, 12.0f, 1.5f, GATES, 9), 12.0f);
  EXPECT_EQ(whole.echo, 0u);
  // Single bad gates within the echo, and specks of echo among gates without values, are the
  // methods' to place, not noise.
  Dense d = dense(18.0f, 12.0f, 1.0f, GATES, 10);
  std::mt19937 rng(11);
  std::vector<size_t> bad;
  for (size_t r = 0; r < ROWS; r += 3) {
    const size_t i = r * GATES + 20 + rng() % 80;
    d.raw[i] = std::fmod(d.raw[i] + 12.0f + 24.0f, 24.0f) - 12.0f;  // half an interval off
    bad.push_back(i);
  }
  for (size_t r = 0; r < ROWS; ++r) {
    for (size_t g = GATES / 2; g < GATES; ++g) {
      // Specks of 2 × 2 gates of wind, two gates apart.
      const bool speck = r % 4 < 2 && g % 4 < 2;
      if (!speck) d.raw[r * GATES + g] = NaN;
    }
  }
  const auto gates = noise_gates(d.raw, std::vector<float>(ROWS, 12.0f), ROWS, GATES, true);
  EXPECT_TRUE(gates.empty()) << gates.size() << " gates taken for noise";
}

}  // namespace dense_noise_test
}  // namespace mirvok_radar_correct
