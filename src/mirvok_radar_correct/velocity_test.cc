#include "mirvok_radar_correct/velocity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "mirvok_radar_correct/test_sweep.h"

namespace mirvok_radar_correct {
namespace {

using namespace testing;
using namespace mirvok_radar_core::model;

void expect_same(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << i;
    }
  }
}

TEST(Nyquist, MedianAndPerRayList) {
  struct Case {
    std::optional<std::vector<float>> nyquist;
    std::vector<uint32_t> absent;
    std::optional<float> median;
    std::vector<float> per_ray;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, std::nullopt, {NaN, NaN, NaN, NaN, NaN, NaN}},
      {std::vector<float>{NaN, 20, 0, -5, Inf, 25.5f}, {}, 25.5f, {25.5f, 20, NaN, NaN, NaN, 25.5f}},
      {std::vector<float>{10, 30, 20, NaN, NaN, NaN}, {}, 20.0f, {10, 30, 20, 20, 20, 20}},
      // Absent rows do not vote, though they keep their own entry in the list.
      {std::vector<float>{10, 30, 40, 50, 20, 1}, {2, 3, 5}, 20.0f, {10, 30, 40, 50, 20, 1}},
      {std::vector<float>{10, 20}, {}, 20.0f, {10, 20, 20, 20, 20, 20}},
      {std::vector<float>{1e-45f, 0, 0, 0, 0, 0}, {}, 1e-45f, {1e-45f, NaN, NaN, NaN, NaN, NaN}},
  };
  for (const Case& c : cases) {
    Sweep s = make_sweep(6, c.nyquist);
    Field f = velocity_field(2, std::vector<float>(12, 1.0f));
    f.absent_rows = c.absent;
    const auto m = median_nyquist_mps(s, f);
    EXPECT_EQ(m, c.median);
    expect_same(ray_nyquist_mps(s, f, m), c.per_ray);
  }
}

TEST(VelocityGrid, AbsentRowsAndSliceLength) {
  Field f = velocity_field(2, {1, 2, 3, 4, 5, 6});
  f.absent_rows = {1};
  expect_same(velocity_grid(f), {1, 2, NaN, NaN, 5, 6});
  std::vector<float> wrong(3, 0.0f);
  copy_scaled_velocity_row(f, 0, wrong);
  expect_same(wrong, {NaN, NaN, NaN});
  std::vector<float> row(2, 0.0f);
  copy_scaled_velocity_row(f, 7, row);
  expect_same(row, {NaN, NaN});
  copy_scaled_velocity_row(f, size_t{1} << 33, row);
  expect_same(row, {NaN, NaN});
  Field empty = velocity_field(2, {});
  EXPECT_TRUE(velocity_grid(empty).empty());
}

TEST(VelocityGrid, IntegerCodesCompareInTheirOwnType) {
  IntData<int8_t> i8;
  i8.values = {int8_t(-1), 5};
  i8.coding.fill = int8_t{-1};
  Field a = Field::make(FieldName(FieldName::Known::VRADH), 0, 1, 2, FieldData(std::move(i8)));
  expect_same(velocity_grid(a), {NaN, 5});

  IntData<uint8_t> u8;
  u8.values = {255, 5};
  u8.coding.fill = uint8_t{255};
  Field b = Field::make(FieldName(FieldName::Known::VRADH), 0, 1, 2, FieldData(u8));
  expect_same(velocity_grid(b), {NaN, 5});
  u8.coding.fill.reset();
  Field c = Field::make(FieldName(FieldName::Known::VRADH), 0, 1, 2, FieldData(std::move(u8)));
  expect_same(velocity_grid(c), {255, 5});
}

// Every one-byte code, with fill, undetect and range-folded markers, in a grid with an absent row
// and storage one row short: the grid holds what each row's own copy gives.
TEST(VelocityGrid, OneByteCodesAsEachRowReadsThem) {
  IntData<uint8_t> u8;
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 256; ++k) u8.values.push_back(static_cast<uint8_t>((k * 7 + r) & 0xff));
  }
  u8.coding.fill = uint8_t{0};
  u8.coding.undetect = uint8_t{1};
  u8.coding.range_folded = uint8_t{2};
  IntData<int8_t> i8;
  for (const uint8_t c : u8.values) i8.values.push_back(static_cast<int8_t>(c));
  i8.coding.fill = int8_t{-128};
  auto check = [](Field f) {
    f.rows = 5;  // the fifth row lies beyond the storage
    f.absent_rows = {2};
    const std::vector<float> grid = velocity_grid(f);
    ASSERT_EQ(grid.size(), 5u * 256u);
    for (size_t r = 0; r < 5; ++r) {
      std::vector<float> row(256);
      copy_scaled_velocity_row(f, r, row);
      expect_same(std::vector<float>(grid.begin() + static_cast<ptrdiff_t>(r * 256),
                                     grid.begin() + static_cast<ptrdiff_t>((r + 1) * 256)),
                  row);
    }
  };
  check(Field::make(FieldName(FieldName::Known::VRADH), 0, 1, 256, FieldData(std::move(u8))));
  check(Field::make(FieldName(FieldName::Known::VRADH), 0, 1, 256, FieldData(std::move(i8))));
}

