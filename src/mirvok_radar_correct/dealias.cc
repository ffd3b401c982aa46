#include "mirvok_radar_correct/dealias.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_correct/fold_guard.h"
#include "mirvok_radar_correct/region_core.h"

namespace mirvok_radar_correct {

void neighbour_check(std::vector<uint16_t>& codes, std::span<const float> nyquist, size_t rows, size_t gates) {
  if (rows < 3 || gates < 3 || codes.size() != rows * gates) return;
  // Every row is judged on the codes as they were before the check, so rows are checked in
  // parallel blocks, each decoding the rows it reads (NaN for code 0); the few mended codes are
  // kept per row and written after all rows are judged.
  const std::vector<uint16_t>& snapshot = codes;
  std::vector<std::vector<std::pair<size_t, uint16_t>>> mended(rows);
  auto decode = [&](size_t r, std::vector<float>& out) {
    out.resize(gates);
    const uint16_t* in = snapshot.data() + r * gates;
    float* o = out.data();
    for (size_t g = 0; g < gates; ++g) {
      o[g] = in[g] == 0 ? std::numeric_limits<float>::quiet_NaN() : vraddh_value(in[g]);
    }
  };
  auto check_row = [&](size_t r, const std::vector<float>& above, const std::vector<float>& row,
                       const std::vector<float>& below) {
    const float n = r < nyquist.size() ? nyquist[r] : std::numeric_limits<float>::quiet_NaN();
    if (!std::isfinite(n)) return;
    const float* up = r > 0 ? above.data() : nullptr;
    const float* down = r + 1 < rows ? below.data() : nullptr;
    const float* here = row.data();
    for (size_t g = 0; g < gates; ++g) {
      const size_t i = r * gates + g;
      const float own = here[g];
      if (std::isnan(own)) continue;
      // Most gates have no neighbour farther than N (a missing one never is): nothing to mend.
      const bool any_far = (up != nullptr && std::fabs(own - up[g]) > n) ||
                           (down != nullptr && std::fabs(own - down[g]) > n) ||
                           (g > 0 && std::fabs(own - here[g - 1]) > n) ||
                           (g + 1 < gates && std::fabs(own - here[g + 1]) > n);
      if (!any_far) continue;
      std::array<float, 4> vals{};
      size_t count = 0;
      bool far = false;
      auto take = [&](float x) {
        if (std::isnan(x)) return;
        vals[count++] = x;
        far = far || std::fabs(own - x) > n;
      };
      if (r > 0) take(above[g]);
      if (r + 1 < rows) take(below[g]);
      if (g > 0) take(row[g - 1]);
      if (g + 1 < gates) take(row[g + 1]);
      // The median is one of the values: when none is farther than N from own, neither is it.
      if (count < 3 || !far) continue;
      // Insertion sort of at most four decoded (finite) values.
      for (size_t a = 1; a < count; ++a) {
        for (size_t b = a; b > 0 && vals[b] < vals[b - 1]; --b) std::swap(vals[b], vals[b - 1]);
      }
      const float m = vals[count / 2];
      if (std::fabs(own - m) > n) {
        const int32_t k = mirvok_radar_base::saturating_round<int32_t>((m - own) / (2.0f * n));
        mended[r].emplace_back(i, vraddh_code(own + 2.0f * n * static_cast<float>(k)));
      }
    }
  };
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, 16), [&](const tbb::blocked_range<size_t>& range) {
    std::vector<float> above, row, below;
    if (range.begin() > 0) decode(range.begin() - 1, above);
    decode(range.begin(), row);
    for (size_t r = range.begin(); r != range.end(); ++r) {
      if (r + 1 < rows) decode(r + 1, below);
      check_row(r, above, row, below);
      std::swap(above, row);
      std::swap(row, below);
    }
  });
  for (size_t r = 0; r < rows; ++r) {
    for (const auto& [i, code] : mended[r]) codes[i] = code;
  }
}

Field dealias_velocity(const Sweep& sweep, const Field& velocity, FoldGuardResult* guard) {
  const VelocityInput in = read_velocity(sweep, velocity);
  const bool closed = closed_sweep(in.azimuths);
  auto solved_folds = [&](bool band_limited) {
    std::vector<int32_t> folds(in.values.size(), 0);
    if (in.values.empty()) return folds;
    const auto solved =
        region_core::solve_region_runs(in.values, in.nyquist, in.rows, in.gates, in.azimuths, band_limited);
    const auto& runs = solved.runs;
    if (!solved.solve.region_sizes.empty()) {
      for (size_t k = 0; k < runs.start.size(); ++k) {
        std::fill(folds.begin() + runs.start[k], folds.begin() + runs.end[k],
                  solved.solve.region_folds[runs.label[k]]);
      }
    }
    return folds;
  };
  // Regions joined by small jumps alone may chain across the whole Nyquist interval through
  // sheared or noisy gates and so hold folded and unfolded gates at once; regions kept within
  // quarters of the interval cannot, but cut smooth wind into more pieces. Of the two
  // solutions the one that leaves fewer jumps is kept (the first on a tie).
  // The two solves are independent and run side by side; the choice between them is the same
  // at any thread count.
  // Both are compared by their change of the raw sweep's jump count, which only the gates next
  // to a fold can make.
  std::vector<int32_t> folds;
  std::vector<int32_t> banded;
  int64_t free_change = 0;
  int64_t banded_change = 0;
  tbb::parallel_invoke(
      [&] {
        folds = solved_folds(false);
        free_change = folded_jump_change(in.values, folds, in.nyquist, in.rows, in.gates, closed);
      },
      [&] {
        if (in.values.empty()) return;
        banded = solved_folds(true);
        banded_change = folded_jump_change(in.values, banded, in.nyquist, in.rows, in.gates, closed);
      });
  if (!in.values.empty() && banded_change < free_change) {
    folds = std::move(banded);
    free_change = banded_change;
  }
  const FoldGuardResult guarded =
      guard_folds(in.values, folds, in.nyquist, in.rows, in.gates, closed, {}, free_change);
  if (guard != nullptr) *guard = guarded;
  std::vector<uint16_t> codes = encode_dealiased(in.values, folds, in.nyquist, in.rows, in.gates);
  neighbour_check(codes, in.nyquist, in.rows, in.gates);
  return dealiased_velocity_field(velocity, std::move(codes));
}

}  // namespace mirvok_radar_correct
