#include "mirvok_radar_correct/fold_guard.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <numeric>
#include <optional>
#include <ranges>
#include <vector>


#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "mirvok_radar_correct/flat_index.h"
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
  // Scratch kept across passes: the unfolded values.
  std::vector<float> u;
  // The sweep's jump count with the current folds.
  size_t jumps = 0;
  // The gates a patch move can change the verdict of, and a stamp per gate that lists each once.
  std::vector<uint32_t> list;
  std::vector<uint32_t> stamp;
  uint32_t epoch = 0;

  // Lists patch p's gates and their eight neighbours (rays wrapping as the jump count does).
  void touched(std::span<const uint32_t> start, std::span<const uint32_t> members, const region_core::GridRuns& runs,
               uint32_t p) {
    if (stamp.empty()) stamp.assign(rows * gates, 0);
    if (++epoch == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      epoch = 1;
    }
    list.clear();
    const bool wrap = closed && rows > 1;
    auto add = [&](size_t i) {
      if (stamp[i] != epoch) {
        stamp[i] = epoch;
        list.push_back(static_cast<uint32_t>(i));
      }
    };
    for (uint32_t k = start[p]; k < start[p + 1]; ++k) {
      const uint32_t run = members[k];
      const size_t r = runs.start[run] / gates;
      const size_t g0 = runs.start[run] % gates;
      const size_t g1 = g0 + (runs.end[run] - runs.start[run]);  // one past the run's last gate
      const size_t lo = g0 == 0 ? 0 : g0 - 1;
      const size_t hi = std::min(g1 + 1, gates);
      auto add_row = [&](size_t rr) {
        for (size_t g = lo; g < hi; ++g) add(rr * gates + g);
      };
      add_row(r);
      if (r > 0) {
        add_row(r - 1);
      } else if (wrap) {
        add_row(rows - 1);
      }
      if (r + 1 < rows) {
        add_row(r + 1);
      } else if (wrap) {
        add_row(0);
      }
    }
  }

  void fill_out(std::vector<float>& u) const { unfold(values, folds, nyquist, rows, gates, u); }

  // The jump threshold of two rows: the smaller valid Nyquist velocity, NaN without one.
  [[nodiscard]] float pair_nyquist(size_t a, size_t b) const {
    const float x = nyquist[a];
    const float y = nyquist[b];
    if (!valid(x)) return valid(y) ? y : std::numeric_limits<float>::quiet_NaN();
    return valid(y) ? std::min(x, y) : x;
  }
};

// One pass: patches of smooth output (neighbours within half the Nyquist velocity) whose border
// jumps by more than Nyquist are moved by the whole intervals most of their border pairs ask
// for, when that at least halves the border's jumps and lowers the sweep's jump count.
// Smaller patches go first.
size_t one_pass(Grid& grid, FoldGuardResult& result, std::span<uint8_t> moved) {
  std::vector<float>& u = grid.u;
  grid.fill_out(u);
  // Patches: gates joined where neighbours lie within half the pair's jump threshold.
  const bool wrap = grid.closed && grid.rows > 2;
  auto smooth = [&](size_t i, size_t j, float m) { return std::fabs(u[i] - u[j]) <= 0.5f * m; };
  const region_core::GridRuns runs = region_core::label_runs(
      grid.rows, grid.gates, wrap, [&](size_t i) { return std::isfinite(u[i]); },
      [&](size_t i, size_t r) { return smooth(i, i + 1, grid.pair_nyquist(r, r)); },
      [&](size_t i, size_t j, size_t r, size_t s) { return smooth(i, j, grid.pair_nyquist(r, s)); });
  const size_t patches = runs.sizes.size();
  const std::vector<uint32_t>& size = runs.sizes;

  // Only patches with a jumping border are worth a look. Gates of one run never jump, so the
  // jumping pairs lie between neighbouring runs of a ray or where runs of two rays overlap.
  std::vector<uint8_t> rough(patches, 0);
  bool any_jump = false;
  for (size_t r = 0; r < grid.rows; ++r) {
    const float m = grid.pair_nyquist(r, r);
    for (size_t k = runs.row_first[r]; k + 1 < runs.row_first[r + 1]; ++k) {
      const size_t i = runs.end[k] - 1;
      if (runs.start[k + 1] != i + 1 || !(std::fabs(u[i] - u[i + 1]) > m)) continue;
      any_jump = true;
      if (runs.label[k] != runs.label[k + 1]) rough[runs.label[k]] = rough[runs.label[k + 1]] = 1;
    }
  }
  auto rough_across = [&](size_t r, size_t s) {
    const float m = grid.pair_nyquist(r, s);
    const size_t ra = r * grid.gates;
    const size_t rs = s * grid.gates;
    runs.for_each_overlap(r, s, grid.gates, [&](size_t a, size_t b, size_t lo, size_t hi) {
      const uint32_t la = runs.label[a];
      const uint32_t lb = runs.label[b];
      if (la == lb ? any_jump : rough[la] && rough[lb]) return;
      for (size_t g = lo; g < hi; ++g) {
        if (std::fabs(u[ra + g] - u[rs + g]) > m) {
          any_jump = true;
          if (la != lb) rough[la] = rough[lb] = 1;
          return;
        }
      }
    });
  };
  for (size_t r = 0; r + 1 < grid.rows; ++r) rough_across(r, r + 1);
  if (wrap) rough_across(grid.rows - 1, 0);
  // A sweep without a jumping neighbour pair has nothing to move.
  if (!any_jump) return 0;

  // The runs of each patch, in gate order.
  std::vector<uint32_t> start(patches + 1, 0);
  for (size_t k = 0; k < runs.label.size(); ++k) ++start[runs.label[k] + 1];
  for (size_t p = 0; p < patches; ++p) start[p + 1] += start[p];
  std::vector<uint32_t> members(runs.label.size());
  {
    std::vector<uint32_t> at(start.begin(), start.end() - 1);
    for (size_t k = 0; k < runs.label.size(); ++k) members[at[runs.label[k]]++] = static_cast<uint32_t>(k);
  }
  // The border pairs (own gate, outside gate) of every rough patch: its gates' four neighbours
  // (rays wrapping as above) that lie in another patch. They meet where two runs of a ray touch
  // and where runs of two rays overlap.
  auto each_border = [&](auto&& add) {
    for (size_t r = 0; r < grid.rows; ++r) {
      for (size_t k = runs.row_first[r]; k + 1 < runs.row_first[r + 1]; ++k) {
        const uint32_t i = runs.end[k] - 1;
        if (runs.start[k + 1] != i + 1 || runs.label[k] == runs.label[k + 1]) continue;
        add(runs.label[k], i, i + 1);
        add(runs.label[k + 1], i + 1, i);
      }
    }
    auto across = [&](size_t r, size_t s) {
      const size_t ra = r * grid.gates;
      const size_t rs = s * grid.gates;
      runs.for_each_overlap(r, s, grid.gates, [&](size_t a, size_t b, size_t lo, size_t hi) {
        const uint32_t la = runs.label[a];
        const uint32_t lb = runs.label[b];
        if (la == lb || (!rough[la] && !rough[lb])) return;
        for (size_t g = lo; g < hi; ++g) {
          add(la, static_cast<uint32_t>(ra + g), static_cast<uint32_t>(rs + g));
          add(lb, static_cast<uint32_t>(rs + g), static_cast<uint32_t>(ra + g));
        }
      });
    };
    for (size_t r = 0; r + 1 < grid.rows; ++r) across(r, r + 1);
    if (wrap) across(grid.rows - 1, 0);
  };
  std::vector<uint32_t> first(patches + 1, 0);
  each_border([&](uint32_t p, uint32_t, uint32_t) { first[p + 1] += rough[p]; });
  for (size_t p = 0; p < patches; ++p) first[p + 1] += first[p];
  std::vector<std::pair<uint32_t, uint32_t>> pairs(first[patches]);
  {
    std::vector<uint32_t> at(first.begin(), first.end() - 1);
    each_border([&](uint32_t p, uint32_t i, uint32_t j) {
      if (rough[p]) pairs[at[p]++] = {i, j};
    });
  }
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
      movable = valid(grid.nyquist[runs.start[members[k]] / grid.gates]);
    }
    if (!movable) continue;
    for (uint32_t k = first[p]; k < first[p + 1]; ++k) {
      const auto [i, j] = pairs[k];
      const float ni = grid.nyquist[i / grid.gates];
      const float nj = grid.nyquist[j / grid.gates];
      const float m = valid(nj) ? std::min(ni, nj) : ni;
      const float d = u[i] - u[j];
      border.push_back({d, ni, m});
      const float q = std::round(-d / (ni + ni));
      if (std::fabs(q) <= static_cast<float>(MAX_SHIFT)) ++votes[static_cast<size_t>(q + MAX_SHIFT)];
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
      const uint32_t run = members[k];
      for (size_t i = runs.start[run]; i < runs.end[run] && in_range; ++i) {
        const int32_t f = grid.folds[i];
        in_range = std::abs(f + s) <= MAX_FOLD || std::abs(f + s) < std::abs(f);
      }
    }
    if (!in_range) continue;
    // The move must lower the sweep's jump count. Only the patch's gates and their eight
    // neighbours can change their verdict, so the count is taken over those before and after.
    grid.touched(start, members, runs, p);
    const size_t jumps_before = listed_jump_count(u, grid.nyquist, grid.rows, grid.gates, grid.closed, grid.list);
    auto shift_u = [&](int32_t by) {
      for (uint32_t k = start[p]; k < start[p + 1]; ++k) {
        const uint32_t run = members[k];
        const float ni = grid.nyquist[runs.start[run] / grid.gates];
        for (size_t i = runs.start[run]; i < runs.end[run]; ++i) u[i] += static_cast<float>(by) * (ni + ni);
      }
    };
    shift_u(s);
    const size_t jumps_after = listed_jump_count(u, grid.nyquist, grid.rows, grid.gates, grid.closed, grid.list);
    if (!(jumps_after < jumps_before)) {
      // Undone by recomputing from the folds, so no rounding of the shift stays behind.
      for (uint32_t k = start[p]; k < start[p + 1]; ++k) {
        const uint32_t run = members[k];
        const float n = grid.nyquist[runs.start[run] / grid.gates];
        for (size_t i = runs.start[run]; i < runs.end[run]; ++i) {
          u[i] = grid.values[i] + static_cast<float>(grid.folds[i]) * (n + n);
        }
      }
      continue;
    }
    grid.jumps -= jumps_before - jumps_after;
    for (uint32_t k = start[p]; k < start[p + 1]; ++k) {
      const uint32_t run = members[k];
      const float ni = grid.nyquist[runs.start[run] / grid.gates];
      for (size_t i = runs.start[run]; i < runs.end[run]; ++i) {
        grid.folds[i] += s;
        u[i] = grid.values[i] + static_cast<float>(grid.folds[i]) * (ni + ni);
        if (!moved.empty()) moved[i] = 1;
      }
    }
    ++moves;
    ++result.patches_moved;
    result.gates_moved += size[p];
  }
  return moves;
}

