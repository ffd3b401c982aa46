// The fold evidence step of the guard (`drop_unsupported_folds`), in the stages a patch goes
// through: the moved gates are found, the zone about them is built with each entry's nearest
// valued neighbours, the zone's gates are labelled into patches, the border pairs between
// patches of different folds say what they make of the step, their says are summed per border
// and per patch, each moved patch is judged, and the patches that do not keep their fold are put
// back. A later round judges again only near the gates put back.
#include "mirvok_radar_correct/fold_evidence.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <ranges>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "mirvok_radar_correct/flat_index.h"
#include "mirvok_radar_correct/fold_guard.h"
#include "mirvok_radar_correct/region_core.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct {

namespace {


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
// strongly for it, and, unless `FoldEvidence` says otherwise, only when the step brings it
// nearer to the other side of at least one of its border pairs or it has none), or when two of
// its pairs surely show its own and none speaks against it. A patch that does not keep its fold
// goes back to its raw interval, and the sweep is judged again (a chain of steps comes apart
// from the raw end), at most EVIDENCE_PASSES times.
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
// A later pass keeps a patch of at least KEEP_SIZE gates that are not moved rather than finding it
// again, when a walk of at most KEEP_WALK entries shows it holds together.
constexpr uint32_t KEEP_SIZE = 256;
constexpr size_t KEEP_WALK = 4096;

// Transposes a 64 × 64 block of bits: bit b of a[k] goes to bit k of a[b].
void transpose64(uint64_t* a) {
  uint64_t m = 0x00000000FFFFFFFFull;
  for (unsigned j = 32; j != 0; j >>= 1, m ^= (m << j)) {
    for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      const uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
      a[k | j] ^= t;
      a[k] ^= t << j;
    }
  }
}

// The bits of `rows` rows of `words` words each (gate g of row r: bit g % 64 of word r * words
// + g / 64) a column at a time: gate g's rows in (rows + 63) / 64 words from g times that, in
// blocks of 64 rows × 64 gates (a block without a bit is passed over).
void column_bits(const uint64_t* bits, size_t rows, size_t words, size_t gates, std::vector<uint64_t>& out) {
  const size_t col_words = (rows + 63) / 64;
  out.assign(gates * col_words, 0);
  std::array<uint64_t, 64> block;
  for (size_t rb = 0; rb < col_words; ++rb) {
    for (size_t w = 0; w < words; ++w) {
      uint64_t any = 0;
      for (size_t k = 0; k < 64; ++k) {
        const size_t r = rb * 64 + k;
        block[k] = r < rows ? bits[r * words + w] : 0;
        any |= block[k];
      }
      if (any == 0) continue;
      transpose64(block.data());
      for (size_t j = 0; j < 64 && w * 64 + j < gates; ++j) out[(w * 64 + j) * col_words + rb] = block[j];
    }
  }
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
  // The same bits a column at a time: gate g's rows in `col_words` words from cols + g *
  // col_words, so that a search across rays reads a word or two where it would read a bit of
  // each row's line (on a sparse sweep that search passes up to `bridge` rays).
  const uint64_t* cols;
  size_t col_words;

  // The jump threshold of rows a and b: the smaller valid Nyquist velocity, NaN without one.
  [[nodiscard]] float threshold(size_t a, size_t b) const { return pair_nyquist(row_threshold[a], row_threshold[b]); }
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
  static bool has_in(const uint64_t* row, size_t g) { return ((row[g >> 6] >> (g & 63)) & 1u) != 0; }
  // The nearest valued ray towards lower rows (or higher ones), within `reach` rays, the rays
  // wrapping on a closed sweep (never round to row r itself).
  template <class Visit>
  void across(size_t r, size_t g, size_t reach, bool up, Visit&& visit) const {
    const uint64_t* c = cols + g * col_words;
    size_t s = rows;  // none
    if (!up) {
      if (const size_t at = last_in(c, r - std::min(reach, r), r); at != r) {
        s = at;
      } else if (wrap && reach > r) {
        const size_t from = std::max(r + 1, rows - (reach - r));
        if (const size_t back = last_in(c, from, rows); back != rows) s = back;
      }
    } else {
      const size_t above = rows - 1 - r;
      const size_t hi = r + 1 + std::min(reach, above);
      if (const size_t at = first_in(c, r + 1, hi); at != hi) {
        s = at;
      } else if (wrap && reach > above) {
        const size_t to = std::min(r, reach - above);
        if (const size_t round = first_in(c, 0, to); round != to) s = round;
      }
    }
    if (s == rows) return;
    const float m = threshold(r, s);
    if (!std::isnan(m)) visit(s * gates + g, m, s);
  }
  // The nearest valued gates of gate i (gate g of row r, whose bits are `row`) along its ray,
  // before it and after it: visit(j, m, r), m the row's threshold `own` (none when NaN).
  template <class Visit>
  void along(size_t i, size_t g, size_t r, const uint64_t* row, float own, Visit&& visit) const {
    if (std::isnan(own)) return;
    // Most gates have a valued gate right beside them.
    if (g > 0 && has_in(row, g - 1)) {
      visit(i - 1, own, r);
    } else {
      const size_t lo = g - std::min(bridge + 1, g);
      if (const size_t at = last_in(row, lo, g); at != g) visit(r * gates + at, own, r);
    }
    if (g + 1 < gates && has_in(row, g + 1)) {
      visit(i + 1, own, r);
    } else {
      const size_t hi = g + 1 + std::min(bridge + 1, gates - 1 - g);
      if (const size_t at = first_in(row, g + 1, hi); at != hi) visit(r * gates + at, own, r);
    }
  }
  // Calls visit(j, m, s) for each of the up to four neighbours j (in row s) of gate i in row r:
  // along its ray, then towards lower rows and higher ones, the rays wrapping on a closed sweep.
  template <class Visit>
  void each(size_t i, size_t r, Visit&& visit) const {
    each_of_run(i, i + 1, r, [&](size_t, size_t j, float m, size_t s) { visit(j, m, s); });
  }
  // `each` for every gate of a row r from `first` to `end` − 1 in turn (the gates of a run):
  // visit(i, j, m, s). The row's words, the rows next to it and their thresholds are looked up
  // once.
  template <class Visit>
  void each_of_run(size_t first, size_t end, size_t r, Visit&& visit) const {
    const uint64_t* row = bits + r * words;
    const float own = row_threshold[r];
    const size_t reach = std::min(bridge + 1, wrap ? rows - 1 : rows);
    // The nearest row below and above, where most neighbours across rays lie.
    constexpr size_t NONE = std::numeric_limits<size_t>::max();
    size_t below = NONE;
    size_t above = NONE;
    if (reach > 0 && (r > 0 || wrap)) below = r == 0 ? rows - 1 : r - 1;
    if (reach > 0 && (r + 1 < rows || wrap)) above = r + 1 == rows ? 0 : r + 1;
    if (below == r) below = NONE;
    if (above == r) above = NONE;
    const float m_below = below == NONE ? std::numeric_limits<float>::quiet_NaN() : threshold(r, below);
    const float m_above = above == NONE ? std::numeric_limits<float>::quiet_NaN() : threshold(r, above);
    for (size_t i = first; i < end; ++i) {
      const size_t g = i - r * gates;
      auto at_i = [&](size_t j, float m, size_t s) { visit(i, j, m, s); };
      along(i, g, r, row, own, at_i);
      if (below != NONE && has(below, g)) {
        if (!std::isnan(m_below)) visit(i, below * gates + g, m_below, below);
      } else {
        across(r, g, reach, false, at_i);
      }
      if (above != NONE && has(above, g)) {
        if (!std::isnan(m_above)) visit(i, above * gates + g, m_above, above);
      } else {
        across(r, g, reach, true, at_i);
      }
    }
  }
};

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