TEST(RowSpans, FirstToOnePastTheLastValue) {
  const float F = 1.0f;
  struct Case {
    std::vector<float> row;
    RowSpan span;
  };
  std::vector<float> long_gap(40, NaN);
  long_gap[9] = F;
  long_gap[30] = -0.0f;
  std::vector<float> ends(17, Inf);
  ends.front() = F;
  ends.back() = F;
  const std::vector<Case> cases = {
      {{}, {0, 0}},
      {std::vector<float>(21, NaN), {0, 0}},
      {{NaN, Inf, -Inf, NaN}, {0, 0}},
      {{F}, {0, 1}},
      {{NaN, F, NaN}, {1, 2}},
      {long_gap, {9, 31}},
      {ends, {0, 17}},
      {{NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, F, Inf, NaN}, {9, 10}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valued_span(c.row.data(), c.row.size()), c.span) << c.row.size();
    const auto spans = valued_spans(c.row, 1, c.row.size());
    if (!c.row.empty()) {
      EXPECT_EQ(spans, std::vector<RowSpan>{c.span});
    }
  }
}

// The bits velocity_grid gives: one for each gate with a finite value, none elsewhere.
void expect_value_bits(const std::vector<float>& grid, size_t rows, size_t gates, const std::vector<uint64_t>& bits) {
  const size_t words = value_words(gates);
  ASSERT_EQ(bits.size(), rows * words);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t g = 0; g < words * 64; ++g) {
      const bool set = ((bits[r * words + g / 64] >> (g % 64)) & 1u) != 0;
      EXPECT_EQ(set, g < gates && std::isfinite(grid[r * gates + g])) << r << " " << g;
    }
  }
}

// One-byte codes in words of eight: words of one code without a value (fill, undetect, range
// folded) are passed over, a word of one valued code is not; the grid, its spans and its bits of
// gates with a value are what each row's own copy gives.
TEST(VelocityGrid, WordsOfOneCodeAndTheSpans) {
  const size_t gates = 45;  // five words and a tail
  std::vector<std::vector<uint8_t>> rows;
  auto row = [&](std::initializer_list<std::pair<size_t, uint8_t>> fills) {
    std::vector<uint8_t> r(gates, 0);
    size_t at = 0;
    for (const auto& [count, code] : fills) {
      for (size_t k = 0; k < count; ++k) r[at++] = code;
    }
    rows.push_back(r);
  };
  row({{45, 0}});                              // all fill
  row({{8, 1}, {8, 2}, {8, 0}, {21, 1}});      // uniform words of every marker
  row({{8, 9}, {37, 0}});                      // a valued word first
  row({{16, 0}, {8, 9}, {8, 2}, {13, 0}});     // a valued word between markers
  row({{3, 0}, {1, 1}, {4, 2}, {32, 0}, {1, 50}, {4, 0}});  // mixed markers; a value in the last word
  row({{44, 0}, {1, 77}});                     // a value in the tail alone
  row({{45, 200}});                            // all valued
  IntData<uint8_t> u8;
  for (const auto& r : rows) u8.values.insert(u8.values.end(), r.begin(), r.end());
  u8.coding.fill = uint8_t{0};
  u8.coding.undetect = uint8_t{1};
  u8.coding.range_folded = uint8_t{2};
  Field f = Field::make(FieldName(FieldName::Known::VRADH), 0, 1, gates, FieldData(std::move(u8)));
  f.rows = static_cast<uint32_t>(rows.size() + 1);  // the last row lies beyond the storage
  f.absent_rows = {2};
  std::vector<RowSpan> spans;
  std::vector<uint64_t> bits;
  const std::vector<float> grid = velocity_grid(f, spans, &bits);
  ASSERT_EQ(grid.size(), f.rows * gates);
  expect_value_bits(grid, f.rows, gates, bits);
  for (size_t r = 0; r < f.rows; ++r) {
    std::vector<float> want(gates);
    copy_scaled_velocity_row(f, r, want);
    expect_same(std::vector<float>(grid.begin() + static_cast<ptrdiff_t>(r * gates),
                                   grid.begin() + static_cast<ptrdiff_t>((r + 1) * gates)),
                want);
  }
  EXPECT_EQ(spans, valued_spans(grid, f.rows, gates));
  EXPECT_EQ(spans[2], RowSpan{});  // absent
  EXPECT_EQ(spans[3], (RowSpan{16, 24}));
  EXPECT_EQ(spans[4], (RowSpan{40, 41}));
  // Float storage takes the spans of its rows the same way.
  std::vector<float> values(3 * gates, NaN);
  values[gates + 7] = 1.0f;
  values[2 * gates + 44] = -2.0f;
  const Field g = velocity_field(static_cast<uint32_t>(gates), values);
  expect_same(velocity_grid(g, spans), values);
  EXPECT_EQ(spans, (std::vector<RowSpan>{{0, 0}, {7, 8}, {44, 45}}));
  // Rows of several words, with values on the words' edges and infinities (no value).
  const size_t wide = 130;
  std::vector<float> edges(2 * wide, NaN);
  for (const size_t g : {0, 63, 64, 127, 129}) edges[g] = static_cast<float>(g);
  edges[wide + 5] = Inf;
  edges[wide + 70] = -Inf;
  edges[wide + 71] = 0.5f;
  const Field h = velocity_field(static_cast<uint32_t>(wide), edges);
  expect_value_bits(velocity_grid(h, spans, &bits), 2, wide, bits);
}

