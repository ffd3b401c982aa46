#include "mirvok_radar_correct/region_core.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_correct/flat_index.h"
#include "mirvok_radar_correct/radix_sort.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct::region_core {

namespace {

constexpr int32_t MAX_ESTIMATE = 10;
constexpr size_t HIST = 2 * MAX_ESTIMATE + 1;

float minnan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// The quarter of the Nyquist interval a value lies in, for the band limit.
float quarter_of(float x, float n, float half) { return std::floor((x + n) / half); }

bool joins(float a, float b, float n, bool band_limited) {
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(n)) return false;
  const float half = 0.5f * n;
  if (!(std::fabs(a - b) <= half)) return false;
  if (band_limited) return quarter_of(a, n, half) == quarter_of(b, n, half);
  return true;
}

// The finite floats in order: a key per float, −0 just below +0.
uint32_t order_key(float x) {
  const auto u = std::bit_cast<uint32_t>(x);
  return (u & 0x80000000u) != 0 ? ~u : u | 0x80000000u;
}
float from_order_key(uint32_t k) { return std::bit_cast<float>((k & 0x80000000u) != 0 ? k & 0x7FFFFFFFu : ~k); }

// The order key of the least finite x whose quarter is at least q (that of the largest float
// when none is): for half > 0 the quarter never falls as x grows.
uint32_t first_key_of_quarter(float q, float n, float half) {
  uint32_t a = order_key(-std::numeric_limits<float>::max());
  uint32_t b = order_key(std::numeric_limits<float>::max());
  while (a < b) {
    const uint32_t mid = a + (b - a) / 2;
    if (quarter_of(from_order_key(mid), n, half) >= q) {
      b = mid;
    } else {
      a = mid + 1;
    }
  }
  return a;
}

// The finite x whose quarter_of(x, n, half) is q, as the range [lo, hi]: for half > 0 the
// quarter never falls as x grows (each operation rounds monotonically), so the x of one quarter
// lie together and two comparisons stand for the division. Kept for the last n.
struct QuarterRanges {
  uint32_t n_bits = 0;
  bool valid = false;
  struct Range {
    float q, lo, hi;
  };
  std::vector<Range> ranges;

  const Range& of(float q, float n, float half) {
    if (!valid || std::bit_cast<uint32_t>(n) != n_bits) {
      ranges.clear();
      n_bits = std::bit_cast<uint32_t>(n);
      valid = true;
    }
    for (const Range& r : ranges) {
      if (r.q == q) return r;
    }
    const uint32_t first = order_key(-std::numeric_limits<float>::max());
    const uint32_t last = order_key(std::numeric_limits<float>::max());
    // The first key whose quarter is at least q, and the last whose quarter is at most q.
    const uint32_t lo = first_key_of_quarter(q, n, half);
    uint32_t a = first, b = last;
    while (a < b) {
      const uint32_t mid = a + (b - a + 1) / 2;
      if (quarter_of(from_order_key(mid), n, half) <= q) {
        a = mid;
      } else {
        b = mid - 1;
      }
    }
    ranges.push_back({q, from_order_key(lo), from_order_key(a)});
    return ranges.back();
  }
};

// cut_row (below) gate by gate, for the rows its comparisons do not serve: rows without a
// positive Nyquist velocity and rows with values far outside their interval.
void cut_row_gate_by_gate(const float* v, size_t gates, uint32_t row0, float n, SweepCut::Runs& free,
                          SweepCut::Runs& band, QuarterRanges& ranges) {
  const bool joinable = std::isfinite(n);
  const float half = 0.5f * n;
  auto push_free = [&](size_t from, size_t to) {
    free.start.push_back(row0 + static_cast<uint32_t>(from));
    free.end.push_back(row0 + static_cast<uint32_t>(to));
  };
  auto push_band = [&](size_t from, size_t to, float q) {
    band.start.push_back(row0 + static_cast<uint32_t>(from));
    band.end.push_back(row0 + static_cast<uint32_t>(to));
    band.quarters.push_back(q);
  };
  size_t g = 0;
  while (g < gates) {
    if (!std::isfinite(v[g])) {
      g += g + 16 <= gates && no_values(v + g) && no_values(v + g + 8) ? 16 : 1;
      continue;
    }
    size_t e = g + 1;
    if (joinable) {
      // A finite half fails |prev − x| <= half for every non-finite x.
      float prev = v[g];
      size_t from = g;
      float q = quarter_of(prev, n, half);
      if (half > 0.0f) {
        const QuarterRanges::Range* range = &ranges.of(q, n, half);
        for (; e < gates; ++e) {
          const float x = v[e];
          if (!(std::fabs(prev - x) <= half)) break;
          if (!(range->lo <= x && x <= range->hi)) {
            push_band(from, e, q);
            from = e;
            q = quarter_of(x, n, half);
            range = &ranges.of(q, n, half);
          }
          prev = x;
        }
      } else {
        for (; e < gates; ++e) {
          const float x = v[e];
          if (!(std::fabs(prev - x) <= half)) break;
          const float qx = quarter_of(x, n, half);
          if (qx != q) {
            push_band(from, e, q);
            from = e;
            q = qx;
          }
          prev = x;
        }
      }
      push_band(from, e, q);
    } else {
      push_band(g, e, 0.0f);
    }
    push_free(g, e);
    g = e;
  }
}