// A run of moved gates first … end − 1 of a row, and the zone entry of its first gate.
struct GateRun {
  uint32_t first, end, row, entry;
};
// No zone entry (and no cached neighbours) for a gate.
constexpr uint32_t NO_ZONE = 0xFFFFFFFFu;
// Links from a gate put back, for a gate out of reach.
constexpr uint8_t FAR = 0xFF;
struct Say {
  uint64_t key;  // own patch << 32 | other patch (zone roots)
  int8_t say;
  bool farther;  // the step takes the gate farther from the other
};
// The pairs of one border: for the step, against it, strongly and surely for it.
struct BorderSum {
  uint64_t key;
  uint32_t yes, no, strong, sure, pairs, farther;
};
// Scratch of a call, kept per thread so that a call neither clears a whole grid nor maps fresh
// pages for its lists: `zoned` is clear, `cached` NO_ZONE and `reach` FAR everywhere between
// calls.
// A call made while the thread's scratch is in use (a nested task) takes its own.
struct ZoneGrid {
  // The zone entry of each gate, where `zoned` has its bit set (elsewhere whatever was left):
  // a gate leaving the zone clears its bit alone, and a test of a gate far off (the bridge
  // reaches many rays) reads a line of the bits rather than of `zone`, which is 32 times larger.
  std::vector<uint32_t> zone;
  std::vector<uint64_t> zoned;
  std::vector<uint64_t> value_bits;  // the call's gates with a value, for `Nearest`
  std::vector<uint64_t> column_bits;  // and the same a column at a time
  std::vector<std::pair<uint32_t, uint32_t>> across;  // joins across the halves of the zone
  [[nodiscard]] bool in_zone(size_t i) const { return ((zoned[i >> 6] >> (i & 63)) & 1u) != 0; }
  // The zone entry of gate i, NO_ZONE for a gate out of the zone.
  [[nodiscard]] uint32_t at(size_t i) const { return in_zone(i) ? zone[i] : NO_ZONE; }
  void set(size_t i, uint32_t k) {
    zone[i] = k;
    zoned[i >> 6] |= uint64_t{1} << (i & 63);
  }
  void clear(size_t i) { zoned[i >> 6] &= ~(uint64_t{1} << (i & 63)); }
  // Every gate of `gates` leaves the zone (a long list clears the bits at once).
  void clear_all(std::span<const uint32_t> gates) {
    if (gates.size() > zoned.size() / 2) {
      std::fill(zoned.begin(), zoned.end(), uint64_t{0});
      return;
    }
    for (const uint32_t i : gates) clear(i);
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
  std::vector<uint32_t> root, size, strong_for, against, pairs_for, sure_for, bordered, farther;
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
  std::vector<GateRun> taken;
  std::vector<uint32_t> left, kept_roots, lost, seen, walk, split_off, former, walk_of, group, queued;
  std::vector<BorderSum> lost_sums;
  std::vector<std::pair<uint32_t, uint32_t>> attach;
  std::vector<uint32_t> near_entries;  // the first round's zone entry of each entry's neighbours
  std::vector<uint8_t> join_mask;      // and which of them it joins
  std::vector<uint32_t> failing;       // the roots of the patches judged not to keep their fold
  bool busy = false;
};

// ---- One call -------------------------------------------------------------------------------

// Calls f(a, b) over pieces of entries from … to − 1, beside each other on a large zone.
constexpr size_t PIECE = 4096;
void by_pieces(size_t from, size_t to, auto&& f) {
  if (to - from < 2 * PIECE) {
    f(from, to);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(from, to, PIECE),
                    [&](const tbb::blocked_range<size_t>& r) { f(r.begin(), r.end()); });
}

constexpr uint8_t ROOT_LISTED = 64;  // a mark of the patch roots listed so far

// A later round, judged near the gates the last one put back: a gate's zone membership can
// change only within RING_DEPTH + 1 links of a gate put back (the gates beside a moved gate and
// RING_DEPTH deep of their folds), and a gate's joins only one link farther: a patch none of
// whose gates lies that near keeps its gates, joins and size, and a moved patch none of whose
// border pairs meets a changed patch keeps its verdict. So a later round rebuilds the zone near
// the gates put back (from the moved gates within REACH links) and judges again only the
// patches there and the moved patches beside them, which gives what judging the whole zone
// again gives.
constexpr uint8_t IN_LOCAL = 0x40;
constexpr uint8_t MEMBER_REACH = RING_DEPTH + 1;
constexpr uint8_t EDGE_REACH = RING_DEPTH + 2;
constexpr uint8_t REACH = 2 * RING_DEPTH + 2;
// Marks of zone entries in a later round (patch marks on their root entries).
constexpr uint8_t NEAR_ROOT = 1;     // an old patch with a gate within EDGE_REACH
constexpr uint8_t JUDGED_ROOT = 2;   // a moved patch judged again
constexpr uint8_t AFFECTED = 4;      // an entry whose patch is found again
constexpr uint8_t CHANGED_ROOT = 8;  // an old patch found again
constexpr uint8_t WHOLE_ROOT = 16;   // a moved patch found again: all its pairs are new
constexpr uint8_t BESIDE = 32;       // a moved entry of a patch that keeps its gates, beside an entry found again
constexpr uint8_t PUT_ROOT = 128;    // a patch holding a gate put back

// The state of one call, shared by its stages: the inputs, the thread's scratch (`ZoneGrid`,
// whose lists go by the names the stages give them) and the neighbour search. `run` makes the
// stages in turn; they follow here in the order a patch goes through them.
struct EvidenceCall {
  static constexpr uint32_t NONE = NO_ZONE;

  // Holds the scratch for the call: every zone entry leaves the grid as it found it, also when
  // the call fails half-way, and the scratch is free again.
  struct Hold {
    ZoneGrid& grid;
    explicit Hold(ZoneGrid& g) : grid(g) {
      grid.busy = true;
      grid.members.clear();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (!grid.zone.empty()) grid.clear_all(grid.members);
      if (!grid.cached.empty()) {
        for (const uint32_t i : grid.cache_gates) grid.cached[i] = NO_ZONE;
      }
      grid.cache.clear();
      grid.cache_gates.clear();
      for (const uint32_t g : grid.ball) grid.reach[g] = FAR;
      grid.ball.clear();
      grid.busy = false;
    }
  };

  std::span<const float> values;
  std::span<int32_t> folds;
  std::span<const float> nyquist;
  size_t rows;
  size_t gates;
  size_t n;
  bool closed;
  FoldEvidence evidence;
  std::span<uint8_t> moved;
  FoldGuardResult& result;
  std::vector<std::pair<uint32_t, int32_t>>* put_back;
  RowSpans spans;
  const std::atomic<bool>* stop;
  const GateRuns* moved_runs;
  std::span<const uint64_t> value_bits;
  ZoneGrid& zone_grid;
  Hold hold{zone_grid};
  // Whole intervals per row (0 without a valid Nyquist velocity: such rows never move).
  std::vector<float> row_step;
  bool edge_neutral;
  bool silent_keep;
  // The neighbour search, made when it is first needed (`nearest`), and its rows' thresholds.
  std::optional<Nearest> nearest_search;
  std::vector<float> row_threshold;
  // The zone's first entries are the moved gates (of the round).
  size_t moved_count = 0;

