// Small sweeps for the dealiaser tests: f32 velocities on rows × gates with optional per-ray
// Nyquist velocities and azimuths.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"
#include "mirvok_radar_correct/fold_guard.h"

namespace mirvok_radar_correct::testing {

using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::FieldData;
using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::FloatData;
using mirvok_radar_core::model::Sweep;

inline constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float Inf = std::numeric_limits<float>::infinity();

inline Field velocity_field(uint32_t gates, std::vector<float> values) {
  FloatData<float> d;
  d.values = std::move(values);
  return Field::make(FieldName(FieldName::Known::VRADH), 0, 1, gates, FieldData(std::move(d)));
}

// Azimuths spread evenly over the full circle (a closed sweep from 8 rays on).
inline std::vector<float> full_circle(size_t rows) {
  std::vector<float> az(rows);
  for (size_t r = 0; r < rows; ++r) az[r] = (static_cast<float>(r) + 0.5f) * (360.0f / static_cast<float>(rows));
  return az;
}

inline Sweep make_sweep(size_t rows, std::optional<std::vector<float>> nyquist, std::vector<float> azimuths = {}) {
  Sweep s;
  s.azimuth = azimuths.empty() ? std::vector<float>(rows, 0.0f) : std::move(azimuths);
  s.ray_variables.nyquist_velocity = std::move(nyquist);
  return s;
}

inline Sweep uniform_sweep(size_t rows, float nyquist, bool closed) {
  std::vector<float> az = full_circle(rows);
  if (!closed) {
    for (size_t r = 0; r < rows; ++r) az[r] = static_cast<float>(r) * 0.5f;
  }
  return make_sweep(rows, std::vector<float>(rows, nyquist), std::move(az));
}

// Echoes that end short of the ray: each row of `v` keeps values only from a random first gate
// to a random last one (a few rows none at all, some from the first gate or to the last).
inline void blank_row_ends(std::vector<float>& v, size_t rows, size_t gates, std::mt19937& rng) {
  for (size_t r = 0; r < rows; ++r) {
    const size_t a = rng() % (gates + 1);
    const size_t b = rng() % (gates + 1);
    size_t lo = std::min(a, b), hi = std::max(a, b);
    if (rng() % 4 == 0) lo = 0;
    if (rng() % 4 == 0) hi = gates;
    for (size_t g = 0; g < gates; ++g) {
      if (g < lo || g >= hi) v[r * gates + g] = NaN;
    }
  }
}

// Values of a "VRADDH" field, NaN for code 0.
inline std::vector<float> decoded(const Field& f) {
  std::vector<float> out(static_cast<size_t>(f.rows) * f.gates, NaN);
  for (uint32_t r = 0; r < f.rows; ++r) {
    (void)f.read_row_values(r, std::span(out).subspan(static_cast<size_t>(r) * f.gates, f.gates));
  }
  return out;
}

// A closed sweep at 0.5° of rows × gates velocities (NaN without a value), 250 m gates from
// 2,125 m, with Nyquist velocity `nyquist` on every ray.
inline Sweep closed_velocity_sweep(size_t rows, size_t gates, float nyquist, std::vector<float> values) {
  Sweep s = uniform_sweep(rows, nyquist, true);
  s.fixed_angle = 0.5f;
  s.range = mirvok_radar_core::model::UniformRange{static_cast<uint32_t>(gates), 2125.0, 250.0};
  (void)s.add_field(velocity_field(static_cast<uint32_t>(gates), std::move(values)));
  return s;
}

// The volume method's values for the velocity of `s`, dealiased as the only sweep of a volume
// (all NaN when it gives no tilt).
inline std::vector<float> volume_method_values(const Sweep& s) {
  mirvok_radar_core::model::Volume v;
  v.global_attrs.instrument_name = "KTST";
  v.time_reference = *mirvok_radar_core::model::Instant::from_civil(2024, 5, 1, 12, 0, 0);
  v.sweeps.push_back(s.clone());
  const auto solved = dealias_v4::dealias_volume(v, nullptr, nullptr);
  if (solved.tilts.empty() || !solved.tilts[0]) {
    const Field& f = s.fields.front();
    return std::vector<float>(static_cast<size_t>(f.rows) * f.gates, NaN);
  }
  return decoded(solved.tilts[0]->field);
}

// Runs `run(&guard)`, a dealiaser that gives a "VRADDH" field and its guard's counts, with every
// thread and with one, and expects the same values and counts; gives the values and the gates the
// guard moved.
template <class Run>
std::pair<std::vector<float>, size_t> expect_same_on_one_thread(Run&& run, const std::string& what) {
  FoldGuardResult many, one;
  std::vector<float> out = decoded(run(&many));
  std::vector<float> alone;
  {
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    alone = decoded(run(&one));
  }
  EXPECT_EQ(out.size(), alone.size()) << what;
  for (size_t i = 0; i < out.size() && i < alone.size(); ++i) {
    if (!(out[i] == alone[i] || (std::isnan(out[i]) && std::isnan(alone[i])))) {
      ADD_FAILURE() << what << ": gate " << i << " is " << out[i] << ", with one thread " << alone[i];
      break;
    }
  }
  EXPECT_EQ(many.gates_moved, one.gates_moved) << what;
  EXPECT_EQ(many.patches_moved, one.patches_moved) << what;
  EXPECT_EQ(many.reverted, one.reverted) << what;
  return {std::move(out), one.gates_moved};
}

}  // namespace mirvok_radar_correct::testing
