#include "mirvok_radar_correct/fold_guard.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "mirvok_radar_correct/region_core.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct {

namespace {

constexpr int32_t MAX_FOLD = 5;
constexpr int32_t MAX_SHIFT = 10;
constexpr int PASSES = 2;

bool valid(float n) { return n > 0.0f && std::isfinite(n); }

// Values with their folds applied, row by row; rows without a valid Nyquist velocity keep theirs.
void unfold(std::span<const float> values, std::span<const int32_t> folds, std::span<const float> nyquist,
            size_t rows, size_t gates, std::vector<float>& u) {
  u.resize(rows * gates);
  for (size_t r = 0; r < rows; ++r) {
    const float n = nyquist[r];
    const float step = valid(n) ? n + n : 0.0f;
    for (size_t g = 0, i = r * gates; g < gates; ++g, ++i) u[i] = values[i] + static_cast<float>(folds[i]) * step;
  }
}

struct Grid {
  std::span<const float> values;
  std::span<int32_t> folds;
  std::span<const float> nyquist;
  size_t rows;
  size_t gates;
  bool closed;

  void fill_out(std::vector<float>& u) const { unfold(values, folds, nyquist, rows, gates, u); }

  // The jump threshold of two rows: the smaller valid Nyquist velocity, NaN without one.
  [[nodiscard]] float pair_nyquist(size_t a, size_t b) const {
    const float x = nyquist[a];
    const float y = nyquist[b];
    if (!valid(x)) return valid(y) ? y : std::numeric_limits<float>::quiet_NaN();
    return valid(y) ? std::min(x, y) : x;
  }

