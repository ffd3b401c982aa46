#include "mirvok_radar_correct/velocity.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_correct/grid_pool.h"
#include "mirvok_radar_correct/sweep_grid.h"

namespace mirvok_radar_correct {

namespace {

constexpr float NaN32 = std::numeric_limits<float>::quiet_NaN();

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

namespace {

bool finite_bits(float v) { return (std::bit_cast<uint32_t>(v) & 0x7F800000u) != 0x7F800000u; }

}  // namespace

RowSpan valued_span(const float* v, size_t len) {
  size_t first = 0;
  while (first + 8 <= len && no_values(v + first)) first += 8;
  while (first < len && !finite_bits(v[first])) ++first;
  if (first == len) return {};
  // v[first] is finite, so the walk back stops after it.
  size_t end = len;
  while (end >= first + 8 && no_values(v + end - 8)) end -= 8;
  while (!finite_bits(v[end - 1])) --end;
  return {static_cast<uint32_t>(first), static_cast<uint32_t>(end)};
}

std::vector<RowSpan> valued_spans(std::span<const float> values, size_t rows, size_t gates) {
  std::vector<RowSpan> spans(rows);
  if (gates == 0 || values.size() / gates < rows) return spans;
  for (size_t r = 0; r < rows; ++r) spans[r] = valued_span(values.data() + r * gates, gates);
  return spans;
}

void row_value_bits(const float* row, RowSpan span, uint64_t* words) {
  for (size_t base = span.first & ~size_t{63}; base < span.end; base += 64) {
    const size_t hi = std::min<size_t>(base + 64, span.end);
    size_t g = std::max<size_t>(base, span.first);
    uint64_t word = 0;
#if defined(__SSE2__)
    // Four gates at once: a finite value's magnitude is at most the largest float, NaN's is not.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
    for (; g + 4 <= hi; g += 4) {
      const __m128 x = _mm_and_ps(_mm_loadu_ps(row + g), magnitude);
      word |= static_cast<uint64_t>(_mm_movemask_ps(_mm_cmple_ps(x, largest))) << (g - base);
    }
#endif
    for (; g < hi; ++g) word |= uint64_t{finite_bits(row[g])} << (g - base);
    words[base >> 6] = word;
  }
}

std::vector<float> velocity_grid(const Field& field) {
  std::vector<RowSpan> spans;
  return velocity_grid(field, spans);
}

std::vector<float> velocity_grid(const Field& field, std::vector<RowSpan>& spans, std::vector<uint64_t>* bits) {
  const size_t rows = field.rows;
  const size_t gates = field.gates;
  std::vector<float> grid = take_grid(rows * gates, NaN32);
  spans.assign(rows, RowSpan{});
  const size_t words = value_words(gates);
  if (bits != nullptr) bits->assign(rows * words, 0);
  if (gates == 0) return grid;
  // Each row's bits are set while its values are at hand.
  auto set_bits = [&](size_t r) {
    if (bits != nullptr) row_value_bits(grid.data() + r * gates, spans[r], bits->data() + r * words);
  };
  // One-byte codes: each of the 256 codes resolved once through the field's own coding (a code
  // resolves by itself alone), and the gates of the rows `copy_scaled_velocity_row` would read
  // look theirs up.
  std::vector<float> table;
  // Codes that resolve to the very NaN the grid starts with: eight of one such code in a row
  // leave their gates as they are.
  std::array<uint8_t, 256> keeps_nan{};
  const uint8_t* codes = nullptr;
  std::visit(
      [&](const auto& data) {
        using T = typename std::decay_t<decltype(data)>::Element;
        if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
          using mirvok_radar_core::model::FieldData;
          using mirvok_radar_core::model::IntData;
          IntData<T> all;
          all.coding = data.coding;
          for (int k = 0; k < 256; ++k) all.values.push_back(std::bit_cast<T>(static_cast<uint8_t>(k)));
          const Field one = Field::make(field.name, 0, 1, 256, FieldData(std::move(all)));
          table.assign(256, NaN32);
          if (!one.read_row_values(0, table)) table.clear();
          for (size_t k = 0; k < table.size(); ++k)
            keeps_nan[k] = std::bit_cast<uint32_t>(table[k]) == std::bit_cast<uint32_t>(NaN32);
          codes = reinterpret_cast<const uint8_t*>(data.values.data());
        }
      },
      field.data.base());
  // Rows are read independently, in parallel blocks (a small grid in one).
  const size_t grain = rows * gates < SMALL_GRID_GATES ? std::max<size_t>(rows, 1) : 32;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, grain), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t r = range.begin(); r != range.end(); ++r) {
      const std::span<float> out = std::span(grid).subspan(r * gates, gates);
      if (table.empty()) {
        copy_scaled_velocity_row(field, r, out);
        spans[r] = valued_span(out.data(), gates);
        set_bits(r);
        continue;
      }
      // The rows copy_scaled_velocity_row leaves without values.
      if (is_absent(field, r) || (r + 1) * gates > field.data.len()) continue;
      const uint8_t* in = codes + r * gates;
      const float* lookup = table.data();
      float* o = out.data();
      // The span lies within the decoded words, from the first to the last.
      size_t from = gates;
      size_t to = 0;
      size_t g = 0;
      for (; g + 8 <= gates; g += 8) {
        uint64_t word = 0;
        std::memcpy(&word, in + g, sizeof word);
        const uint64_t code = word & 0xFF;
        if (word == code * 0x0101010101010101ull && keeps_nan[code]) continue;
        for (size_t k = g; k < g + 8; ++k) o[k] = lookup[in[k]];
        from = std::min(from, g);
        to = g + 8;
      }
      if (g < gates) {
        for (size_t k = g; k < gates; ++k) o[k] = lookup[in[k]];
        from = std::min(from, g);
        to = gates;
      }
      if (from < to) {
        const RowSpan s = valued_span(o + from, to - from);
        if (s.first < s.end)
          spans[r] = {static_cast<uint32_t>(from + s.first), static_cast<uint32_t>(from + s.end)};
        set_bits(r);
      }
    }
  });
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
  if (!(gap <= 3.0f * (360.0f / static_cast<float>(n)))) return false;
  // The rays must also turn around the circle: an RHI (or a sweep pointing at one azimuth) has
  // its first and last ray side by side too, but its last ray looks far above its first.
  double turned = 0.0;
  for (size_t k = 1; k < n; ++k) {
    if (!std::isfinite(az[k]) || !std::isfinite(az[k - 1])) continue;
    const float step = wrap360(az[k] - az[k - 1]);
    turned += static_cast<double>(std::min(step, 360.0f - step));
  }
  return turned >= 180.0;
}

