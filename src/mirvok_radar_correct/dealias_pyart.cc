#include "mirvok_radar_correct/dealias_pyart.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_correct/flat_index.h"
#include "mirvok_radar_correct/fold_guard.h"
#include "mirvok_radar_correct/grid_pool.h"
#include "mirvok_radar_correct/plain_folds.h"
#include "mirvok_radar_correct/radix_sort.h"
#include "mirvok_radar_correct/region_core.h"

namespace mirvok_radar_correct::dealias_pyart {

namespace {

constexpr uint32_t NO_BAND = std::numeric_limits<uint32_t>::max();
// Up to this many bands the limits are tabled; beyond it each gate's band comes from the formula.
constexpr uint64_t TABLED_BANDS = 64;

// Rows per parallel block: about 4,096 gates, so narrow grids keep every thread busy too, and at
// least `least` rows.
size_t block_rows(size_t gates, size_t least) {
  return std::max<size_t>(least, (size_t{1} << 12) / std::max<size_t>(gates, 1));
}

int32_t saturate_i32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int32_t round_half_even_i32(double v) { return mirvok_radar_base::saturating_cast<int32_t>(std::nearbyint(v)); }

uint64_t pair_key(size_t a, size_t b) {
  const size_t lo = std::min(a, b);
  const size_t hi = std::max(a, b);
  return (static_cast<uint64_t>(lo) << 32) | static_cast<uint32_t>(hi);
}

struct TrackedEdge {
  size_t first = 0;
  size_t second = 0;
  double sum_diff = 0.0;
  uint64_t epoch = 0;
  int32_t weight = 0;
};

struct Oriented {
  size_t x;
  size_t y;
  double s;
};

// A queue entry packed into one word whose plain order is the pop order: larger weight first,
// among equal weights the lower edge index first. Queued weights are never negative.
struct QueueEntry {
  int32_t weight;
  size_t edge;
};
uint64_t pack(QueueEntry e) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(e.weight)) << 32) |
         (0xFFFFFFFFull - static_cast<uint32_t>(e.edge));
}
QueueEntry unpack(uint64_t key) {
  return {static_cast<int32_t>(key >> 32), static_cast<size_t>(0xFFFFFFFFull - (key & 0xFFFFFFFFull))};
}

// The live edges by (weight, index) key, each once at its current weight: a binary max-heap
// that knows where each edge sits, so a weight that grows moves its edge up and a merged-away
// edge leaves, instead of stale entries waiting to be popped. Keys are distinct (the index is
// part of them), so the pops are those of any max-queue over the live edges.
class EdgeHeap {
 public:
  explicit EdgeHeap(std::vector<uint64_t> keys) : heap_(std::move(keys)), pos_(heap_.size()) {
    for (size_t i = 0; i < heap_.size(); ++i) pos_[edge_of(heap_[i])] = i;
    for (size_t i = heap_.size() / 2; i-- > 0;) down(i);
  }
  [[nodiscard]] bool empty() const { return heap_.empty(); }
  [[nodiscard]] uint64_t top() const { return heap_.front(); }
  // The hole the top leaves sinks to a leaf along the larger children, and the last key rises
  // from there: about half the comparisons of sinking the last key from the top, and no
  // branch on how far it sinks.
  void pop() {
    const uint64_t last = heap_.back();
    heap_.pop_back();
    const size_t n = heap_.size();
    if (n == 0) return;
    size_t i = 0;
    for (size_t child = 1; child < n; child = 2 * i + 1) {
      child += static_cast<size_t>(child + 1 < n && heap_[child] < heap_[child + 1]);
      place(i, heap_[child]);
      i = child;
    }
    heap_[i] = last;
    up(i);
  }
  void remove(size_t edge) { remove_at(pos_[edge]); }
  // The edge's key grew to `key`.
  void raise(size_t edge, uint64_t key) {
    const size_t i = pos_[edge];
    heap_[i] = key;
    up(i);
  }

 private:
  static size_t edge_of(uint64_t key) { return unpack(key).edge; }
  void place(size_t i, uint64_t key) {
    heap_[i] = key;
    pos_[edge_of(key)] = i;
  }
  void up(size_t i) {
    const uint64_t key = heap_[i];
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!(heap_[parent] < key)) break;
      place(i, heap_[parent]);
      i = parent;
    }
    place(i, key);
  }
  void down(size_t i) {
    const size_t n = heap_.size();
    const uint64_t key = heap_[i];
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && heap_[child] < heap_[child + 1]) ++child;
      if (!(key < heap_[child])) break;
      place(i, heap_[child]);
      i = child;
    }
    place(i, key);
  }
  void remove_at(size_t i) {
    const uint64_t last = heap_.back();
    heap_.pop_back();
    if (i == heap_.size()) return;
    const uint64_t gone = heap_[i];
    place(i, last);
    if (gone < last) {
      up(i);
    } else {
      down(i);
    }
  }
  std::vector<uint64_t> heap_;
  std::vector<size_t> pos_;
};

// Edges turn lazily: a node that becomes a base bumps the epoch, and an edge written before
// that reads with the newer base first.
struct EdgeTracker {
  std::vector<TrackedEdge> edges;
  FlatIndex<SplitMix64Hash> pair_index;
  std::vector<uint64_t> node_epoch;
  uint64_t epoch = 0;

  [[nodiscard]] Oriented read(size_t i) const {
    const TrackedEdge& e = edges[i];
    const uint64_t ea = node_epoch[e.first];
    const uint64_t eb = node_epoch[e.second];
    if (eb > ea && eb > e.epoch) return {e.second, e.first, -e.sum_diff};
    return {e.first, e.second, e.sum_diff};
  }
  void write(size_t i, size_t x, size_t y, double s) {
    TrackedEdge& e = edges[i];
    e.first = x;
    e.second = y;
    e.sum_diff = s;
    e.epoch = epoch;
  }
  // Read with `node` first (it must be an end of the edge).
  [[nodiscard]] Oriented read_from(size_t i, size_t node) const {
    const Oriented o = read(i);
    if (o.x == node) return o;
    return {o.y, o.x, -o.s};
  }
};

}  // namespace

// ---- Bands -----------------------------------------------------------------------------------

namespace {

// A float's bits as an integer that orders as the floats do (-0 just below +0); the same
// exchange maps a key back to its float.
int32_t key_of(float v) {
  const auto bits = std::bit_cast<int32_t>(v);
  return bits ^ ((bits >> 31) & 0x7fffffff);
}

// Lowers lo and raises hi to the keys of the finite values among v[0, n).
void key_extremes(const float* v, size_t n, int32_t& lo_out, int32_t& hi_out) {
  int32_t lo = lo_out;
  int32_t hi = hi_out;
  for (size_t k = 0; k < n; ++k) {
    // All ones where v[k] is finite: a non-finite value enters as a key that moves neither end.
    const int32_t finite = -static_cast<int32_t>(std::fabs(v[k]) < std::numeric_limits<float>::infinity());
    const int32_t key = key_of(v[k]);
    lo = std::min(lo, (key & finite) | (std::numeric_limits<int32_t>::max() & ~finite));
    hi = std::max(hi, (key & finite) | (std::numeric_limits<int32_t>::min() & ~finite));
  }
  lo_out = lo;
  hi_out = hi;
}

}  // namespace