// ---- Fold evidence ------------------------------------------------------------------------
//
// A fold shows in the raw data where gates that move meet gates that do not: across that
// border the raw values jump by nearly a whole interval (2N), and the step between the two
// folds takes the jump away. Noise shows scattered differences there instead: a noisy patch
// moved by an interval lowers the sweep's jump count without its border agreeing.
//
// Patches: gates of one fold whose values (as they come out) agree as neighbouring gates of a
// wind do, within N and at most SMOOTH_MPS, joined along the ray and across rays with their
// nearest valued neighbour (over gaps of up to `bridge` gates or rays). Border pairs: nearest
// valued neighbours of different folds. Only the moved gates and the gates beside them (of
// each neighbour's fold, RING_DEPTH deep) are looked at, so the cost follows the moved gates;
// a patch beyond a border counts its gates within that ring. Each moved side of a pair judges the step between the
// two folds by how much closer the step brings its gate to the other gate: more than 0.6 N
// speaks for it (more than N strongly, more than 1.5 N surely), more than 0.6 N farther speaks
// against it. A border speaks for the step when twice as many of its pairs are for it as
// against it, against it when more are against it, with the weight of the smaller of its two
// patches: the specks of clutter inside a folded area weigh little beside the area's border
// with its unfolded surroundings.
//
// A patch of SMALL_PATCH gates or more keeps its fold when three of its borders' pairs or more
// speak for it and its weight for is at least 1.5 times its weight against. A smaller patch
// (a gate or a few: uniform noise beside a wind near the Nyquist velocity looks like a fold
// often enough) keeps it only in a sweep where a larger patch surely shows a fold (three pairs
// more than 1.5 N closer; there it keeps it unless more of its pairs speak against it than
// strongly for it), or when two of its pairs surely show its own and none speaks against it. A patch that does not keep its
// fold goes back to its raw interval, and the sweep is judged again (a chain of steps comes
// apart from the raw end), at most EVIDENCE_PASSES times.
//
// For a method that leaves gates near the interval's edge where they fell (wind near ±N: the raw
// values flip between +N and −N from gate to gate), a pair against the step whose two raw values
// both lie near the edge speaks neither way (`FoldEvidence`): the data cannot tell whether it
// straddles a fold, and beside a correctly moved patch such gates would vote it back.

constexpr float SMOOTH_MPS = 8.0f;
constexpr int EVIDENCE_PASSES = 3;
constexpr size_t RING_DEPTH = 3;
constexpr uint32_t SMALL_PATCH = 8;
constexpr uint32_t MIN_PAIRS = 3;
constexpr uint32_t SURE_PAIRS = 3;  // of a larger patch, for the sweep to count as folded
constexpr uint32_t SURE_SMALL = 2;  // of a smaller one in a sweep that does not

// Bit g − base set for each finite v[g], lo <= g < hi (base <= lo, hi <= base + 64).
uint64_t finite_bits(const float* v, size_t base, size_t lo, size_t hi) {
  uint64_t word = 0;
  size_t g = lo;
#if defined(__SSE2__)
  // Four gates at once: a finite value's magnitude is at most the largest float, NaN's is not.
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
  for (; g + 4 <= hi; g += 4) {
    const __m128 x = _mm_and_ps(_mm_loadu_ps(v + g), magnitude);
    word |= static_cast<uint64_t>(_mm_movemask_ps(_mm_cmple_ps(x, largest))) << (g - base);
  }
#endif
  for (; g < hi; ++g) word |= uint64_t{std::isfinite(v[g])} << (g - base);
  return word;
}

// The nearest valued gates of a gate along its ray and across rays (the rays wrapping on a
// closed sweep), over at most `bridge` gates or rays without a value, and the pair's jump
// threshold: the smaller valid Nyquist velocity of the two rows (none: no neighbour).
struct Nearest {
  // A bit per gate with a value, each row in `words` 64-bit words (a row of bits stays in cache
  // where a walk across rays would read a line of values per ray).
  const uint64_t* bits;
  size_t words;
  // Each row's jump threshold: its Nyquist velocity where valid, NaN otherwise.
  const float* row_threshold;
  size_t rows;
  size_t gates;
  bool wrap;
  size_t bridge;