  // The scratch of the thread, as the stages name it.
  std::vector<uint32_t>& zone = zone_grid.zone;
  std::vector<uint32_t>& members = zone_grid.members;
  std::vector<uint32_t>& member_rows = zone_grid.member_rows;
  std::vector<Neighbours>& near = zone_grid.near;
  std::vector<uint32_t>& cached = zone_grid.cached;
  std::vector<Neighbours>& cache = zone_grid.cache;
  std::vector<uint32_t>& cache_gates = zone_grid.cache_gates;
  std::vector<GateRun>& taken = zone_grid.taken;  // the runs taken, with their first entry
  std::vector<uint32_t>& near_entries = zone_grid.near_entries;
  std::vector<uint8_t>& on_border = zone_grid.on_border;
  std::vector<uint8_t>& join_mask = zone_grid.join_mask;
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
  std::vector<uint32_t>& bordered = zone_grid.bordered;      // border pairs, whatever they say
  std::vector<uint32_t>& farther = zone_grid.farther;        // of them, pairs the step takes farther apart
  std::vector<int32_t>& zone_fold = zone_grid.zone_fold;     // fold of each zone entry
  std::vector<float>& zone_value = zone_grid.zone_value;     // and its value as it comes out
  std::vector<uint8_t>& alive = zone_grid.alive;             // entry still in the zone
  std::vector<uint8_t>& is_moved = zone_grid.is_moved;       // entry is a moved gate, judged
  std::vector<uint8_t>& witness = zone_grid.witness;         // root of a large patch that surely shows its fold
  std::vector<uint8_t>& marked = zone_grid.marked;           // a later round's marks
  std::vector<uint32_t>& put_now = zone_grid.put_now;        // gates put back by the last round
  std::vector<uint32_t>& head = zone_grid.head;
  std::vector<uint32_t>& next_in_patch = zone_grid.next_in_patch;
  std::vector<uint32_t>& judged_roots = zone_grid.judged_roots;
  std::vector<uint32_t>& failing = zone_grid.failing;
  std::vector<uint8_t>& reach = zone_grid.reach;  // links from a gate put back, FAR between calls
  std::vector<uint32_t>& ball = zone_grid.ball;   // the gates within REACH links
  std::vector<uint32_t>& affected = zone_grid.affected;
  std::vector<uint32_t>& changed_roots = zone_grid.changed_roots;
  std::vector<uint32_t>& layer = zone_grid.layer;
  std::vector<uint32_t>& next = zone_grid.next;
  std::vector<uint32_t>& left = zone_grid.left;
  std::vector<uint32_t>& kept_roots = zone_grid.kept_roots;
  std::vector<uint32_t>& split_off = zone_grid.split_off;  // entries of pieces a kept patch lost
  std::vector<uint32_t>& former = zone_grid.former;        // the kept patch each came from
  std::vector<uint32_t>& walk_of = zone_grid.walk_of;      // the walk that reached each
  std::vector<uint32_t>& lost = zone_grid.lost;
  std::vector<uint32_t>& seen = zone_grid.seen;
  std::vector<uint32_t>& walk = zone_grid.walk;
  std::vector<uint32_t>& group = zone_grid.group;    // walks merged, as a union-find
  std::vector<uint32_t>& queued = zone_grid.queued;  // entries of each walk still to visit
  std::vector<std::pair<uint32_t, uint32_t>>& attach = zone_grid.attach;
  std::vector<uint32_t>& beside = zone_grid.beside;
  std::vector<BorderSum>& lost_sums = zone_grid.lost_sums;
  std::vector<BorderSum>& new_sums = zone_grid.new_sums;
  std::vector<BorderSum>& kept_sums = zone_grid.kept_sums;

  EvidenceCall(std::span<const float> values_, std::span<int32_t> folds_, std::span<const float> nyquist_,
               size_t rows_, size_t gates_, bool closed_, FoldEvidence evidence_, std::span<uint8_t> moved_,
               FoldGuardResult& result_, std::vector<std::pair<uint32_t, int32_t>>* put_back_, RowSpans spans_,
               const std::atomic<bool>* stop_, const GateRuns* moved_runs_, std::span<const uint64_t> value_bits_,
               ZoneGrid& grid)
      : values(values_),
        folds(folds_),
        nyquist(nyquist_),
        rows(rows_),
        gates(gates_),
        n(rows_ * gates_),
        closed(closed_),
        evidence(evidence_),
        moved(moved_),
        result(result_),
        put_back(put_back_),
        spans(spans_),
        stop(stop_),
        moved_runs(moved_runs_),
        value_bits(value_bits_),
        zone_grid(grid),
        row_step(rows_),
        edge_neutral(evidence_.edge_pairs_neutral),
        silent_keep(evidence_.silent_small_keep) {
    for (size_t r = 0; r < rows; ++r) row_step[r] = fold_step(nyquist[r]);
    if (cached.size() < n) cached.resize(n, NO_ZONE);
    if (reach.size() < n) reach.resize(n, FAR);
  }
  EvidenceCall(const EvidenceCall&) = delete;
  EvidenceCall& operator=(const EvidenceCall&) = delete;

  // Judges the moved patches, puts back those that do not keep their fold and judges again,
  // at most EVIDENCE_PASSES rounds; gives the number of gates put back.
  size_t run(bool judge_locally) {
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
      if (pass > 0) keep_neighbours_found();
      zone_grid.clear_all(members);
      if (pass > 0) {
        keep_gates_still_moved();
      } else {
        find_moved_gates();
      }
      if (members.empty() || stopped()) break;
      if (!build_zone()) break;
      if (!label_patches()) break;
      gather_border_pairs();
      judge_every_moved_patch();
      sums.clear();
      sum_borders(sums);
      tally_patches([](uint32_t) { return true; });
      folded_sweep = any_witness();
      const size_t dropped_now = judge_and_put_back(folded_sweep);
      dropped += dropped_now;
      if (dropped_now == 0) break;
    }
    return dropped;
  }