Bands Bands::of(std::span<const float> values, float n, RowSpans spans, size_t gates) {
  const float w = (n + n) / 3.0f;
  // The finite extremes, found in parallel blocks: the same in any order (a zero's sign does
  // not matter below). Each finite value is compared as an integer key that orders as the
  // floats do (-0 just below +0) and each non-finite one as a key no value passes, so the blocks
  // run as vector code without a branch on the values.
  struct Extremes {
    int32_t lo = std::numeric_limits<int32_t>::max();
    int32_t hi = std::numeric_limits<int32_t>::min();
  };
  auto extremes_of = [](const float* v, size_t begin, size_t end, Extremes x) {
    size_t i = begin;
    while (i != end) {
      if (i + 8 <= end && no_values(v + i)) {
        i += 8;
        continue;
      }
      const size_t n = std::min<size_t>(end - i, 64);
      key_extremes(v + i, n, x.lo, x.hi);
      i += n;
    }
    return x;
  };
  auto join = [](const Extremes& x, const Extremes& y) { return Extremes{std::min(x.lo, y.lo), std::max(x.hi, y.hi)}; };
  const bool by_rows = gates > 0 && !spans.empty() && spans.size() <= values.size() / gates;
  const Extremes e =
      by_rows ? tbb::parallel_reduce(
                    tbb::blocked_range<size_t>(0, spans.size(), std::max<size_t>(1, (size_t{1} << 15) / gates)),
                    Extremes{},
                    [&](const tbb::blocked_range<size_t>& range, Extremes x) {
                      for (size_t r = range.begin(); r != range.end(); ++r) {
                        x = extremes_of(values.data() + r * gates, spans[r].first, spans[r].end, x);
                      }
                      return x;
                    },
                    join)
              : tbb::parallel_reduce(
                    tbb::blocked_range<size_t>(0, values.size(), 1u << 15), Extremes{},
                    [&](const tbb::blocked_range<size_t>& range, Extremes x) {
                      return extremes_of(values.data(), range.begin(), range.end(), x);
                    },
                    join);
  // A key maps back to its float by the same exchange.
  const bool any = e.lo <= e.hi;
  const float vmin = std::bit_cast<float>(key_of(std::bit_cast<float>(e.lo)));
  const float vmax = std::bit_cast<float>(key_of(std::bit_cast<float>(e.hi)));
  int32_t a = 0;
  int32_t b = 0;
  if (any && (vmax > n || vmin < -n)) {
    a = mirvok_radar_base::saturating_cast<int32_t>(std::ceil((vmax - n) / w));
    b = mirvok_radar_base::saturating_cast<int32_t>(std::ceil(-(vmin + n) / w));
  }
  Bands out;
  out.start = -n - static_cast<float>(a) * w;
  out.end = n + static_cast<float>(b) * w;
  // The limit count wraps as 32-bit arithmetic does, spelled out on unsigned values.
  out.count = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b) + 4u);
  return out;
}

uint64_t Bands::limit_count() const { return count < 2 ? 2 : static_cast<uint64_t>(count); }

float Bands::limit(uint64_t i) const {
  if (count < 2) return i == 0 ? start : end;
  return (static_cast<float>(i) * (end - start)) / static_cast<float>(count - 1) + start;
}

