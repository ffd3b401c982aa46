// Shared velocity access of the dealiasers: the sweep's Nyquist velocity, a stored velocity
// field as f32 values, the closed-sweep test and the "VRADDH" output field.
#pragma once

#include <array>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/sweep.h"

namespace mirvok_radar_correct {

using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::Sweep;

// The median of the valid (positive, finite) per-ray Nyquist velocities over the field's
// present rows: the upper middle value for an even count. None without any.
[[nodiscard]] std::optional<float> median_nyquist_mps(const Sweep& sweep, const Field& field);

// One entry per field row: the ray's own value when present, else the median; NaN unless the
// chosen value is positive and finite.
[[nodiscard]] std::vector<float> ray_nyquist_mps(const Sweep& sweep, const Field& field,
                                                 std::optional<float> median);

// Physical values of one stored row; NaN for every gate without a value. The slice stays all
// NaN unless it is exactly one row long.
void copy_scaled_velocity_row(const Field& field, size_t row, std::span<float> out);

// The difference of a and b round the interval of ±m (0 … m; NaN when m or a value is not
// finite): a whole number of folds between them does not show. Values inside the interval
// differ by at most 2m, so one turn round it does; values beyond it take the general way.
[[nodiscard]] inline float round_distance(float a, float b, float m) {
  float d = std::fabs(b - a);
  if (d > m) d = std::fabs(d - (m + m));
  if (!(d <= m)) {
    d = b - a;
    d = std::fabs(d - (m + m) * std::round(d / (m + m)));
  }
  return d;
}

// Whether a Nyquist velocity can be used: positive and finite.
[[nodiscard]] inline bool valid_nyquist(float n) { return n > 0.0f && std::isfinite(n); }

// The whole interval a fold adds on a row of Nyquist velocity n: 2N, 0 for a row without a
// valid one (its gates are never unfolded).
[[nodiscard]] inline float fold_step(float n) { return valid_nyquist(n) ? n + n : 0.0f; }

// A value as it comes out under `fold` on a row of Nyquist velocity n: raw + fold × 2N (raw for
// a row without a valid one).
[[nodiscard]] inline float unfolded_value(float raw, int32_t fold, float n) {
  return raw + static_cast<float>(fold) * fold_step(n);
}

// The jump threshold of two neighbouring rows of Nyquist velocities a and b: the smaller valid
// one, NaN when neither is valid.
[[nodiscard]] inline float pair_nyquist(float a, float b) {
  if (!valid_nyquist(a)) return valid_nyquist(b) ? b : std::numeric_limits<float>::quiet_NaN();
  return valid_nyquist(b) ? std::min(a, b) : a;
}

// Whether none of the eight values at `v` is finite (all exponent bits set), without branches:
// the per-gate passes skip spans of gates without values with it.
[[nodiscard]] inline bool no_values(const float* v) {
  std::array<uint32_t, 8> bits;
  std::memcpy(bits.data(), v, sizeof bits);
  uint32_t finite = 0;
  for (const uint32_t b : bits) finite |= (b & 0x7F800000u) ^ 0x7F800000u;
  return finite == 0;
}

// Whether all sixteen integers at `p` (labels, folds) are 0, in wide loads without branches: the
// per-gate passes skip spans of gates without a label or fold with it.
[[nodiscard]] inline bool none_set(const int32_t* p) {
  std::array<uint64_t, 8> words;
  std::memcpy(words.data(), p, sizeof words);
  uint64_t any = 0;
  for (const uint64_t w : words) any |= w;
  return any == 0;
}

// Whether all eight bytes at `p` (marks) are 0, in one wide load.
[[nodiscard]] inline bool none_marked(const uint8_t* p) {
  uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return word == 0;
}

// rows × gates values, row-major.
[[nodiscard]] std::vector<float> velocity_grid(const Field& field);

// The gates of one row from its first finite value to one past its last; first == end == 0 for a
// row without one. No gate outside a row's span has a value, so the per-gate passes walk the
// spans alone: their cost follows the gates with values (a ray's echo often ends far short of
// its last gate) rather than the grid. An empty list stands for whole rows.
struct RowSpan {
  uint32_t first = 0;
  uint32_t end = 0;
  friend bool operator==(const RowSpan&, const RowSpan&) = default;
};
using RowSpans = std::span<const RowSpan>;

// The span of the `len` values at `row` (len below 2^32).
[[nodiscard]] RowSpan valued_span(const float* row, size_t len);
// The span of every row of a rows × gates grid.
[[nodiscard]] std::vector<RowSpan> valued_spans(std::span<const float> values, size_t rows, size_t gates);
// `spans` when it has one entry per row, else the empty list (whole rows).
[[nodiscard]] inline RowSpans usable_spans(RowSpans spans, size_t rows) {
  return spans.size() == rows ? spans : RowSpans{};
}
// Row r's span: spans[r], or the whole row when `spans` is empty.
[[nodiscard]] inline RowSpan span_of(RowSpans spans, size_t r, size_t gates) {
  return spans.empty() ? RowSpan{0, static_cast<uint32_t>(gates)} : spans[r];
}
// velocity_grid, with the span of each row it decodes, and when `bits` is given a bit per gate
// with a value (`row_value_bits`).
[[nodiscard]] std::vector<float> velocity_grid(const Field& field, std::vector<RowSpan>& spans,
                                               std::vector<uint64_t>* bits = nullptr);
// The gates of a row with a value as bits, in value_words(gates) 64-bit words (gate g in word
// g / 64, bit g % 64): row_value_bits sets the words over the row's span (which holds every
// value of the row); the caller's words outside it stay as they are (zeros).
[[nodiscard]] inline size_t value_words(size_t gates) { return (gates + 63) / 64; }
void row_value_bits(const float* row, RowSpan span, uint64_t* words);

// Azimuths in [0, 360) per field row; NaN for rows beyond the sweep's azimuth list.
[[nodiscard]] std::vector<float> normalized_azimuths(const Sweep& sweep, const Field& field);

// Whether the last ray adjoins the first (at least 8 rays, gap at most three mean spacings)
// and the rays turn at least half a circle on the way (an RHI never closes).
[[nodiscard]] bool closed_sweep(std::span<const float> azimuths);

// "VRADDH" coding: value = (code − 32768) / 10 m/s, code 0 = no data. Codes round half away
// from zero and clamp to 1 … 65535. Without branches, so the row loops vectorise: clamping the
// scaled value before rounding gives the same code, and below 65536 the int32 conversion is the
// uint32 one.
[[nodiscard]] inline uint16_t vraddh_code(float v) {
  float c = v * 10.0f + 32768.0f;
  c = c >= 1.0f ? c : 1.0f;  // NaN too, so the conversion is always defined
  c = c <= 65535.0f ? c : 65535.0f;
  const auto whole = static_cast<int32_t>(c);
  const int32_t code = whole + (c - static_cast<float>(whole) >= 0.5f ? 1 : 0);
  return std::fabs(v) <= std::numeric_limits<float>::max() ? static_cast<uint16_t>(code) : uint16_t{0};
}
[[nodiscard]] inline float vraddh_value(uint16_t code) { return (static_cast<float>(code) - 32768.0f) / 10.0f; }

// Codes of value + fold × 2N per gate, N the row's Nyquist velocity; rows without one keep
// their values. Gates outside `spans` (which must hold every value) get code 0 unread.
[[nodiscard]] std::vector<uint16_t> encode_dealiased(std::span<const float> values,
                                                     std::span<const int32_t> folds,
                                                     std::span<const float> nyquist, size_t rows,
                                                     size_t gates, RowSpans spans = {});

// The codes of one row of `len` gates as `encode_dealiased` makes them: `folds` null for a
// row without folds, `nyquist` NaN for a row that keeps its values.
void encode_dealiased_row(const float* values, const int32_t* folds, float nyquist, uint16_t* codes, size_t len);

// Makes `codes` (as `encode_dealiased` made them from earlier folds) what `encode_dealiased`
// makes of `folds`, given a 1 in `changed` for every gate whose fold differs: only the rows
// holding such a gate are coded again.
void recode_changed_rows(std::span<const float> values, std::span<const int32_t> folds,
                         std::span<const uint8_t> changed, std::span<const float> nyquist, size_t rows,
                         size_t gates, RowSpans spans, std::vector<uint16_t>& codes);

// The "VRADDH" field on the input field's gates and rows, owning `codes`.
[[nodiscard]] Field dealiased_velocity_field(const Field& input, std::vector<uint16_t> codes);

// Gates taken out of a grid as noise (see noise.h): gate index and raw value.
using NoiseGates = std::vector<std::pair<uint32_t, float>>;

// The inputs both single-sweep methods start from.
struct VelocityInput {
  std::optional<float> median;
  std::vector<float> nyquist;   // per row
  std::vector<float> values;    // rows × gates
  std::vector<float> azimuths;  // normalised, per row
  std::vector<RowSpan> spans;   // of the values, per row
  std::vector<uint64_t> value_bits;  // the gates with a value, value_words(gates) per row
  // Gates taken out of `values` as noise (see noise.h), given their raw values in the output.
  NoiseGates noise;
  // Gates without a value given one for the solve alone (short gaps within a ray), coded as
  // without a value in the output.
  std::vector<uint32_t> filled;
  size_t rows = 0;
  size_t gates = 0;
};
[[nodiscard]] VelocityInput read_velocity(const Sweep& sweep, const Field& field);

// A speckled echo (gates with and without a value mixed along the rays) falls apart into
// regions of a gate or two that touch few others, and a fold among them shows in no boundary.
// Short gaps within a ray, of at most FILL_GAP gates without a value between two valued gates
// (neither of them noise set aside, nor beside it), therefore take the values of the gates
// beside them, each half of the gap from its own side: where the two sides agree as neighbours
// of a wind do (within FILL_SMOOTH × N) the ray joins across the gap as a whole echo does, and
// where they jump as a fold does (by FILL_FOLD × N or more) the fold shows between the two
// halves. Between sides that differ by anything else (noise more often than not) the gap stays.
// The values, value bits and `filled` of `in` gain the gates, which the solve alone uses: the
// output codes them as without a value. Rows without a valid Nyquist velocity are left as they
// are.
inline constexpr size_t FILL_GAP = 2;
inline constexpr float FILL_SMOOTH = 0.5f;
inline constexpr float FILL_FOLD = 1.5f;
void fill_short_gaps(VelocityInput& in);

// Grids this small are decoded on the calling thread, and dealiased there alone when few of
// their gates have values: waking the pool's workers costs more than they save on them.
inline constexpr size_t SMALL_GRID_GATES = size_t{1} << 17;
inline constexpr size_t FEW_VALUED_GATES = size_t{1} << 14;
[[nodiscard]] bool small_sweep(const VelocityInput& in);

// Whether the calling task may run work beside itself: more than one thread allowed and in its
// arena. Work done beside other work only when that is so is skipped or done in turn otherwise.
[[nodiscard]] bool more_than_one_thread();

// f() in an arena of the calling thread alone when `alone`, else as it is; outputs do not
// depend on the thread count either way.
template <class F>
auto run_alone_if(bool alone, F&& f) {
  if (!alone) return f();
  tbb::task_arena one(1);
  return one.execute(std::forward<F>(f));
}

}  // namespace mirvok_radar_correct