// The quarters of one n from LO to LO + SPAN − 1 told by comparisons alone: least[j] is the
// least finite x whose quarter is at least LO + j (+inf when none is), so that a finite x from
// least[0] up to, not including, least[SPAN] lies in quarter LO plus the number of
// least[1] … least[SPAN − 1] it reaches. Raw velocities lie in quarters 0 … 4 (−n … n).
struct QuarterSteps {
  static constexpr int LO = -1;
  static constexpr size_t SPAN = 6;
  uint32_t n_bits = 0;
  bool valid = false;
  std::array<float, SPAN + 1> least{};

  void set(float n, float half) {
    if (valid && std::bit_cast<uint32_t>(n) == n_bits) return;
    n_bits = std::bit_cast<uint32_t>(n);
    valid = true;
    for (size_t j = 0; j <= SPAN; ++j) {
      const auto q = static_cast<float>(LO + static_cast<int>(j));
      const float x = from_order_key(first_key_of_quarter(q, n, half));
      least[j] = quarter_of(x, n, half) >= q ? x : std::numeric_limits<float>::infinity();
    }
  }
  // quarter_of(x, n, half) for the n last set, by comparisons where they tell it.
  [[nodiscard]] float quarter(float x, float n, float half) const {
    if (!(x >= least[0] && x < least[SPAN])) return quarter_of(x, n, half);
    int q = LO;
    for (size_t j = 1; j < SPAN; ++j) q += x >= least[j] ? 1 : 0;
    return static_cast<float>(q);
  }
};

// A part's scratch for cutting rows: per row, bits of 64 gates a word of the gates with a value
// (`valued`), of those that join the gate before them (`joined`, |before − x| <= half) and of
// those in the same quarter as the gate before them (`same`, where joined).
struct RowCutter {
  QuarterRanges ranges;
  QuarterSteps steps;
  std::vector<uint64_t> valued, joined, same;
};