int64_t Bands::band_of(float v) const {
  const uint64_t k = band_count();
  if (count < 2) return (start <= v && v < end) ? 0 : -1;
  const float range = end - start;
  // Otherwise the limits never rise (or are NaN / infinite from the first on): no band holds v.
  if (!(std::isfinite(start) && std::isfinite(end) && std::isfinite(range) && range > 0.0f)) return -1;
  // The limits rise monotonically: find the last k < band_count with limit(k) <= v.
  const double t = (static_cast<double>(v) - static_cast<double>(start)) / static_cast<double>(range) *
                   static_cast<double>(count - 1);
  int64_t guess = 0;
  if (t >= static_cast<double>(k - 1)) {
    guess = static_cast<int64_t>(k - 1);
  } else if (t > 0.0) {
    guess = static_cast<int64_t>(t);
  }
  int64_t good;  // limit(good) <= v, or −1
  int64_t bad;   // limit(bad) > v, or band_count
  const int64_t top = static_cast<int64_t>(k);
  if (limit(static_cast<uint64_t>(guess)) <= v) {
    good = guess;
    int64_t step = 1;
    bad = top;
    while (good + step < top) {
      if (limit(static_cast<uint64_t>(good + step)) <= v) {
        good += step;
        step *= 2;
      } else {
        bad = good + step;
        break;
      }
    }
  } else {
    bad = guess;
    int64_t step = 1;
    good = -1;
    while (bad - step >= 0) {
      if (limit(static_cast<uint64_t>(bad - step)) > v) {
        bad -= step;
        step *= 2;
      } else {
        good = bad - step;
        break;
      }
    }
  }
  while (bad - good > 1) {
    const int64_t mid = good + (bad - good) / 2;
    if (limit(static_cast<uint64_t>(mid)) <= v) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  if (good < 0) return -1;
  if (!(v < limit(static_cast<uint64_t>(good) + 1))) return -1;
  return good;
}

BandRegions label_bands(std::span<const float> values, size_t rows, size_t gates, const Bands& bands,
                        RowSpans spans) {
  BandRegions out;
  const size_t n = values.size();
  out.labels = take_grid(n, int32_t{0});
  out.region_sizes.assign(1, 0);
  if (n == 0 || n != rows * gates || n >= (uint64_t{1} << 32)) return out;
  spans = usable_spans(spans, rows);

  // The band of every gate, found a row at a time.
  const uint64_t band_count = bands.band_count();
  const float range = bands.end - bands.start;
  const bool rising = bands.count >= 2 && std::isfinite(bands.start) && std::isfinite(bands.end) &&
                      std::isfinite(range) && range > 0.0f;
  const bool tabled = rising && band_count <= TABLED_BANDS;
  std::vector<float> limits;
  if (tabled) {
    limits.resize(band_count + 1);
    for (uint64_t i = 0; i <= band_count; ++i) limits[i] = bands.limit(i);
  }
  // The band of each gate of row r from `first` to `end`.
  auto band_row = [&](size_t r, size_t first, size_t end, std::vector<uint32_t>& band_of_gate) {
    const float* row = values.data() + r * gates;
    uint32_t* band = band_of_gate.data();
    const float* lim = limits.data();
    const float* lim_end = lim + limits.size();
    for (size_t g = first; g < end; ++g) {
      const float v = row[g];
      band[g] = NO_BAND;
      if (!std::isfinite(v)) continue;
      if (tabled) {
        const auto k = std::upper_bound(lim, lim_end, v) - lim - 1;
        if (k >= 0 && static_cast<uint64_t>(k) < band_count) band[g] = static_cast<uint32_t>(k);
      } else {
        const int64_t k = bands.band_of(v);
        if (k >= 0) band[g] = static_cast<uint32_t>(k);
      }
    }
  };

  // Connected gates of one band (four neighbours, no wrap): maximal runs of one band along each
  // ray, joined through a union-find where runs of neighbouring rays overlap. A region's label
  // follows its band, then its first gate in row-major order, which is the order in which one
  // flood fill per band and gate would meet it.
  struct Run {
    uint32_t start;  // gate index in the grid
    uint32_t end;
    uint32_t band;
  };
  // The runs of each block of rows are found in parallel and joined in row order.
  const size_t BLOCK_ROWS = block_rows(gates, 4);
  const size_t blocks = (rows + BLOCK_ROWS - 1) / BLOCK_ROWS;
  std::vector<std::vector<Run>> parts(blocks);
  std::vector<uint32_t> row_count(rows, 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), [&](const tbb::blocked_range<size_t>& range) {
    std::vector<uint32_t> band(gates, NO_BAND);
    for (size_t b = range.begin(); b != range.end(); ++b) {
      for (size_t r = b * BLOCK_ROWS; r < std::min(rows, (b + 1) * BLOCK_ROWS); ++r) {
        const size_t row0 = r * gates;
        const size_t before = parts[b].size();
        // Runs lie within the row's span of values.
        const RowSpan span = span_of(spans, r, gates);
        if (tabled) {
          // A run goes on while the values stay within its band's limits (NaN and ±inf never
          // do: the lower limit is at least the finite start); only where it ends is the next
          // gate's band looked up.
          const float* row = values.data() + row0;
          const float* lim = limits.data();
          const float* lim_end = lim + limits.size();
          const size_t end = span.end;
          size_t g = span.first;
          while (g < end) {
            // Most gates of most sweeps have no value: eight of those are passed over at once.
            while (g + 8 <= end && no_values(row + g)) g += 8;
            if (g >= end) break;
            const float v = row[g];
            const auto k = std::isfinite(v) ? std::upper_bound(lim, lim_end, v) - lim - 1 : -1;
            if (k < 0 || static_cast<uint64_t>(k) >= band_count) {
              ++g;
              continue;
            }
            const float lo = lim[k];
            const float hi = lim[k + 1];
            size_t e = g + 1;
            while (e < end && lo <= row[e] && row[e] < hi) ++e;
            parts[b].push_back(Run{static_cast<uint32_t>(row0 + g), static_cast<uint32_t>(row0 + e),
                                   static_cast<uint32_t>(k)});
            g = e;
          }
          row_count[r] = static_cast<uint32_t>(parts[b].size() - before);
          continue;
        }
        band_row(r, span.first, span.end, band);
        const uint32_t* bp = band.data();
        for (size_t g = span.first; g < span.end;) {
          const uint32_t k = bp[g];
          size_t e = g + 1;
          while (e < span.end && bp[e] == k) ++e;
          if (k != NO_BAND)
            parts[b].push_back(Run{static_cast<uint32_t>(row0 + g), static_cast<uint32_t>(row0 + e), k});
          g = e;
        }
        row_count[r] = static_cast<uint32_t>(parts[b].size() - before);
      }
    }
  });
  std::vector<Run> runs;
  std::vector<uint32_t> row_first(rows + 1, 0);
  {
    size_t total = 0;
    for (const auto& part : parts) total += part.size();
    runs.reserve(total);
    for (const auto& part : parts) runs.insert(runs.end(), part.begin(), part.end());
    parts = {};
    for (size_t r = 0; r < rows; ++r) row_first[r + 1] = row_first[r] + row_count[r];
  }
  row_first[rows] = static_cast<uint32_t>(runs.size());
  // Runs of one band that overlap on neighbouring rows are joined. Within a block of rows every
  // join is between runs of the block, which own a range of the union-find of their own: blocks
  // join in parallel, then the first row of each block joins the row above it. The components
  // do not depend on the order of the joins.
  auto uf = region_core::UnionFind::make(runs.size());
  auto join_rows = [&](size_t r) {
    size_t a = row_first[r - 1];
    size_t b = row_first[r];
    const size_t a_end = row_first[r];
    const size_t b_end = row_first[r + 1];
    const size_t up = (r - 1) * gates;
    const size_t here = r * gates;
    while (a < a_end && b < b_end) {
      const size_t a0 = runs[a].start - up, a1 = runs[a].end - up;
      const size_t b0 = runs[b].start - here, b1 = runs[b].end - here;
      if (a0 < b1 && b0 < a1 && runs[a].band == runs[b].band)
        uf.unite(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
      if (a1 < b1) {
        ++a;
      } else {
        ++b;
      }
    }
  };
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t b = range.begin(); b != range.end(); ++b) {
      const size_t r0 = b * BLOCK_ROWS;
      const size_t r1 = std::min(rows, r0 + BLOCK_ROWS);
      for (size_t r = r0 + 1; r < r1; ++r) join_rows(r);
      // Every run of the block points straight at its block root, so the roots below are a
      // step or two away.
      for (size_t i = row_first[r0]; i < row_first[r1]; ++i) uf.parent[i] = uf.find(static_cast<uint32_t>(i));
    }
  });
  for (size_t b = 1; b < blocks; ++b) join_rows(b * BLOCK_ROWS);
  // The root of every run, read without changing the union-find, in parallel.
  std::vector<uint32_t> run_root(runs.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, runs.size(), 1024), [&](const tbb::blocked_range<size_t>& range) {
    const uint32_t* parent = uf.parent.data();
    for (size_t i = range.begin(); i != range.end(); ++i) {
      auto x = static_cast<uint32_t>(i);
      while (parent[x] != x) x = parent[x];
      run_root[i] = x;
    }
  });
  // Components in the order of their first run (which is that of their first gate), with their
  // sizes; a stable sort by band keeps that order within a band.
  struct Component {
    uint32_t band;
    uint32_t root;
    uint64_t size;
  };
  std::vector<Component> components;
  std::vector<uint32_t> root_slot(runs.size(), NO_BAND);
  for (size_t i = 0; i < runs.size(); ++i) {
    const uint32_t root = run_root[i];
    uint32_t& slot = root_slot[root];
    if (slot == NO_BAND) {
      slot = static_cast<uint32_t>(components.size());
      components.push_back(Component{runs[i].band, root, 0});
    }
    components[slot].size += runs[i].end - runs[i].start;
  }
  std::stable_sort(components.begin(), components.end(),
                   [](const Component& x, const Component& y) { return x.band < y.band; });
  out.region_sizes.assign(components.size() + 1, 0);
  for (size_t c = 0; c < components.size(); ++c) {
    root_slot[components[c].root] = static_cast<uint32_t>(c + 1);
    out.region_sizes[c + 1] = static_cast<uint32_t>(components[c].size);
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, runs.size(), 512), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      std::fill(out.labels.begin() + runs[i].start, out.labels.begin() + runs[i].end,
                static_cast<int32_t>(root_slot[run_root[i]]));
    }
  });
  return out;
}

// ---- Boundaries ------------------------------------------------------------------------------

