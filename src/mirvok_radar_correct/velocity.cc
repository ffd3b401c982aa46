#include "mirvok_radar_correct/velocity.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "mirvok_radar_base/checked.h"

namespace mirvok_radar_correct {

namespace {

constexpr float NaN32 = std::numeric_limits<float>::quiet_NaN();

bool valid_nyquist(float v) { return v > 0.0f && v <= std::numeric_limits<float>::max(); }

bool is_absent(const Field& field, size_t row) {
  if (row > std::numeric_limits<uint32_t>::max()) return false;
  return std::binary_search(field.absent_rows.begin(), field.absent_rows.end(), static_cast<uint32_t>(row));
}

float wrap360(float x) {
  float a = std::fmod(x, 360.0f);
  if (a < 0.0f) a += 360.0f;
  return a;
}

}  // namespace

std::optional<float> median_nyquist_mps(const Sweep& sweep, const Field& field) {
  const auto& nyq = sweep.ray_variables.nyquist_velocity;
  if (!nyq) return std::nullopt;
  std::vector<float> taken;
  for (size_t r = 0; r < field.rows; ++r) {
    if (is_absent(field, r) || r >= nyq->size()) continue;
    const float v = (*nyq)[r];
    if (valid_nyquist(v)) taken.push_back(v);
  }
  if (taken.empty()) return std::nullopt;
  // Valid entries are positive and finite, so the plain order is the total order here.
  std::sort(taken.begin(), taken.end());
  return taken[taken.size() / 2];
}

std::vector<float> ray_nyquist_mps(const Sweep& sweep, const Field& field, std::optional<float> median) {
  const auto& nyq = sweep.ray_variables.nyquist_velocity;
  std::vector<float> out(field.rows, NaN32);
  for (size_t r = 0; r < field.rows; ++r) {
    std::optional<float> candidate = median;
    if (nyq && r < nyq->size() && !std::isnan((*nyq)[r])) candidate = (*nyq)[r];
    if (candidate && valid_nyquist(*candidate)) out[r] = *candidate;
  }
  return out;
}

void copy_scaled_velocity_row(const Field& field, size_t row, std::span<float> out) {
  std::fill(out.begin(), out.end(), NaN32);
  if (out.size() != field.gates || field.gates == 0) return;
  if (is_absent(field, row)) return;
  if (row >= field.rows) return;
  const uint64_t end = (static_cast<uint64_t>(row) + 1) * field.gates;
  if (field.data.len() < end) return;
  // Integer codes resolve through their coding (undetect, fill, range folded, valid range,
  // conversion); float values through their markers; every non-value stays NaN.
  (void)field.read_row_values(static_cast<uint32_t>(row), out);
}

std::vector<float> velocity_grid(const Field& field) {
  const size_t rows = field.rows;
  const size_t gates = field.gates;
  std::vector<float> grid(rows * gates, NaN32);
  for (size_t r = 0; r < rows && gates > 0; ++r) {
    copy_scaled_velocity_row(field, r, std::span(grid).subspan(r * gates, gates));
  }
  return grid;
}

std::vector<float> normalized_azimuths(const Sweep& sweep, const Field& field) {
  std::vector<float> out(field.rows, NaN32);
  for (size_t r = 0; r < field.rows && r < sweep.azimuth.size(); ++r) out[r] = wrap360(sweep.azimuth[r]);
  return out;
}

bool closed_sweep(std::span<const float> az) {
  const size_t n = az.size();
  if (n < 8) return false;
  const float a0 = az.front();
  const float al = az.back();
  if (!std::isfinite(a0) || !std::isfinite(al)) return false;
  const float gap = std::min(wrap360(a0 - al), wrap360(al - a0));
  return gap <= 3.0f * (360.0f / static_cast<float>(n));
}

std::vector<uint16_t> encode_dealiased(std::span<const float> values, std::span<const int32_t> folds,
                                       std::span<const float> nyquist, size_t rows, size_t gates) {
  std::vector<uint16_t> codes(rows * gates, 0);
  const size_t n = std::min(codes.size(), values.size());
  const bool with_folds = folds.size() >= n;
  for (size_t r = 0; r < rows; ++r) {
    const float ny = r < nyquist.size() ? nyquist[r] : NaN32;
    const size_t begin = r * gates;
    const size_t end = std::min(begin + gates, n);
    if (std::isnan(ny)) {
      for (size_t i = begin; i < end; ++i) codes[i] = vraddh_code(values[i]);
    } else {
      const float interval = ny + ny;
      for (size_t i = begin; i < end; ++i) {
        const float v = values[i];
        // A non-finite value keeps code 0, whatever its fold.
        const int32_t f = with_folds ? folds[i] : 0;
        codes[i] = std::isfinite(v) ? vraddh_code(v + static_cast<float>(f) * interval) : 0;
      }
    }
  }
  return codes;
}

Field dealiased_velocity_field(const Field& input, std::vector<uint16_t> codes) {
  using namespace mirvok_radar_core::model;
  IntData<uint16_t> data;
  data.values = std::move(codes);
  data.coding.transform = IcdScaleOffset{10.0f, 32768.0f};
  data.coding.fill = uint16_t{0};
  Field out = Field::make(FieldName(FieldName::Known::VRADDH), input.first_gate, input.gate_stride,
                          input.gates, FieldData(std::move(data)));
  out.rows = input.rows;
  out.absent_rows = input.absent_rows;
  return out;
}

VelocityInput read_velocity(const Sweep& sweep, const Field& field) {
  VelocityInput in;
  in.median = median_nyquist_mps(sweep, field);
  in.nyquist = ray_nyquist_mps(sweep, field, in.median);
  in.values = velocity_grid(field);
  in.azimuths = normalized_azimuths(sweep, field);
  in.rows = field.rows;
  in.gates = field.gates;
  return in;
}

}  // namespace mirvok_radar_correct