// The bits of RowCutter for gates 0 … len − 1 of a row (n finite, half > 0, `steps` set for
// them), four gates at once; false when a value lies outside the quarters `steps` tell, which
// the row's cut then takes gate by gate.
bool row_cut_bits(const float* v, size_t len, float n, float half, RowCutter& cutter) {
  const size_t words = (len + 63) / 64;
  cutter.valued.assign(words, 0);
  cutter.joined.assign(words, 0);
  cutter.same.assign(words, 0);
  uint64_t* valued = cutter.valued.data();
  uint64_t* joined = cutter.joined.data();
  uint64_t* same = cutter.same.data();
  auto one = [&](size_t e) {
    const float x = v[e];
    const uint64_t bit = uint64_t{1} << (e & 63);
    if (std::isfinite(x)) valued[e >> 6] |= bit;
    if (e == 0 || !(std::fabs(v[e - 1] - x) <= half)) return;
    joined[e >> 6] |= bit;
    if (quarter_of(v[e - 1], n, half) == quarter_of(x, n, half)) same[e >> 6] |= bit;
  };
  size_t e = 0;
#if defined(__SSE2__)
  static_assert(QuarterSteps::SPAN == 6);
  if (len >= 8) {
    const std::array<float, QuarterSteps::SPAN + 1>& least = cutter.steps.least;
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
    const __m128 halves = _mm_set1_ps(half);
    const __m128 low = _mm_set1_ps(least[0]);
    const __m128 high = _mm_set1_ps(least[6]);
    const __m128 t1 = _mm_set1_ps(least[1]);
    const __m128 t2 = _mm_set1_ps(least[2]);
    const __m128 t3 = _mm_set1_ps(least[3]);
    const __m128 t4 = _mm_set1_ps(least[4]);
    const __m128 t5 = _mm_set1_ps(least[5]);
    // Lanes outside the quarters told (NaN is neither below nor above).
    __m128 odd = _mm_setzero_ps();
    // The number of steps each lane reaches: where two values are told, their counts are equal
    // exactly where their quarters are.
    auto count_of = [&](__m128 x) {
      odd = _mm_or_ps(odd, _mm_or_ps(_mm_cmplt_ps(x, low), _mm_cmpge_ps(x, high)));
      const __m128i a = _mm_add_epi32(_mm_castps_si128(_mm_cmpge_ps(x, t1)), _mm_castps_si128(_mm_cmpge_ps(x, t2)));
      const __m128i b = _mm_add_epi32(_mm_castps_si128(_mm_cmpge_ps(x, t3)), _mm_castps_si128(_mm_cmpge_ps(x, t4)));
      return _mm_add_epi32(_mm_add_epi32(a, b), _mm_castps_si128(_mm_cmpge_ps(x, t5)));
    };
    // Gates 0 … 3 one by one; their counts give the counts of the gates before 4 … 7.
    for (; e < 4; ++e) one(e);
    __m128i counts = count_of(_mm_loadu_ps(v));
    // A word's bits are gathered in registers and stored once.
    for (size_t word = 0; word < words && e + 4 <= len; ++word) {
      const size_t word_end = std::min(64 * word + 64, len);
      uint64_t has = 0, join_bits = 0, same_bits = 0;
      for (; e + 4 <= word_end; e += 4) {
        const __m128 x = _mm_loadu_ps(v + e);
        const __m128 before = _mm_loadu_ps(v + e - 1);
        const __m128 finite = _mm_cmple_ps(_mm_and_ps(x, magnitude), largest);
        const __m128 join = _mm_cmple_ps(_mm_and_ps(_mm_sub_ps(before, x), magnitude), halves);
        const __m128i here = count_of(x);
        const __m128i counts_before = _mm_or_si128(_mm_slli_si128(here, 4), _mm_srli_si128(counts, 12));
        counts = here;
        const __m128 alike = _mm_and_ps(join, _mm_castsi128_ps(_mm_cmpeq_epi32(here, counts_before)));
        const size_t at = e & 63;
        has |= uint64_t{static_cast<unsigned>(_mm_movemask_ps(finite))} << at;
        join_bits |= uint64_t{static_cast<unsigned>(_mm_movemask_ps(join))} << at;
        same_bits |= uint64_t{static_cast<unsigned>(_mm_movemask_ps(alike))} << at;
      }
      valued[word] |= has;
      joined[word] |= join_bits;
      same[word] |= same_bits;
    }
    if (_mm_movemask_ps(odd) != 0) return false;
  }
#endif
  for (; e < len; ++e) one(e);
  return true;
}