namespace {

constexpr size_t REACH = MAX_GAP + 1;  // positions searched per direction

// By (neighbor, label), each pair once. Both are labels, below 2^31: the pair sorts as one key of
// twice the bits of the largest label.
void sort_edges(std::vector<EdgeState>& edges) {
  size_t top = 0;
  for (const EdgeState& e : edges) top = std::max({top, e.label, e.neighbor});
  const auto b = static_cast<unsigned>(std::bit_width(top));
  radix_sort(edges, [b](const EdgeState& e) { return (static_cast<uint64_t>(e.neighbor) << b) | e.label; }, 2 * b);
}

// The boundaries as (label, neighbor, sum of own − neighbour values, count), larger label first.
std::vector<EdgeState> edge_states(std::vector<EdgeAccum>&& accums, float nyquist) {
  const double two_n = static_cast<double>(nyquist + nyquist);
  std::vector<EdgeState> out;
  for (const EdgeAccum& a : accums) {
    if (a.label <= a.neighbor || a.count == 0) continue;
    out.push_back(EdgeState{static_cast<size_t>(a.label), static_cast<size_t>(a.neighbor),
                            (a.sum_own - a.sum_neighbor) / two_n, a.count});
  }
  sort_edges(out);
  return out;
}

// Each pair of nearest labelled gates (a, b) adds to the sums of (label a, label b) from a's side
// and of (label b, label a) from b's; only the side with the larger own label is kept. So every
// such pair with two different positive labels counts once, for (larger, smaller), with the
// value of the larger label's gate minus the other's. A pair's f64 sums are exact, and so the
// same in any order, when every value entering them is a whole multiple of some 2^-q and their
// magnitudes add up to less than 2^(53 - q): then every partial sum is a double. The values are
// taken as 64-bit integers of 2^-40 m/s (every float of magnitude 2^-17 or more below 2^23 is
// one), each pair's sums kept as 128-bit integers with the finest step met (the lowest set bit
// of its values) and the magnitudes summed: a pair whose sums pass that test has the gate
// order's sums exactly.
// Rows are walked once, in parallel blocks: each gate pairs with the nearest labelled gate before
// it in its ray (the left one) and in its column (above, or across the wrap for the first
// labelled gate of a column). Nothing when a value that enters is off the 2^-40 grid (the first
// block to meet one stops every block) or when a pair's sums fail the test.
std::optional<std::vector<EdgeState>> whole_step_edges(std::span<const int32_t> labels,
                                                       std::span<const float> values, size_t rows, size_t gates,
                                                       bool closed, float nyquist, RowSpans spans) {
  struct PairSum {
    __int128 diff = 0;               // in units of 2^-40
    unsigned __int128 magnitude = 0;  // summed |value| of both sides, in units of 2^-40
    uint64_t key = 0;                // larger label << 32 | smaller label
    uint64_t bits = 0;               // every value's units or-ed: its lowest set bit is the finest step
    uint64_t count = 0;
  };
  constexpr double SCALE = 0x1p40;
  std::atomic<bool> off_grid{false};
  const int32_t* lab = labels.data();
  const float* val = values.data();
  auto scan = [&](size_t r0, size_t r1, std::vector<PairSum>& part) {
    // Sized for the pairs a block of a dense sweep meets, so it seldom grows.
    FlatIndex<SplitMix64Hash> index(512);
    uint64_t cached_key = 0;  // never a key: labels are positive
    size_t cached_pos = 0;
    auto units = [&](float v) {
      const double t = static_cast<double>(v) * SCALE;  // exact: a float times a power of two
      if (!(std::fabs(t) < 0x1p63) || t != std::trunc(t)) {
        off_grid.store(true, std::memory_order_relaxed);
        return int64_t{0};
      }
      return static_cast<int64_t>(t);
    };
    auto join = [&](size_t i, size_t j) {
      const int32_t a = lab[i];
      const int32_t b = lab[j];
      if (a <= 0 || b <= 0 || a == b) return;
      const bool a_hi = a > b;
      const uint64_t key = a_hi ? (static_cast<uint64_t>(a) << 32) | static_cast<uint32_t>(b)
                                : (static_cast<uint64_t>(b) << 32) | static_cast<uint32_t>(a);
      size_t pos = cached_pos;
      if (key != cached_key) {
        const auto [at, fresh] = index.try_emplace(key, part.size());
        if (fresh) part.push_back(PairSum{0, 0, key, 0, 0});
        pos = at;
        cached_key = key;
        cached_pos = at;
      }
      PairSum& s = part[pos];
      const int64_t ui = units(val[i]);
      const int64_t uj = units(val[j]);
      s.diff += a_hi ? static_cast<__int128>(ui) - uj : static_cast<__int128>(uj) - ui;
      // |units| below 2^63: the magnitudes as unsigned words never wrap.
      s.magnitude += static_cast<uint64_t>(ui < 0 ? -ui : ui);
      s.magnitude += static_cast<uint64_t>(uj < 0 ? -uj : uj);
      s.bits |= static_cast<uint64_t>(ui) | static_cast<uint64_t>(uj);
      ++s.count;
    };
    // Per column, the last labelled row above the current one: UNKNOWN until the column's first
    // labelled gate of the block, which looks above the block once; NONE where that look found
    // none within reach.
    constexpr uint32_t UNKNOWN = std::numeric_limits<uint32_t>::max();
    constexpr uint32_t NONE = UNKNOWN - 1;
    std::vector<uint32_t> last(gates, UNKNOWN);
    for (size_t r = r0; r < r1; ++r) {
      if (off_grid.load(std::memory_order_relaxed)) return;
      const size_t row0 = r * gates;
      const int32_t* here = lab + row0;
      const int32_t* up = r > 0 ? here - gates : nullptr;
      size_t left = gates;  // the last labelled gate of the row so far
      // Labelled gates lie within the row's span.
      const RowSpan span = span_of(spans, r, gates);
      for (size_t g = span.first; g < span.end; ++g) {
        const int32_t l = here[g];
        if (l == 0) {
          // Most gates of most sweeps carry no label: past an unlabelled gate, sixteen of them
          // are passed over at once (a dense sweep never pays for the test).
          while (g + 17 <= span.end && none_set(here + g + 1)) g += 16;
          continue;
        }
        if (left != gates && l != here[left] && g - left <= REACH) join(row0 + g, row0 + left);
        left = g;
        uint32_t above = last[g];
        last[g] = static_cast<uint32_t>(r);
        if (up != nullptr && up[g] != 0) {
          if (up[g] != l) join(row0 + g, row0 - gates + g);
          continue;
        }
        // The nearest labelled gate up the column, past unlabelled ones.
        if (above == UNKNOWN) {
          above = NONE;
          for (size_t q = r0; q-- > 0 && r - q <= REACH;) {
            if (lab[q * gates + g] != 0) {
              above = static_cast<uint32_t>(q);
              break;
            }
          }
        }
        if (above != NONE && r - above <= REACH) {
          join(row0 + g, above * gates + g);
          continue;
        }
        // None within reach; below the first REACH rows that ends the column's search, and in
        // them the gate is its column's first: across the wrap to the last one.
        if (r > REACH || !closed) continue;
        for (size_t b = rows - 1; b > r && r + (rows - b) <= REACH; --b) {
          if (lab[b * gates + g] != 0) {
            join(row0 + g, b * gates + g);
            break;
          }
        }
      }
    }
  };
  // A block's first labelled gate of each column looks up to REACH rows above it: blocks of at
  // least 16 rows keep those looks few.
  const size_t BLOCK_ROWS = block_rows(gates, 16);
  const size_t blocks = (rows + BLOCK_ROWS - 1) / BLOCK_ROWS;
  std::vector<std::vector<PairSum>> parts(blocks);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t b = range.begin(); b != range.end(); ++b)
      scan(b * BLOCK_ROWS, std::min(rows, (b + 1) * BLOCK_ROWS), parts[b]);
  });
  if (off_grid.load()) return std::nullopt;
  // The blocks' sums in one list by (smaller label, larger label), and each pair's added up:
  // integer sums and counts are the same in any grouping.
  size_t total = 0;
  uint64_t top = 0;
  for (const auto& p : parts) {
    total += p.size();
    for (const PairSum& q : p) top = std::max(top, q.key >> 32);
  }
  std::vector<PairSum> sums;
  sums.reserve(total);
  for (auto& p : parts) {
    sums.insert(sums.end(), p.begin(), p.end());
    p = {};
  }
  const auto b = static_cast<unsigned>(std::bit_width(top));
  radix_sort(sums, [b](const PairSum& q) { return ((q.key & 0xFFFFFFFFu) << b) | (q.key >> 32); }, 2 * b);
  const double two_n = static_cast<double>(nyquist + nyquist);
  std::vector<EdgeState> out;
  out.reserve(sums.size());
  for (size_t k = 0; k < sums.size();) {
    const uint64_t key = sums[k].key;
    __int128 diff = 0;
    unsigned __int128 magnitude = 0;
    uint64_t bits = 0;
    uint64_t count = 0;
    for (; k < sums.size() && sums[k].key == key; ++k) {
      diff += sums[k].diff;
      magnitude += sums[k].magnitude;
      bits |= sums[k].bits;
      count += sums[k].count;
    }
    // Every partial sum a multiple of the finest step and below 2^53 of them, or the gate
    // order's f64 sums may round.
    if (bits != 0 && (magnitude >> std::countr_zero(bits)) >= (static_cast<unsigned __int128>(1) << 53))
      return std::nullopt;
    out.push_back(EdgeState{static_cast<size_t>(key >> 32), static_cast<size_t>(key & 0xFFFFFFFFu),
                            static_cast<double>(diff) * 0x1p-40 / two_n,
                            static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()))});
  }
  return out;
}

