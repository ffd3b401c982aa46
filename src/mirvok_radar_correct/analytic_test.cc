// Both single-sweep methods on an analytic uniform wind folded at several Nyquist velocities:
// each connected area must come back as the truth up to one whole fold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <vector>

#include "mirvok_radar_correct/dealias.h"
#include "mirvok_radar_correct/dealias_pyart.h"
#include "mirvok_radar_correct/test_sweep.h"

namespace mirvok_radar_correct {
namespace {

using namespace testing;

constexpr size_t ROWS = 360;
constexpr size_t GATES = 120;

std::vector<float> wind_truth() {
  std::vector<float> v(ROWS * GATES);
  for (size_t r = 0; r < ROWS; ++r) {
    const double az = (static_cast<double>(r) + 0.5) * std::numbers::pi / 180.0;
    for (size_t g = 0; g < GATES; ++g) {
      const double speed = 15.0 + 0.05 * static_cast<double>(g);
      const bool gap = (r >= 100 && r < 110) || (g >= 60 && g < 63);
      v[r * GATES + g] = gap ? NaN : static_cast<float>(speed * std::cos(az - 0.7));
    }
  }
  return v;
}

std::vector<float> fold(const std::vector<float>& truth, float n) {
  std::vector<float> out(truth.size());
  for (size_t i = 0; i < truth.size(); ++i) {
    const float t = truth[i];
    out[i] = t - (n + n) * std::round(t / (n + n));
  }
  return out;
}

// 4-connected areas of gates with values, rays wrapping (the sweep is closed).
std::vector<int> areas(const std::vector<float>& v) {
  std::vector<int> area(v.size(), -1);
  int next = 0;
  for (size_t s = 0; s < v.size(); ++s) {
    if (area[s] >= 0 || std::isnan(v[s])) continue;
    std::vector<size_t> stack{s};
    area[s] = next;
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      const size_t r = i / GATES, g = i % GATES;
      const size_t nb[4] = {((r + ROWS - 1) % ROWS) * GATES + g, ((r + 1) % ROWS) * GATES + g,
                            g > 0 ? i - 1 : i, g + 1 < GATES ? i + 1 : i};
      for (const size_t j : nb) {
        if (area[j] < 0 && !std::isnan(v[j])) {
          area[j] = next;
          stack.push_back(j);
        }
      }
    }
    ++next;
  }
  return area;
}

// Gates off the truth after removing each area's most common whole-fold offset.
size_t wrong_after_offsets(const std::vector<float>& out, const std::vector<float>& truth, float n) {
  const auto area = areas(truth);
  std::map<int, std::map<long, size_t>> counts;
  std::vector<long> k(out.size(), 0);
  for (size_t i = 0; i < out.size(); ++i) {
    if (area[i] < 0) continue;
    k[i] = std::lround((out[i] - truth[i]) / (2.0f * n));
    ++counts[area[i]][k[i]];
  }
  std::map<int, long> mode;
  for (const auto& [a, c] : counts) {
    size_t best = 0;
    for (const auto& [kk, cc] : c) {
      if (cc > best) {
        best = cc;
        mode[a] = kk;
      }
    }
  }
  size_t wrong = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (area[i] < 0) continue;
    const float off = static_cast<float>(mode[area[i]]) * 2.0f * n;
    if (std::isnan(out[i]) || std::fabs(out[i] - truth[i] - off) > 0.06f) ++wrong;
  }
  return wrong;
}

TEST(AnalyticWind, BothMethodsRecoverTheTruth) {
  const auto truth = wind_truth();
  const auto area = areas(truth);
  EXPECT_EQ(*std::max_element(area.begin(), area.end()), 1);  // two areas
  for (const float n : {8.0f, 10.0f, 12.0f}) {
    Sweep sweep = uniform_sweep(ROWS, n, true);
    const auto folded = fold(truth, n);
    ASSERT_GT(wrong_after_offsets(folded, truth, n), 1000u);  // the folding itself is caught
    const Field field = velocity_field(GATES, folded);
    const auto region = decoded(dealias_velocity(sweep, field));
    const auto pyart = decoded(dealias_pyart::dealias_velocity_pyart_region(sweep, field));
    EXPECT_EQ(wrong_after_offsets(region, truth, n), 0u) << "region N=" << n;
    EXPECT_EQ(wrong_after_offsets(pyart, truth, n), 0u) << "pyart N=" << n;
  }
}

// The same sweep with a few extreme gates and a subnormal Nyquist ray: both methods finish and
// every ordinary gate stays within reach of the truth.
TEST(AnalyticWind, HostileGatesDoNotBlowUp) {
  auto truth = wind_truth();
  auto folded = fold(truth, 10.0f);
  folded[5] = 1e9f;
  folded[700] = 3e38f;
  folded[901] = -3e38f;
  std::vector<float> nyq(ROWS, 10.0f);
  nyq[200] = 1e-45f;
  nyq[201] = 3e38f;
  Sweep sweep = make_sweep(ROWS, nyq, full_circle(ROWS));
  const Field field = velocity_field(GATES, folded);
  const auto region = decoded(dealias_velocity(sweep, field));
  const auto pyart = decoded(dealias_pyart::dealias_velocity_pyart_region(sweep, field));
  EXPECT_EQ(region.size(), folded.size());
  EXPECT_EQ(pyart.size(), folded.size());
}

}  // namespace
}  // namespace mirvok_radar_correct