void encode_dealiased_row(const float* v, const int32_t* f, float nyquist, uint16_t* c, size_t len) {
  if (std::isnan(nyquist)) {
    for (size_t i = 0; i < len; ++i) c[i] = vraddh_code(v[i]);
  } else if (f == nullptr) {
    // A fold of 0 adds 0 × interval, which leaves every finite value as it is.
    const float zero = 0.0f * (nyquist + nyquist);
    for (size_t i = 0; i < len; ++i) c[i] = vraddh_code(v[i] + zero);
  } else {
    const float interval = nyquist + nyquist;
    // A non-finite value stays non-finite with any fold, so it keeps code 0; spans of eight
    // such gates (most of most sweeps) are coded without reading their folds.
    constexpr size_t SPAN = 8;
    size_t i = 0;
    for (; i + SPAN <= len; i += SPAN) {
      if (no_values(v + i)) {
        std::fill(c + i, c + i + SPAN, uint16_t{0});
        continue;
      }
      for (size_t k = i; k < i + SPAN; ++k) c[k] = vraddh_code(v[k] + static_cast<float>(f[k]) * interval);
    }
    for (; i < len; ++i) c[i] = vraddh_code(v[i] + static_cast<float>(f[i]) * interval);
  }
}

std::vector<uint16_t> encode_dealiased(std::span<const float> values, std::span<const int32_t> folds,
                                       std::span<const float> nyquist, size_t rows, size_t gates, RowSpans spans) {
  std::vector<uint16_t> codes(rows * gates, 0);
  const size_t n = std::min(codes.size(), values.size());
  const bool with_folds = folds.size() >= n;
  spans = usable_spans(spans, rows);
  // Rows are coded independently, in parallel blocks.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, 32), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t r = range.begin(); r != range.end(); ++r) {
      const RowSpan s = span_of(spans, r, gates);
      const size_t begin = r * gates + s.first;
      const size_t end = std::min(r * gates + s.end, n);
      if (begin >= end) continue;
      encode_dealiased_row(values.data() + begin, with_folds ? folds.data() + begin : nullptr,
                           r < nyquist.size() ? nyquist[r] : NaN32, codes.data() + begin, end - begin);
    }
  });
  return codes;
}