// The sums in row-major gate order, for values the whole-step sums cannot take (a value off the
// 2^-40 grid, or a pair whose f64 sums may round). One pass.
std::vector<EdgeState> gate_order_edges(std::span<const int32_t> labels, std::span<const float> values,
                                        size_t rows, size_t gates, bool closed, float nyquist) {
  const size_t n = rows * gates;
  // The nearest labelled gate in each direction comes from running indexes instead of a walk
  // over each gap: per column the labelled rows above and below, per row the gates either side.
  constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();
  // Rows from each labelled gate up / down to the next labelled row of its column, within
  // REACH; FAR when that row lies farther, NO_ROW when there is none.
  constexpr uint8_t FAR = 254;
  constexpr uint8_t NO_ROW = 255;
  static_assert(REACH < FAR);
  std::vector<uint8_t> above(n, NO_ROW);
  std::vector<uint8_t> below(n, NO_ROW);
  std::vector<uint32_t> top(gates, NONE);     // first labelled row of each column
  std::vector<uint32_t> bottom(gates, NONE);  // last labelled row of each column
  // Columns are independent: blocks of columns in parallel, each walked down and up.
  const size_t col_blocks = (gates + 63) / 64;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, col_blocks, 1), [&](const tbb::blocked_range<size_t>& range) {
    std::vector<uint32_t> seen;
    for (size_t cb = range.begin(); cb != range.end(); ++cb) {
      const size_t g0 = cb * 64;
      const size_t width = std::min<size_t>(64, gates - g0);
      seen.assign(width, NONE);
      for (size_t r = 0; r < rows; ++r) {
        const int32_t* lab = labels.data() + r * gates + g0;
        uint8_t* up = above.data() + r * gates + g0;
        for (size_t c = 0; c < width; ++c) {
          if (lab[c] == 0) continue;
          if (seen[c] != NONE) up[c] = r - seen[c] <= REACH ? static_cast<uint8_t>(r - seen[c]) : FAR;
          seen[c] = static_cast<uint32_t>(r);
        }
      }
      for (size_t c = 0; c < width; ++c) bottom[g0 + c] = seen[c];
      std::fill(seen.begin(), seen.end(), NONE);
      for (size_t r = rows; r-- > 0;) {
        const int32_t* lab = labels.data() + r * gates + g0;
        uint8_t* down = below.data() + r * gates + g0;
        for (size_t c = 0; c < width; ++c) {
          if (lab[c] == 0) continue;
          if (seen[c] != NONE) down[c] = seen[c] - r <= REACH ? static_cast<uint8_t>(seen[c] - r) : FAR;
          seen[c] = static_cast<uint32_t>(r);
        }
      }
      for (size_t c = 0; c < width; ++c) top[g0 + c] = seen[c];
    }
  });
  // The samples of every row, in gate order, into `accums` (in order of first appearance).
  std::vector<EdgeAccum> accums;
  {
    FlatIndex<SplitMix64Hash> index;
    // The last pair met in each of the four directions: neighbouring gates mostly meet the same
    // pair as the gate before them in the same direction. Key 0 (own label 0) never occurs.
    std::array<uint64_t, 4> cached_key{};
    std::array<size_t, 4> cached_pos{};
    auto add = [&](size_t dir, int32_t l, float v, size_t j) {
      const int32_t m = labels[j];
      if (l <= 0 || m <= 0 || m == l) return;
      const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(l)) << 32) | static_cast<uint32_t>(m);
      size_t pos;
      if (key == cached_key[dir]) {
        pos = cached_pos[dir];
      } else {
        const auto [at, fresh] = index.try_emplace(key, accums.size());
        if (fresh) accums.push_back(EdgeAccum{0.0, 0.0, l, m, 0});
        pos = at;
        cached_key[dir] = key;
        cached_pos[dir] = pos;
      }
      EdgeAccum& a = accums[pos];
      if (a.count != std::numeric_limits<uint32_t>::max()) ++a.count;
      a.sum_own += static_cast<double>(v);
      a.sum_neighbor += static_cast<double>(values[j]);
    };
    // Plain pointers, so the loop does not reload the vectors after every store.
    const int32_t* lab = labels.data();
    const float* val = values.data();
    const uint8_t* ab = above.data();
    const uint8_t* bl = below.data();
    const uint32_t* tp = top.data();
    const uint32_t* bt = bottom.data();
    for (size_t r = 0; r < rows; ++r) {
      const size_t row0 = r * gates;
      const int32_t* row_lab = lab + row0;
      // The labelled gates of the row in order, each found once: the next one is the right
      // neighbour of the one before it.
      auto next_labelled = [&](size_t from) {
        while (from < gates && row_lab[from] == 0) ++from;
        return from;
      };
      uint32_t left = NONE;
      for (size_t g = next_labelled(0), next = 0; g < gates; g = next) {
        next = next_labelled(g + 1);
        const size_t i = row0 + g;
        const int32_t l = lab[i];
        const uint32_t prev_gate = left;
        left = static_cast<uint32_t>(g);
        const float v = val[i];
        // Most neighbours lie in the gate's own region, and only the side with the larger own
        // label is kept (see edge_states): both tested before the call.
        auto maybe = [&](size_t dir, size_t j) {
          if (lab[j] < l) add(dir, l, v, j);
        };
        // Previous ray: r − 1, r − 2, …, wrapping past row 0 only for a closed sweep.
        const uint8_t up = ab[i];
        if (up != NO_ROW) {
          if (up != FAR) maybe(0, i - size_t{up} * gates);
        } else if (closed && r + (rows - bt[g]) <= REACH) {
          maybe(0, bt[g] * gates + g);
        }
        // Next ray: r + 1, r + 2, …, wrapping past the last row only for a closed sweep.
        const uint8_t down = bl[i];
        if (down != NO_ROW) {
          if (down != FAR) maybe(1, i + size_t{down} * gates);
        } else if (closed && rows - r + tp[g] <= REACH) {
          maybe(1, tp[g] * gates + g);
        }
        if (prev_gate != NONE && g - prev_gate <= REACH) maybe(2, row0 + prev_gate);
        if (next < gates && next - g <= REACH) maybe(3, row0 + next);
      }
    }
  }

  return edge_states(std::move(accums), nyquist);
}

}  // namespace