  // The jump threshold of rows a and b: the smaller valid Nyquist velocity, NaN without one.
  [[nodiscard]] float threshold(size_t a, size_t b) const {
    const float x = row_threshold[a];
    const float y = row_threshold[b];
    if (std::isnan(x)) return y;
    return std::isnan(y) ? x : std::min(x, y);
  }
  [[nodiscard]] bool has(size_t s, size_t g) const { return ((bits[s * words + (g >> 6)] >> (g & 63)) & 1u) != 0; }
  // The highest gate of row bits `w` with a value in lo … hi − 1, or hi when none.
  static size_t last_in(const uint64_t* w, size_t lo, size_t hi) {
    for (size_t p = hi; p > lo;) {
      const size_t at = (p - 1) >> 6;
      const size_t base = at << 6;
      uint64_t word = w[at];
      const size_t top = (p - 1) & 63;
      if (top < 63) word &= (uint64_t{2} << top) - 1;
      if (base < lo) word &= ~((uint64_t{1} << (lo - base)) - 1);
      if (word != 0) return base + 63 - static_cast<size_t>(std::countl_zero(word));
      p = base;
    }
    return hi;
  }
  // The lowest gate of row bits `w` with a value in lo … hi − 1, or hi when none.
  static size_t first_in(const uint64_t* w, size_t lo, size_t hi) {
    for (size_t p = lo; p < hi;) {
      const size_t at = p >> 6;
      const size_t base = at << 6;
      uint64_t word = w[at] & (~uint64_t{0} << (p & 63));
      if (hi - base < 64) word &= (uint64_t{1} << (hi - base)) - 1;
      if (word != 0) return base + static_cast<size_t>(std::countr_zero(word));
      p = base + 64;
    }
    return hi;
  }
  // Calls visit(j, m, s) for each of the up to four neighbours j (in row s) of gate i in row r.
  template <class Visit>
  void each(size_t i, size_t r, Visit&& visit) const {
    const size_t g = i - r * gates;
    const uint64_t* row = bits + r * words;
    // Along the ray the threshold is the row's own (NaN without one: no neighbour).
    const float own = row_threshold[r];
    if (!std::isnan(own)) {
      const size_t lo = g - std::min(bridge + 1, g);
      if (const size_t at = last_in(row, lo, g); at != g) visit(r * gates + at, own, r);
      const size_t hi = g + 1 + std::min(bridge + 1, gates - 1 - g);
      if (const size_t at = first_in(row, g + 1, hi); at != hi) visit(r * gates + at, own, r);
    }
    const size_t reach = std::min(bridge + 1, wrap ? rows - 1 : rows);
    // Towards lower rows, then higher ones, the rays wrapping on a closed sweep.
    for (size_t k = 1, s = r; k <= reach; ++k) {
      if (s == 0 && !wrap) break;
      s = s == 0 ? rows - 1 : s - 1;
      if (s == r) break;
      if (has(s, g)) {
        const float m = threshold(r, s);
        if (!std::isnan(m)) visit(s * gates + g, m, s);
        break;
      }
    }
    for (size_t k = 1, s = r; k <= reach; ++k) {
      if (s + 1 == rows && !wrap) break;
      s = s + 1 == rows ? 0 : s + 1;
      if (s == r) break;
      if (has(s, g)) {
        const float m = threshold(r, s);
        if (!std::isnan(m)) visit(s * gates + g, m, s);
        break;
      }
    }
  }
};

}  // namespace

namespace {

// A gate's nearest valued neighbours as `Nearest::each` visits them, kept with its zone entry so
// that a gate is searched once per call (the search over valueless gates or rays is what costs).
// The pair's jump threshold follows from the two rows (`Nearest::threshold`), so it is not kept:
// the smaller lists stay in cache.
struct Neighbour {
  uint32_t gate;
  uint32_t row;
};
struct Neighbours {
  // Only the first `count` are set: a list made room for is not cleared first.
  Neighbours() {}  // NOLINT: `at` is filled as neighbours are found
  std::array<Neighbour, 4> at;
  uint32_t count = 0;
};

// No zone entry (and no cached neighbours) for a gate.
constexpr uint32_t NO_ZONE = 0xFFFFFFFFu;
// Links from a gate put back, for a gate out of reach.
constexpr uint8_t FAR = 0xFF;
struct Say {
  uint64_t key;  // own patch << 32 | other patch (zone roots)
  int8_t say;
};
// The pairs of one border: for the step, against it, strongly and surely for it.
struct BorderSum {
  uint64_t key;
  uint32_t yes, no, strong, sure;
};
// Scratch of a call, kept per thread so that a call neither clears a whole grid nor maps fresh
// pages for its lists: `zone` and `cached` are NO_ZONE and `reach` FAR everywhere between calls.
// A call made while the thread's scratch is in use (a nested task) takes its own.
struct ZoneGrid {
  std::vector<uint32_t> zone;
  // A bit per gate set where `zone` holds an entry: a test of a gate far off (the bridge reaches
  // many rays) reads a line of this rather than of `zone`, which is 32 times larger.
  std::vector<uint64_t> zoned;
  std::vector<uint64_t> value_bits;  // the call's gates with a value, for `Nearest`
  [[nodiscard]] bool in_zone(size_t i) const { return ((zoned[i >> 6] >> (i & 63)) & 1u) != 0; }
  void set(size_t i, uint32_t k) {
    zone[i] = k;
    zoned[i >> 6] |= uint64_t{1} << (i & 63);
  }
  void clear(size_t i) {
    zone[i] = NO_ZONE;
    zoned[i >> 6] &= ~(uint64_t{1} << (i & 63));
  }
  std::vector<uint32_t> members;      // gate of each zone entry
  std::vector<uint32_t> member_rows;  // and its row
  std::vector<Neighbours> near;       // and its nearest valued neighbours
  // The neighbours of every gate of the zone when the whole zone is judged again (they depend
  // on the values alone, not on the folds, so that round finds them here): `cached` holds each
  // gate's index in `cache`, NO_ZONE for the others between calls.
  std::vector<uint32_t> cached;
  std::vector<Neighbours> cache;
  std::vector<uint32_t> cache_gates;
  std::vector<int32_t> zone_fold;  // fold of each zone entry
  std::vector<float> zone_value;   // and its value as it comes out
  std::vector<Say> border;
  std::vector<BorderSum> sums, new_sums, kept_sums;  // every border of the moved patches, by key
  std::vector<uint8_t> impure;                       // a patch holding gates that are not moved
  std::vector<uint8_t> on_border;
  region_core::UnionFind uf;
  std::vector<uint32_t> root, size, strong_for, against, pairs_for, sure_for;
  std::vector<uint64_t> support, oppose;
  std::vector<uint8_t> alive, is_moved, witness, marked;
  std::vector<uint32_t> put_now, affected, layer, next, beside;
  std::vector<uint8_t> reach;
  std::vector<uint32_t> ball;
  // The entries of each patch, as a list from its root: `head` the root's first entry,
  // `next_in_patch` the entry after each (NO_ZONE ends a list), so that a later round finds the
  // entries of the patches it changes or judges without walking the whole zone.
  std::vector<uint32_t> head, next_in_patch;
  std::vector<uint32_t> changed_roots, judged_roots;
  std::vector<uint32_t> near_entries;  // the first round's zone entry of each entry's neighbours
  std::vector<uint8_t> join_mask;      // and which of them it joins
  bool busy = false;
};

}  // namespace