TEST(FillShortGaps, ShortGapsBetweenTellingSidesTakeTheSidesValues) {
  constexpr float N = 20.0f;
  struct Case {
    const char* name;
    std::vector<float> row;
    std::vector<float> want;  // the row after filling
    std::vector<uint32_t> noise;  // gates of the row set aside as noise
  };
  const std::vector<Case> cases = {
      {"one gate of a smooth wind", {5, NaN, 8}, {5, 5, 8}, {}},
      {"two gates, each half from its side", {5, NaN, NaN, 8}, {5, 5, 8, 8}, {}},
      {"a fold across the gap", {18, NaN, NaN, -19}, {18, 18, -19, -19}, {}},
      {"three gates stay", {5, NaN, NaN, NaN, 8}, {5, NaN, NaN, NaN, 8}, {}},
      {"sides that differ as noise does", {5, NaN, 22}, {5, NaN, 22}, {}},
      {"row ends stay", {NaN, 5, 6, NaN}, {NaN, 5, 6, NaN}, {}},
      {"a gap beside noise stays", {5, NaN, NaN, 6, NaN, 7}, {5, NaN, NaN, 6, NaN, 7}, {3}},
  };
  for (const Case& c : cases) {
    VelocityInput in;
    in.rows = 1;
    in.gates = c.row.size();
    in.values = c.row;
    in.nyquist = {N};
    for (const uint32_t g : c.noise) {
      in.noise.emplace_back(g, in.values[g]);
      in.values[g] = NaN;
    }
    in.value_bits.assign(value_words(in.gates), 0);
    row_value_bits(in.values.data(), RowSpan{0, static_cast<uint32_t>(in.gates)}, in.value_bits.data());
    fill_short_gaps(in);
    std::vector<float> want = c.want;
    for (const uint32_t g : c.noise) want[g] = NaN;
    expect_same(in.values, want);
    size_t added = 0;
    for (size_t g = 0; g < in.gates; ++g) {
      const bool filled = std::isnan(c.row[g]) && !std::isnan(want[g]);
      added += filled;
      EXPECT_EQ(((in.value_bits[g / 64] >> (g % 64)) & 1u) != 0, !std::isnan(want[g])) << c.name << " gate " << g;
    }
    EXPECT_EQ(in.filled.size(), added) << c.name;
  }
  // A row without a valid Nyquist velocity keeps its gaps.
  VelocityInput in;
  in.rows = 1;
  in.gates = 3;
  in.values = {5, NaN, 6};
  in.nyquist = {NaN};
  fill_short_gaps(in);
  EXPECT_TRUE(std::isnan(in.values[1]));
  EXPECT_TRUE(in.filled.empty());
}

