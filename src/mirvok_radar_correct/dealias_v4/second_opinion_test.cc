// The Py-ART-style folds are taken where the graph left a patch undecided and the move
// joins the patch to its firm surroundings in a clean area; noise, a move that leaves a jump and
// a speck on a clutter ray keep the volume's folds.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "mirvok_radar_correct/dealias_v4/second_opinion.h"

namespace mirvok_radar_correct::dealias_v4 {
namespace {

constexpr float OPINION_N = 39.0f;
constexpr size_t OPINION_ROWS = 9;
constexpr size_t OPINION_GATES = 12;

// A tilt of one wind (+30, every gate valued) without graph nodes: every gate is undecided.
TiltField opinion_rain_tilt() {
  TiltField t;
  t.rows = OPINION_ROWS;
  t.gates = OPINION_GATES;
  t.nyquist.assign(OPINION_ROWS, OPINION_N);
  t.velocity.assign(OPINION_ROWS * OPINION_GATES, 30.0f);
  for (size_t i = 0; i < t.velocity.size(); ++i) t.velocity[i] += static_cast<float>(i % 3) - 1.0f;
  return t;
}

TEST(SecondOpinion, TakesTheMovesThatJoinTheFirmWindInACleanArea) {
  struct OpinionCase {
    std::string name;
    float speck;        // raw value of gate (4, 6)
    int32_t other;      // the fold the other opinion gives it
    bool clutter_ray;   // ray 4 holds values scattered over the interval about it
    bool taken;
  };
  const std::vector<OpinionCase> cases = {
      {"a sign-reversed speck in rain", -36.0f, 1, false, true},
      {"noise moved far from the wind", 5.0f, -1, false, false},
      {"a speck the move leaves more than N from the wind", -36.0f, 2, false, false},
      {"the same speck on a clutter ray", -36.0f, 1, true, false},
  };
  for (const OpinionCase& c : cases) {
    SCOPED_TRACE(c.name);
    TiltField t = opinion_rain_tilt();
    const size_t speck = 4 * OPINION_GATES + 6;
    t.velocity[speck] = c.speck;
    if (c.clutter_ray) {
      const float scattered[] = {-20.0f, 10.0f, -5.0f, 25.0f, 0.0f, -30.0f, 15.0f, -10.0f, 5.0f, -25.0f, 20.0f, -15.0f};
      for (size_t g = 0; g < OPINION_GATES; ++g) {
        if (g != 6) t.velocity[4 * OPINION_GATES + g] = scattered[g];
      }
    }
    std::vector<int32_t> folds(t.velocity.size(), 0);
    std::vector<uint8_t> confidence(folds.size(), 200);
    std::vector<int32_t> other(folds.size(), 0);
    other[speck] = c.other;
    const FoldGuardResult r = take_joining_folds(t, folds, confidence, other);
    EXPECT_EQ(folds[speck], c.taken ? c.other : 0);
    EXPECT_EQ(r.gates_moved, c.taken ? 1u : 0u);
    EXPECT_EQ(confidence[speck], c.taken ? 48 : 200);
    for (size_t i = 0; i < folds.size(); ++i) {
      if (i != speck) {
        EXPECT_EQ(folds[i], 0) << i;
      }
    }
  }
}

TEST(SecondOpinion, FoldsOfAFieldAreTheWholeIntervalsBetweenItAndTheRawValues) {
  TiltField t = opinion_rain_tilt();
  t.velocity[5] = -36.0f;
  t.velocity[6] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> values = t.velocity;
  values[5] = -36.0f + 2.0f * OPINION_N;
  values[7] = std::numeric_limits<float>::quiet_NaN();
  using mirvok_radar_core::model::FieldName;
  const Field dealiased = Field::make(FieldName(FieldName::Known::VRADH), 0, 1, OPINION_GATES,
                                      mirvok_radar_core::model::FieldData(mirvok_radar_core::model::FloatData<float>{values, {}}));
  const std::vector<int32_t> folds = folds_of_field(t, dealiased);
  ASSERT_EQ(folds.size(), t.velocity.size());
  for (size_t i = 0; i < folds.size(); ++i) EXPECT_EQ(folds[i], i == 5 ? 1 : 0) << i;
}

}  // namespace
}  // namespace mirvok_radar_correct::dealias_v4