size_t drop_unsupported_folds(std::span<const float> values, std::span<int32_t> folds,
                              std::span<const float> nyquist, size_t rows, size_t gates, bool closed,
                              FoldEvidence evidence, std::span<uint8_t> moved, FoldGuardResult& result,
                              std::vector<std::pair<uint32_t, int32_t>>* put_back, bool judge_locally,
                              RowSpans spans, const std::atomic<bool>* stop, const GateRuns* moved_runs) {
  const size_t n = rows * gates;
  if (rows == 0 || gates == 0 || values.size() != n || folds.size() != n || nyquist.size() < rows ||
      n >= (uint64_t{1} << 32))
    return 0;
  if (!moved.empty() && moved.size() != n) moved = {};
  auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  // Whole intervals per row (0 without a valid Nyquist velocity: such rows never move).
  std::vector<float> row_step(rows);
  for (size_t r = 0; r < rows; ++r) row_step[r] = valid(nyquist[r]) ? nyquist[r] + nyquist[r] : 0.0f;
  auto unfolded = [&](size_t i, size_t r) { return values[i] + static_cast<float>(folds[i]) * row_step[r]; };
  const bool edge_neutral = evidence.edge_pairs_neutral;
  // Whether a raw value of row r lies near the interval's edge.
  auto near_edge = [&](size_t i, size_t r) {
    return row_step[r] > 0.0f && std::fabs(values[i]) > FoldEvidence::EDGE_SHARE * 0.5f * row_step[r];
  };
  constexpr uint32_t NONE = NO_ZONE;
  // Only the moved gates and their nearest neighbours are looked at; `zone` numbers them.
  thread_local ZoneGrid shared_zone;
  ZoneGrid own_zone;
  ZoneGrid& zone_grid = shared_zone.busy ? own_zone : shared_zone;
  zone_grid.busy = true;
  // The gates with a value as bits, row by row over their spans, and the rows' thresholds, for
  // the neighbour search: made when it is first needed (a sweep without a moved gate needs none).
  std::optional<Nearest> nearest_search;
  std::vector<float> row_threshold;
  auto nearest = [&]() -> const Nearest& {
    if (nearest_search) return *nearest_search;
    const RowSpans row_spans = usable_spans(spans, rows);
    const size_t words = (gates + 63) / 64;
    std::vector<uint64_t>& bits = zone_grid.value_bits;
    bits.assign(rows * words, 0);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, 64), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t r = range.begin(); r != range.end(); ++r) {
        const RowSpan span = span_of(row_spans, r, gates);
        const float* v = values.data() + r * gates;
        uint64_t* w = bits.data() + r * words;
        for (size_t base = span.first & ~size_t{63}; base < span.end; base += 64) {
          const size_t lo = std::max<size_t>(base, span.first);
          const size_t hi = std::min<size_t>(base + 64, span.end);
          w[base >> 6] = finite_bits(v, base, lo, hi);
        }
      }
    });
    row_threshold.resize(rows);
    for (size_t r = 0; r < rows; ++r) row_threshold[r] = valid(nyquist[r]) ? nyquist[r] : std::numeric_limits<float>::quiet_NaN();
    return nearest_search.emplace(
        Nearest{bits.data(), words, row_threshold.data(), rows, gates, closed && rows > 2, evidence.bridge});
  };
  std::vector<uint32_t>& zone = zone_grid.zone;
  std::vector<uint32_t>& members = zone_grid.members;
  std::vector<uint32_t>& member_rows = zone_grid.member_rows;
  std::vector<Neighbours>& near = zone_grid.near;
  members.clear();
  // Every zone entry leaves the grid as it found it, also when the call fails half-way.
  struct Release {
    ZoneGrid& grid;
    std::vector<uint32_t>& members;
    ~Release() {
      if (!grid.zone.empty()) {
        for (const uint32_t i : members) grid.clear(i);
      }
      if (!grid.cached.empty()) {
        for (const uint32_t i : grid.cache_gates) grid.cached[i] = NO_ZONE;
      }
      grid.cache.clear();
      grid.cache_gates.clear();
      for (const uint32_t g : grid.ball) grid.reach[g] = FAR;
      grid.ball.clear();
      grid.busy = false;
    }
  } release{zone_grid, members};
  std::vector<uint32_t>& cached = zone_grid.cached;
  std::vector<Neighbours>& cache = zone_grid.cache;
  std::vector<uint32_t>& cache_gates = zone_grid.cache_gates;
  if (cached.size() < n) cached.resize(n, NO_ZONE);
  // Calls f(a, b) over pieces of entries from … to − 1, beside each other on a large zone.
  auto by_pieces = [](size_t from, size_t to, auto&& f) {
    constexpr size_t PIECE = 4096;
    if (to - from < 2 * PIECE) {
      f(from, to);
      return;
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(from, to, PIECE),
                      [&](const tbb::blocked_range<size_t>& r) { f(r.begin(), r.end()); });
  };
  // The neighbours of zone entries from … to − 1 (those of earlier rounds from the cache).
  auto find_near = [&](size_t from, size_t to) {
    near.resize(to);
    const Nearest& search = nearest();
    auto some = [&](size_t a, size_t b) {
      for (size_t k = a; k < b; ++k) {
        const uint32_t c = cache.empty() ? NO_ZONE : cached[members[k]];
        Neighbours& out = near[k];
        if (c != NO_ZONE) {
          out = cache[c];
          continue;
        }
        out.count = 0;
        search.each(members[k], member_rows[k], [&](size_t j, float, size_t row) {
          out.at[out.count++] = {static_cast<uint32_t>(j), static_cast<uint32_t>(row)};
        });
      }
    };
    by_pieces(from, to, some);
  };
  std::vector<Say>& border = zone_grid.border;
  std::vector<BorderSum>& sums = zone_grid.sums;
  std::vector<uint8_t>& impure = zone_grid.impure;
  region_core::UnionFind& uf = zone_grid.uf;
  std::vector<uint32_t>& root = zone_grid.root;
  std::vector<uint32_t>& size = zone_grid.size;
  std::vector<uint64_t>& support = zone_grid.support;        // weight of the borders for the patch's step
  std::vector<uint64_t>& oppose = zone_grid.oppose;          // and against it
  std::vector<uint32_t>& strong_for = zone_grid.strong_for;  // pairs the step brings more than N closer
  std::vector<uint32_t>& against = zone_grid.against;        // pairs against the step
  std::vector<uint32_t>& pairs_for = zone_grid.pairs_for;    // pairs of the borders that speak for it
  std::vector<uint32_t>& sure_for = zone_grid.sure_for;      // pairs the step brings more than 1.5 N closer
  std::vector<int32_t>& zone_fold = zone_grid.zone_fold;  // fold of each zone entry
  std::vector<float>& zone_value = zone_grid.zone_value;  // and its value as it comes out
  std::vector<uint8_t>& alive = zone_grid.alive;          // entry still in the zone
  std::vector<uint8_t>& is_moved = zone_grid.is_moved;    // entry is a moved gate, judged
  std::vector<uint8_t>& witness = zone_grid.witness;      // root of a large patch that surely shows its fold
  std::vector<uint8_t>& marked = zone_grid.marked;        // a later round's marks (see below)
  std::vector<uint32_t>& put_now = zone_grid.put_now;     // gates put back by the last pass
  // The jump threshold of a pair of rows; only asked of neighbours found, so the search is made.
  auto threshold = [&](size_t r, size_t s) { return nearest_search->threshold(r, s); };
  // Whether zone entries k and z (a neighbour of k, `b`) join one patch: one fold, and values
  // that agree as neighbouring gates of a wind do.
  auto joins = [&](uint32_t k, uint32_t z, const Neighbour& b) {
    return zone_fold[z] == zone_fold[k] &&
           !(std::fabs(zone_value[k] - zone_value[z]) > std::min(threshold(member_rows[k], b.row), SMOOTH_MPS));
  };
  auto keeps = [&](uint32_t r) {
    return size[r] >= SMALL_PATCH ? pairs_for[r] >= MIN_PAIRS && 2 * support[r] >= 3 * oppose[r]
                                  : strong_for[r] >= uint64_t{against[r]};
  };
  // Each moved side of a border pair: its gate as it comes out against the same gate at the
  // other's fold (no step), beside the other gate as it comes out; 3 (surely), 2 (strongly),
  // 1 (for), −1 (against) or 0 (also a pair against it whose gates both lie near the edge, where
  // `FoldEvidence` says so), kept per border (own patch, other patch). The pairs of entry k
  // whose other side passes `take` (its entry) go to `border`.
  // Every neighbour of a live moved entry is in the zone, and each live entry's fold and value
  // are those of its gate. `entries`, when given, hold the zone entry of each of k's neighbours.
  auto add_pairs = [&](uint32_t k, auto&& take, const uint32_t* entries = nullptr) {
    const size_t own = members[k];
    const size_t ro = member_rows[k];
    const float here = zone_value[k];
    const int32_t fold = zone_fold[k];
    for (uint32_t e = 0; e < near[k].count; ++e) {
      const Neighbour& b = near[k].at[e];
      const size_t other = b.gate;
      const float m = threshold(ro, b.row);
      const uint32_t z = entries != nullptr ? entries[e] : zone[other];
      if (fold == zone_fold[z] || !take(z)) continue;
      const float there = zone_value[z];
      const float flat = values[own] + static_cast<float>(zone_fold[z]) * row_step[ro];
      const float gain = std::fabs(flat - there) - std::fabs(here - there);
      int8_t say = gain > 1.5f * m ? 3 : gain > m ? 2 : (gain > 0.6f * m ? 1 : (gain < -0.6f * m ? -1 : 0));
      if (say < 0 && edge_neutral && near_edge(own, ro) && near_edge(other, b.row)) say = 0;
      border.push_back({(uint64_t{root[k]} << 32) | root[z], say});
    }
  };
  // The pairs of `border` summed per border, appended to `out` in key order. A border holds many
  // pairs, so the pairs are summed by key first and only the sums are sorted.
  auto sum_borders = [&](std::vector<BorderSum>& out) {
    const size_t first = out.size();
    FlatIndex<SplitMix64Hash> index(border.size() / 8 + 16);
    for (const Say& pair : border) {
      const auto [at, fresh] = index.try_emplace(pair.key, out.size());
      if (fresh) out.push_back(BorderSum{pair.key, 0, 0, 0, 0});
      BorderSum& sum = out[at];
      sum.yes += pair.say > 0;
      sum.no += pair.say < 0;
      sum.strong += pair.say >= 2;
      sum.sure += pair.say == 3;
    }
    std::sort(out.begin() + static_cast<ptrdiff_t>(first), out.end(),
              [](const BorderSum& x, const BorderSum& y) { return x.key < y.key; });
  };
  std::vector<uint32_t>& head = zone_grid.head;
  std::vector<uint32_t>& next_in_patch = zone_grid.next_in_patch;
  std::vector<uint32_t>& judged_roots = zone_grid.judged_roots;
  constexpr uint8_t ROOT_LISTED = 64;  // a mark of the patch roots listed so far
  // Adds entry x to `list` unless it bears the mark `bit` already, and marks it.
  auto list_once = [&](std::vector<uint32_t>& list, uint32_t x, uint8_t bit) {
    if (marked[x] & bit) return;
    list.push_back(x);
    marked[x] |= bit;
  };
  // The tallies of the patches of `judged_roots` (zeroed first) from `sums`, and whether each
  // surely shows its fold.
  auto apply_sums = [&](auto&& judged_root) {
    for (const uint32_t r : judged_roots) {
      support[r] = oppose[r] = 0;
      strong_for[r] = sure_for[r] = pairs_for[r] = against[r] = 0;
    }
    for (const BorderSum& sum : sums) {
      const auto own = static_cast<uint32_t>(sum.key >> 32);
      if (!judged_root(own)) continue;
      const auto other = static_cast<uint32_t>(sum.key & 0xFFFFFFFFu);
      const uint64_t weight = std::min(size[own], size[other]);
      if (sum.yes > 0 && sum.yes >= 2 * uint64_t{sum.no}) {
        support[own] += weight;
        pairs_for[own] += sum.yes;
      } else if (sum.no > sum.yes) {
        oppose[own] += weight;
      }
      strong_for[own] += sum.strong;
      sure_for[own] += sum.sure;
      against[own] += sum.no;
    }
    for (const uint32_t r : judged_roots) {
      witness[r] = size[r] >= SMALL_PATCH && sure_for[r] >= SURE_PAIRS && keeps(r);
    }
  };
  // Whether a large patch in the sweep surely shows its fold, over the moved entries.
  auto any_witness = [&] {
    for (size_t k = 0; k < members.size(); ++k) {
      if (alive[k] && is_moved[k] && witness[root[k]]) return true;
    }
    return false;
  };
  // Calls f(k) for each live moved entry k of the patch with root r.
  auto each_moved_entry = [&](uint32_t r, auto&& f) {
    for (uint32_t k = head[r]; k != NONE; k = next_in_patch[k]) {
      if (alive[k] && is_moved[k]) f(k);
    }
  };
  // Puts back the moved entries of the patches of `judged_roots` that do not keep their fold.
  auto put_back_failing = [&](bool folded_sweep) {
    size_t now = 0;
    for (const uint32_t r : judged_roots) {
      const bool judged = size[r] >= SMALL_PATCH || folded_sweep || (sure_for[r] >= SURE_SMALL && against[r] == 0);
      if (judged && keeps(r)) continue;
      ++result.patches_moved;
      each_moved_entry(r, [&](uint32_t k) {
        const size_t i = members[k];
        if (put_back != nullptr) put_back->emplace_back(static_cast<uint32_t>(i), folds[i]);
        folds[i] = 0;
        put_now.push_back(static_cast<uint32_t>(i));
        ++now;
        if (!moved.empty()) moved[i] = 1;
      });
    }
    return now;
  };
  // The patches of the live moved entries, each listed once in `judged_roots`.
  auto judge_every_moved_patch = [&] {
    judged_roots.clear();
    for (size_t k = 0; k < members.size(); ++k) {
      if (alive[k] && is_moved[k]) list_once(judged_roots, root[k], ROOT_LISTED);
    }
    for (const uint32_t r : judged_roots) marked[r] &= static_cast<uint8_t>(~ROOT_LISTED);
  };
  // Lists each of `entries` under its root, the lists of their roots first emptied.
  auto list_patches = [&](auto&& entries) {
    for (const uint32_t k : entries) head[k] = NONE;
    for (const uint32_t k : entries) {
      next_in_patch[k] = head[root[k]];
      head[root[k]] = k;
    }
  };
  // ---- A later pass, judged near the gates the last one put back ----
  // A gate's zone membership can change only within RING_DEPTH + 1 links of a gate put back
  // (the gates beside a moved gate and RING_DEPTH deep of their folds), and a gate's joins
  // only one link farther: a patch none of whose gates lies that near keeps its gates, joins
  // and size, and a moved patch none of whose border pairs meets a changed patch keeps its
  // verdict. So a later pass rebuilds the zone near the gates put back (from the moved gates
  // within REACH links) and judges again only the patches there and the moved patches beside
  // them, which gives what judging the whole zone again gives.
  constexpr uint8_t IN_LOCAL = 0x40;
  constexpr uint8_t MEMBER_REACH = RING_DEPTH + 1;
  constexpr uint8_t EDGE_REACH = RING_DEPTH + 2;
  constexpr uint8_t REACH = 2 * RING_DEPTH + 2;
  std::vector<uint8_t>& reach = zone_grid.reach;  // links from a gate put back, FAR between calls
  std::vector<uint32_t>& ball = zone_grid.ball;   // the gates within REACH links
  if (reach.size() < n) reach.resize(n, FAR);
  Neighbours scratch;
  auto neighbours_of = [&](uint32_t gate) -> const Neighbours& {
    const uint32_t z = zone[gate];
    if (z != NONE) return near[z];
    const uint32_t c = cache.empty() ? NONE : cached[gate];
    if (c != NONE) return cache[c];
    scratch.count = 0;
    nearest().each(gate, gate / gates, [&](size_t j, float, size_t row) {
      scratch.at[scratch.count++] = {static_cast<uint32_t>(j), static_cast<uint32_t>(row)};
    });
    return scratch;
  };
  auto moves = [&](uint32_t gate) {
    return folds[gate] != 0 && row_step[gate / gates] != 0.0f && std::isfinite(values[gate]);
  };
  // Marks of zone entries (patch marks on their root entries).
  constexpr uint8_t NEAR_ROOT = 1;      // an old patch with a gate within EDGE_REACH
  constexpr uint8_t JUDGED_ROOT = 2;    // a moved patch judged again
  constexpr uint8_t AFFECTED = 4;       // an entry whose patch is found again
  constexpr uint8_t CHANGED_ROOT = 8;   // an old patch found again
  constexpr uint8_t WHOLE_ROOT = 16;    // a moved patch found again: all its pairs are new
  constexpr uint8_t BESIDE = 32;        // a moved entry of a patch that keeps its gates, beside an entry found again
  std::vector<uint32_t>& affected = zone_grid.affected;
  auto judge_near_put_back = [&](bool& sweep_folded) -> std::optional<size_t> {
    auto clear_ball = [&] {
      for (const uint32_t g : ball) reach[g] = FAR;
      ball.clear();
    };
    ball.clear();
    for (const uint32_t g : put_now) {
      if (reach[g] == FAR) {
        reach[g] = 0;
        ball.push_back(g);
      }
    }
    const size_t limit = members.size() / 2;
    for (size_t d = 1, from = 0; d <= REACH; ++d) {
      const size_t to = ball.size();
      for (size_t t = from; t < to; ++t) {
        const Neighbours& nb = neighbours_of(ball[t]);
        for (uint32_t e = 0; e < nb.count; ++e) {
          const uint32_t g = nb.at[e].gate;
          if (reach[g] == FAR) {
            reach[g] = static_cast<uint8_t>(d);
            ball.push_back(g);
          }
        }
      }
      from = to;
      if (ball.size() > limit) {
        clear_ball();
        return std::nullopt;
      }
    }
    auto links = [&](uint32_t g) { return static_cast<uint8_t>(reach[g] & ~IN_LOCAL); };
    // The old patches within EDGE_REACH are found again, but for patches of moved gates alone
    // (their gates and joins cannot change: a moved gate is always in the zone, and its joins
    // are to moved gates of its fold), unless they were put back.
    std::fill(marked.begin(), marked.end(), uint8_t{0});
    for (const uint32_t g : ball) {
      const uint32_t z = zone[g];
      if (z != NONE && links(g) <= EDGE_REACH) marked[root[z]] |= NEAR_ROOT;
    }
    std::vector<uint32_t>& changed_roots = zone_grid.changed_roots;
    changed_roots.clear();
    auto change_root = [&](uint32_t r) { list_once(changed_roots, r, CHANGED_ROOT); };
    for (const uint32_t g : ball) {
      const uint32_t z = zone[g];
      if (z != NONE && (marked[root[z]] & NEAR_ROOT) && impure[root[z]]) change_root(root[z]);
    }
    for (const uint32_t g : put_now) {
      const uint32_t z = zone[g];
      if (z != NONE) change_root(root[z]);
    }
    // The zone where it can change: the moved gates of the ball, the gates beside them and
    // RING_DEPTH deep of their folds, within REACH − 1 links (where a gate's neighbours are all
    // in the ball).
    std::vector<uint32_t>& layer = zone_grid.layer;
    std::vector<uint32_t>& next = zone_grid.next;
    layer.clear();
    for (const uint32_t g : ball) {
      if (moves(g)) reach[g] |= IN_LOCAL;
    }
    for (const uint32_t g : ball) {
      if (links(g) > REACH - 1 || (reach[g] & IN_LOCAL)) continue;
      const Neighbours& nb = neighbours_of(g);
      bool beside = false;
      for (uint32_t e = 0; e < nb.count && !beside; ++e) beside = moves(nb.at[e].gate);
      if (beside) layer.push_back(g);
    }
    for (const uint32_t g : layer) reach[g] |= IN_LOCAL;
    for (size_t depth = 0; depth < RING_DEPTH; ++depth) {
      next.clear();
      for (const uint32_t i : layer) {
        const Neighbours& nb = neighbours_of(i);
        for (uint32_t e = 0; e < nb.count; ++e) {
          const uint32_t g = nb.at[e].gate;
          if (links(g) > REACH - 1 || (reach[g] & IN_LOCAL) || folds[g] != folds[i]) continue;
          reach[g] |= IN_LOCAL;
          next.push_back(g);
        }
      }
      layer.swap(next);
    }
    // Entries that leave the zone or join it, within MEMBER_REACH; the gates put back take
    // fold 0 and are judged no more.
    const size_t old_count = members.size();
    for (const uint32_t g : ball) {
      if (links(g) > MEMBER_REACH) continue;
      const bool in_zone = (reach[g] & IN_LOCAL) != 0;
      const uint32_t z = zone[g];
      if (z != NONE && !in_zone) {
        alive[z] = 0;
        zone_grid.clear(g);
      } else if (z == NONE && in_zone) {
        const Neighbours nb = neighbours_of(g);
        const auto k = static_cast<uint32_t>(members.size());
        zone_grid.set(g, k);
        members.push_back(g);
        member_rows.push_back(g / gates);
        near.push_back(nb);
        alive.push_back(1);
        is_moved.push_back(0);
        witness.push_back(0);
        impure.push_back(0);
        marked.push_back(AFFECTED);
        head.push_back(NONE);
        next_in_patch.push_back(NONE);
        uf.parent.push_back(k);
        uf.rank.push_back(0);
        root.push_back(k);
        size.push_back(0);
        support.push_back(0);
        oppose.push_back(0);
        strong_for.push_back(0);
        sure_for.push_back(0);
        pairs_for.push_back(0);
        against.push_back(0);
        zone_fold.push_back(folds[g]);
        zone_value.push_back(unfolded(g, g / gates));
      }
    }
    for (const uint32_t g : put_now) {
      const uint32_t z = zone[g];
      if (z == NONE) continue;
      is_moved[z] = 0;
      zone_fold[z] = folds[g];
      zone_value[z] = unfolded(g, member_rows[z]);
    }
    clear_ball();
    // The patches found again: the live entries of the old patches near, and the new entries.
    affected.clear();
    for (const uint32_t r : changed_roots) {
      for (uint32_t k = head[r]; k != NONE; k = next_in_patch[k]) {
        if (alive[k]) affected.push_back(k);
      }
    }
    for (size_t k = old_count; k < members.size(); ++k) {
      if (alive[k]) affected.push_back(static_cast<uint32_t>(k));
    }
    for (const uint32_t k : affected) marked[k] |= AFFECTED;
    for (const uint32_t k : affected) {
      uf.parent[k] = k;
      uf.rank[k] = 0;
    }
    for (const uint32_t k : affected) {
      for (uint32_t e = 0; e < near[k].count; ++e) {
        const Neighbour& b = near[k].at[e];
        const uint32_t z = zone[b.gate];
        if (z == NONE || z < k || !joins(k, z, b)) continue;
        // A patch farther off has no joins that changed, so none reaches it from here.
        if (!(marked[z] & AFFECTED)) return std::nullopt;
        uf.unite(k, z);
      }
    }
    for (const uint32_t k : affected) size[k] = impure[k] = 0;
    for (const uint32_t k : affected) {
      root[k] = uf.find(k);
      ++size[root[k]];
    }
    for (const uint32_t k : affected) {
      if (!is_moved[k]) impure[root[k]] = 1;
    }
    list_patches(affected);
    // The moved patches judged again: those found again (all their pairs anew) and those beside
    // an entry found again (their pairs with such entries anew, the others' sums kept).
    std::vector<uint32_t>& beside = zone_grid.beside;
    beside.clear();
    judged_roots.clear();
    for (const uint32_t k : affected) {
      if (!is_moved[k]) continue;
      list_once(judged_roots, root[k], JUDGED_ROOT);
      marked[root[k]] |= WHOLE_ROOT;
    }
    for (const uint32_t k : affected) {
      for (uint32_t e = 0; e < near[k].count; ++e) {
        const uint32_t z = zone[near[k].at[e].gate];
        if (z == NONE || !is_moved[z] || zone_fold[z] == zone_fold[k] || (marked[root[z]] & WHOLE_ROOT)) continue;
        list_once(judged_roots, root[z], JUDGED_ROOT);
        list_once(beside, z, BESIDE);
      }
    }
    border.clear();
    for (const uint32_t r : judged_roots) {
      if (marked[r] & WHOLE_ROOT) each_moved_entry(r, [&](uint32_t k) { add_pairs(k, [](uint32_t) { return true; }); });
    }
    for (const uint32_t k : beside) add_pairs(k, [&](uint32_t z) { return (marked[z] & AFFECTED) != 0; });
    std::vector<BorderSum>& new_sums = zone_grid.new_sums;
    std::vector<BorderSum>& kept_sums = zone_grid.kept_sums;
    new_sums.clear();
    sum_borders(new_sums);
    // The borders of old patches found again are gone; the others stand. Their keys and the new
    // ones differ (the roots of patches found again are entries found again).
    kept_sums.clear();
    for (const BorderSum& sum : sums) {
      const auto own = static_cast<uint32_t>(sum.key >> 32);
      const auto other = static_cast<uint32_t>(sum.key & 0xFFFFFFFFu);
      if (!(marked[own] & CHANGED_ROOT) && !(marked[other] & CHANGED_ROOT)) kept_sums.push_back(sum);
    }
    sums.clear();
    std::merge(kept_sums.begin(), kept_sums.end(), new_sums.begin(), new_sums.end(), std::back_inserter(sums),
               [](const BorderSum& x, const BorderSum& y) { return x.key < y.key; });
    apply_sums([&](uint32_t r) { return (marked[r] & JUDGED_ROOT) != 0; });
    const bool folded_now = any_witness();
    if (folded_now != sweep_folded) {
      // Every small patch's verdict turns on whether the sweep is folded: all are judged again.
      judge_every_moved_patch();
      apply_sums([](uint32_t) { return true; });
    }
    sweep_folded = folded_now;
    put_now.clear();
    const size_t now = put_back_failing(sweep_folded);
    result.gates_moved += now;
    return now;
  };
  size_t dropped = 0;
  bool folded_sweep = false;
  for (int pass = 0; pass < EVIDENCE_PASSES; ++pass) {
    if (stopped()) break;
    if (pass > 0 && judge_locally) {
      const std::optional<size_t> local = judge_near_put_back(folded_sweep);
      if (local) {
        dropped += *local;
        if (*local == 0) break;
        continue;
      }
    }
    if (pass > 0 && cache.empty()) {
      // The whole zone is judged again: the neighbours found so far serve it.
      cache = near;
      cache_gates = members;
      for (size_t k = 0; k < cache_gates.size(); ++k) cached[cache_gates[k]] = static_cast<uint32_t>(k);
    }
    for (const uint32_t i : members) zone_grid.clear(i);
    if (pass > 0) {
      // Later passes only put gates back to fold 0: the moved gates are the last pass's that
      // still move, in the same order, with the same neighbours.
      size_t kept = 0;
      for (size_t k = 0; k < members.size(); ++k) {
        if (!alive[k] || !is_moved[k] || folds[members[k]] == 0) continue;
        members[kept] = members[k];
        member_rows[kept] = member_rows[k];
        near[kept] = near[k];
        ++kept;
      }
      members.resize(kept);
      member_rows.resize(kept);
      near.resize(kept);
    } else {
      // The moved gates, in gate order. The step runs on the calling thread but for the
      // neighbour search of a large zone: its other loops are short, and waking workers for them
      // costs more than they save.
      members.clear();
      member_rows.clear();
      // Of the runs given, those of rows that unfold; runs out of order or across a row's end
      // are not taken, and the grid is looked through instead.
      bool from_runs = moved_runs != nullptr;
      for (size_t k = 0, last_end = 0; from_runs && k < moved_runs->size(); ++k) {
        const auto [first, end] = (*moved_runs)[k];
        const size_t r = first / gates;
        from_runs = first >= last_end && first < end && end <= n && end <= (r + 1) * gates;
        last_end = end;
        if (!from_runs || row_step[r] == 0.0f) continue;
        for (uint32_t i = first; i < end; ++i) {
          members.push_back(i);
          member_rows.push_back(static_cast<uint32_t>(r));
        }
      }
      if (!from_runs) {
        members.clear();
        member_rows.clear();
      }
      for (size_t r = 0; !from_runs && r < rows; ++r) {
        if (row_step[r] == 0.0f) continue;
        const int32_t* f = folds.data() + r * gates;
        const float* v = values.data() + r * gates;
        // Most folds are 0: sixteen of them are passed over at once.
        for (size_t b = 0; b < gates; b += 16) {
          const size_t e = std::min(b + 16, gates);
          if (e == b + 16 && none_set(f + b)) continue;
          for (size_t g = b; g < e; ++g) {
            if (f[g] != 0 && std::isfinite(v[g])) {
              members.push_back(static_cast<uint32_t>(r * gates + g));
              member_rows.push_back(static_cast<uint32_t>(r));
            }
          }
        }
      }
      find_near(0, members.size());
    }
    if (members.empty() || stopped()) break;
    if (zone.size() < n) {
      zone.resize(n, NONE);
      zone_grid.zoned.resize((n + 63) / 64, 0);
    }
    const size_t moved_count = members.size();
    auto enter = [&](size_t j, size_t row) {
      if (!zone_grid.in_zone(j)) {
        zone_grid.set(j, static_cast<uint32_t>(members.size()));
        members.push_back(static_cast<uint32_t>(j));
        member_rows.push_back(static_cast<uint32_t>(row));
      }
    };
    for (size_t k = 0; k < moved_count; ++k) zone_grid.set(members[k], static_cast<uint32_t>(k));
    for (size_t k = 0; k < moved_count; ++k) {
      for (uint32_t e = 0; e < near[k].count; ++e) enter(near[k].at[e].gate, near[k].at[e].row);
    }
    // And the gates of their folds beside them, RING_DEPTH deep, so that the patch beyond a
    // border holds together along it.
    for (size_t layer = 0, from = moved_count; layer < RING_DEPTH; ++layer) {
      if (stopped()) return dropped;
      const size_t to = members.size();
      find_near(from, to);
      for (size_t k = from; k < to; ++k) {
        const size_t i = members[k];
        for (uint32_t e = 0; e < near[k].count; ++e) {
          const Neighbour& b = near[k].at[e];
          if (folds[b.gate] == folds[i]) enter(b.gate, b.row);
        }
      }
      from = to;
    }
    find_near(near.size(), members.size());
    if (stopped()) break;
    // Patches: zone gates of one fold whose values agree as neighbouring gates of a wind do.
    const size_t zn = members.size();
    zone_fold.resize(zn);
    zone_value.resize(zn);
    by_pieces(0, zn, [&](size_t a, size_t b) {
      for (size_t k = a; k < b; ++k) {
        zone_fold[k] = folds[members[k]];
        zone_value[k] = unfolded(members[k], member_rows[k]);
      }
    });
    uf.parent.resize(zn);
    std::iota(uf.parent.begin(), uf.parent.end(), uint32_t{0});
    uf.rank.assign(zn, 0);
    // Each entry's neighbours in the zone, and which of them it joins (those of later entries
    // only, so that each join is made once), found for all entries at once; only entries with a
    // neighbour of another fold have border pairs (`on_border`).
    std::vector<uint8_t>& on_border = zone_grid.on_border;
    std::vector<uint8_t>& join_mask = zone_grid.join_mask;
    std::vector<uint32_t>& near_entries = zone_grid.near_entries;
    on_border.resize(zn);
    join_mask.resize(zn);
    near_entries.resize(4 * zn);
    by_pieces(0, zn, [&](size_t a, size_t b) {
      for (size_t k = a; k < b; ++k) {
        const auto kk = static_cast<uint32_t>(k);
        uint8_t border_here = 0;
        uint8_t mask = 0;
        for (uint32_t e = 0; e < near[k].count; ++e) {
          const Neighbour& nb = near[k].at[e];
          const uint32_t z = zone_grid.in_zone(nb.gate) ? zone[nb.gate] : NONE;
          near_entries[4 * k + e] = z;
          if (z == NONE) continue;
          if (zone_fold[z] != zone_fold[k]) {
            border_here = 1;
          } else if (z > kk && joins(kk, z, nb)) {
            mask |= static_cast<uint8_t>(1u << e);
          }
        }
        on_border[k] = border_here;
        join_mask[k] = mask;
      }
    });
    for (size_t k = 0; k < zn; ++k) {
      for (uint32_t mask = join_mask[k]; mask != 0; mask &= mask - 1) {
        uf.unite(static_cast<uint32_t>(k), near_entries[4 * k + static_cast<uint32_t>(std::countr_zero(mask))]);
      }
    }
    if (stopped()) break;
    root.resize(zn);
    size.assign(zn, 0);
    for (size_t k = 0; k < zn; ++k) {
      root[k] = uf.find(static_cast<uint32_t>(k));
      ++size[root[k]];
    }
    head.resize(zn);
    next_in_patch.resize(zn);
    list_patches(std::views::iota(uint32_t{0}, static_cast<uint32_t>(zn)));
    alive.assign(zn, 1);
    is_moved.assign(zn, 0);
    std::fill(is_moved.begin(), is_moved.begin() + static_cast<ptrdiff_t>(moved_count), uint8_t{1});
    witness.assign(zn, 0);
    marked.assign(zn, 0);
    support.assign(zn, 0);
    oppose.assign(zn, 0);
    strong_for.assign(zn, 0);
    sure_for.assign(zn, 0);
    pairs_for.assign(zn, 0);
    against.assign(zn, 0);
    impure.assign(zn, 0);
    for (size_t k = moved_count; k < zn; ++k) impure[root[k]] = 1;
    border.clear();
    for (uint32_t k = 0; k < moved_count; ++k) {
      if (on_border[k]) add_pairs(k, [](uint32_t) { return true; }, near_entries.data() + 4 * size_t{k});
    }
    judge_every_moved_patch();
    sums.clear();
    sum_borders(sums);
    apply_sums([](uint32_t) { return true; });
    folded_sweep = any_witness();
    put_now.clear();
    const size_t dropped_now = put_back_failing(folded_sweep);
    result.gates_moved += dropped_now;
    dropped += dropped_now;
    if (dropped_now == 0) break;
  }
  return dropped;
}