std::vector<EdgeState> edge_sum_and_count(std::span<const int32_t> labels, std::span<const float> values,
                                          size_t rows, size_t gates, bool closed, float nyquist, RowSpans spans) {
  const size_t n = rows * gates;
  if (n == 0 || labels.size() != n || values.size() != n || n >= (uint64_t{1} << 32)) return {};
  spans = usable_spans(spans, rows);
  if (auto whole = whole_step_edges(labels, values, rows, gates, closed, nyquist, spans)) return std::move(*whole);
  return gate_order_edges(labels, values, rows, gates, closed, nyquist);
}

// ---- Merging ---------------------------------------------------------------------------------

std::vector<int32_t> merge_folds(std::span<const uint32_t> region_sizes, std::span<const EdgeState> states,
                                 std::vector<size_t>* merged) {
  const size_t nodes = region_sizes.size();
  // Edge indexes are packed into 32 bits in the queue; no sweep comes near that many boundaries.
  if (states.size() >= 0xFFFFFFFFull) return std::vector<int32_t>(nodes, 0);
  std::vector<uint64_t> node_sizes(region_sizes.begin(), region_sizes.end());
  std::vector<int32_t> fold_numbers(nodes, 0);
  constexpr size_t END = std::numeric_limits<size_t>::max();
  // The regions of each node as a list threaded through `region_next`: joining two is O(1), and
  // the order of a node's regions never matters.
  std::vector<size_t> region_next(nodes, END);
  std::vector<size_t> region_head(nodes);
  std::vector<size_t> region_tail(nodes);
  for (size_t i = 0; i < nodes; ++i) region_head[i] = region_tail[i] = i;
  // The edges of each node, in the order they joined it, as lists of pooled entries; an entry
  // moves from a merged node to its base, so no list ever reallocates.
  struct Entry {
    size_t edge;
    size_t next;
  };
  std::vector<Entry> entries;
  entries.reserve(2 * states.size());
  std::vector<size_t> edge_head(nodes, END);
  std::vector<size_t> edge_tail(nodes, END);
  auto append = [&](size_t node, size_t entry) {
    entries[entry].next = END;
    if (edge_tail[node] == END) {
      edge_head[node] = entry;
    } else {
      entries[edge_tail[node]].next = entry;
    }
    edge_tail[node] = entry;
  };

  EdgeTracker t;
  t.node_epoch.assign(nodes, 0);
  t.edges.reserve(states.size());
  t.pair_index = FlatIndex<SplitMix64Hash>(states.size());
  std::vector<uint64_t> queued;
  queued.reserve(states.size());
  for (size_t i = 0; i < states.size(); ++i) {
    const EdgeState& s = states[i];
    if (s.label >= nodes || s.neighbor >= nodes || s.label == s.neighbor) continue;
    const size_t idx = t.edges.size();
    const int32_t w = static_cast<int32_t>(std::min<uint32_t>(s.weight, std::numeric_limits<int32_t>::max()));
    t.edges.push_back(TrackedEdge{s.label, s.neighbor, s.sum_diff, 0, w});
    entries.push_back(Entry{idx, END});
    append(s.label, entries.size() - 1);
    entries.push_back(Entry{idx, END});
    append(s.neighbor, entries.size() - 1);
    t.pair_index.assign(pair_key(s.label, s.neighbor), idx);
    queued.push_back(pack(QueueEntry{w, idx}));
  }
  EdgeHeap queue(std::move(queued));

  std::optional<size_t> last_base;
  while (!queue.empty()) {
    const QueueEntry top = unpack(queue.top());
    queue.pop();
    const size_t i = top.edge;
    const Oriented o = t.read(i);
    const double diff = o.s / static_cast<double>(top.weight);
    const int32_t r = round_half_even_i32(diff);
    size_t base;
    size_t merge;
    int32_t n;
    if (node_sizes[o.x] > node_sizes[o.y]) {
      base = o.x;
      merge = o.y;
      n = r;
    } else {
      base = o.y;
      merge = o.x;
      n = saturate_i32(-int64_t{r});
    }
    if (merged) merged->push_back(i);

    if (n != 0) {
      for (size_t region = region_head[merge]; region != END; region = region_next[region])
        fold_numbers[region] = saturate_i32(int64_t{fold_numbers[region]} + n);
      for (size_t k = edge_head[merge]; k != END; k = entries[k].next) {
        const size_t e = entries[k].edge;
        if (t.edges[e].weight < 0) continue;
        const Oriented eo = t.read(e);
        const double wn = static_cast<double>(t.edges[e].weight) * static_cast<double>(n);
        t.write(e, eo.x, eo.y, eo.x == merge ? eo.s + wn : eo.s - wn);
      }
    }

    if (region_head[merge] != END) {
      if (region_head[base] == END) {
        region_head[base] = region_head[merge];
      } else {
        region_next[region_tail[base]] = region_head[merge];
      }
      region_tail[base] = region_tail[merge];
      region_head[merge] = region_tail[merge] = END;
    }
    node_sizes[base] += node_sizes[merge];
    node_sizes[merge] = 0;

    t.edges[i].weight = REMOVED_WEIGHT;
    t.pair_index.erase(pair_key(t.edges[i].first, t.edges[i].second));

    if (last_base != base) {
      ++t.epoch;
      t.node_epoch[base] = t.epoch;
    }

    size_t k = edge_head[merge];
    edge_head[merge] = edge_tail[merge] = END;
    while (k != END) {
      const size_t next = entries[k].next;
      const size_t e = entries[k].edge;
      if (t.edges[e].weight >= 0) {
        const Oriented eo = t.read_from(e, merge);
        const size_t nb = eo.y;
        t.pair_index.erase(pair_key(merge, nb));
        const size_t found = t.pair_index.find(pair_key(base, nb));
        if (found != FlatIndex<SplitMix64Hash>::NONE) {
          const size_t f = found;
          const Oriented fo = t.read_from(f, base);
          const int64_t sum = int64_t{t.edges[f].weight} + t.edges[e].weight;
          t.edges[f].weight = saturate_i32(sum);
          t.write(f, base, nb, fo.s + eo.s);
          t.edges[e].weight = REMOVED_WEIGHT;
          queue.remove(e);
          queue.raise(f, pack(QueueEntry{t.edges[f].weight, f}));
        } else {
          t.write(e, base, nb, eo.s);
          t.pair_index.assign(pair_key(base, nb), e);
          append(base, k);
        }
      }
      k = next;
    }
    last_base = base;
  }

  centre_folds(region_sizes, fold_numbers);
  return fold_numbers;
}