void recode_changed_rows(std::span<const float> values, std::span<const int32_t> folds,
                         std::span<const uint8_t> changed, std::span<const float> nyquist, size_t rows,
                         size_t gates, RowSpans spans, std::vector<uint16_t>& codes) {
  const size_t n = rows * gates;
  if (codes.size() != n || changed.size() != n || values.size() < n || folds.size() < n) {
    codes = encode_dealiased(values, folds, nyquist, rows, gates, spans);
    return;
  }
  spans = usable_spans(spans, rows);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, 32), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t r = range.begin(); r != range.end(); ++r) {
      // Eight marks at a time: most rows hold none.
      const uint8_t* mark = changed.data() + r * gates;
      bool any = false;
      size_t g = 0;
      for (; g + 8 <= gates && !any; g += 8) any = !none_marked(mark + g);
      for (; g < gates && !any; ++g) any = mark[g] != 0;
      if (!any) continue;
      const RowSpan s = span_of(spans, r, gates);
      const size_t begin = r * gates + s.first;
      const size_t end = r * gates + s.end;
      if (begin >= end) continue;
      encode_dealiased_row(values.data() + begin, folds.data() + begin, r < nyquist.size() ? nyquist[r] : NaN32,
                           codes.data() + begin, end - begin);
    }
  });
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

bool more_than_one_thread() {
  return std::min<size_t>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism),
                          static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()))) > 1;
}

void fill_short_gaps(VelocityInput& in) {
  const size_t n = in.rows * in.gates;
  if (in.values.size() != n || in.nyquist.size() < in.rows || n >= (uint64_t{1} << 32)) return;
  std::vector<uint8_t> noise;
  if (!in.noise.empty()) {
    noise.assign(n, 0);
    for (const auto& [i, v] : in.noise) noise[i] = 1;
  }
  const size_t words = value_words(in.gates);
  const bool bits = in.value_bits.size() == in.rows * words;
  const RowSpans spans = usable_spans(in.spans, in.rows);
  for (size_t r = 0; r < in.rows; ++r) {
    const float nyquist = in.nyquist[r];
    if (!valid_nyquist(nyquist)) continue;
    float* row = in.values.data() + r * in.gates;
    const uint8_t* row_noise = noise.empty() ? nullptr : noise.data() + r * in.gates;
    const RowSpan span = span_of(spans, r, in.gates);
    // The last valued gate seen, or none after a noise gate (a gap beside noise stays).
    size_t last = in.gates;
    for (size_t g = span.first; g < span.end; ++g) {
      if (row_noise != nullptr && row_noise[g] != 0) {
        last = in.gates;
        continue;
      }
      if (!std::isfinite(row[g])) continue;
      const size_t gap = last == in.gates ? 0 : g - last - 1;
      if (gap > 0 && gap <= FILL_GAP) {
        const float jump = std::fabs(row[g] - row[last]);
        if (jump <= FILL_SMOOTH * nyquist || jump >= FILL_FOLD * nyquist) {
          for (size_t k = 1; k <= gap; ++k) {
            const size_t at = last + k;
            row[at] = k <= (gap + 1) / 2 ? row[last] : row[g];
            in.filled.push_back(static_cast<uint32_t>(r * in.gates + at));
            if (bits) in.value_bits[r * words + at / 64] |= uint64_t{1} << (at % 64);
          }
        }
      }
      last = g;
    }
  }
}

bool small_sweep(const VelocityInput& in) {
  if (in.values.size() >= SMALL_GRID_GATES) return false;
  // Finite where not all exponent bits are set: an integer test, so the count is vector code.
  // Only the spans hold values; the count stops once it is no longer few.
  const RowSpans spans = usable_spans(in.spans, in.rows);
  uint32_t valued = 0;
  for (size_t r = 0; r < in.rows && valued < FEW_VALUED_GATES; ++r) {
    const RowSpan s = span_of(spans, r, in.gates);
    const float* v = in.values.data() + r * in.gates;
    for (size_t g = s.first; g < s.end; ++g) valued += finite_bits(v[g]);
  }
  return valued < FEW_VALUED_GATES;
}