  // The up to four neighbours of gate i.
  template <class Visit>
  void for_each_neighbour(size_t i, Visit&& visit) const {
    const size_t r = i / gates;
    const size_t g = i % gates;
    if (g > 0) visit(i - 1);
    if (g + 1 < gates) visit(i + 1);
    if (r > 0) {
      visit(i - gates);
    } else if (closed && rows > 2) {
      visit((rows - 1) * gates + g);
    }
    if (r + 1 < rows) {
      visit(i + gates);
    } else if (closed && rows > 2) {
      visit(g);
    }
  }
};

// One pass: patches of smooth output (neighbours within half the Nyquist velocity) whose border
// jumps by more than Nyquist are moved by the whole intervals most of their border pairs ask
// for, when that at least halves the border's jumps. Smaller patches go first. Every move
// strictly lowers the sweep's count of jumping neighbour pairs, so the passes end.
size_t one_pass(Grid& grid, FoldGuardResult& result, std::span<uint8_t> moved) {
  const size_t n = grid.rows * grid.gates;
  std::vector<float> u;
  grid.fill_out(u);
  // One scan joins the smooth pairs and marks the jumping ones: bit 1 of jumps[i] for the pair
  // along the ray from gate i, bit 2 for the pair across to the next ray.
  // One scan joins the smooth pairs and marks the jumping ones: bit 1 of jumps[i] for the pair
  // along the ray from gate i, bit 2 for the pair across to the next ray.
  std::vector<uint8_t> jumps(n, 0);
  auto test = [&](size_t i, size_t j, float m, uint8_t bit) {
    const float d = std::fabs(u[i] - u[j]);
    if (d > m) {
      jumps[i] |= bit;
      return false;
    }
    return std::isfinite(u[i]) && std::isfinite(u[j]) && d <= 0.5f * m;
  };
  auto uf = region_core::join_grid(
      grid.rows, grid.gates, grid.closed && grid.rows > 2,
      [&](size_t i, size_t r) { return test(i, i + 1, grid.pair_nyquist(r, r), 1); },
      [&](size_t i, size_t j, size_t r, size_t s) { return test(i, j, grid.pair_nyquist(r, s), 2); });
  // A sweep without a jumping neighbour pair has nothing to move.
  if (std::all_of(jumps.begin(), jumps.end(), [](uint8_t b) { return b == 0; })) return 0;

  // Patches as runs of gate indices, ordered by size.
  std::vector<uint32_t> label(n, region_core::NO_REGION);
  std::vector<uint32_t> size;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(u[i])) continue;
    const uint32_t root = uf.find(static_cast<uint32_t>(i));
    if (label[root] == region_core::NO_REGION) {
      label[root] = static_cast<uint32_t>(size.size());
      size.push_back(0);
    }
    label[i] = label[root];
    ++size[label[i]];
  }
  uf = {};
  const size_t patches = size.size();
  std::vector<uint32_t> start(patches + 1, 0);
  for (size_t p = 0; p < patches; ++p) start[p + 1] = start[p] + size[p];
  std::vector<uint32_t> members(start.back());
  {
    std::vector<uint32_t> at(start.begin(), start.end() - 1);
    for (size_t i = 0; i < n; ++i) {
      if (label[i] != region_core::NO_REGION) members[at[label[i]]++] = static_cast<uint32_t>(i);
    }
  }
  // Only patches with a jumping border are worth a look.
  std::vector<uint8_t> rough(patches, 0);
  auto mark = [&](size_t i, size_t j) {
    if (label[i] == region_core::NO_REGION || label[j] == region_core::NO_REGION || label[i] == label[j]) return;
    rough[label[i]] = rough[label[j]] = 1;
  };
  for (size_t i = 0; i < n; ++i) {
    if (jumps[i] == 0) continue;
    if (jumps[i] & 1) mark(i, i + 1);
    if (jumps[i] & 2) mark(i, i + grid.gates < n ? i + grid.gates : i % grid.gates);
  }
  jumps = {};
  std::vector<uint32_t> order;
  for (uint32_t p = 0; p < patches; ++p) {
    if (rough[p]) order.push_back(p);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return size[a] < size[b]; });

  size_t moves = 0;
  struct Border {
    float d;  // patch gate minus outside gate
    float n;  // the patch gate's Nyquist velocity
    float m;  // the pair's jump threshold
  };
  std::vector<Border> border;
  for (const uint32_t p : order) {
    // The border pairs, and the whole-interval shift most of them ask for.
    border.clear();
    std::array<uint32_t, 2 * MAX_SHIFT + 1> votes{};
    bool movable = true;
    for (uint32_t k = start[p]; k < start[p + 1] && movable; ++k) {
      const size_t i = members[k];
      const float ni = grid.nyquist[i / grid.gates];
      movable = valid(ni);
      if (!movable) break;
      grid.for_each_neighbour(i, [&](size_t j) {
        if (label[j] == p || !std::isfinite(u[j])) return;
        const float nj = grid.nyquist[j / grid.gates];
        const float m = valid(nj) ? std::min(ni, nj) : ni;
        const float d = u[i] - u[j];
        border.push_back({d, ni, m});
        const float k = std::round(-d / (ni + ni));
        if (std::fabs(k) <= static_cast<float>(MAX_SHIFT)) ++votes[static_cast<size_t>(k + MAX_SHIFT)];
      });
    }
    if (!movable || border.empty()) continue;
    int32_t s = 0;
    uint32_t best = 0;
    for (int32_t k = -MAX_SHIFT; k <= MAX_SHIFT; ++k) {
      if (k != 0 && votes[static_cast<size_t>(k + MAX_SHIFT)] > best) {
        best = votes[static_cast<size_t>(k + MAX_SHIFT)];
        s = k;
      }
    }
    if (s == 0) continue;
    size_t now = 0, after = 0;
    for (const Border& b : border) {
      now += std::fabs(b.d) > b.m;
      after += std::fabs(b.d + static_cast<float>(s) * (b.n + b.n)) > b.m;
    }
    if (!(after < now && 2 * after <= now)) continue;
    bool in_range = true;
    for (uint32_t k = start[p]; k < start[p + 1] && in_range; ++k) {
      const int32_t f = grid.folds[members[k]];
      in_range = std::abs(f + s) <= MAX_FOLD || std::abs(f + s) < std::abs(f);
    }
    if (!in_range) continue;
    for (uint32_t k = start[p]; k < start[p + 1]; ++k) {
      const size_t i = members[k];
      grid.folds[i] += s;
      const float ni = grid.nyquist[i / grid.gates];
      u[i] += static_cast<float>(s) * (ni + ni);
      if (!moved.empty()) moved[i] = 1;
    }
    ++moves;
    ++result.patches_moved;
    result.gates_moved += size[p];
  }
  return moves;
}

}  // namespace

size_t folded_jump_count(std::span<const float> values, std::span<const int32_t> folds, std::span<const float> nyquist,
                         size_t rows, size_t gates, bool closed) {
  if (rows == 0 || gates == 0 || values.size() != rows * gates || folds.size() != values.size() ||
      nyquist.size() < rows)
    return 0;
  std::vector<float> u;
  unfold(values, folds, nyquist, rows, gates, u);
  return jump_count(u, nyquist, rows, gates, closed);
}

FoldGuardResult guard_folds(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                            size_t rows, size_t gates, bool closed, std::span<uint8_t> moved) {
  FoldGuardResult result;
  if (rows == 0 || gates == 0 || gates > values.size() / rows) return result;
  const size_t n = rows * gates;
  if (values.size() != n || folds.size() != n || nyquist.size() < rows || n >= (uint64_t{1} << 32)) return result;
  if (!moved.empty() && moved.size() != n) moved = {};
  Grid grid{values, folds, nyquist, rows, gates, closed};
  for (int pass = 0; pass < PASSES; ++pass) {
    if (one_pass(grid, result, moved) == 0) break;
  }
  if (folded_jump_count(values, folds, nyquist, rows, gates, closed) > jump_count(values, nyquist, rows, gates, closed)) {
    for (size_t i = 0; i < n; ++i) {
      if (folds[i] != 0 && !moved.empty()) moved[i] = 1;
      folds[i] = 0;
    }
    result.reverted = true;
  }
  return result;
}

}  // namespace mirvok_radar_correct