// The runs of one row as label_runs cuts them with `joins` (n the row's Nyquist velocity), with
// the band limit and without at once: a band-limited run ends where a free one does, or where the
// quarter changes. `quarters` gets the quarter of each band-limited run's first gate, which is
// that of every gate of the run. The same float operations as `joins`. The row's bits are made
// first, and the runs follow from the gates where something changes: a value after a gate that
// it does not join, a gap after a value, a quarter's edge.
void cut_row(const float* v, size_t len, uint32_t row0, float n, SweepCut::Runs& free, SweepCut::Runs& band,
             RowCutter& cutter) {
  const float half = 0.5f * n;
  if (!std::isfinite(n) || !(half > 0.0f)) {
    cut_row_gate_by_gate(v, len, row0, n, free, band, cutter.ranges);
    return;
  }
  cutter.steps.set(n, half);
  if (!row_cut_bits(v, len, n, half, cutter)) {
    cut_row_gate_by_gate(v, len, row0, n, free, band, cutter.ranges);
    return;
  }
  auto push = [&](SweepCut::Runs& runs, size_t from, size_t to) {
    runs.start.push_back(row0 + static_cast<uint32_t>(from));
    runs.end.push_back(row0 + static_cast<uint32_t>(to));
  };
  bool in_run = false;
  size_t run_from = 0;
  size_t band_from = 0;
  float q = 0.0f;
  auto end_band = [&](size_t e) {
    push(band, band_from, e);
    band.quarters.push_back(q);
  };
  uint64_t carry = 0;  // whether the gate before the word has a value
  const size_t words = cutter.valued.size();
  for (size_t w = 0; w < words; ++w) {
    const uint64_t valued = cutter.valued[w];
    const uint64_t joined = cutter.joined[w];
    const uint64_t valued_before = (valued << 1) | carry;
    carry = valued >> 63;
    uint64_t changes = (~joined & (valued | valued_before)) | (joined & ~cutter.same[w]);
    if (w + 1 == words && (len & 63) != 0) changes &= (uint64_t{1} << (len & 63)) - 1;
    while (changes != 0) {
      const size_t at = static_cast<size_t>(std::countr_zero(changes));
      changes &= changes - 1;
      const size_t e = w * 64 + at;
      if (((joined >> at) & 1u) != 0) {
        // A quarter's edge inside a run.
        end_band(e);
        band_from = e;
        q = cutter.steps.quarter(v[e], n, half);
        continue;
      }
      if (in_run) {
        end_band(e);
        push(free, run_from, e);
        in_run = false;
      }
      if (((valued >> at) & 1u) != 0) {
        in_run = true;
        run_from = band_from = e;
        q = cutter.steps.quarter(v[e], n, half);
      }
    }
  }
  if (in_run) {
    end_band(len);
    push(free, run_from, len);
  }
}

// Runs a of row r and b of row s that share gate offsets lo … hi − 1.
struct Overlap {
  uint32_t a, b, lo, hi;
};

// label_runs of the velocities joined by `joins` (across rays with the smaller Nyquist
// velocity of the two rows), from the runs of cut_row; with the overlapping runs of each row and
// the next (pair r), and of the last row and the first when wrapped (pair rows − 1): pair r's
// are overlaps[pair_first[r]] … overlaps[pair_first[r + 1] − 1].
struct VelocityRuns {
  GridRuns runs;
  std::vector<Overlap> overlaps;
  std::vector<uint32_t> pair_first;
  std::span<const float> values;
};

VelocityRuns link_runs(const SweepCut::Runs& cut_runs, std::span<const float> v, std::span<const float> nyq,
                       size_t rows, size_t gates, bool wrap, bool band_limited) {
  VelocityRuns cut;
  GridRuns& out = cut.runs;
  out.start = cut_runs.start;
  out.end = cut_runs.end;
  out.row_first = cut_runs.row_first;
  const std::vector<float>& quarters = cut_runs.quarters;
  cut.values = v;
  const size_t runs = out.start.size();
  UnionFind uf = UnionFind::make(runs);
  cut.pair_first.assign(rows + 1, 0);
  // Every pair of rows has at most as many overlaps as the two rows have runs.
  cut.overlaps.reserve(2 * runs + rows);
  auto stitch = [&](size_t r, size_t s) {
    const size_t ra = r * gates;
    const size_t rs = s * gates;
    const float m = minnan(nyq[r], nyq[s]);
    // Both rows cut with this very n: a run's quarter is that of each of its gates.
    const bool as_cut = std::isfinite(m) && std::bit_cast<uint32_t>(nyq[r]) == std::bit_cast<uint32_t>(m) &&
                        std::bit_cast<uint32_t>(nyq[s]) == std::bit_cast<uint32_t>(m);
    const float half = 0.5f * m;
    const float* values = v.data();
    out.for_each_overlap(r, s, gates, [&](size_t a, size_t b, size_t lo, size_t hi) {
      const auto x = static_cast<uint32_t>(a);
      const auto y = static_cast<uint32_t>(b);
      cut.overlaps.push_back({x, y, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)});
      // Runs of two quarters never join: that is told before their roots are looked up.
      if (as_cut && band_limited && !(quarters[a] == quarters[b])) return;
      const uint32_t root_x = uf.find(x);
      const uint32_t root_y = uf.find(y);
      if (root_x == root_y) return;
      if (as_cut) {
        for (size_t g = lo; g < hi; ++g) {
          if (std::fabs(values[ra + g] - values[rs + g]) <= half) {
            uf.link(root_x, root_y);
            return;
          }
        }
        return;
      }
      for (size_t g = lo; g < hi; ++g) {
        if (joins(values[ra + g], values[rs + g], m, band_limited)) {
          uf.link(root_x, root_y);
          return;
        }
      }
    });
  };
  for (size_t r = 0; r + 1 < rows; ++r) {
    stitch(r, r + 1);
    cut.pair_first[r + 1] = static_cast<uint32_t>(cut.overlaps.size());
  }
  if (wrap && rows > 1) stitch(rows - 1, 0);
  cut.pair_first[rows] = static_cast<uint32_t>(cut.overlaps.size());
  number_components(uf, out);
  return cut;
}