namespace mirvok_radar_correct {

// Gates whose value differs by more than their row's Nyquist velocity from the median of the
// values among their eight neighbours (rays wrap on a closed sweep; the mean of the two middle
// values for an even count). Gates with fewer than two neighbours, or in a row without a
// Nyquist velocity, are not judged. The measure a dealiaser's output must never exceed on
// its own input.
[[nodiscard]] size_t jump_count(std::span<const float> values, std::span<const float> nyquist, size_t rows,
                                size_t gates, bool closed);

// The gates of `list` that `jump_count` counts (a gate listed twice counts twice).
[[nodiscard]] size_t listed_jump_count(std::span<const float> values, std::span<const float> nyquist, size_t rows,
                                       size_t gates, bool closed, std::span<const uint32_t> list);

// `folded_jump_count` minus `jump_count` of the raw values, found from the gates next to a
// non-zero fold alone (no other gate's verdict can differ).
// `spans`, when given, must hold every value.
[[nodiscard]] int64_t folded_jump_change(std::span<const float> values, std::span<const int32_t> folds,
                                         std::span<const float> nyquist, size_t rows, size_t gates, bool closed,
                                         RowSpans spans = {});

// The gates of `list` that `folded_jump_count` counts (a gate listed twice counts twice).
[[nodiscard]] size_t listed_folded_jump_count(std::span<const float> values, std::span<const int32_t> folds,
                                              std::span<const float> nyquist, size_t rows, size_t gates, bool closed,
                                              std::span<const uint32_t> list);

// `jump_count` of the values with their folds applied (whole intervals of twice the row's
// Nyquist velocity); rows without a valid Nyquist velocity keep their values.
[[nodiscard]] size_t folded_jump_count(std::span<const float> values, std::span<const int32_t> folds,
                                       std::span<const float> nyquist, size_t rows, size_t gates, bool closed);

}  // namespace mirvok_radar_correct