VelocityInput read_velocity(const Sweep& sweep, const Field& field) {
  VelocityInput in;
  in.median = median_nyquist_mps(sweep, field);
  in.nyquist = ray_nyquist_mps(sweep, field, in.median);
  in.values = velocity_grid(field, in.spans, &in.value_bits);
  in.azimuths = normalized_azimuths(sweep, field);
  in.rows = field.rows;
  in.gates = field.gates;
  return in;
}

}  // namespace mirvok_radar_correct

namespace mirvok_radar_correct {

namespace {

// Whether own lies more than n from the median of its `count` valued neighbours `near`.
bool jumps_from(float own, const std::array<float, 8>& near, size_t count, float n) {
  if (count < 2) return false;
  // When more than half of the values lie within n of own, so do the middle ones and their mean.
  size_t close = 0;
  for (size_t k = 0; k < count; ++k) close += std::fabs(near[k] - own) <= n;
  if (2 * close > count) return false;
  // The values in order by a sorting network over all eight places, those past `count` set to
  // +inf (the values are finite): each step puts a pair in order without a branch, in registers,
  // and moves values only as a sort would.
  std::array<float, 8> x = near;
  for (size_t k = count; k < x.size(); ++k) x[k] = std::numeric_limits<float>::infinity();
  auto order = [](float& a, float& b) {
    const float lo = b < a ? b : a;
    b = b < a ? a : b;
    a = lo;
  };
  order(x[0], x[1]), order(x[2], x[3]), order(x[4], x[5]), order(x[6], x[7]);
  order(x[0], x[2]), order(x[1], x[3]), order(x[4], x[6]), order(x[5], x[7]);
  order(x[1], x[2]), order(x[5], x[6]), order(x[0], x[4]), order(x[3], x[7]);
  order(x[1], x[5]), order(x[2], x[6]);
  order(x[1], x[4]), order(x[3], x[6]);
  order(x[2], x[4]), order(x[3], x[5]);
  order(x[3], x[4]);
  const float m = count % 2 == 1 ? x[count / 2] : 0.5f * (x[count / 2 - 1] + x[count / 2]);
  return std::fabs(own - m) > n;
}

// Whether a gate inside its row (not its first or last gate) with value own has a neighbour in
// its row or in `above` or `below` (null where there is none) farther than n from it. Without
// one it cannot jump: the median of values within n of own is within n too, and gates without
// values never compare as far. Each row's tests are made at once, without a branch on each.
bool far_around(const float* above, const float* row, const float* below, size_t g, float own, float n) {
  auto far3 = [&](const float* x) {
    return (std::fabs(x[g - 1] - own) > n) | (std::fabs(x[g] - own) > n) | (std::fabs(x[g + 1] - own) > n);
  };
  return ((std::fabs(row[g - 1] - own) > n) | (std::fabs(row[g + 1] - own) > n)) ||
         (above != nullptr && far3(above)) || (below != nullptr && far3(below));
}

// Jumping gates of row r. `above` and `below` are the neighbouring rows (rays wrapping on a
// closed sweep), null where there is none; a sweep of two closed rows sees its other row twice.
bool gate_jumps(const float* above, const float* row, const float* below, size_t gates, size_t g, float n) {
  std::array<float, 8> near{};
  const size_t lo = g == 0 ? 0 : g - 1;
  const size_t hi = g + 1 < gates ? g + 1 : g;
  size_t c = 0;
  auto take = [&](float x) {
    if (std::isfinite(x)) near[c++] = x;
  };
  if (above) {
    for (size_t k = lo; k <= hi; ++k) take(above[k]);
  }
  if (g > 0) take(row[g - 1]);
  if (g + 1 < gates) take(row[g + 1]);
  if (below) {
    for (size_t k = lo; k <= hi; ++k) take(below[k]);
  }
  return jumps_from(row[g], near, c, n);
}

size_t row_jumps(const float* above, const float* row, const float* below, size_t gates, float n) {
  size_t count = 0;
  // Most gates of a sweep have no neighbour farther than n (see `far_around`), so that test
  // runs first.
  for (size_t g = 0; g < gates; ++g) {
    const float own = row[g];
    if (!std::isfinite(own)) continue;
    if (g > 0 && g + 1 < gates && !far_around(above, row, below, g, own, n)) continue;
    count += gate_jumps(above, row, below, gates, g, n);
  }
  return count;
}

// The rows next to row r that the count looks at: rays wrap on a closed sweep.
std::pair<size_t, size_t> row_neighbours(size_t r, size_t rows, bool closed) {
  constexpr size_t NONE = std::numeric_limits<size_t>::max();
  const SweepGrid grid{rows, 0, closed && rows > 1};
  const size_t up = grid.row_beside(r, -1);
  const size_t down = grid.row_beside(r, 1);
  return {up == rows ? NONE : up, down == rows ? NONE : down};
}

// The jump count over rows that `row_of(r, scratch)` hands out, `scratch` being room for one
// row that the returned row may live in. Rows are judged in parallel blocks; the count is a sum
// of integers, the same at any thread count.
template <class RowOf>
size_t count_jumps(std::span<const float> nyquist, size_t rows, size_t gates, bool closed, RowOf&& row_of) {
  return tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, rows, 16), size_t{0},
      [&](const tbb::blocked_range<size_t>& range, size_t count) {
        // Three rows at hand, each fetched once while the block walks down.
        constexpr size_t NONE = std::numeric_limits<size_t>::max();
        std::vector<float> scratch(3 * gates);
        std::array<size_t, 3> held{NONE, NONE, NONE};
        std::array<const float*, 3> at{};
        auto get = [&](size_t row, size_t keep1, size_t keep2) {
          for (size_t k = 0; k < 3; ++k) {
            if (held[k] == row) return at[k];
          }
          size_t k = 0;
          while (held[k] != NONE && (held[k] == keep1 || held[k] == keep2)) ++k;
          held[k] = row;
          at[k] = row_of(row, scratch.data() + k * gates);
          return at[k];
        };
        for (size_t r = range.begin(); r != range.end(); ++r) {
          const float n = nyquist[r];
          if (!valid_nyquist(n)) continue;
          const auto [up, down] = row_neighbours(r, rows, closed);
          const float* row = get(r, up, down);
          const float* above = up == NONE ? nullptr : get(up, r, down);
          const float* below = down == NONE ? nullptr : get(down, r, up);
          count += row_jumps(above, row, below, gates, n);
        }
        return count;
      },
      std::plus<size_t>());
}

}  // namespace