int32_t saturate_i32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// saturating_round<int32_t>(d), without the library call where |d| < 10.5 (the estimates kept):
// the truncation and the fraction d − trunc(d) are exact there.
int32_t round_estimate(float d) {
  if (!(std::fabs(d) < 10.5f)) return mirvok_radar_base::saturating_round<int32_t>(d);
  const auto whole = static_cast<int32_t>(d);
  const float fraction = d - static_cast<float>(whole);
  return whole + (fraction >= 0.5f ? 1 : 0) - (fraction <= -0.5f ? 1 : 0);
}

struct PairStats {
  uint32_t lo = 0;
  uint32_t hi = 0;
  std::array<uint64_t, HIST> counts{};
  double abs_sum = 0.0;
};

// Calls visit(values of i, values of j, count, n, region of i, region of j) for every neighbour
// pair of gates i, j in two different regions, in the fixed order of all neighbour pairs: per
// row the range pair, then the azimuth pair of each gate; the range pairs of the last row; then
// the closing pairs. Each call hands over `count` pairs in that order, the values of pair t at
// offset t; the azimuth pairs of two runs come in one call, but for the last, which a range pair
// may precede. Pairs whose n is not finite are left out. Such pairs only meet where two runs
// meet along a ray or where runs of two rays overlap, so only those places are visited.
template <class Visit>
void for_each_boundary_pair(const GridRuns& runs, const VelocityRuns& cut, size_t rows, size_t gates,
                            std::span<const float> nyq, bool closed, Visit&& visit) {
  const float* values = cut.values.data();
  // The range pairs of row r between runs of different regions, from run k on, up to (not
  // including) gate offset `to`; k is left where it stopped.
  auto along = [&](size_t r, size_t& k, size_t to) {
    const size_t k_end = runs.row_first[r + 1];
    const float m = nyq[r];
    const size_t row0 = r * gates;
    for (; k + 1 < k_end; ++k) {
      const size_t i = runs.end[k] - 1;
      if (i - row0 >= to) return;
      if (runs.start[k + 1] == i + 1 && runs.label[k] != runs.label[k + 1] && std::isfinite(m))
        visit(values + i, values + i + 1, 1, m, runs.label[k], runs.label[k + 1]);
    }
  };
  for (size_t r = 0; r + 1 < rows; ++r) {
    const float m = minnan(nyq[r], nyq[r + 1]);
    const bool finite = std::isfinite(m);
    size_t k = runs.row_first[r];
    const size_t row0 = r * gates;
    for (size_t o = cut.pair_first[r]; o < cut.pair_first[r + 1]; ++o) {
      const Overlap& p = cut.overlaps[o];
      const uint32_t la = runs.label[p.a];
      const uint32_t lb = runs.label[p.b];
      if (la == lb) continue;
      // The overlap lies in run p.a: of the range pairs of row r, only the one at that run's end
      // can come between its azimuth pairs, before the last of them.
      along(r, k, p.lo + 1);
      const size_t first = row0 + p.lo;
      const size_t count = p.hi - p.lo;
      if (finite) visit(values + first, values + first + gates, count - 1, m, la, lb);
      along(r, k, p.hi);
      if (finite) visit(values + first + count - 1, values + first + count - 1 + gates, 1, m, la, lb);
    }
    along(r, k, gates);
  }
  const size_t last = rows - 1;
  size_t k = runs.row_first[last];
  along(last, k, gates);
  if (closed && rows > 1) {
    const float m = minnan(nyq[last], nyq[0]);
    if (!std::isfinite(m)) return;
    for (size_t o = cut.pair_first[last]; o < cut.pair_first[rows]; ++o) {
      const Overlap& p = cut.overlaps[o];
      const uint32_t la = runs.label[p.a];
      const uint32_t lb = runs.label[p.b];
      if (la == lb) continue;
      visit(values + last * gates + p.lo, values + p.lo, p.hi - p.lo, m, la, lb);
    }
  }
}

