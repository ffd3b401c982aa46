// Specks at the edge of a jet just beyond the Nyquist velocity go to their surroundings; noise
// beside a calm wind, specks two intervals off, specks beside smaller patches and specks that a
// step leaves well off their neighbours amid noise stay.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "mirvok_radar_correct/dealias.h"
#include "mirvok_radar_correct/dealias_pyart.h"
#include "mirvok_radar_correct/plain_folds.h"
#include "mirvok_radar_correct/test_sweep.h"

namespace mirvok_radar_correct {
namespace {

using namespace testing;

constexpr float N = 39.0f;

// A rows × gates field of one value with some gates set apart, the rays not wrapping.
struct Grid {
  size_t rows = 7, gates = 9;
  std::vector<float> values;
  explicit Grid(float fill, size_t r = 7, size_t g = 9) : rows(r), gates(g), values(r * g, fill) {}
  float& at(size_t r, size_t g) { return values[r * gates + g]; }
};

struct Case {
  std::string name;
  Grid grid;
  std::vector<std::pair<size_t, size_t>> watched;  // gates whose fold is checked
  int32_t fold;                                    // the fold each of them must get
};

std::vector<Case> cases() {
  std::vector<Case> out;
  {
    // The jet edge: a speck of −36 inside +36 steps by +2N to 42, a few m/s from every neighbour.
    Grid g(36.0f);
    g.at(3, 4) = -36.0f;
    out.push_back({"a speck of -36 in +36", g, {{3, 4}}, 1});
  }
  {
    // Two gates joined, of +35 and +37 inside −36: both step down together.
    Grid g(-36.0f);
    g.at(3, 4) = 35.0f;
    g.at(3, 5) = 37.0f;
    out.push_back({"two gates of +36 in -36", g, {{3, 4}, {3, 5}}, -1});
  }
  {
    // Three joined gates of a patch whose step leaves them 12–15 m/s from the wind beyond it
    // (a coherent patch keeps its fold with a looser match than a lone gate).
    Grid g(30.0f);
    g.at(3, 3) = -36.0f;
    g.at(3, 4) = -35.0f;
    g.at(3, 5) = -37.0f;
    out.push_back({"a patch of three 12 m/s off", g, {{3, 3}, {3, 4}, {3, 5}}, 1});
  }
  {
    // A lone gate whose step leaves it 14 m/s from its neighbours, its raw jumps 64 m/s, in an
    // area smooth round the interval: the looser match takes it (the wind beside a jet-edge
    // speck is often well inside the interval).
    Grid g(30.0f);
    g.at(3, 4) = -34.0f;
    out.push_back({"a lone gate 14 m/s off in a smooth wind", g, {{3, 4}}, 1});
  }
  {
    // The same gate among noise (values well inside the interval that no step brings nearer the
    // wind): a fifth of the pairs about it lie more than N/2 apart round the interval, and a gate
    // 14 m/s off there may be noise too.
    Grid g(30.0f);
    g.at(3, 4) = -34.0f;
    g.at(1, 2) = 0.0f;
    g.at(5, 6) = -10.0f;
    g.at(2, 7) = 5.0f;
    g.at(4, 1) = -5.0f;
    g.at(0, 5) = 10.0f;
    out.push_back({"a lone gate 14 m/s off among noise", g, {{3, 4}, {1, 2}, {5, 6}, {2, 7}, {4, 1}, {0, 5}}, 0});
  }
  {
    // Noise beside a calm wind: the step would take −35 to +43, far from the wind's 5 m/s.
    Grid g(5.0f);
    g.at(3, 4) = -35.0f;
    out.push_back({"noise in a calm wind", g, {{3, 4}}, 0});
  }
  {
    // A wind well inside the interval shows no fold however its neighbours lie: 20 beside −20.
    Grid g(-20.0f);
    g.at(3, 4) = 20.0f;
    out.push_back({"a jump of 40 m/s inside the interval", g, {{3, 4}}, 0});
  }
  {
    // A speck across gaps: its valued neighbours lie two gates and two rays off.
    Grid g(NaN);
    for (size_t r = 0; r < 7; ++r) g.at(r, 1) = g.at(r, 7) = 36.0f;
    for (size_t c = 0; c < 9; ++c) g.at(0, c) = g.at(6, c) = 36.0f;
    g.at(3, 4) = -36.0f;
    out.push_back({"a speck across gaps of two", g, {{3, 4}}, 1});
  }
  return out;
}

TEST(PlainFolds, SpecksGoToTheirSurroundingsAndNoiseStays) {
  for (const Case& c : cases()) {
    std::vector<int32_t> folds(c.grid.values.size(), 0);
    const std::vector<float> nyquist(c.grid.rows, N);
    std::vector<uint32_t> stepped;
    const FoldGuardResult r =
        unfold_plain_folds(c.grid.values, folds, nyquist, c.grid.rows, c.grid.gates, false, &stepped);
    size_t expected_moves = 0;
    for (const auto& [row, gate] : c.watched) {
      EXPECT_EQ(folds[row * c.grid.gates + gate], c.fold) << c.name;
      expected_moves += c.fold != 0;
    }
    // Nothing else moves: the surroundings never go to a speck.
    EXPECT_EQ(r.gates_moved, expected_moves) << c.name;
    EXPECT_EQ(stepped.size(), expected_moves) << c.name;
  }
}

TEST(PlainFolds, RowsWithoutNyquistNeverStepAndSmallerPatchesDoNotSpeak) {
  Grid g(36.0f);
  g.at(3, 4) = -36.0f;
  std::vector<int32_t> folds(g.values.size(), 0);
  std::vector<float> nyquist(g.rows, N);
  nyquist[3] = NaN;
  EXPECT_EQ(unfold_plain_folds(g.values, folds, nyquist, g.rows, g.gates, false).gates_moved, 0u);
  // Two single gates of opposite sign beside each other and nothing else: neither is larger.
  Grid pair(NaN, 3, 3);
  pair.at(1, 0) = 36.0f;
  pair.at(1, 1) = -36.0f;
  std::vector<int32_t> pair_folds(9, 0);
  EXPECT_EQ(unfold_plain_folds(pair.values, pair_folds, std::vector<float>(3, N), 3, 3, false).gates_moved, 0u);
}

// A jet just beyond the Nyquist velocity: a wind turning with azimuth whose core reaches 1.08 N,
// with a scatter of ±3 m/s, so that the gates at the edge of the core fall on either side of the
// interval's edge from gate to gate (folded specks) while its middle folds as a whole; a share
// of the gates holds a value.
struct Jet {
  std::vector<float> truth;
  std::vector<float> raw;
  size_t folded = 0;
};

Jet speckled_jet(size_t rows, size_t gates, float n, float coverage) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> scatter(-3.0f, 3.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Jet j{std::vector<float>(rows * gates, NaN), std::vector<float>(rows * gates, NaN), 0};
  for (size_t r = 0; r < rows; ++r) {
    const double az = (static_cast<double>(r) + 0.5) * 2.0 * std::numbers::pi / static_cast<double>(rows);
    for (size_t g = 0; g < gates; ++g) {
      const size_t i = r * gates + g;
      if (unit(rng) > coverage) continue;
      j.truth[i] = 1.08f * n * static_cast<float>(std::cos(az)) + scatter(rng);
      j.raw[i] = j.truth[i] - 2.0f * n * std::round(j.truth[i] / (2.0f * n));
      j.folded += std::fabs(j.raw[i] - j.truth[i]) > n;
    }
  }
  return j;
}

TEST(PlainFolds, EveryMethodUnfoldsTheSpecksOfAJetEdge) {
  constexpr size_t ROWS = 360;
  constexpr size_t GATES = 200;
  constexpr float n = 20.0f;
  // On a speckled echo (half the gates valued) the volume method's tilt regions fall apart and it
  // leaves much of the core folded; it must still break no right gate (the specks about a piece
  // of core left folded do not follow it). On a denser echo it unfolds the core, and then the
  // specks at its edge as the other methods do.
  struct Coverage {
    float share;
    bool volume_unfolds;
  };
  for (const Coverage c : {Coverage{0.5f, false}, Coverage{0.9f, true}}) {
    const Jet jet = speckled_jet(ROWS, GATES, n, c.share);
    ASSERT_GT(jet.folded, 2000u);
    const Sweep s = closed_velocity_sweep(ROWS, GATES, n, jet.raw);
    const std::vector<std::pair<std::string, std::vector<float>>> outputs = {
        {"region", decoded(dealias_velocity(s, s.fields.front()))},
        {"pyart", decoded(dealias_pyart::dealias_velocity_pyart_region(s, s.fields.front()))},
        {"volume", volume_method_values(s)},
    };
    for (const auto& [name, out] : outputs) {
      size_t fixed = 0, broken = 0, beyond = 0;
      for (size_t i = 0; i < jet.raw.size(); ++i) {
        if (std::isnan(jet.raw[i])) continue;
        const bool right = std::fabs(out[i] - jet.truth[i]) < n;
        if (std::fabs(jet.raw[i] - jet.truth[i]) > n) {
          fixed += right;
        } else {
          broken += !right;
        }
        beyond += std::fabs(out[i]) > 2.0f * n;
      }
      const std::string what = name + " at coverage " + std::to_string(c.share);
      if (name != "volume" || c.volume_unfolds) {
        EXPECT_GE(fixed * 100, jet.folded * 99) << what << ": " << fixed << " of " << jet.folded;
      }
      EXPECT_LE(broken * 1000, jet.raw.size()) << what << ": " << broken;
      EXPECT_EQ(beyond, 0u) << what;
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_correct