size_t jump_count(std::span<const float> values, std::span<const float> nyquist, size_t rows, size_t gates,
                  bool closed) {
  if (rows == 0 || gates == 0 || values.size() != rows * gates || nyquist.size() < rows) return 0;
  const float* v = values.data();
  return count_jumps(nyquist, rows, gates, closed, [&](size_t r, float*) { return v + r * gates; });
}

size_t listed_jump_count(std::span<const float> values, std::span<const float> nyquist, size_t rows, size_t gates,
                         bool closed, std::span<const uint32_t> list) {
  if (rows == 0 || gates == 0 || values.size() != rows * gates || nyquist.size() < rows) return 0;
  constexpr size_t NONE = std::numeric_limits<size_t>::max();
  const float* v = values.data();
  size_t count = 0;
  for (const uint32_t i : list) {
    if (i >= values.size()) continue;
    const size_t r = i / gates;
    const float n = nyquist[r];
    if (!valid_nyquist(n) || !std::isfinite(v[i])) continue;
    const auto [up, down] = row_neighbours(r, rows, closed);
    count += gate_jumps(up == NONE ? nullptr : v + up * gates, v + r * gates,
                        down == NONE ? nullptr : v + down * gates, gates, i % gates, n);
  }
  return count;
}

int64_t folded_jump_change(std::span<const float> values, std::span<const int32_t> folds,
                           std::span<const float> nyquist, size_t rows, size_t gates, bool closed, RowSpans spans) {
  if (rows == 0 || gates == 0 || values.size() != rows * gates || folds.size() != values.size() ||
      nyquist.size() < rows)
    return 0;
  spans = usable_spans(spans, rows);
  constexpr size_t NONE = std::numeric_limits<size_t>::max();
  const float* v = values.data();
  const int32_t* f = folds.data();
  // A gate's verdict can change only where its own value or a neighbour's does: next to a gate
  // with a value, a non-zero fold and a row that unfolds. Each row's changed gates lie in
  // first[r] … last[r] − 1 (last[r] == 0: none).
  std::vector<float> steps(rows);
  std::vector<uint32_t> first(rows, 0);
  std::vector<uint32_t> last(rows, 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, 16), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t r = range.begin(); r != range.end(); ++r) {
      const float n = nyquist[r];
      steps[r] = fold_step(n);
      if (steps[r] == 0.0f) continue;
      const size_t at = r * gates;
      const int32_t* fr = f + at;
      auto changed = [&](size_t g) { return fr[g] != 0 && std::isfinite(v[at + g]); };
      // Only gates with values count, and they lie in the row's span.
      const RowSpan s = span_of(spans, r, gates);
      size_t g = s.first;
      for (; g < s.end; ++g) {
        // Most folds are 0: sixteen of them are passed over at once.
        while (g + 16 <= s.end && none_set(fr + g)) g += 16;
        if (g >= s.end || changed(g)) break;
      }
      if (g >= s.end) continue;
      size_t e = s.end;
      while (e >= g + 16 && none_set(fr + e - 16)) e -= 16;
      while (!changed(e - 1)) --e;
      first[r] = static_cast<uint32_t>(g);
      last[r] = static_cast<uint32_t>(e);
    }
  });
  auto has_change = [&](size_t q) { return last[q] != 0; };
  // The gates of row r that can change their verdict lie in window[r] (within a gate of a changed
  // gate of its row or the rows next to it); the rows judged with row q read it over reach[q].
  std::vector<std::pair<uint32_t, uint32_t>> window(rows, {0, 0});
  std::vector<std::pair<uint32_t, uint32_t>> reach(rows, {0, 0});
  auto widen = [](std::pair<uint32_t, uint32_t>& w, size_t lo, size_t hi) {
    if (lo >= hi) return;
    if (w.first >= w.second) {
      w = {static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)};
    } else {
      w.first = std::min(w.first, static_cast<uint32_t>(lo));
      w.second = std::max(w.second, static_cast<uint32_t>(hi));
    }
  };
  for (size_t r = 0; r < rows; ++r) {
    const auto [up, down] = row_neighbours(r, rows, closed);
    for (const size_t q : {up, r, down}) {
      if (q != NONE && has_change(q)) widen(window[r], first[q] == 0 ? 0 : first[q] - 1, std::min<size_t>(last[q] + 1, gates));
    }
  }
  for (size_t q = 0; q < rows; ++q) {
    const auto [up, down] = row_neighbours(q, rows, closed);
    for (const size_t r : {up, q, down}) {
      if (r == NONE) continue;
      const auto [lo, hi] = window[r];
      widen(reach[q], lo == 0 ? 0 : lo - 1, std::min<size_t>(size_t{hi} + 1, gates));
    }
  }
  return tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, rows, 16), int64_t{0},
      [&](const tbb::blocked_range<size_t>& range, int64_t change) {
        std::vector<uint8_t> near(gates);
        // Three rows at hand, unfolded, each with the gates within one gate of a changed gate,
        // over the gates the rows judged with it read; each row is made once while the block
        // walks down.
        struct Held {
          size_t row = NONE;
          std::vector<float> out;
          std::vector<uint8_t> mask;
          std::vector<uint8_t> changed;  // scratch: the changed gates themselves
        };
        std::array<Held, 3> held;
        auto get = [&](size_t q, size_t keep1, size_t keep2) -> const Held& {
          for (const Held& h : held) {
            if (h.row == q) return h;
          }
          size_t k = 0;
          while (held[k].row != NONE && (held[k].row == keep1 || held[k].row == keep2)) ++k;
          Held& h = held[k];
          h.row = q;
          h.out.resize(gates);
          const size_t at = q * gates;
          const float step = steps[q];
          const size_t lo = reach[q].first;
          const size_t hi = reach[q].second;
          // Plain pointers, so the loops do not reload the vectors after every store.
          const float* vr = v + at;
          const int32_t* fr = f + at;
          float* o = h.out.data();
          for (size_t g = lo; g < hi; ++g) o[g] = vr[g] + static_cast<float>(fr[g]) * step;
          {
            // A gate is changed where it has a value and a non-zero fold; the mask holds the
            // gates within one gate of a changed one. Without branches, and with the bounds in
            // locals (byte stores could alias captured ones), so both loops become vector code.
            // Each gate is tested once, then the marks are widened by a gate; no gate beside the
            // reach is changed.
            h.mask.resize(gates);
            h.changed.resize(gates);
            uint8_t* mk = h.mask.data();
            uint8_t* ch = h.changed.data();
            for (size_t g = lo; g < hi; ++g) {
              ch[g] = static_cast<uint8_t>((fr[g] != 0) & (std::fabs(vr[g]) <= std::numeric_limits<float>::max()));
            }
            if (hi - lo == 1) {
              mk[lo] = ch[lo];
            } else if (hi > lo) {
              mk[lo] = ch[lo] | ch[lo + 1];
              for (size_t g = lo + 1; g + 1 < hi; ++g) mk[g] = ch[g - 1] | ch[g] | ch[g + 1];
              mk[hi - 1] = ch[hi - 2] | ch[hi - 1];
            }
          }
          return h;
        };
        std::array<float, 8> around{};
        for (size_t r = range.begin(); r != range.end(); ++r) {
          const float n = nyquist[r];
          if (!valid_nyquist(n)) continue;
          const auto [up, down] = row_neighbours(r, rows, closed);
          const std::array<size_t, 3> three{up, r, down};
          bool any = false;
          for (const size_t q : three) any = any || (q != NONE && has_change(q));
          if (!any) continue;
          // Gates of row r within one gate of a changed gate of rows up, r or down.
          const size_t w_lo = window[r].first;
          const size_t w_hi = window[r].second;
          std::fill(near.begin() + static_cast<ptrdiff_t>(w_lo), near.begin() + static_cast<ptrdiff_t>(w_hi), 0);
          std::array<const float*, 3> raw_rows{};
          std::array<const float*, 3> out_rows{};
          // The folds of the rows that are unfolded (null for a row served raw) and their steps.
          std::array<const int32_t*, 3> fold_rows{};
          std::array<float, 3> row_steps{};
          for (size_t k = 0; k < 3; ++k) {
            const size_t q = three[k];
            if (q == NONE) continue;
            raw_rows[k] = v + q * gates;
            // A row without a changed gate and with a finite step unfolds to its raw values up to
            // the sign of a zero and non-finite values, which no verdict tells apart: it is not
            // unfolded.
            if (!has_change(q) && std::isfinite(steps[q])) {
              out_rows[k] = raw_rows[k];
              continue;
            }
            const Held& h = get(q, three[(k + 1) % 3], three[(k + 2) % 3]);
            out_rows[k] = h.out.data();
            fold_rows[k] = f + q * gates;
            row_steps[k] = steps[q];
            if (!has_change(q)) continue;
            uint8_t* np = near.data();
            const uint8_t* mk = h.mask.data();
            for (size_t g = w_lo; g < w_hi; ++g) np[g] |= mk[g];
          }
          // Both verdicts on the same neighbours: the raw values and the unfolded ones.
          auto verdict = [&](const std::array<const float*, 3>& at, size_t g) {
            const float own = at[1][g];
            if (!std::isfinite(own)) return false;
            const size_t lo = g == 0 ? 0 : g - 1;
            const size_t hi = g + 1 < gates ? g + 1 : g;
            // No neighbour farther than n from own: no jump (as in row_jumps); most gates.
            bool far = false;
            if (g > 0 && g + 1 < gates) {
              far = far_around(at[0], at[1], at[2], g, own, n);
            } else {
              far = (g > 0 && std::fabs(at[1][g - 1] - own) > n) ||
                    (g + 1 < gates && std::fabs(at[1][g + 1] - own) > n);
              for (size_t k = lo; k <= hi && !far; ++k) {
                far = (at[0] != nullptr && std::fabs(at[0][k] - own) > n) ||
                      (at[2] != nullptr && std::fabs(at[2][k] - own) > n);
              }
            }
            if (!far) return false;
            size_t c = 0;
            auto take = [&](float x) {
              if (std::isfinite(x)) around[c++] = x;
            };
            if (at[0] != nullptr) {
              for (size_t k = lo; k <= hi; ++k) take(at[0][k]);
            }
            if (g > 0) take(at[1][g - 1]);
            if (g + 1 < gates) take(at[1][g + 1]);
            if (at[2] != nullptr) {
              for (size_t k = lo; k <= hi; ++k) take(at[2][k]);
            }
            return jumps_from(own, around, c, n);
          };
          // A gate whose neighbours all move with it, by the same whole intervals, keeps its
          // verdict: its differences to them stay as they were. Where the three rows share one
          // step (all but rare sweeps), a gate whose eight neighbours hold its own fold is passed
          // over; inside a moved area most gates are. Only the valued gates of a row served raw
          // are sure to hold fold 0, so a raw row lets no gate be passed over.
          bool one_step = true;
          for (size_t k = 0; k < 3; ++k) {
            one_step = one_step && (raw_rows[k] == nullptr || (fold_rows[k] != nullptr && row_steps[k] == steps[r]));
          }
          one_step = one_step && std::isfinite(steps[r]);
          auto same_folds = [&](size_t g) {
            if (!one_step || g == 0 || g + 1 >= gates) return false;
            const int32_t own = fold_rows[1][g];
            bool same = fold_rows[1][g - 1] == own && fold_rows[1][g + 1] == own;
            for (const size_t k : {size_t{0}, size_t{2}}) {
              const int32_t* fk = fold_rows[k];
              if (fk != nullptr) same = same && fk[g - 1] == own && fk[g] == own && fk[g + 1] == own;
            }
            return same;
          };
          // A gate without a value has no verdict either way: only row r's span is judged.
          // Most gates lie near no changed gate: eight such are passed over at once.
          const RowSpan s = span_of(spans, r, gates);
          const size_t from = std::max<size_t>(s.first, w_lo);
          const size_t to = std::min<size_t>(s.end, w_hi);
          const uint8_t* np = near.data();
          for (size_t g = from; g < to; ++g) {
            if (g + 8 <= to && none_marked(np + g)) {
              g += 7;
              continue;
            }
            if (!np[g] || same_folds(g)) continue;
            change += static_cast<int64_t>(verdict(out_rows, g)) - static_cast<int64_t>(verdict(raw_rows, g));
          }
        }
        return change;
      },
      std::plus<int64_t>());
}