// Fold of a region relative to its root: the offsets summed on the walk, wide and saturated.
std::pair<uint32_t, int32_t> walk(const std::vector<uint32_t>& parent, const std::vector<int32_t>& offset,
                                  uint32_t x) {
  int64_t p = 0;
  while (parent[x] != x) {
    p += offset[x];
    x = parent[x];
  }
  return {x, saturate_i32(p)};
}

// Most votes first, then most samples, then by (lo, hi); no two edges join the same two regions,
// so the order is total. Where the four fit in 64 bits they sort as one key, most votes and
// samples as the smallest numbers.
void sort_edges(std::vector<RegionEdge>& edges) {
  uint32_t votes = 0, samples = 0, top = 0;
  for (const RegionEdge& e : edges) {
    votes = std::max(votes, e.votes);
    samples = std::max(samples, e.samples);
    top = std::max({top, e.lo, e.hi});
  }
  const auto bv = static_cast<unsigned>(std::bit_width(votes));
  const auto bs = static_cast<unsigned>(std::bit_width(samples));
  const auto b = static_cast<unsigned>(std::bit_width(top));
  if (bv + bs + 2 * b <= 64) {
    radix_sort(
        edges,
        [=](const RegionEdge& e) {
          return (uint64_t{votes - e.votes} << (bs + 2 * b)) | (uint64_t{samples - e.samples} << (2 * b)) |
                 (uint64_t{e.lo} << b) | e.hi;
        },
        bv + bs + 2 * b);
    return;
  }
  std::sort(edges.begin(), edges.end(), [](const RegionEdge& x, const RegionEdge& y) {
    if (x.votes != y.votes) return x.votes > y.votes;
    if (x.samples != y.samples) return x.samples > y.samples;
    if (x.lo != y.lo) return x.lo < y.lo;
    return x.hi < y.hi;
  });
}

}  // namespace

UnionFind UnionFind::make(size_t n) {
  UnionFind uf;
  uf.parent.resize(n);
  for (size_t i = 0; i < n; ++i) uf.parent[i] = static_cast<uint32_t>(i);
  uf.rank.assign(n, 0);
  return uf;
}

std::vector<uint32_t> GridRuns::gate_labels(size_t n) const {
  std::vector<uint32_t> out(n, NO_REGION);
  for (size_t k = 0; k < start.size(); ++k) std::fill(out.begin() + start[k], out.begin() + end[k], label[k]);
  return out;
}

void number_components(UnionFind& uf, GridRuns& out) {
  const size_t runs = out.start.size();
  std::vector<uint32_t> root_label(runs, NO_REGION);
  out.label.resize(runs);
  for (size_t k = 0; k < runs; ++k) {
    const uint32_t root = uf.find(static_cast<uint32_t>(k));
    if (root_label[root] == NO_REGION) {
      root_label[root] = static_cast<uint32_t>(out.sizes.size());
      out.sizes.push_back(0);
    }
    out.label[k] = root_label[root];
    out.sizes[root_label[root]] += out.end[k] - out.start[k];
  }
}

