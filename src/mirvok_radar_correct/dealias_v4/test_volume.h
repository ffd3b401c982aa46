// Synthetic volumes for the volume dealiaser tests: tilts of a uniform wind, folded at a given
// Nyquist velocity, on a regular range.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"
#include "mirvok_radar_correct/velocity.h"
#include "mirvok_radar_correct/test_sweep.h"

namespace mirvok_radar_correct::dealias_v4::testing {

using namespace mirvok_radar_correct::testing;
using mirvok_radar_core::model::Instant;
using mirvok_radar_core::model::SourceFormat;
using mirvok_radar_core::model::UniformRange;
using mirvok_radar_core::model::Volume;

inline float fold_into(float v, float n) { return v - (n + n) * std::round(v / (n + n)); }

// Radial velocity of a uniform wind (u eastward, v northward).
inline float uniform_wind(float u, float v, float az_deg, float el_deg) {
  const double az = static_cast<double>(az_deg) * std::numbers::pi / 180.0;
  const double el = static_cast<double>(el_deg) * std::numbers::pi / 180.0;
  const auto s = static_cast<float>(std::sin(az));
  const auto c = static_cast<float>(std::cos(az));
  return (u * s + v * c) * static_cast<float>(std::cos(el));
}

struct WindVolume {
  Volume volume;
  std::vector<std::vector<float>> truth;  // per sweep, rows × gates
};

// One sweep per elevation, `rows` rays over the full circle, `gates` gates of 250 m from 2125 m.
inline WindVolume wind_volume(const std::vector<float>& elevations, size_t rows, size_t gates, float u, float v,
                              float nyquist) {
  WindVolume w;
  w.volume.global_attrs.instrument_name = "KTST";
  w.volume.time_reference = *Instant::from_civil(2024, 5, 1, 12, 0, 0);
  for (const float el : elevations) {
    Sweep s = uniform_sweep(rows, nyquist, true);
    s.fixed_angle = el;
    s.range = UniformRange{static_cast<uint32_t>(gates), 2125.0, 250.0};
    std::vector<float> truth(rows * gates);
    std::vector<float> folded(rows * gates);
    for (size_t r = 0; r < rows; ++r) {
      for (size_t g = 0; g < gates; ++g) {
        truth[r * gates + g] = uniform_wind(u, v, s.azimuth[r], el);
        folded[r * gates + g] = fold_into(truth[r * gates + g], nyquist);
      }
    }
    (void)s.add_field(velocity_field(static_cast<uint32_t>(gates), std::move(folded)));
    w.volume.sweeps.push_back(std::move(s));
    w.truth.push_back(std::move(truth));
  }
  return w;
}

}  // namespace mirvok_radar_correct::dealias_v4::testing

namespace mirvok_radar_correct::dealias_v4::testing {

// The volume with every radial-velocity field replaced by its values folded at `nyquist`
// (stored as f32, same gates and absent rows) and `nyquist_velocity` set to it on every ray;
// the unfolded values per sweep are the truth (empty for sweeps without velocity).
inline WindVolume fold_volume(const Volume& in, float nyquist) {
  using mirvok_radar_core::model::FieldData;
  using mirvok_radar_core::model::FloatData;
  using mirvok_radar_core::model::Quantity;
  WindVolume w;
  w.volume = in.clone();
  for (auto& s : w.volume.sweeps) {
    Field* f = nullptr;
    if (const Field* c = s.find(Quantity::RadialVelocity)) f = s.field(c->name);
    if (f == nullptr || f->gates == 0) {
      w.truth.emplace_back();
      continue;
    }
    std::vector<float> truth(static_cast<size_t>(f->rows) * f->gates, NaN);
    for (uint32_t r = 0; r < f->rows; ++r)
      (void)f->read_row_values(r, std::span(truth).subspan(size_t{r} * f->gates, f->gates));
    FloatData<float> d;
    d.values.resize(truth.size());
    for (size_t i = 0; i < truth.size(); ++i) d.values[i] = std::isfinite(truth[i]) ? fold_into(truth[i], nyquist) : NaN;
    Field nf = Field::make(f->name, f->first_gate, f->gate_stride, f->gates, FieldData(std::move(d)));
    nf.rows = f->rows;
    nf.absent_rows = f->absent_rows;
    *f = std::move(nf);
    s.ray_variables.nyquist_velocity = std::vector<float>(s.ray_count(), nyquist);
    w.truth.push_back(std::move(truth));
  }
  return w;
}

}  // namespace mirvok_radar_correct::dealias_v4::testing

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "mirvok_radar_correct/dealias_v4/env_profile.h"
#include "mirvok_radar_io_nexrad/read.h"

