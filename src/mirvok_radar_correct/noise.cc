#include "mirvok_radar_correct/noise.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "mirvok_radar_correct/region_core.h"

namespace mirvok_radar_correct {

namespace {

constexpr int BINS = 64;
constexpr double PEAK_SHARE = 0.95;  // of the gates above the floor, within the peak's width
constexpr float MAX_WIDTH = 0.3f;   // of the interval: wider, and noise joins as often as wind
// The peak must stand well above the floor's own chance spread (a sweep of noise alone has none).
constexpr double MIN_PEAK = 0.02;  // of the pairs
constexpr double PEAK_SPREADS = 8.0;
// Noise must fill a notable share of the sweep. Below that the floor is mostly the tails of a
// sheared or noisy wind (on thresholded clear-air and folded sweeps it holds 1–15 % of the
// pairs, on a sweep of noise beyond the echo most of them), and the methods place its few gates
// of noise beside their neighbours as they are.
constexpr double MIN_FLOOR = 0.2;  // of the pairs
// The rays whose differences are counted: a sample of the sweep tells their spread as well as
// the whole does, for a small share of the cost.
constexpr size_t HISTOGRAM_RAYS = 32;

// The same as a share of m.
float apart_share(float a, float b, float m) { return round_distance(a, b, m) / m; }

}  // namespace

NoiseGates noise_gates(std::span<const float> values, std::span<const float> nyquist, size_t rows, size_t gates,
                       bool closed, RowSpans spans) {
  NoiseGates out;
  if (rows == 0 || gates == 0 || values.size() != rows * gates || nyquist.size() < rows) return out;
  spans = usable_spans(spans, rows);
  const bool wrap = closed && rows > 1;
  auto pair_nyquist = [&](size_t r, size_t s) {
    const float a = nyquist[r], b = nyquist[s];
    if (!valid_nyquist(a) || !valid_nyquist(b)) return std::numeric_limits<float>::quiet_NaN();
    return std::min(a, b);
  };
  // The differences of neighbouring gates along about HISTOGRAM_RAYS rays spread over the sweep.
  std::array<uint64_t, BINS> hist{};
  const size_t step = std::max<size_t>(1, rows / HISTOGRAM_RAYS);
  for (size_t r = 0; r < rows; r += step) {
    const RowSpan span = span_of(spans, r, gates);
    const float m = nyquist[r];
    if (span.first >= span.end || !valid_nyquist(m)) continue;
    const float* row = values.data() + r * gates;
    const float scale = static_cast<float>(BINS) / m;
    for (size_t g = span.first; g + 1 < span.end; ++g) {
      const float a = row[g], b = row[g + 1];
      if (!std::isfinite(a) || !std::isfinite(b)) continue;
      // What still lies beyond the interval (a tiny Nyquist velocity) goes to the last bin.
      const float d = round_distance(a, b, m);
      const float x = d <= m ? d * scale : d / m * static_cast<float>(BINS);
      ++hist[x < static_cast<float>(BINS) ? static_cast<size_t>(x) : size_t{BINS - 1}];
    }
  }
  uint64_t pairs = 0, far = 0;
  for (int b = 0; b < BINS; ++b) {
    pairs += hist[static_cast<size_t>(b)];
    if (b >= BINS / 2) far += hist[static_cast<size_t>(b)];
  }
  const double floor = static_cast<double>(far) / (BINS / 2);  // pairs per bin
  const double peak = static_cast<double>(pairs) - floor * BINS;
  if (floor * BINS < std::max(MIN_FLOOR * static_cast<double>(pairs), double{NOISE_FLOOR_PAIRS}) ||
      peak < std::max(MIN_PEAK * static_cast<double>(pairs), PEAK_SPREADS * std::sqrt(static_cast<double>(pairs)))) {
    return out;
  }
  int width_bins = BINS;
  double above = 0.0;
  for (int b = 0; b < BINS; ++b) {
    above += static_cast<double>(hist[static_cast<size_t>(b)]) - floor;
    if (above >= PEAK_SHARE * peak) {
      width_bins = b + 1;
      break;
    }
  }
  const float width = static_cast<float>(width_bins) / BINS;
  if (width > MAX_WIDTH) return out;

  // The groups of gates that differ by no more than the width.
  auto has = [&](size_t i) { return std::isfinite(values[i]) && valid_nyquist(nyquist[i / gates]); };
  auto along = [&](size_t i, size_t r) { return apart_share(values[i], values[i + 1], nyquist[r]) <= width; };
  auto across = [&](size_t i, size_t j, size_t r, size_t s) {
    const float m = pair_nyquist(r, s);
    return valid_nyquist(m) && apart_share(values[i], values[j], m) <= width;
  };
  const region_core::GridRuns groups = region_core::label_runs(rows, gates, wrap, has, along, across, spans);
  const std::vector<uint32_t>& size = groups.sizes;
  if (std::none_of(size.begin(), size.end(), [](uint32_t n) { return n < NOISE_GROUP; })) return out;
  // Per small group, its neighbours with values in other small groups and in large ones: a gate
  // of noise within the echo (a speck of clutter, a bad gate) is the methods' to place beside
  // its neighbours, and only noise among noise is left alone. Neighbours in other groups meet
  // where one run of a ray ends and the next begins, and where runs of neighbouring rays overlap.
  std::vector<uint32_t> beside_small(size.size(), 0), beside_large(size.size(), 0);
  auto meet = [&](size_t a, size_t b, uint32_t pairs) {
    const uint32_t x = groups.label[a], y = groups.label[b];
    if (x == y) return;
    const bool small_x = size[x] < NOISE_GROUP, small_y = size[y] < NOISE_GROUP;
    if (small_x) (small_y ? beside_small : beside_large)[x] += pairs;
    if (small_y) (small_x ? beside_small : beside_large)[y] += pairs;
  };
  for (size_t r = 0; r < rows; ++r) {
    for (size_t k = groups.row_first[r]; k + 1 < groups.row_first[r + 1]; ++k) {
      if (groups.end[k] == groups.start[k + 1]) meet(k, k + 1, 1);
    }
    if (r + 1 == rows && !wrap) continue;
    groups.for_each_overlap(r, r + 1 == rows ? 0 : r + 1, gates, [&](size_t a, size_t b, size_t lo, size_t hi) {
      meet(a, b, static_cast<uint32_t>(hi - lo));
    });
  }
  for (size_t k = 0; k < groups.start.size(); ++k) {
    const uint32_t x = groups.label[k];
    if (size[x] < NOISE_GROUP && beside_small[x] >= size[x] && beside_small[x] > beside_large[x]) {
      for (uint32_t i = groups.start[k]; i < groups.end[k]; ++i) out.emplace_back(i, values[i]);
    }
  }
  return out;
}

NoiseGates set_noise_aside(std::span<float> values, std::span<const float> nyquist, size_t rows, size_t gates,
                           bool closed, RowSpans spans) {
  NoiseGates noise = noise_gates(values, nyquist, rows, gates, closed, spans);
  for (const auto& [i, v] : noise) values[i] = std::numeric_limits<float>::quiet_NaN();
  return noise;
}

void set_noise_aside(VelocityInput& in) {
  if (in.values.empty()) return;
  in.noise = set_noise_aside(in.values, in.nyquist, in.rows, in.gates, closed_sweep(in.azimuths),
                             usable_spans(in.spans, in.rows));
  if (in.value_bits.size() != in.rows * value_words(in.gates)) return;
  for (const auto& [i, v] : in.noise) {
    const size_t r = i / in.gates, g = i % in.gates;
    in.value_bits[r * value_words(in.gates) + g / 64] &= ~(uint64_t{1} << (g % 64));
  }
}

void code_noise_raw(const NoiseGates& noise, std::span<uint16_t> codes) {
  for (const auto& [i, v] : noise) {
    if (i < codes.size()) codes[i] = vraddh_code(v);
  }
}

}  // namespace mirvok_radar_correct