  [[nodiscard]] bool stopped() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }
  // Gate i of row r as it comes out.
  [[nodiscard]] float unfolded(size_t i, size_t r) const {
    return values[i] + static_cast<float>(folds[i]) * row_step[r];
  }
  // Whether a raw value of row r lies near the interval's edge.
  [[nodiscard]] bool near_edge(size_t i, size_t r) const {
    return row_step[r] > 0.0f && std::fabs(values[i]) > FoldEvidence::EDGE_SHARE * 0.5f * row_step[r];
  }
  // Whether gate `gate` moves: a non-zero fold on a value in a row that unfolds.
  [[nodiscard]] bool moves(uint32_t gate) const {
    return folds[gate] != 0 && row_step[gate / gates] != 0.0f && std::isfinite(values[gate]);
  }

  // ---- Neighbours ----

  // The neighbour search over the gates with a value as bits (the caller's, else made row by
  // row over the spans), and the rows' thresholds: made when it is first needed (a sweep
  // without a moved gate needs none).
  const Nearest& nearest() {
    if (nearest_search) return *nearest_search;
    const RowSpans row_spans = usable_spans(spans, rows);
    const size_t words = value_words(gates);
    // The caller's bits when it has them, else the bits of the values, row by row.
    const uint64_t* bits = value_bits.data();
    if (value_bits.size() != rows * words) {
      std::vector<uint64_t>& own_bits = zone_grid.value_bits;
      own_bits.assign(rows * words, 0);
      tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, 64), [&](const tbb::blocked_range<size_t>& range) {
        for (size_t r = range.begin(); r != range.end(); ++r) {
          row_value_bits(values.data() + r * gates, span_of(row_spans, r, gates), own_bits.data() + r * words);
        }
      });
      bits = own_bits.data();
    }
    row_threshold.resize(rows);
    for (size_t r = 0; r < rows; ++r) row_threshold[r] = valid_nyquist(nyquist[r]) ? nyquist[r] : std::numeric_limits<float>::quiet_NaN();
    column_bits(bits, rows, words, gates, zone_grid.column_bits);
    return nearest_search.emplace(Nearest{bits, words, row_threshold.data(), rows, gates, closed && rows > 2,
                                          evidence.bridge, zone_grid.column_bits.data(), (rows + 63) / 64});
  }
  // The jump threshold of a pair of rows; only asked of neighbours found, so the search is made.
  [[nodiscard]] float threshold(size_t r, size_t s) const { return nearest_search->threshold(r, s); }
  // The neighbours of zone entries from … to − 1 into `near` (those of earlier rounds from the
  // cache).
  void find_near(size_t from, size_t to) {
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
  }
  // The neighbours of a gate, of its zone entry or, for a gate out of the zone, searched once
  // per round and kept in the cache (a reference stays good until the next call).
  const Neighbours& neighbours_of(uint32_t gate) {
    const uint32_t z = zone_grid.at(gate);
    if (z != NONE) return near[z];
    const uint32_t c = cached[gate];
    if (c != NONE) return cache[c];
    Neighbours& found = cache.emplace_back();
    found.count = 0;
    nearest().each(gate, gate / gates, [&](size_t j, float, size_t row) {
      found.at[found.count++] = {static_cast<uint32_t>(j), static_cast<uint32_t>(row)};
    });
    cached[gate] = static_cast<uint32_t>(cache.size() - 1);
    cache_gates.push_back(gate);
    return found;
  }

  // ---- 1. The moved gates ----

  // The first round's moved gates (a value and a non-zero fold, in a row that unfolds) as the
  // first zone entries, in gate order, with their neighbours in `near`: from the caller's runs
  // when it gives them in order, else looked for in the grid. The step runs on the calling
  // thread but for the neighbour search of a large zone: its other loops are short, and waking
  // workers for them costs more than they save.
  void find_moved_gates() {
    members.clear();
    member_rows.clear();
    if (take_moved_runs()) {
      find_near_of_runs();
      return;
    }
    members.clear();
    member_rows.clear();
    scan_moved_gates();
    find_near(0, members.size());
  }
  // The runs given, of rows that unfold, as entries (and in `taken`); false when there are
  // none given or they are out of order or reach across a row's end (then they are not taken).
  bool take_moved_runs() {
    bool from_runs = moved_runs != nullptr;
    taken.clear();
    for (size_t k = 0, last_end = 0; from_runs && k < moved_runs->size(); ++k) {
      const auto [first, end] = (*moved_runs)[k];
      const size_t r = first / gates;
      from_runs = first >= last_end && first < end && end <= n && end <= (r + 1) * gates;
      last_end = end;
      if (!from_runs || row_step[r] == 0.0f) continue;
      taken.push_back({first, end, static_cast<uint32_t>(r), static_cast<uint32_t>(members.size())});
      for (uint32_t i = first; i < end; ++i) {
        members.push_back(i);
        member_rows.push_back(static_cast<uint32_t>(r));
      }
    }
    return from_runs;
  }
  // The moved gates looked for in the grid, row by row.
  void scan_moved_gates() {
    for (size_t r = 0; r < rows; ++r) {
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
  }
  // The neighbours of the moved gates taken from runs, a run at a time.
  void find_near_of_runs() {
    near.resize(members.size());
    const Nearest& search = nearest();
    by_pieces(0, members.size(), [&](size_t a, size_t b) {
      // The runs holding entries a … b − 1, each cut to those entries.
      size_t t = static_cast<size_t>(
          std::upper_bound(taken.begin(), taken.end(), a, [](size_t x, const GateRun& run) { return x < run.entry; }) -
          taken.begin() - 1);
      for (; t < taken.size() && taken[t].entry < b; ++t) {
        const GateRun& run = taken[t];
        const size_t from = std::max<size_t>(a, run.entry);
        const size_t to = std::min<size_t>(b, run.entry + (run.end - run.first));
        Neighbours* out = near.data() + run.entry;
        const size_t first = run.first + (from - run.entry);
        const size_t end = run.first + (to - run.entry);
        for (size_t i = first; i < end; ++i) out[i - run.first].count = 0;
        search.each_of_run(first, end, run.row, [&](size_t i, size_t j, float, size_t row) {
          Neighbours& list = out[i - run.first];
          list.at[list.count++] = {static_cast<uint32_t>(j), static_cast<uint32_t>(row)};
        });
      }
    });
  }
  // A round that judges the whole zone again: the neighbours found so far serve it (they
  // depend on the values alone).
  void keep_neighbours_found() {
    if (!cache.empty()) return;
    cache = near;
    cache_gates = members;
    for (size_t k = 0; k < cache_gates.size(); ++k) cached[cache_gates[k]] = static_cast<uint32_t>(k);
  }
  // A round that judges the whole zone again only puts gates back to fold 0: its moved gates
  // are the last round's that still move, in the same order, with the same neighbours.
  void keep_gates_still_moved() {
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
  }

  // ---- 2. The zone and its neighbours ----

  // From the moved gates as the first entries (and their neighbours): the zone, with the gates
  // beside them and RING_DEPTH deep of their folds as further entries, and every entry's
  // neighbours in `near`. False when the call is to stop.
  bool build_zone() {
    if (zone.size() < n) {
      zone.resize(n, NONE);
      zone_grid.zoned.resize((n + 63) / 64, 0);
    }
    moved_count = members.size();
    for (size_t k = 0; k < moved_count; ++k) zone_grid.set(members[k], static_cast<uint32_t>(k));
    enter_beside_moved();
    return grow_rings();
  }
  // Gate j of row `row` enters the zone unless it is in it.
  void enter(size_t j, size_t row) {
    if (!zone_grid.in_zone(j)) {
      zone_grid.set(j, static_cast<uint32_t>(members.size()));
      members.push_back(static_cast<uint32_t>(j));
      member_rows.push_back(static_cast<uint32_t>(row));
    }
  }
  // Every neighbour of a moved gate enters the zone: its entry is kept in `near_entries` while
  // the gate's zone entries are at hand.
  void enter_beside_moved() {
    near_entries.resize(4 * moved_count);
    for (size_t k = 0; k < moved_count; ++k) {
      for (uint32_t e = 0; e < near[k].count; ++e) {
        const uint32_t j = near[k].at[e].gate;
        if (!zone_grid.in_zone(j)) {
          near_entries[4 * k + e] = static_cast<uint32_t>(members.size());
          enter(j, near[k].at[e].row);
        } else {
          near_entries[4 * k + e] = zone[j];
        }
      }
    }
  }
  // And the gates of their folds beside them, RING_DEPTH deep, so that the patch beyond a
  // border holds together along it; then the neighbours of the last ring. False when the call
  // is to stop.
  bool grow_rings() {
    for (size_t ring = 0, from = moved_count; ring < RING_DEPTH; ++ring) {
      if (stopped()) return false;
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
    return !stopped();
  }

  // ---- 3. Patches ----

  // Whether zone entries k and z (a neighbour of k, `b`) join one patch: one fold, and values
  // that agree as neighbouring gates of a wind do.
  [[nodiscard]] bool joins(uint32_t k, uint32_t z, const Neighbour& b) const {
    return zone_fold[z] == zone_fold[k] &&
           !(std::fabs(zone_value[k] - zone_value[z]) > std::min(threshold(member_rows[k], b.row), SMOOTH_MPS));
  }
  // From the zone and its neighbours: the patches (zone gates of one fold whose values agree as
  // neighbouring gates of a wind do) as roots, sizes and lists of entries, each entry's fold,
  // value, neighbour entries and whether it lies on a border; the tallies made room for. False
  // when the call is to stop.
  bool label_patches() {
    const size_t zn = members.size();
    take_zone_values(zn);
    find_joins(zn);
    join_patches(zn);
    if (stopped()) return false;
    number_patches(zn);
    return true;
  }
  // Each entry's fold and value as it comes out.
  void take_zone_values(size_t zn) {
    zone_fold.resize(zn);
    zone_value.resize(zn);
    by_pieces(0, zn, [&](size_t a, size_t b) {
      for (size_t k = a; k < b; ++k) {
        zone_fold[k] = folds[members[k]];
        zone_value[k] = unfolded(members[k], member_rows[k]);
      }
    });
  }
  // Each entry's neighbours in the zone (`near_entries`), and which of them it joins
  // (`join_mask`: those of later entries only, so that each join is made once), found for all
  // entries at once; only entries with a neighbour of another fold have border pairs
  // (`on_border`).
  void find_joins(size_t zn) {
    on_border.resize(zn);
    join_mask.resize(zn);
    near_entries.resize(4 * zn);
    // Plain pointers, so that the loop does not reload them after every store.
    const size_t moved_count = this->moved_count;
    const uint64_t* zoned = zone_grid.zoned.data();
    const uint32_t* zone_of = zone.data();
    const int32_t* fold_of = zone_fold.data();
    const float* value_of = zone_value.data();
    const Neighbours* lists = near.data();
    const uint32_t* row_of = member_rows.data();
    uint32_t* entries = near_entries.data();
    uint8_t* border_of = on_border.data();
    uint8_t* mask_of = join_mask.data();
    const Nearest& search = *nearest_search;
    by_pieces(0, zn, [=, &search](size_t a, size_t b) {
      for (size_t k = a; k < b; ++k) {
        const Neighbours& list = lists[k];
        const int32_t fold = fold_of[k];
        const float value = value_of[k];
        const uint32_t row = row_of[k];
        uint8_t border_here = 0;
        uint8_t mask = 0;
        for (uint32_t e = 0; e < list.count; ++e) {
          const Neighbour nb = list.at[e];
          uint32_t z = NONE;
          if (k < moved_count) {
            z = entries[4 * k + e];
          } else {
            z = ((zoned[nb.gate >> 6] >> (nb.gate & 63)) & 1u) != 0 ? zone_of[nb.gate] : NONE;
            entries[4 * k + e] = z;
          }
          if (z == NONE) continue;
          if (fold_of[z] != fold) {
            border_here = 1;
          } else if (z > k && !(std::fabs(value - value_of[z]) > std::min(search.threshold(row, nb.row), SMOOTH_MPS))) {
            mask |= static_cast<uint8_t>(1u << e);
          }
        }
        border_of[k] = border_here;
        mask_of[k] = mask;
      }
    });
  }
  // The joins made. Entries join only later ones. The joins within each half of the entries go
  // side by side (a half's entries then point only within it), those across the halves after
  // them: the same patches as joining in order, each under some entry of it (which one no
  // verdict depends on).
  void join_patches(size_t zn) {
    uf.parent.resize(zn);
    std::iota(uf.parent.begin(), uf.parent.end(), uint32_t{0});
    uf.rank.assign(zn, 0);
    std::vector<std::pair<uint32_t, uint32_t>>& across = zone_grid.across;
    across.clear();
    auto join = [&](size_t from, size_t to, size_t limit) {
      for (size_t k = from; k < to; ++k) {
        for (uint32_t mask = join_mask[k]; mask != 0; mask &= mask - 1) {
          const uint32_t z = near_entries[4 * k + static_cast<uint32_t>(std::countr_zero(mask))];
          if (z < limit) {
            uf.unite(static_cast<uint32_t>(k), z);
          } else {
            across.emplace_back(static_cast<uint32_t>(k), z);
          }
        }
      }
    };
    if (zn >= 4 * PIECE && more_than_one_thread()) {
      const size_t half = zn / 2;
      tbb::parallel_invoke([&] { join(0, half, half); }, [&] { join(half, zn, zn); });
      for (const auto& [k, z] : across) uf.unite(k, z);
    } else {
      join(0, zn, zn);
    }
  }
  // Each entry's root and each patch's size and list of entries; every entry alive, the first
  // `moved_count` moved; the tallies made room for (zeroed for each patch as it is judged, and
  // read of judged patches alone); the patches holding gates that are not moved.
  void number_patches(size_t zn) {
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
    support.resize(zn);
    oppose.resize(zn);
    strong_for.resize(zn);
    sure_for.resize(zn);
    pairs_for.resize(zn);
    against.resize(zn);
    bordered.resize(zn);
    farther.resize(zn);
    impure.assign(zn, 0);
    for (size_t k = moved_count; k < zn; ++k) impure[root[k]] = 1;
  }
  // Lists each of `entries` under its root, the lists of their roots first emptied.
  void list_patches(auto&& entries) {
    for (const uint32_t k : entries) head[k] = NONE;
    for (const uint32_t k : entries) {
      next_in_patch[k] = head[root[k]];
      head[root[k]] = k;
    }
  }
  // Calls f(k) for each live moved entry k of the patch with root r.
  void each_moved_entry(uint32_t r, auto&& f) const {
    for (uint32_t k = head[r]; k != NONE; k = next_in_patch[k]) {
      if (alive[k] && is_moved[k]) f(k);
    }
  }

  // ---- 4. Border pairs and their says ----

  // What the moved side of a border pair (gate `own` of row `ro`, its neighbour `other` of row
  // `row`, their jump threshold m) says of the step between their folds, from `gain`, how much
  // closer the step brings its gate to the other gate: 3 (surely), 2 (strongly), 1 (for), −1
  // (against) or 0 (also a pair against it whose gates both lie near the edge, where
  // `FoldEvidence` says so).
  [[nodiscard]] int8_t say_of(float gain, float m, size_t own, size_t ro, size_t other, size_t row) const {
    int8_t say = gain > 1.5f * m ? 3 : gain > m ? 2 : (gain > 0.6f * m ? 1 : (gain < -0.6f * m ? -1 : 0));
    if (say < 0 && edge_neutral && near_edge(own, ro) && near_edge(other, row)) say = 0;
    return say;
  }
  // Each moved side of a border pair: its gate as it comes out against the same gate at the
  // other's fold (no step), beside the other gate as it comes out, said per border (own patch,
  // other patch as `other_root` gives it). The pairs of entry k whose other side passes `take`
  // (its entry) go to `border`. Every neighbour of a live moved entry is in the zone, and each
  // live entry's fold and value are those of its gate. `entries`, when given, hold the zone
  // entry of each of k's neighbours.
  void pairs_of(uint32_t k, auto&& take, auto&& other_root, const uint32_t* entries = nullptr) {
    const size_t own = members[k];
    const size_t ro = member_rows[k];
    const float here = zone_value[k];
    const int32_t fold = zone_fold[k];
    for (uint32_t e = 0; e < near[k].count; ++e) {
      const Neighbour& b = near[k].at[e];
      const size_t other = b.gate;
      const float m = threshold(ro, b.row);
      const uint32_t z = entries != nullptr ? entries[e] : zone_grid.at(other);
      if (fold == zone_fold[z] || !take(z)) continue;
      const float there = zone_value[z];
      const float flat = values[own] + static_cast<float>(zone_fold[z]) * row_step[ro];
      const float gain = std::fabs(flat - there) - std::fabs(here - there);
      const int8_t say = say_of(gain, m, own, ro, other, b.row);
      border.push_back({(uint64_t{root[k]} << 32) | other_root(z), say, gain < 0.0f});
    }
  }
  // `pairs_of` with the other side's patch root.
  void add_pairs(uint32_t k, auto&& take, const uint32_t* entries = nullptr) {
    pairs_of(k, take, [&](uint32_t z) { return root[z]; }, entries);
  }
  // The first round's border pairs: those of every moved entry on a border, into `border`.
  void gather_border_pairs() {
    border.clear();
    for (uint32_t k = 0; k < moved_count; ++k) {
      if (on_border[k]) add_pairs(k, [](uint32_t) { return true; }, near_entries.data() + 4 * size_t{k});
    }
  }

  // ---- 5. Sums per border and per patch ----

  // The pairs of `border` summed per border, appended to `out` in key order. A border holds many
  // pairs, so the pairs are summed by key first and only the sums are sorted.
  void sum_borders(std::vector<BorderSum>& out) {
    const size_t first = out.size();
    FlatIndex<SplitMix64Hash> index(border.size() / 8 + 16);
    for (const Say& pair : border) {
      const auto [at, fresh] = index.try_emplace(pair.key, out.size());
      if (fresh) out.push_back(BorderSum{pair.key, 0, 0, 0, 0, 0, 0});
      BorderSum& sum = out[at];
      sum.yes += pair.say > 0;
      sum.no += pair.say < 0;
      sum.strong += pair.say >= 2;
      sum.sure += pair.say == 3;
      ++sum.pairs;
      sum.farther += pair.farther;
    }
    std::sort(out.begin() + static_cast<ptrdiff_t>(first), out.end(),
              [](const BorderSum& x, const BorderSum& y) { return x.key < y.key; });
  }
  // The tallies of the patches of `judged_roots` (zeroed first) from `sums` (those of the
  // borders whose own patch passes `judged_root`), and whether each surely shows its fold. A
  // border speaks for the step when twice as many of its pairs are for it as against it,
  // against it when more are against it, with the weight of the smaller of its two patches.
  void tally_patches(auto&& judged_root) {
    for (const uint32_t r : judged_roots) {
      support[r] = oppose[r] = 0;
      strong_for[r] = sure_for[r] = pairs_for[r] = against[r] = bordered[r] = farther[r] = 0;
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
      bordered[own] += sum.pairs;
      farther[own] += sum.farther;
    }
    for (const uint32_t r : judged_roots) witness[r] = shows_fold_surely(r);
  }
  // Adds entry x to `list` unless it bears the mark `bit` already, and marks it.
  void list_once(std::vector<uint32_t>& list, uint32_t x, uint8_t bit) {
    if (marked[x] & bit) return;
    list.push_back(x);
    marked[x] |= bit;
  }
  // The patches of the live moved entries, each listed once in `judged_roots`.
  void judge_every_moved_patch() {
    judged_roots.clear();
    for (size_t k = 0; k < members.size(); ++k) {
      if (alive[k] && is_moved[k]) list_once(judged_roots, root[k], ROOT_LISTED);
    }
    for (const uint32_t r : judged_roots) marked[r] &= static_cast<uint8_t>(~ROOT_LISTED);
  }

  // ---- 6. The verdict on each patch ----

  // Whether the patch with root r keeps its fold by its tallies: a patch of SMALL_PATCH gates or
  // more when MIN_PAIRS of its borders' pairs or more speak for it and its weight for is at
  // least 1.5 times its weight against; a smaller one when no more of its pairs speak against it
  // than strongly for it and, unless `FoldEvidence` says otherwise, the step brings it nearer to
  // the other side of at least one of its border pairs or it has none.
  [[nodiscard]] bool keeps(uint32_t r) const {
    return size[r] >= SMALL_PATCH ? pairs_for[r] >= MIN_PAIRS && 2 * support[r] >= 3 * oppose[r]
                                  : strong_for[r] >= uint64_t{against[r]} &&
                                        (farther[r] < bordered[r] || bordered[r] == 0 || silent_keep);
  }
  // Whether the patch with root r is a large one that surely shows its fold (SURE_PAIRS pairs
  // more than 1.5 N closer), which makes the sweep a folded one.
  [[nodiscard]] bool shows_fold_surely(uint32_t r) const {
    return size[r] >= SMALL_PATCH && sure_for[r] >= SURE_PAIRS && keeps(r);
  }
  // Whether a large patch in the sweep surely shows its fold, over the moved entries.
  [[nodiscard]] bool any_witness() const {
    for (size_t k = 0; k < members.size(); ++k) {
      if (alive[k] && is_moved[k] && witness[root[k]]) return true;
    }
    return false;
  }
  // The verdict on the patch with root r: whether it keeps its fold. A smaller patch is judged
  // by `keeps` only in a folded sweep or when SURE_SMALL of its pairs surely show its own fold
  // and none speaks against it; else it goes back.
  [[nodiscard]] bool keeps_fold(uint32_t r, bool folded_sweep) const {
    const bool judged = size[r] >= SMALL_PATCH || folded_sweep || (sure_for[r] >= SURE_SMALL && against[r] == 0);
    return judged && keeps(r);
  }
  // The patches of `judged_roots` that do not keep their fold, in that order, into `failing`.
  void judge_patches(bool folded_sweep) {
    failing.clear();
    for (const uint32_t r : judged_roots) {
      if (!keeps_fold(r, folded_sweep)) failing.push_back(r);
    }
  }

  // ---- 7. Putting back ----

  // The moved entries of the `failing` patches go back to fold 0, listed in `put_now` (and in
  // `put_back` and `moved` when given); gives their number.
  size_t put_back_failing() {
    size_t now = 0;
    for (const uint32_t r : failing) {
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
  }
  // The patches of `judged_roots` judged, and those that do not keep their fold put back; gives
  // the number of gates put back.
  size_t judge_and_put_back(bool folded_sweep) {
    put_now.clear();
    judge_patches(folded_sweep);
    const size_t now = put_back_failing();
    result.gates_moved += now;
    return now;
  }

  // ---- A later round, judged near the gates the last one put back ----

  // Links from a gate put back to gate g.
  [[nodiscard]] uint8_t links(uint32_t g) const { return static_cast<uint8_t>(reach[g] & ~IN_LOCAL); }
  void clear_ball() {
    for (const uint32_t g : ball) reach[g] = FAR;
    ball.clear();
  }
  // Whether r is the root of a patch kept (`kept_roots` sorted).
  [[nodiscard]] bool is_kept(uint32_t r) const { return std::binary_search(kept_roots.begin(), kept_roots.end(), r); }

  // The zone rebuilt near the gates of `put_now`, the patches there found again and the moved
  // patches there and beside them judged again (`sweep_folded`, whether the sweep counts as
  // folded, brought up to date), those that do not keep their fold put back: the number of
  // gates put back, or none where the whole zone is to be judged again instead.
  std::optional<size_t> judge_near_put_back(bool& sweep_folded) {
    // Gates searched in this round leave the cache with it, unless the whole zone's neighbours
    // are kept there already.
    struct Forget {
      ZoneGrid& grid;
      bool empty;
      ~Forget() {
        if (!empty) return;
        for (const uint32_t g : grid.cache_gates) grid.cached[g] = NO_ZONE;
        grid.cache.clear();
        grid.cache_gates.clear();
      }
    } forget{zone_grid, cache.empty()};
    if (!reach_from_put_back()) return std::nullopt;
    find_changed_roots();
    mark_local_zone();
    const size_t old_count = members.size();
    update_zone_entries();
    clear_ball();
    keep_large_patches();
    list_affected(old_count);
    if (!join_affected()) return std::nullopt;
    number_affected();
    list_judged_again();
    gather_local_pairs();
    if (!merge_local_sums()) return std::nullopt;
    tally_patches([&](uint32_t r) { return (marked[r] & JUDGED_ROOT) != 0; });
    const bool folded_now = any_witness();
    if (folded_now != sweep_folded) {
      // Every small patch's verdict turns on whether the sweep is folded: all are judged again.
      judge_every_moved_patch();
      tally_patches([](uint32_t) { return true; });
    }
    sweep_folded = folded_now;
    return judge_and_put_back(sweep_folded);
  }
  // The gates within REACH links of those put back, in `ball` with their links in `reach`;
  // false (the ball cleared) when they are more than half the zone.
  bool reach_from_put_back() {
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
        return false;
      }
    }
    return true;
  }
  // The old patches within EDGE_REACH are found again (`changed_roots`), but for patches of
  // moved gates alone (their gates and joins cannot change: a moved gate is always in the zone,
  // and its joins are to moved gates of its fold), unless they were put back.
  void find_changed_roots() {
    std::fill(marked.begin(), marked.end(), uint8_t{0});
    for (const uint32_t g : ball) {
      const uint32_t z = zone_grid.at(g);
      if (z != NONE && links(g) <= EDGE_REACH) marked[root[z]] |= NEAR_ROOT;
    }
    changed_roots.clear();
    auto change_root = [&](uint32_t r) { list_once(changed_roots, r, CHANGED_ROOT); };
    for (const uint32_t g : ball) {
      const uint32_t z = zone_grid.at(g);
      if (z != NONE && (marked[root[z]] & NEAR_ROOT) && impure[root[z]]) change_root(root[z]);
    }
    for (const uint32_t g : put_now) {
      const uint32_t z = zone_grid.at(g);
      if (z == NONE) continue;
      change_root(root[z]);
      marked[root[z]] |= PUT_ROOT;
    }
  }
  // The zone where it can change, marked IN_LOCAL in `reach`: the moved gates of the ball, the
  // gates beside them and RING_DEPTH deep of their folds, within REACH − 1 links (where a gate's
  // neighbours are all in the ball).
  void mark_local_zone() {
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
  }
  // Entries that leave the zone (in `left`) or join it (appended), within MEMBER_REACH; the
  // gates put back take fold 0 and are judged no more.
  void update_zone_entries() {
    left.clear();
    for (const uint32_t g : ball) {
      if (links(g) > MEMBER_REACH) continue;
      const bool in_zone = (reach[g] & IN_LOCAL) != 0;
      const uint32_t z = zone_grid.at(g);
      if (z != NONE && !in_zone) {
        alive[z] = 0;
        left.push_back(z);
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
        bordered.push_back(0);
        farther.push_back(0);
        zone_fold.push_back(folds[g]);
        zone_value.push_back(unfolded(g, g / gates));
      }
    }
    for (const uint32_t g : put_now) {
      const uint32_t z = zone_grid.at(g);
      if (z == NONE) continue;
      is_moved[z] = 0;
      zone_fold[z] = folds[g];
      zone_value[z] = unfolded(g, member_rows[z]);
    }
  }
  // A large patch of gates that are not moved (the ring about a moved area) need not be found
  // again when it only gains entries, or loses some whose neighbours in it stay joined through
  // it: it then keeps its root, its joins and its borders' sums, and only its size changes. Such
  // patches of `changed_roots` move to `kept_roots` (sorted), the pieces they lost to
  // `split_off`.
  void keep_large_patches() {
    kept_roots.clear();
    split_off.clear();
    if (former.size() < members.size()) former.resize(members.size(), NONE);
    if (walk_of.size() < members.size()) walk_of.resize(members.size(), NONE);
    size_t kept_at = 0;
    for (const uint32_t r : changed_roots) {
      if (keep_whole(r)) {
        kept_roots.push_back(r);
        marked[r] &= static_cast<uint8_t>(~CHANGED_ROOT);
      } else {
        changed_roots[kept_at++] = r;
      }
    }
    changed_roots.resize(kept_at);
    std::sort(kept_roots.begin(), kept_roots.end());
  }
  // Whether the changed patch with root r is kept; when it is, its lost entries and the pieces
  // it came apart into (appended to `split_off`) have left it.
  bool keep_whole(uint32_t r) {
    bool keep = size[r] >= KEEP_SIZE && alive[r] && impure[r] && !(marked[r] & PUT_ROOT);
    if (keep) {
      // Moved entries have border pairs of their own, and such a patch is judged whole.
      const auto first_own = std::lower_bound(sums.begin(), sums.end(), uint64_t{r} << 32,
                                              [](const BorderSum& x, uint64_t key) { return x.key < key; });
      keep = first_own == sums.end() || static_cast<uint32_t>(first_own->key >> 32) != r;
    }
    if (!keep) return false;
    lost.clear();
    for (const uint32_t l : left) {
      if (root[l] == r) lost.push_back(l);
    }
    const size_t pieces_from = split_off.size();
    if (!find_pieces(r, pieces_from)) return false;
    size[r] -= static_cast<uint32_t>(lost.size() + (split_off.size() - pieces_from));
    if (split_off.size() > pieces_from) {
      // The pieces leave the patch's list of entries before they are listed anew.
      for (size_t t = pieces_from; t < split_off.size(); ++t) former[split_off[t]] = r;
      uint32_t* link = &head[r];
      while (*link != NONE) {
        if (former[*link] == r) {
          *link = next_in_patch[*link];
        } else {
          link = &next_in_patch[*link];
        }
      }
    }
    return true;
  }
  // The pieces the patch with root r came apart into when it lost the entries of `lost`,
  // appended to `split_off` (from `pieces_from` on); false (nothing appended) when they cannot
  // be told within KEEP_WALK entries or the patch's rest is not found whole. The entries of the
  // patch that were joined to a lost one: walks along the patch's joins start from all of them
  // at once and merge where they meet: a walk that ends is a piece the patch came apart into,
  // found whole; once at most one walk goes on, the pieces are known, and the rest (with the
  // root) stays the patch.
  bool find_pieces(uint32_t r, size_t pieces_from) {
    bool keep = true;
    seen.clear();
    for (const uint32_t l : lost) {
      for (uint32_t e = 0; e < near[l].count; ++e) {
        const Neighbour& b = near[l].at[e];
        const uint32_t z = zone_grid.at(b.gate);
        if (z == NONE || !alive[z] || root[z] != r || walk_of[z] != NONE || !joins(l, z, b)) continue;
        walk_of[z] = static_cast<uint32_t>(seen.size());
        seen.push_back(z);
      }
    }
    walk.assign(seen.begin(), seen.end());
    group.resize(seen.size());
    std::iota(group.begin(), group.end(), uint32_t{0});
    queued.assign(seen.size(), 1);
    auto group_of = [&](uint32_t w) {
      while (group[w] != w) {
        group[w] = group[group[w]];
        w = group[w];
      }
      return w;
    };
    size_t going = seen.size();  // walks that have not ended
    for (size_t t = 0; t < walk.size() && going > 1; ++t) {
      if (walk.size() > KEEP_WALK) {
        keep = false;
        break;
      }
      const uint32_t x = walk[t];
      const uint32_t w = group_of(walk_of[x]);
      for (uint32_t e = 0; e < near[x].count; ++e) {
        const Neighbour& b = near[x].at[e];
        const uint32_t z = zone_grid.at(b.gate);
        if (z == NONE || !alive[z] || root[z] != r || !joins(x, z, b)) continue;
        if (walk_of[z] == NONE) {
          walk_of[z] = w;
          walk.push_back(z);
          ++queued[w];
        } else if (const uint32_t v = group_of(walk_of[z]); v != w) {
          // A walk that ended left no joined entry unvisited, so both go on.
          group[v] = w;
          queued[w] += queued[v];
          --going;
        }
      }
      if (--queued[w] == 0) --going;
    }
    if (keep && !seen.empty()) {
      // The root's walk, if it has ended, is the patch's whole rest; another walk that goes
      // on would then be a piece not found whole.
      const bool root_walked = walk_of[r] != NONE;
      const uint32_t root_walk = root_walked ? group_of(walk_of[r]) : NONE;
      if (root_walked && queued[root_walk] == 0 && going > 0) keep = false;
      if (!root_walked && going == 0) keep = false;
      for (size_t t = 0; t < walk.size() && keep; ++t) {
        const uint32_t v = group_of(walk_of[walk[t]]);
        if (queued[v] == 0 && v != root_walk) split_off.push_back(walk[t]);
      }
    }
    for (const uint32_t z : walk) walk_of[z] = NONE;
    if (!keep) split_off.resize(pieces_from);
    return keep;
  }
  // The patches found again (`affected`, marked AFFECTED, each its own patch for now): the live
  // entries of the old patches near, the new entries (from `old_count` on) and the pieces split
  // off.
  void list_affected(size_t old_count) {
    affected.clear();
    for (const uint32_t r : changed_roots) {
      for (uint32_t k = head[r]; k != NONE; k = next_in_patch[k]) {
        if (alive[k]) affected.push_back(k);
      }
    }
    for (size_t k = old_count; k < members.size(); ++k) {
      if (alive[k]) affected.push_back(static_cast<uint32_t>(k));
    }
    affected.insert(affected.end(), split_off.begin(), split_off.end());
    for (const uint32_t k : affected) marked[k] |= AFFECTED;
    for (const uint32_t k : affected) {
      uf.parent[k] = k;
      uf.rank[k] = 0;
    }
  }
  // The joins of the entries found again, among them and to the patches kept; false where a
  // join reaches a patch neither found again nor kept, or an entry would join two kept patches
  // (the whole zone is then judged again).
  bool join_affected() {
    attach.clear();
    for (const uint32_t k : affected) {
      for (uint32_t e = 0; e < near[k].count; ++e) {
        const Neighbour& b = near[k].at[e];
        const uint32_t z = zone_grid.at(b.gate);
        if (z == NONE) continue;
        if (!(marked[z] & AFFECTED)) {
          if (!joins(k, z, b)) continue;
          // An entry joined to a patch kept joins that patch.
          if (is_kept(root[z])) {
            attach.emplace_back(k, root[z]);
            continue;
          }
          if (z < k) continue;
          // A patch farther off has no joins that changed, so none reaches it from here.
          return false;
        }
        if (z < k || !joins(k, z, b)) continue;
        uf.unite(k, z);
      }
    }
    // The patch kept stays the root.
    for (const auto& [k, r] : attach) {
      const uint32_t at = uf.find(k);
      if (at == r) continue;
      if (!(marked[at] & AFFECTED)) return false;
      uf.parent[at] = r;
    }
    return true;
  }
  // The roots, sizes, lists of entries and impurity of the patches found again.
  void number_affected() {
    for (const uint32_t k : affected) size[k] = impure[k] = 0;
    for (const uint32_t k : affected) {
      root[k] = uf.find(k);
      ++size[root[k]];
    }
    for (const uint32_t k : affected) {
      if (!is_moved[k]) impure[root[k]] = 1;
    }
    list_patches(affected);
  }
  // The moved patches judged again (`judged_roots`, marked JUDGED_ROOT): those found again (all
  // their pairs anew, marked WHOLE_ROOT), those beside an entry found again (their pairs with
  // such entries anew, the others' sums kept; those entries in `beside`), and a patch beside a
  // kept one that changed size, which weighs that border anew.
  void list_judged_again() {
    beside.clear();
    judged_roots.clear();
    for (const uint32_t k : affected) {
      if (!is_moved[k]) continue;
      list_once(judged_roots, root[k], JUDGED_ROOT);
      marked[root[k]] |= WHOLE_ROOT;
    }
    for (const uint32_t k : affected) {
      for (uint32_t e = 0; e < near[k].count; ++e) {
        const uint32_t z = zone_grid.at(near[k].at[e].gate);
        if (z == NONE || !is_moved[z] || zone_fold[z] == zone_fold[k] || (marked[root[z]] & WHOLE_ROOT)) continue;
        list_once(judged_roots, root[z], JUDGED_ROOT);
        list_once(beside, z, BESIDE);
      }
    }
    for (const BorderSum& sum : sums) {
      const auto own = static_cast<uint32_t>(sum.key >> 32);
      const auto other = static_cast<uint32_t>(sum.key & 0xFFFFFFFFu);
      if (!(marked[own] & CHANGED_ROOT) && !kept_roots.empty() && is_kept(other)) {
        list_once(judged_roots, own, JUDGED_ROOT);
      }
    }
  }
  // The new border pairs into `border`; the pairs with the pieces a kept patch lost, which were
  // summed in that patch's borders, summed per border into `lost_sums`.
  void gather_local_pairs() {
    border.clear();
    for (const uint32_t r : judged_roots) {
      if (marked[r] & WHOLE_ROOT) each_moved_entry(r, [&](uint32_t k) { add_pairs(k, [](uint32_t) { return true; }); });
    }
    for (const uint32_t k : beside) add_pairs(k, [&](uint32_t z) { return (marked[z] & AFFECTED) != 0; });
    lost_sums.clear();
    if (!split_off.empty()) {
      std::vector<Say> found;
      found.swap(border);
      for (const uint32_t k : beside) {
        pairs_of(k, [&](uint32_t z) { return (marked[z] & AFFECTED) != 0 && former[z] != NONE; },
                 [&](uint32_t z) { return former[z]; });
      }
      sum_borders(lost_sums);
      border.swap(found);
      for (const uint32_t k : split_off) former[k] = NONE;
    }
  }
  // `sums` brought up to date: the borders of old patches found again are gone, the others
  // stand less the pairs of `lost_sums`, and the new pairs are added. False where a pair taken
  // out was not summed there (the whole zone is then judged again).
  bool merge_local_sums() {
    new_sums.clear();
    sum_borders(new_sums);
    // The keys of the borders that stand and the new ones differ (the roots of patches found
    // again are entries found again).
    kept_sums.clear();
    for (const BorderSum& sum : sums) {
      const auto own = static_cast<uint32_t>(sum.key >> 32);
      const auto other = static_cast<uint32_t>(sum.key & 0xFFFFFFFFu);
      if (!(marked[own] & CHANGED_ROOT) && !(marked[other] & CHANGED_ROOT)) kept_sums.push_back(sum);
    }
    for (size_t a = 0, b = 0; b < lost_sums.size(); ++b) {
      while (a < kept_sums.size() && kept_sums[a].key < lost_sums[b].key) ++a;
      if (a == kept_sums.size() || kept_sums[a].key != lost_sums[b].key) return false;
      BorderSum& sum = kept_sums[a];
      sum.yes -= lost_sums[b].yes;
      sum.no -= lost_sums[b].no;
      sum.strong -= lost_sums[b].strong;
      sum.sure -= lost_sums[b].sure;
    }
    // A border with a kept patch may hold both: its pairs with the entries found again are added.
    sums.clear();
    for (size_t a = 0, b = 0; a < kept_sums.size() || b < new_sums.size();) {
      if (b == new_sums.size() || (a < kept_sums.size() && kept_sums[a].key < new_sums[b].key)) {
        sums.push_back(kept_sums[a++]);
      } else if (a == kept_sums.size() || new_sums[b].key < kept_sums[a].key) {
        sums.push_back(new_sums[b++]);
      } else {
        BorderSum sum = kept_sums[a++];
        const BorderSum& add = new_sums[b++];
        sum.yes += add.yes;
        sum.no += add.no;
        sum.strong += add.strong;
        sum.sure += add.sure;
        sums.push_back(sum);
      }
    }
    return true;
  }
};

}  // namespace