namespace {

// How much the folded jump count changed when the gates of `put_back` went from the folds
// listed with them to fold 0: only those gates and their eight neighbours
// can change their verdict.
int64_t put_back_change(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                        size_t rows, size_t gates, bool closed,
                        const std::vector<std::pair<uint32_t, int32_t>>& put_back) {
  std::vector<uint32_t> around;
  around.reserve(put_back.size() * 9);
  const bool wrap = closed && rows > 1;
  for (const auto& [i, fold] : put_back) {
    const size_t r = i / gates;
    const size_t g = i % gates;
    for (int dr = -1; dr <= 1; ++dr) {
      size_t s = r;
      if (dr < 0) {
        if (r == 0 && !wrap) continue;
        s = r == 0 ? rows - 1 : r - 1;
      } else if (dr > 0) {
        if (r + 1 == rows && !wrap) continue;
        s = r + 1 == rows ? 0 : r + 1;
      }
      for (size_t h = g == 0 ? 0 : g - 1; h <= g + 1 && h < gates; ++h) around.push_back(static_cast<uint32_t>(s * gates + h));
    }
  }
  std::sort(around.begin(), around.end());
  around.erase(std::unique(around.begin(), around.end()), around.end());
  // The gates put back hold fold 0 now; they are given their old folds for the count before.
  const auto now = static_cast<int64_t>(listed_folded_jump_count(values, folds, nyquist, rows, gates, closed, around));
  for (const auto& [i, fold] : put_back) folds[i] = fold;
  const auto before = static_cast<int64_t>(listed_folded_jump_count(values, folds, nyquist, rows, gates, closed, around));
  for (const auto& [i, fold] : put_back) folds[i] = 0;
  return now - before;
}

FoldGuardResult finish_guard(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                             size_t rows, size_t gates, bool closed, std::span<uint8_t> moved,
                             std::optional<int64_t> known_change, std::optional<FoldEvidence> evidence,
                             RowSpans spans, FoldGuardResult result);

}  // namespace