SweepCut cut_sweep(std::span<const float> v, std::span<const float> nyq, size_t rows, size_t gates, RowSpans spans) {
  SweepCut cut;
  if (rows == 0 || gates == 0) return cut;
  if (gates > std::numeric_limits<size_t>::max() / rows) return cut;
  const size_t n = rows * gates;
  if (v.size() != n || n >= (uint64_t{1} << 32) || nyq.size() < rows) return cut;
  spans = usable_spans(spans, rows);
  cut.usable = true;
  // Rows are cut in a few parallel parts, joined in row order.
  constexpr size_t PARTS = 4;
  struct Part {
    SweepCut::Runs free, band;
    std::vector<uint32_t> free_count, band_count;
  };
  std::array<Part, PARTS> parts;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, PARTS, 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t p = range.begin(); p != range.end(); ++p) {
      Part& part = parts[p];
      RowCutter cutter;
      for (size_t r = rows * p / PARTS; r < rows * (p + 1) / PARTS; ++r) {
        // Runs lie within the row's span of values.
        const RowSpan s = span_of(spans, r, gates);
        const size_t at = r * gates + s.first;
        cut_row(v.data() + at, s.end - s.first, static_cast<uint32_t>(at), nyq[r], part.free, part.band, cutter);
        part.free_count.push_back(static_cast<uint32_t>(part.free.start.size()));
        part.band_count.push_back(static_cast<uint32_t>(part.band.start.size()));
      }
    }
  });
  cut.free.row_first.assign(rows + 1, 0);
  cut.band.row_first.assign(rows + 1, 0);
  auto append = [](SweepCut::Runs& to, const SweepCut::Runs& from, const std::vector<uint32_t>& counts, size_t& r) {
    const auto before = static_cast<uint32_t>(to.start.size());
    for (const uint32_t c : counts) to.row_first[++r] = before + c;
    to.start.insert(to.start.end(), from.start.begin(), from.start.end());
    to.end.insert(to.end.end(), from.end.begin(), from.end.end());
    to.quarters.insert(to.quarters.end(), from.quarters.begin(), from.quarters.end());
  };
  size_t free_row = 0, band_row = 0;
  for (const Part& part : parts) {
    append(cut.free, part.free, part.free_count, free_row);
    append(cut.band, part.band, part.band_count, band_row);
  }
  return cut;
}

RunSolve solve_region_runs(std::span<const float> v, std::span<const float> nyq, size_t rows, size_t gates,
                           std::span<const float> azimuths, bool band_limited) {
  return solve_cut_runs(cut_sweep(v, nyq, rows, gates), v, nyq, rows, gates, azimuths, band_limited);
}