namespace mirvok_radar_correct {

namespace {

// Whether values[i] lies more than n from the median of its valued 3 × 3 neighbours.
bool jumps_at(std::span<const float> v, size_t rows, size_t gates, bool closed, size_t r, size_t g, float n) {
  const float own = v[r * gates + g];
  std::array<float, 8> near{};
  size_t count = 0;
  for (int dr = -1; dr <= 1; ++dr) {
    size_t rr = r;
    if (dr < 0) {
      if (r == 0 && !closed) continue;
      rr = r == 0 ? rows - 1 : r - 1;
    } else if (dr > 0) {
      if (r + 1 == rows && !closed) continue;
      rr = r + 1 == rows ? 0 : r + 1;
    }
    if (dr != 0 && rr == r) continue;
    for (int dg = -1; dg <= 1; ++dg) {
      if ((dr == 0 && dg == 0) || (dg < 0 && g == 0) || (dg > 0 && g + 1 == gates)) continue;
      const float x = v[rr * gates + static_cast<size_t>(static_cast<ptrdiff_t>(g) + dg)];
      if (std::isfinite(x)) near[count++] = x;
    }
  }
  if (count < 2) return false;
  // When more than half of the values lie within n of own, so do the middle ones and their mean.
  size_t close = 0;
  for (size_t k = 0; k < count; ++k) close += std::fabs(near[k] - own) <= n;
  if (2 * close > count) return false;
  std::sort(near.begin(), near.begin() + static_cast<ptrdiff_t>(count));
  const float m = count % 2 == 1 ? near[count / 2] : 0.5f * (near[count / 2 - 1] + near[count / 2]);
  return std::fabs(own - m) > n;
}

}  // namespace

size_t jump_count(std::span<const float> values, std::span<const float> nyquist, size_t rows, size_t gates,
                  bool closed) {
  if (rows == 0 || gates == 0 || values.size() != rows * gates || nyquist.size() < rows) return 0;
  size_t count = 0;
  for (size_t r = 0; r < rows; ++r) {
    const float n = nyquist[r];
    if (!valid_nyquist(n)) continue;
    for (size_t g = 0; g < gates; ++g) {
      if (std::isfinite(values[r * gates + g]) && jumps_at(values, rows, gates, closed, r, g, n)) ++count;
    }
  }
  return count;
}

}  // namespace mirvok_radar_correct