TEST(Coding, VraddhCodes) {
  const std::vector<std::pair<float, uint16_t>> cases = {
      {0.0f, 32768}, {0.05f, 32769}, {-0.05f, 32768}, {-0.06f, 32767}, {12.34f, 32891},
      {-12.34f, 32645}, {3300.0f, 65535}, {-3300.0f, 1}, {NaN, 0}, {Inf, 0}, {-Inf, 0}, {3e38f, 65535}};
  for (const auto& [v, code] : cases) EXPECT_EQ(vraddh_code(v), code) << v;
  EXPECT_EQ(vraddh_value(32891), (32891.0f - 32768.0f) / 10.0f);
}

TEST(ClosedSweep, Table) {
  std::vector<float> full(360);
  for (size_t i = 0; i < 360; ++i) full[i] = static_cast<float>(i) + 0.5f;
  std::vector<float> seven = full_circle(7);
  std::vector<float> short_arc(360);
  for (size_t i = 0; i < 360; ++i) short_arc[i] = static_cast<float>(i) * (300.0f / 359.0f);
  std::vector<float> nan_end = full;
  nan_end.back() = NaN;
  EXPECT_TRUE(closed_sweep(full));
  EXPECT_FALSE(closed_sweep(seven));
  EXPECT_FALSE(closed_sweep(short_arc));
  EXPECT_FALSE(closed_sweep(nan_end));
  EXPECT_TRUE(closed_sweep(full_circle(8)));
  // An RHI: 148 rays within two degrees of azimuth, first and last side by side.
  std::vector<float> rhi(148);
  for (size_t i = 0; i < rhi.size(); ++i) rhi[i] = 182.1f + 2.0f * static_cast<float>(i) / 147.0f;
  EXPECT_FALSE(closed_sweep(rhi));
  // A full circle turned backwards closes too; one that turns back on itself halfway does not.
  std::vector<float> backwards(full.rbegin(), full.rend());
  EXPECT_TRUE(closed_sweep(backwards));
  std::vector<float> there_and_back(360);
  for (size_t i = 0; i < 360; ++i) there_and_back[i] = static_cast<float>(i < 180 ? i : 359 - i) * 0.5f;
  EXPECT_FALSE(closed_sweep(there_and_back));
}

TEST(Azimuths, Normalised) {
  Sweep s = make_sweep(3, std::nullopt, {-90.0f, 720.5f});
  Field f = velocity_field(1, {1, 2, 3});
  expect_same(normalized_azimuths(s, f), {270.0f, 0.5f, NaN});
}

TEST(Encode, FoldsUseEachRowsNyquist) {
  const std::vector<float> values = {1, 2, NaN, 3, 3e38f, 4};
  const std::vector<int32_t> folds = {1, -1, 5, 2, 1, 1};
  const auto codes = encode_dealiased(values, folds, std::vector<float>{10, NaN, 3e38f}, 3, 2);
  EXPECT_EQ(codes, (std::vector<uint16_t>{vraddh_code(21), vraddh_code(-18), 0, vraddh_code(3), 0, 0}));
}

// The row coder equals vraddh_code of value + fold × 2N gate by gate, at the clamps, on the
// rounding halves, for infinite sums of finite values and without a Nyquist velocity alike.
TEST(Encode, EqualsTheCodeOfEachSum) {
  const std::vector<float> edge = {0.0f,     -0.0f,    0.05f,     -0.05f,    0.04999f, 12.34f,  -3276.65f,
                                   -3276.7f, -3276.75f, 3276.7f,  3276.75f,  3276.8f,  1e30f,   -1e30f,
                                   3e38f,    -3e38f,   NaN,       Inf,       -Inf,     1e-40f,  0.25f};
  for (const float ny : {NaN, 10.0f, 1e38f}) {
    for (const int32_t fold : {0, 1, -3, 5}) {
      std::vector<float> values;
      for (const float v : edge) values.push_back(v);
      for (int k = -400; k <= 400; ++k) values.push_back(static_cast<float>(k) * 0.0125f);
      const std::vector<int32_t> folds(values.size(), fold);
      const auto codes = encode_dealiased(values, folds, std::vector<float>{ny}, 1, values.size());
      for (size_t i = 0; i < values.size(); ++i) {
        const float v = values[i];
        const uint16_t want =
            !std::isfinite(v) ? 0 : vraddh_code(std::isnan(ny) ? v : v + static_cast<float>(fold) * (ny + ny));
        ASSERT_EQ(codes[i], want) << v << " fold " << fold << " nyquist " << ny;
      }
    }
  }
}