RunSolve solve_cut_runs(const SweepCut& sweep_cut, std::span<const float> v, std::span<const float> nyq, size_t rows,
                        size_t gates, std::span<const float> azimuths, bool band_limited) {
  RunSolve result;
  RegionSolve& out = result.solve;
  if (!sweep_cut.usable) return result;
  result.usable = true;
  const bool closed = closed_sweep(azimuths);

  VelocityRuns cut = link_runs(band_limited ? sweep_cut.band : sweep_cut.free, v, nyq, rows, gates, closed,
                               band_limited);
  result.runs = std::move(cut.runs);
  const GridRuns& runs = result.runs;
  out.region_sizes = runs.sizes;
  const size_t region_count = out.region_sizes.size();
  if (region_count == 0) return result;

  // Boundary samples per region pair, in the fixed pair order.
  std::vector<PairStats> stats;
  stats.reserve(region_count);
  FlatIndex<SplitMix64Hash> index(region_count);
  // Neighbouring boundary pairs mostly join the same few pairs of regions: the last pairs met are
  // kept in a small table by their labels, in front of the index.
  constexpr size_t RECENT = 64;
  std::array<uint64_t, RECENT> recent_key;
  std::array<uint32_t, RECENT> recent_at{};
  recent_key.fill(FlatIndex<SplitMix64Hash>::EMPTY);
  // The pairs of regions a and b, values of a's gates at `from_a`, of b's at `from_b`.
  auto sample = [&](const float* from_a, const float* from_b, size_t count, float nn, uint32_t a, uint32_t b) {
    const bool a_lo = a < b;
    const uint32_t lo = a_lo ? a : b;
    const uint32_t hi = a_lo ? b : a;
    const float* at_lo = a_lo ? from_a : from_b;
    const float* at_hi = a_lo ? from_b : from_a;
    const float twice = nn + nn;
    PairStats* s = nullptr;  // found at the first sample kept
    for (size_t t = 0; t < count; ++t) {
      const float d = (at_lo[t] - at_hi[t]) / twice;
      const int32_t k = round_estimate(d);
      if (k > MAX_ESTIMATE || k < -MAX_ESTIMATE) continue;
      if (s == nullptr) {
        const uint64_t key = (static_cast<uint64_t>(lo) << 32) | hi;
        const size_t slot = (lo * 7 + hi) & (RECENT - 1);
        if (recent_key[slot] != key) {
          const auto [at, fresh] = index.try_emplace(key, stats.size());
          if (fresh) stats.push_back(PairStats{lo, hi, {}, 0.0});
          recent_key[slot] = key;
          recent_at[slot] = static_cast<uint32_t>(at);
        }
        s = &stats[recent_at[slot]];
      }
      ++s->counts[static_cast<size_t>(k + MAX_ESTIMATE)];
      s->abs_sum += static_cast<double>(std::fabs(d));
    }
  };
  for_each_boundary_pair(runs, cut, rows, gates, nyq, closed, sample);

  out.edges.reserve(stats.size());
  for (const PairStats& s : stats) {
    // Most votes; ties to the smaller |k|, then the smaller k: visit 0, −1, 1, −2, 2, …
    int32_t best = 0;
    uint64_t best_count = 0;
    uint64_t total = 0;
    for (const uint64_t c : s.counts) total += c;
    for (int32_t m = 0; m <= MAX_ESTIMATE; ++m) {
      for (const int32_t k : {-m, m}) {
        const uint64_t c = s.counts[static_cast<size_t>(k + MAX_ESTIMATE)];
        if (c > best_count) {
          best = k;
          best_count = c;
        }
        if (m == 0) break;
      }
    }
    RegionEdge e;
    e.lo = s.lo;
    e.hi = s.hi;
    e.delta = best;
    e.votes = static_cast<uint32_t>(std::min<uint64_t>(best_count, UINT32_MAX));
    e.samples = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    e.mean_abs_ratio = total == 0 ? 0.0f : static_cast<float>(s.abs_sum / static_cast<double>(total));
    out.edges.push_back(e);
  }
  stats = {};
  // Most votes first, then most samples, then by regions. No two edges join the same two regions:
  // the order is total. It is one key of the four where their bits fit in 64.
  sort_edges(out.edges);

  std::vector<uint32_t> parent(region_count);
  for (size_t i = 0; i < region_count; ++i) parent[i] = static_cast<uint32_t>(i);
  std::vector<uint8_t> rank(region_count, 0);
  std::vector<int32_t> offset(region_count, 0);
  for (const RegionEdge& e : out.edges) {
    const auto [root_lo, p_lo] = walk(parent, offset, e.lo);
    const auto [root_hi, p_hi] = walk(parent, offset, e.hi);
    if (root_lo == root_hi) continue;
    // A boundary whose samples do not mostly agree on one fold difference joins nothing.
    if (uint64_t{e.votes} * 2 <= e.samples) continue;
    const int32_t d = saturate_i32(int64_t{p_lo} + e.delta - int64_t{p_hi});
    if (rank[root_lo] < rank[root_hi]) {
      parent[root_lo] = root_hi;
      offset[root_lo] = saturate_i32(-int64_t{d});
    } else {
      parent[root_hi] = root_lo;
      offset[root_hi] = d;
      if (rank[root_lo] == rank[root_hi]) ++rank[root_lo];
    }
  }

  std::vector<uint32_t> roots(region_count);
  out.region_offsets.resize(region_count);
  for (size_t r = 0; r < region_count; ++r) {
    const auto [root, p] = walk(parent, offset, static_cast<uint32_t>(r));
    roots[r] = root;
    out.region_offsets[r] = p;
  }
  // Anchor of each component: its largest region, the lowest label among equals.
  constexpr uint32_t NONE = NO_REGION;
  std::vector<uint32_t> anchor(region_count, NONE);
  std::vector<uint32_t> component(region_count, NONE);
  out.region_components.resize(region_count);
  for (size_t r = 0; r < region_count; ++r) {
    const uint32_t root = roots[r];
    if (component[root] == NONE) component[root] = static_cast<uint32_t>(out.component_count++);
    out.region_components[r] = component[root];
    if (anchor[root] == NONE || out.region_sizes[r] > out.region_sizes[anchor[root]])
      anchor[root] = static_cast<uint32_t>(r);
  }
  out.region_folds.resize(region_count);
  for (size_t r = 0; r < region_count; ++r) {
    const int64_t rel = int64_t{out.region_offsets[r]} - out.region_offsets[anchor[roots[r]]];
    out.region_folds[r] = static_cast<int32_t>(std::clamp<int64_t>(rel, -5, 5));
  }
  return result;
}

RegionSolve solve_region_folds_impl(std::span<const float> v, std::span<const float> nyq, size_t rows,
                                    size_t gates, std::span<const float> azimuths, bool band_limited) {
  RunSolve solved = solve_region_runs(v, nyq, rows, gates, azimuths, band_limited);
  if (solved.usable) solved.solve.labels = solved.runs.gate_labels(rows * gates);
  return std::move(solved.solve);
}

}  // namespace mirvok_radar_correct::region_core