FoldGuardResult guard_folds(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                            size_t rows, size_t gates, bool closed, std::span<uint8_t> moved,
                            std::optional<int64_t> known_change, std::optional<FoldEvidence> evidence,
                            RowSpans spans) {
  FoldGuardResult result;
  if (rows == 0 || gates == 0 || gates > values.size() / rows) return result;
  const size_t n = rows * gates;
  if (values.size() != n || folds.size() != n || nyquist.size() < rows || n >= (uint64_t{1} << 32)) return result;
  if (!moved.empty() && moved.size() != n) moved = {};
  // Folds the raw data do not show are dropped first, whatever the jumps say; a known jump
  // change follows from the gates around the ones put back.
  std::vector<std::pair<uint32_t, int32_t>> put_back;
  if (evidence) {
    // Without a known jump change, that of the folds as they come is counted (beside the
    // evidence step, on a copy of them, when another thread is at hand); either way it is
    // brought up to date around the gates the step put back.
    size_t dropped = 0;
    auto drop = [&] {
      dropped = drop_unsupported_folds(values, folds, nyquist, rows, gates, closed, *evidence, moved, result, &put_back,
                                       true, spans);
    };
    auto count = [&](std::span<const int32_t> given) {
      known_change = folded_jump_change(values, given, nyquist, rows, gates, closed, spans);
    };
    if (known_change) {
      drop();
    } else if (more_than_one_thread()) {
      const std::vector<int32_t> given(folds.begin(), folds.end());
      tbb::parallel_invoke([&] { count(given); }, drop);
    } else {
      count(folds);
      drop();
    }
    if (dropped > 0) *known_change += put_back_change(values, folds, nyquist, rows, gates, closed, put_back);
  }
  return finish_guard(values, folds, nyquist, rows, gates, closed, moved, known_change, evidence, spans, result);
}