namespace mirvok_radar_correct::dealias_v4::testing {

// A Level II volume of the shared data folder; none when the file is absent or unreadable.
inline std::optional<Volume> read_level2(const std::filesystem::path& dir, const std::string& name) {
  const std::filesystem::path p = dir / "nexrad_l2" / name;
  if (!std::filesystem::exists(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  const std::vector<char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto vol = mirvok_radar_io_nexrad::read_volume_from_bytes(
      mirvok_radar_base::Bytes(reinterpret_cast<const std::byte*>(d.data()), d.size()));
  if (!vol) return std::nullopt;
  return std::move(*vol);
}

// A wind profile fitted to the truth of a folded volume: per 250 m band of beam height, the
// least-squares (u, v) of v_r = (u sin az + v cos az) cos el over the band's gates.
inline env_profile::EnvProfile fitted_profile(const WindVolume& w) {
  constexpr double RE = 8494666.666666666;
  constexpr double BAND = 250.0;
  constexpr size_t BANDS = 60;
  std::vector<std::array<double, 5>> acc(BANDS, {0, 0, 0, 0, 0});  // Σx1², Σx1x2, Σx2², Σx1y, Σx2y
  std::vector<size_t> count(BANDS, 0);
  for (size_t s = 0; s < w.volume.sweeps.size(); ++s) {
    if (w.truth[s].empty()) continue;
    const auto& sw = w.volume.sweeps[s];
    const auto* f = sw.find(mirvok_radar_core::model::Quantity::RadialVelocity);
    const auto geo = f->native_geometry(sw.range);
    const double el = static_cast<double>(sw.elevation.empty() ? sw.fixed_angle : sw.elevation.front()) * std::numbers::pi / 180.0;
    for (size_t r = 0; r < f->rows && r < sw.azimuth.size(); ++r) {
      const double az = static_cast<double>(sw.azimuth[r]) * std::numbers::pi / 180.0;
      const double x1 = std::sin(az) * std::cos(el);
      const double x2 = std::cos(az) * std::cos(el);
      for (size_t g = 0; g < f->gates; ++g) {
        const float yf = w.truth[s][r * f->gates + g];
        if (!std::isfinite(yf)) continue;
        const auto y = static_cast<double>(yf);
        const double rg = geo->first + static_cast<double>(g) * geo->second;
        const double h = std::sqrt(rg * rg + RE * RE + 2.0 * rg * RE * std::sin(el)) - RE;
        const auto b = static_cast<size_t>(std::max(0.0, h) / BAND);
        if (b >= BANDS) continue;
        acc[b][0] += x1 * x1;
        acc[b][1] += x1 * x2;
        acc[b][2] += x2 * x2;
        acc[b][3] += x1 * y;
        acc[b][4] += x2 * y;
        ++count[b];
      }
    }
  }
  env_profile::EnvProfile p;
  p.valid_time = w.volume.time_coverage ? w.volume.time_coverage->first : w.volume.time_reference;
  for (size_t b = 0; b < BANDS; ++b) {
    const auto& a = acc[b];
    const double det = a[0] * a[2] - a[1] * a[1];
    if (count[b] < 200 || !(std::fabs(det) > 1e-6 * static_cast<double>(count[b]))) continue;
    const double u = (a[3] * a[2] - a[4] * a[1]) / det;
    const double v = (a[0] * a[4] - a[1] * a[3]) / det;
    p.levels.push_back({static_cast<float>((static_cast<double>(b) + 0.5) * BAND), static_cast<float>(u),
                        static_cast<float>(v)});
  }
  return p;
}

}  // namespace mirvok_radar_correct::dealias_v4::testing

#include <random>

namespace mirvok_radar_correct::dealias_v4::testing {

// A clear-air volume: a smooth wind whose radial component has amplitude `amplitude` (m/s) and
// veers by 60° over the range, seen by sparse speckled gates (each has a value with probability
// `coverage`); a share `noise_share` of the valued gates is noise, uniform over the whole Nyquist
// interval, the others carry the wind plus Gaussian scatter of `scatter` m/s; every value is
// folded at `nyquist`. `truth` holds per gate the value before folding (wind plus scatter) and
// NaN for noise gates and gates without a value.
struct ClearAir {
  float amplitude = 12.0f;
  float nyquist = 16.0f;
  float noise_share = 0.15f;
  float scatter = 4.0f;
  float coverage = 0.6f;
  unsigned seed = 1;
};

inline WindVolume clear_air_volume(const ClearAir& c, const std::vector<float>& elevations, size_t rows = 360,
                                   size_t gates = 240) {
  WindVolume w;
  w.volume.global_attrs.instrument_name = "KTST";
  w.volume.time_reference = *Instant::from_civil(2024, 5, 1, 12, 0, 0);
  std::mt19937 rng(c.seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> scatter(0.0f, c.scatter);
  for (const float el : elevations) {
    Sweep s = uniform_sweep(rows, c.nyquist, true);
    s.fixed_angle = el;
    s.range = UniformRange{static_cast<uint32_t>(gates), 2125.0, 250.0};
    std::vector<float> truth(rows * gates, NaN);
    std::vector<float> folded(rows * gates, NaN);
    for (size_t r = 0; r < rows; ++r) {
      for (size_t g = 0; g < gates; ++g) {
        if (!(unit(rng) < c.coverage)) continue;
        const size_t i = r * gates + g;
        if (unit(rng) < c.noise_share) {
          folded[i] = c.nyquist * (2.0f * unit(rng) - 1.0f);
          continue;
        }
        const float turn = 60.0f * static_cast<float>(g) / static_cast<float>(gates) + 3.0f * el;
        const double az = static_cast<double>(s.azimuth[r] - 40.0f - turn) * std::numbers::pi / 180.0;
        truth[i] = c.amplitude * static_cast<float>(std::cos(az)) * std::cos(el * 0.0174533f) + scatter(rng);
        folded[i] = fold_into(truth[i], c.nyquist);
      }
    }
    (void)s.add_field(velocity_field(static_cast<uint32_t>(gates), std::move(folded)));
    w.volume.sweeps.push_back(std::move(s));
    w.truth.push_back(std::move(truth));
  }
  return w;
}

// The elevations of a one-tilt and a three-tilt volume.
inline const std::vector<float> ONE_TILT = {0.5f};
inline const std::vector<float> THREE_TILTS = {0.5f, 1.5f, 2.5f};

struct Tally {
  size_t valued = 0, raw = 0, beyond = 0, signal = 0, right = 0, invented = 0;
};

// Valued gates left in their raw interval, gates beyond 2 × Nyquist, gates with a truth put in
// the truth's interval, and gates moved out of their raw interval to no truth's (noise, which has
// none, or a wind moved to the wrong interval): the folds a method invents. A wind whose scatter
// takes it beyond the Nyquist velocity folds for real, and unfolding it invents nothing.
inline Tally tally(const Volume& vol, const V4VolumeSolution& sol, const std::vector<std::vector<float>>& truth) {
  Tally t;
  for (size_t s = 0; s < vol.sweeps.size(); ++s) {
    if (!sol.tilts[s]) continue;
    const auto& f = *vol.sweeps[s].find(mirvok_radar_core::model::Quantity::RadialVelocity);
    const auto n = median_nyquist_mps(vol.sweeps[s], f);
    if (!n) continue;
    const auto in = velocity_grid(f);
    const auto out = decoded(sol.tilts[s]->field);
    for (size_t i = 0; i < in.size(); ++i) {
      if (!std::isfinite(in[i])) continue;
      ++t.valued;
      const bool kept = std::lround((out[i] - in[i]) / (2.0f * *n)) == 0;
      t.raw += kept;
      const bool has_truth = s < truth.size() && !truth[s].empty() && std::isfinite(truth[s][i]);
      t.invented += !kept && (!has_truth || std::lround((out[i] - truth[s][i]) / (2.0f * *n)) != 0);
      t.beyond += std::fabs(out[i]) > 2.0f * *n;
      if (s < truth.size() && !truth[s].empty() && std::isfinite(truth[s][i])) {
        ++t.signal;
        t.right += std::lround((out[i] - truth[s][i]) / (2.0f * *n)) == 0;
      }
    }
  }
  return t;
}

}  // namespace mirvok_radar_correct::dealias_v4::testing