size_t listed_folded_jump_count(std::span<const float> values, std::span<const int32_t> folds,
                                std::span<const float> nyquist, size_t rows, size_t gates, bool closed,
                                std::span<const uint32_t> list) {
  if (rows == 0 || gates == 0 || values.size() != rows * gates || folds.size() != values.size() ||
      nyquist.size() < rows)
    return 0;
  constexpr size_t NONE = std::numeric_limits<size_t>::max();
  size_t count = 0;
  for (const uint32_t i : list) {
    if (i >= values.size()) continue;
    const size_t r = i / gates;
    const size_t g = i % gates;
    const float n = nyquist[r];
    if (!valid_nyquist(n) || !std::isfinite(values[i])) continue;
    // The gate's window of up to three gates in each of its rows, unfolded, judged as the
    // whole-row count judges it.
    const size_t lo = g == 0 ? 0 : g - 1;
    const size_t hi = g + 1 < gates ? g + 1 : g;
    const size_t width = hi - lo + 1;
    std::array<std::array<float, 3>, 3> window{};
    auto fill = [&](size_t q, std::array<float, 3>& out) {
      const float step = fold_step(nyquist[q]);
      for (size_t k = 0; k < width; ++k) {
        const size_t at = q * gates + lo + k;
        out[k] = values[at] + static_cast<float>(folds[at]) * step;
      }
      return static_cast<const float*>(out.data());
    };
    const auto [up, down] = row_neighbours(r, rows, closed);
    const float* above = up == NONE ? nullptr : fill(up, window[0]);
    const float* row = fill(r, window[1]);
    const float* below = down == NONE ? nullptr : fill(down, window[2]);
    count += gate_jumps(above, row, below, width, g - lo, n);
  }
  return count;
}

size_t folded_jump_count(std::span<const float> values, std::span<const int32_t> folds, std::span<const float> nyquist,
                         size_t rows, size_t gates, bool closed) {
  if (rows == 0 || gates == 0 || values.size() != rows * gates || folds.size() != values.size() ||
      nyquist.size() < rows)
    return 0;
  // Each row is unfolded where it is judged, so no unfolded grid is ever held.
  return count_jumps(nyquist, rows, gates, closed, [&](size_t r, float* out) {
    const float n = nyquist[r];
    const float step = fold_step(n);
    const float* v = values.data() + r * gates;
    const int32_t* f = folds.data() + r * gates;
    for (size_t g = 0; g < gates; ++g) out[g] = v[g] + static_cast<float>(f[g]) * step;
    return static_cast<const float*>(out);
  });
}

}  // namespace mirvok_radar_correct