FoldGuardResult guard_folds_after_evidence(std::span<const float> values, std::span<int32_t> folds,
                                           std::span<const float> nyquist, size_t rows, size_t gates, bool closed,
                                           std::span<uint8_t> moved, int64_t known_change, FoldEvidence evidence,
                                           RowSpans spans, const EvidenceStep& step) {
  if (rows == 0 || gates == 0 || gates > values.size() / rows) return step.result;
  const size_t n = rows * gates;
  if (values.size() != n || folds.size() != n || nyquist.size() < rows || n >= (uint64_t{1} << 32)) return step.result;
  if (!moved.empty() && moved.size() != n) moved = {};
  if (!step.put_back.empty()) known_change += put_back_change(values, folds, nyquist, rows, gates, closed, step.put_back);
  return finish_guard(values, folds, nyquist, rows, gates, closed, moved, known_change, evidence, spans, step.result);
}

namespace {

// What the guard does after its first evidence step, from the jump change of the folds as they
// stand then (counted here when not known).
FoldGuardResult finish_guard(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                             size_t rows, size_t gates, bool closed, std::span<uint8_t> moved,
                             std::optional<int64_t> known_change, std::optional<FoldEvidence> evidence,
                             RowSpans spans, FoldGuardResult result) {
  const size_t n = rows * gates;
  // A method's output that jumps no more often than its input stands as it is.
  const int64_t change =
      known_change ? *known_change : folded_jump_change(values, folds, nyquist, rows, gates, closed, spans);
  if (change <= 0) return result;
  const size_t raw_jumps = jump_count(values, nyquist, rows, gates, closed);
  Grid grid{values, folds, nyquist, rows, gates, closed, {}, 0, {}, {}, 0};
  grid.jumps = raw_jumps + static_cast<size_t>(change);
  size_t moves_back = 0;
  for (int pass = 0; pass < PASSES && grid.jumps > 0; ++pass) {
    const size_t made = one_pass(grid, result, moved);
    moves_back += made;
    if (made == 0) break;
  }
  // The moves back are held to the same evidence as the method's own folds.
  std::vector<std::pair<uint32_t, int32_t>> put_back;
  if (evidence && moves_back > 0 &&
      drop_unsupported_folds(values, folds, nyquist, rows, gates, closed, *evidence, moved, result, &put_back, true,
                             spans) > 0) {
    grid.jumps = static_cast<size_t>(static_cast<int64_t>(grid.jumps) +
                                     put_back_change(values, folds, nyquist, rows, gates, closed, put_back));
  }
  if (grid.jumps > raw_jumps) {
    for (size_t i = 0; i < n; ++i) {
      if (folds[i] != 0 && !moved.empty()) moved[i] = 1;
      folds[i] = 0;
    }
    result.reverted = true;
  }
  return result;
}

}  // namespace

}  // namespace mirvok_radar_correct