void centre_folds(std::span<const uint32_t> region_sizes, std::vector<int32_t>& folds) {
  // Sizes are conserved by merging, so the live nodes hold every labelled gate.
  uint64_t total = 0;
  for (size_t j = 1; j < region_sizes.size(); ++j) total += region_sizes[j];
  if (total == 0 || folds.size() < region_sizes.size()) return;
  // Sizes times folds summed in 128 bits, which cannot overflow; equal to the 64-bit sum
  // wherever that one fits.
  __int128 weighted = 0;
  for (size_t j = 1; j < region_sizes.size(); ++j) weighted += static_cast<__int128>(region_sizes[j]) * folds[j];
  const int32_t shift = round_half_even_i32(static_cast<double>(weighted) / static_cast<double>(total));
  if (shift == 0) return;
  for (int32_t& f : folds) f = saturate_i32(int64_t{f} - shift);
}

// ---- Driver ----------------------------------------------------------------------------------

namespace {

// A gate put back keeps its fold where its raw value lies near the interval's edge and its
// neighbourhood shows the fold.
constexpr float WINDOW_EDGE = 0.7f;
// The neighbourhood: the gates with a value within WINDOW_REACH gates and rays (at least
// WINDOW_LEAST of them); the fold must bring the gate within WINDOW_CLOSE × N of their median
// and more than N nearer it than its raw interval.
constexpr size_t WINDOW_REACH = 2;
constexpr size_t WINDOW_LEAST = 3;
constexpr float WINDOW_CLOSE = 0.5f;

// Of the gates the fold evidence put back (gate, fold Py-ART's solve gave it) and the guard left
// at fold 0, those whose neighbourhood shows the fold get it again (their rows marked in
// `changed`); returns how many. Where the wind lies near ±N the raw values flip between +N and −N
// from gate to gate, and one border pair between two such gates may speak against a speck that
// Py-ART moved rightly; the median of the valued gates about it is not swayed by one pair, and a
// noise gate's fold seldom brings it within N/2 of it (the raw value must lie near the edge
// opposite a wind that lies near the edge itself). The gates are judged on the folds as the guard
// left them, all at once.
size_t keep_folds_the_window_shows(const VelocityInput& in, std::span<int32_t> folds, bool closed,
                                   std::span<const std::pair<uint32_t, int32_t>> put_back,
                                   std::span<uint8_t> changed) {
  const size_t rows = in.rows;
  const size_t gates = in.gates;
  const bool wrap = closed && rows > 2 * WINDOW_REACH;
  std::vector<std::pair<uint32_t, int32_t>> keep;
  std::vector<float> near;
  for (const auto& [i, fold] : put_back) {
    const size_t r = i / gates;
    const size_t g = i % gates;
    const float n = in.nyquist[r];
    const float raw = in.values[i];
    if (folds[i] != 0 || fold == 0 || !valid_nyquist(n) || !(std::fabs(raw) >= WINDOW_EDGE * n)) continue;
    near.clear();
    for (size_t k = 0; k <= 2 * WINDOW_REACH; ++k) {
      if (!wrap && (r + k < WINDOW_REACH || r + k >= rows + WINDOW_REACH)) continue;
      const size_t s = (r + rows + k - WINDOW_REACH) % rows;
      const float ns = in.nyquist[s];
      const size_t g0 = g >= WINDOW_REACH ? g - WINDOW_REACH : 0;
      const size_t g1 = std::min(gates - 1, g + WINDOW_REACH);
      for (size_t c = g0; c <= g1; ++c) {
        const size_t j = s * gates + c;
        if (j == i || !std::isfinite(in.values[j])) continue;
        near.push_back(valid_nyquist(ns) ? in.values[j] + 2.0f * ns * static_cast<float>(folds[j]) : in.values[j]);
      }
    }
    if (near.size() < WINDOW_LEAST) continue;
    const auto mid = near.begin() + static_cast<std::ptrdiff_t>(near.size() / 2);
    std::nth_element(near.begin(), mid, near.end());
    const float median = *mid;
    const float with = raw + 2.0f * n * static_cast<float>(fold);
    const float after = std::fabs(with - median);
    if (after <= WINDOW_CLOSE * n && std::fabs(raw - median) - after > n) keep.emplace_back(i, fold);
  }
  for (const auto& [i, fold] : keep) {
    folds[i] = fold;
    changed[i] = 1;
  }
  return keep.size();
}

// The method's folds on `in` (empty while no gate moves), its last ray adjoining its first when
// `closed`, and what the guard did in `guarded`. With `codes` given they receive the output's
// codes, made beside the guard's first evidence step and made again on the rows it changed.
std::vector<int32_t> pyart_folds_of(const VelocityInput& in, bool closed, FoldGuardResult& guarded,
                                    std::vector<uint16_t>* codes) {
  std::vector<int32_t> folds;  // per gate; left empty while no gate moves
  // With another thread at hand, a copy of the folds as they come, for their jump change and
  // coding beside the guard's first evidence step (made row by row as the folds are).
  const bool apart = more_than_one_thread();
  std::unique_ptr<int32_t[]> given;
  GateRuns moved_runs;  // the gates with a value and a non-zero fold
  const RowSpans spans = usable_spans(in.spans, in.rows);
  const auto first = std::find_if(in.nyquist.begin(), in.nyquist.end(), [](float v) { return !std::isnan(v); });
  // Labels are 32-bit signed: larger grids are left as they are.
  const bool usable = in.rows > 0 && in.gates > 0 && !in.values.empty() &&
                      in.values.size() < (size_t{1} << 31) && first != in.nyquist.end();
  if (usable) {
    const float n = *first;
    const Bands bands = Bands::of(in.values, n, spans, in.gates);
    BandRegions regions = label_bands(in.values, in.rows, in.gates, bands, spans);
    if (regions.region_sizes.size() >= 3) {
      const auto edges = edge_sum_and_count(regions.labels, in.values, in.rows, in.gates, closed, n, spans);
      const auto fold_numbers = edges.empty() ? std::vector<int32_t>{} : merge_folds(regions.region_sizes, edges);
      // Gates without a region (label 0) keep fold 0 whatever the centring left in entry 0.
      if (fold_numbers.size() > 1 &&
          std::any_of(fold_numbers.begin() + 1, fold_numbers.end(), [](int32_t f) { return f != 0; })) {
        // Each gate's label gives way to its region's fold (label 0, no region, to fold 0); only
        // the row's span holds labels. The gates that move are kept as runs for the guard, block
        // by block of rows.
        const int32_t* fold_of = fold_numbers.data();
        if (apart) given.reset(new int32_t[regions.labels.size()]);
        constexpr size_t BLOCK = 32;
        std::vector<GateRuns> block_runs((in.rows + BLOCK - 1) / BLOCK);
        tbb::parallel_for(tbb::blocked_range<size_t>(0, block_runs.size()), [&](const tbb::blocked_range<size_t>& range) {
          for (size_t b = range.begin(); b != range.end(); ++b) {
            GateRuns& runs = block_runs[b];
            for (size_t r = b * BLOCK; r < std::min(in.rows, (b + 1) * BLOCK); ++r) {
              const RowSpan s = span_of(spans, r, in.gates);
              int32_t* gate = regions.labels.data() + r * in.gates;
              const auto row0 = static_cast<uint32_t>(r * in.gates);
              const size_t row_first_run = runs.size();  // runs never reach across rows
              for (size_t g = s.first; g < s.end; ++g) {
                if (gate[g] == 0) {
                  // Past an unlabelled gate, spans of sixteen unlabelled ones keep their zeros.
                  while (g + 17 <= s.end && none_set(gate + g + 1)) g += 16;
                  continue;
                }
                gate[g] = fold_of[static_cast<size_t>(gate[g])];
                if (gate[g] == 0) continue;
                // Labelled gates hold values: a moved one extends the row's last run or starts one.
                const auto i = row0 + static_cast<uint32_t>(g);
                if (runs.size() > row_first_run && runs.back().second == i) {
                  ++runs.back().second;
                } else {
                  runs.emplace_back(i, i + 1);
                }
              }
              if (given) std::memcpy(given.get() + r * in.gates, gate, in.gates * sizeof(int32_t));
            }
          }
        });
        for (GateRuns& runs : block_runs) moved_runs.insert(moved_runs.end(), runs.begin(), runs.end());
        folds = std::move(regions.labels);
      }
    }
    if (folds.empty()) keep_grid(std::move(regions.labels));
  }
  if (folds.empty()) {
    // No gate moves: the codes are the values' own, and no jump can have been added for the
    // guard to weigh.
    guarded = FoldGuardResult{};
    if (codes != nullptr) *codes = encode_dealiased(in.values, {}, in.nyquist, in.rows, in.gates, spans);
    return folds;
  }
  // Like Py-ART, the method leaves gates at the interval's edge where they fell when the wind lies
  // near ±N, so pairs of such gates do not speak against a step.
  // The guard's first evidence step runs beside the jump change of the folds as they come and
  // their coding (on a copy of them, when another thread is at hand); the guard then goes on
  // from there, and the rows it changed are coded again.
  const FoldEvidence evidence{MAX_GAP, true, true};
  std::vector<uint8_t> changed(folds.size(), 0);
  int64_t change = 0;
  EvidenceStep step;
  auto count_and_code = [&](std::span<const int32_t> given) {
    change = folded_jump_change(in.values, given, in.nyquist, in.rows, in.gates, closed, spans);
    if (codes != nullptr) *codes = encode_dealiased(in.values, given, in.nyquist, in.rows, in.gates, spans);
  };
  auto drop = [&] {
    drop_unsupported_folds(in.values, folds, in.nyquist, in.rows, in.gates, closed, evidence, changed, step.result,
                           &step.put_back, true, spans, nullptr, &moved_runs, in.value_bits);
  };
  if (given) {
    tbb::parallel_invoke([&] { count_and_code(std::span<const int32_t>(given.get(), folds.size())); }, drop);
  } else {
    count_and_code(folds);
    drop();
  }
  guarded = guard_folds_after_evidence(in.values, folds, in.nyquist, in.rows, in.gates, closed, changed, change,
                                       evidence, spans, step, in.value_bits);
  // Gates Py-ART moved that their neighbourhood shows to be folded keep their fold.
  if (!guarded.reverted && !step.put_back.empty()) {
    const size_t kept = keep_folds_the_window_shows(in, folds, closed, step.put_back, changed);
    guarded.gates_moved -= std::min(guarded.gates_moved, kept);
  }
  // The codes are made again only on the rows where the guard changed a fold (often a few gates).
  if (codes != nullptr && (guarded.patches_moved > 0 || guarded.reverted)) {
    recode_changed_rows(in.values, folds, changed, in.nyquist, in.rows, in.gates, spans, *codes);
  }
  // Specks whose fold the data show plainly go to their surroundings (a sweep the guard put back
  // to its raw values stays so).
  if (!guarded.reverted) {
    if (codes != nullptr) {
      unfold_plain_folds_coded(in.values, folds, in.nyquist, in.rows, in.gates, closed, spans, *codes, guarded);
    } else {
      const FoldGuardResult plain = unfold_plain_folds(in.values, folds, in.nyquist, in.rows, in.gates, closed,
                                                       nullptr, spans);
      guarded.patches_moved += plain.patches_moved;
      guarded.gates_moved += plain.gates_moved;
    }
  }
  return folds;
}

Field pyart_region_of(const VelocityInput& in, const Field& velocity, FoldGuardResult* guard) {
  FoldGuardResult guarded;
  std::vector<uint16_t> codes;
  std::vector<int32_t> folds = pyart_folds_of(in, closed_sweep(in.azimuths), guarded, &codes);
  if (guard != nullptr) *guard = guarded;
  keep_grid(std::move(folds));
  return dealiased_velocity_field(velocity, std::move(codes));
}

}  // namespace

Field dealias_velocity_pyart_region(const Sweep& sweep, const Field& velocity, FoldGuardResult* guard) {
  VelocityInput in = read_velocity(sweep, velocity);
  Field out = run_alone_if(small_sweep(in), [&] { return pyart_region_of(in, velocity, guard); });
  keep_grid(std::move(in.values));
  return out;
}

std::vector<int32_t> dealias_folds_pyart_region(const VelocityInput& in, bool closed, FoldGuardResult* guard) {
  FoldGuardResult guarded;
  std::vector<int32_t> folds =
      run_alone_if(small_sweep(in), [&] { return pyart_folds_of(in, closed, guarded, nullptr); });
  if (guard != nullptr) *guard = guarded;
  return folds;
}

}  // namespace mirvok_radar_correct::dealias_pyart