// A grid of values within ±30 m/s, a fifth of the gates without one and rows ending early, and
// folds from −reach to reach.
struct RandomGrid {
  std::vector<float> values;
  std::vector<int32_t> folds;
};
RandomGrid random_grid(uint32_t seed, size_t rows, size_t gates, int32_t reach) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-30.0f, 30.0f);
  RandomGrid grid{std::vector<float>(rows * gates), std::vector<int32_t>(rows * gates)};
  for (size_t i = 0; i < grid.values.size(); ++i) {
    grid.values[i] = rng() % 5 == 0 ? NaN : value(rng);
    grid.folds[i] = static_cast<int32_t>(rng() % static_cast<uint32_t>(2 * reach + 1)) - reach;
  }
  blank_row_ends(grid.values, rows, gates, rng);
  return grid;
}

// Coded over the spans of the values alone, the codes are those of every gate.
TEST(Encode, SpansCodeWhatTheWholeRowsCode) {
  const size_t rows = 50, gates = 70;
  const auto [v, folds] = random_grid(21, rows, gates, 2);
  std::vector<float> nyq(rows, 10.0f);
  nyq[4] = NaN;
  const auto spans = valued_spans(v, rows, gates);
  EXPECT_EQ(encode_dealiased(v, folds, nyq, rows, gates, spans), encode_dealiased(v, folds, nyq, rows, gates));
  EXPECT_EQ(encode_dealiased(v, {}, nyq, rows, gates, spans), encode_dealiased(v, {}, nyq, rows, gates));
}

// Coding again only the rows with a changed fold gives the codes of the new folds: a gate
// changed at a row's last gate, one in a row without a Nyquist velocity, a whole row, and none.
TEST(Encode, ChangedRowsCodedAgainEqualTheWholeCoding) {
  const size_t rows = 40, gates = 37;  // not a multiple of eight: the marks' tail is read too
  const auto [v, before] = random_grid(5, rows, gates, 1);
  std::vector<float> nyq(rows, 10.0f);
  nyq[7] = NaN;
  const auto spans = valued_spans(v, rows, gates);
  std::vector<int32_t> after = before;
  std::vector<uint8_t> changed(v.size(), 0);
  auto change = [&](size_t i, int32_t fold) {
    after[i] = fold;
    changed[i] = 1;
  };
  change(3 * gates + gates - 1, 2);
  change(7 * gates + 4, -3);
  for (size_t g = 0; g < gates; ++g) change(20 * gates + g, 0);
  for (const bool with_spans : {false, true}) {
    const RowSpans s = with_spans ? RowSpans(spans) : RowSpans{};
    std::vector<uint16_t> codes = encode_dealiased(v, before, nyq, rows, gates, s);
    recode_changed_rows(v, after, changed, nyq, rows, gates, s, codes);
    EXPECT_EQ(codes, encode_dealiased(v, after, nyq, rows, gates, s));
    std::vector<uint16_t> same = encode_dealiased(v, before, nyq, rows, gates, s);
    recode_changed_rows(v, before, std::vector<uint8_t>(v.size(), 0), nyq, rows, gates, s, same);
    EXPECT_EQ(same, encode_dealiased(v, before, nyq, rows, gates, s));
  }
}

TEST(OutputField, CopiesGeometryAndAbsentRows) {
  Field f = velocity_field(2, {1, 2, 3, 4});
  f.first_gate = 3;
  f.gate_stride = 2;
  f.absent_rows = {1};
  const Field out = dealiased_velocity_field(f, {vraddh_code(1), vraddh_code(2), 0, 0});
  EXPECT_EQ(out.name.as_str(), "VRADDH");
  EXPECT_EQ(out.quantity, Quantity::DealiasedRadialVelocity);
  EXPECT_EQ(out.rows, 2u);
  EXPECT_EQ(out.gates, 2u);
  EXPECT_EQ(out.first_gate, 3u);
  EXPECT_EQ(out.gate_stride, 2u);
  EXPECT_EQ(out.absent_rows, std::vector<uint32_t>{1});
  expect_same(decoded(out), {1, 2, NaN, NaN});

  Field none = velocity_field(4, {});
  const Field zero = dealiased_velocity_field(none, {});
  EXPECT_EQ(zero.rows, 0u);
}

}  // namespace
}  // namespace mirvok_radar_correct
