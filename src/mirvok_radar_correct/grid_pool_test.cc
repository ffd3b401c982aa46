#include "mirvok_radar_correct/grid_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "mirvok_radar_correct/dealias.h"
#include "mirvok_radar_correct/dealias_pyart.h"
#include "mirvok_radar_correct/test_sweep.h"

namespace mirvok_radar_correct {
namespace {

using namespace testing;

// Takes every grid of T the thread keeps, and frees them.
template <class T>
void drain() {
  std::vector<std::vector<T>> taken;
  for (size_t k = 0; k < KEPT_GRIDS + 2; ++k) taken.push_back(take_grid(1, T{}));
}

TEST(GridPool, SmallGridsComeBackAndWhatAThreadKeepsIsBounded) {
  drain<float>();
  // A grid given back is handed out again, with its new size and fill.
  std::vector<float> a = take_grid(1000, 1.0f);
  const float* at = a.data();
  keep_grid(std::move(a));
  const std::vector<float> b = take_grid(600, 2.0f);
  EXPECT_EQ(b.data(), at);
  ASSERT_EQ(b.size(), 600u);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](float x) { return x == 2.0f; }));
  // A grid larger than a small sweep's is freed, and a thread keeps at most KEPT_GRIDS.
  keep_grid(std::vector<float>(SMALL_GRID_GATES + 1));
  for (size_t k = 0; k < KEPT_GRIDS + 2; ++k) keep_grid(std::vector<float>(1000));
  std::vector<std::vector<float>> taken;
  size_t reused = 0;
  for (size_t k = 0; k < KEPT_GRIDS + 2; ++k) {
    taken.push_back(take_grid(1, 0.0f));
    EXPECT_LE(taken.back().capacity(), SMALL_GRID_GATES);
    reused += taken.back().capacity() >= 1000;
  }
  EXPECT_EQ(reused, KEPT_GRIDS);
}

TEST(GridPool, BothSingleSweepMethodsKeepASmallSweepsGrids) {
  // A folded wind on a small sweep (run on the calling thread alone): after the call, the
  // thread holds the grids of its values and folds for the next one, so that call maps no
  // fresh pages for them.
  constexpr size_t rows = 90, gates = 100;
  const float n = 10.0f;
  std::vector<float> v(rows * gates);
  for (size_t r = 0; r < rows; ++r) {
    const double az = 2.0 * std::numbers::pi * (static_cast<double>(r) + 0.5) / rows;
    for (size_t g = 0; g < gates; ++g) {
      const auto t = static_cast<float>(15.0 * std::sin(az));
      v[r * gates + g] = t - 2.0f * n * std::round(t / (2.0f * n));
    }
  }
  const Sweep sweep = uniform_sweep(rows, n, true);
  const Field field = velocity_field(gates, v);
  for (const bool region : {true, false}) {
    drain<float>();
    drain<int32_t>();
    const Field out = region ? dealias_velocity(sweep, field) : dealias_pyart::dealias_velocity_pyart_region(sweep, field);
    EXPECT_EQ(out.rows, rows);
    // Grids of one element: a fresh one has room for one, a kept one for the whole sweep.
    const std::vector<float> values = take_grid(1, 0.0f);
    const std::vector<int32_t> folds = take_grid(1, int32_t{0});
    EXPECT_GE(values.capacity(), rows * gates) << (region ? "region" : "pyart");
    EXPECT_GE(folds.capacity(), rows * gates) << (region ? "region" : "pyart");
  }
}

}  // namespace
}  // namespace mirvok_radar_correct