size_t drop_unsupported_folds(std::span<const float> values, std::span<int32_t> folds,
                              std::span<const float> nyquist, size_t rows, size_t gates, bool closed,
                              FoldEvidence evidence, std::span<uint8_t> moved, FoldGuardResult& result,
                              std::vector<std::pair<uint32_t, int32_t>>* put_back, bool judge_locally,
                              RowSpans spans, const std::atomic<bool>* stop, const GateRuns* moved_runs,
                              std::span<const uint64_t> value_bits) {
  const size_t n = rows * gates;
  if (rows == 0 || gates == 0 || values.size() != n || folds.size() != n || nyquist.size() < rows ||
      n >= (uint64_t{1} << 32))
    return 0;
  if (!moved.empty() && moved.size() != n) moved = {};
  // Only the moved gates and their nearest neighbours are looked at; `zone` numbers them. A call
  // made while the thread's scratch is in use (a nested task) takes its own.
  thread_local ZoneGrid shared_zone;
  ZoneGrid own_zone;
  EvidenceCall call(values, folds, nyquist, rows, gates, closed, evidence, moved, result, put_back, spans, stop,
                    moved_runs, value_bits, shared_zone.busy ? own_zone : shared_zone);
  return call.run(judge_locally);
}

}  // namespace mirvok_radar_correct
