/*
 * Checks texture_field and map_finite, first against values worked out by hand and then against
 * slow, direct recomputations. The small texture tests fix the neighbour rule, the minimum count,
 * the unwrapping and the rows without azimuth. The large one builds cases from random_velocity,
 * and from a stored volume when read_shared finds it, then compares texture_field with
 * plain_texture at two thread counts. The last test compares map_finite with a gate-by-gate
 * reading of the same field. Both comparisons go through bits(), so a change in the order or width
 * of the floating-point steps on one side alone can make them fail.
 */
#include "mirvok_radar_retrieve/sweep/texture.h"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mirvok_radar_base/sample_test.h"
#include "mirvok_radar_io_nexrad/read.h"
#include "mirvok_radar_retrieve/sweep/gates.h"
#include "mirvok_radar_retrieve/sweep/test_sweeps.h"

namespace mirvok_radar_retrieve::sweep {
namespace texture_test {

using namespace testing;
using P = DerivedSweepProduct;

// One gate per ray; rays listed in `set` hold the given values, the rest NaN.
Field sparse_rays(size_t rays, std::vector<std::pair<size_t, float>> set) {
  std::vector<float> v(rays, NaN);
  // If a ray is listed twice, the later value wins; an index must be below rays, since nothing
  // checks it.
  for (auto [r, x] : set) v[r] = x;
  return f32_field("DBZH", 1, std::move(v));
}

// The same three values sit around azimuth 0 in both sweeps. With 360 rays at 1° the order closes,
// so ray 0 sees 1, 2 and 3: mean 2, variance 2/3. With 120 rays, under the 180 needed to close,
// ray 119 is no neighbour of ray 0, which leaves 2 and 3: mean 2.5, deviation 0.5.
TEST(Texture, ClosedCircleWrapsSectorDoesNot) {
  const TextureWindow w{1, 2, 2};
  Sweep full = regular_sweep(360, 1, 250.0);
  const auto a = values_of(texture_field(full, sparse_rays(360, {{359, 1}, {0, 2}, {1, 3}}), P::RefTex, w,
                                         TextureMode::Linear, NaN));
  EXPECT_NEAR(a[0], std::sqrt(2.0f / 3.0f), 1e-6);
  Sweep sector = regular_sweep(120, 1, 250.0);
  const auto b = values_of(texture_field(sector, sparse_rays(120, {{119, 1}, {0, 2}, {1, 3}}), P::RefTex, w,
                                         TextureMode::Linear, NaN));
  EXPECT_NEAR(b[0], 0.5f, 1e-6);  // itself and its right neighbour only
}

TEST(Texture, MinimumCountAndConstantInput) {
  const TextureWindow w{1, 2, 5};
  Sweep s = regular_sweep(3, 5, 250.0);
  std::vector<float> v(15, NaN);
  // Index 7 is gate 2 of the middle ray, whose window spans all five gates. Four values are one
  // short of the minimum of 5, so the result stays NaN; the fifth makes 0 to 4, with mean 2 and
  // variance 10/5 = 2.
  for (int i : {0, 1, 2, 3}) v[5 + i] = static_cast<float>(i);
  EXPECT_TRUE(std::isnan(values_of(texture_field(s, f32_field("DBZH", 5, v), P::RefTex, w, TextureMode::Linear, NaN))[7]));
  v[9] = 4.0f;
  EXPECT_NEAR(values_of(texture_field(s, f32_field("DBZH", 5, v), P::RefTex, w, TextureMode::Linear, NaN))[7],
              std::sqrt(2.0f), 1e-6);
  // Exact zero is a fair demand: up to 15 copies of one float add up in double without rounding,
  // so the mean equals the value itself. Even a corner gate has 2 rays × 3 gates = 6 values, above
  // the minimum of 5, so no gate is left NaN.
  const auto flat = values_of(texture_field(s, f32_field("DBZH", 5, std::vector<float>(15, 0.1f)), P::RefTex, w,
                                            TextureMode::Linear, NaN));
  for (float x : flat) EXPECT_EQ(x, 0.0f);
}

TEST(Texture, CircularPhase) {
  const TextureWindow w{1, 2, 3};
  Sweep s = regular_sweep(3, 1, 250.0);
  const auto t = values_of(texture_field(s, f32_field("PHIDP", 1, {-179.0f, 179.0f, 178.0f}), P::PhiTex, w,
                                         TextureMode::FixedPeriod, 360.0f));
  // The centre is the middle ray's own 179. -179 unwraps as -179 - 179 + 180 = -178, plus 360 =
  // 182, minus 180 plus 179 = 181. The values 181, 179 and 178 have variance 1.556 and deviation
  // 1.247; left folded, they would give well over 100.
  EXPECT_NEAR(t[1], 1.247f, 1e-3);
}

TEST(Texture, NyquistPeriodPerRay) {
  const TextureWindow w{1, 2, 3};
  Sweep s = regular_sweep(3, 1, 250.0);
  s.ray_variables.nyquist_velocity = std::vector<float>{10.0f, 10.0f, 10.0f};
  const Field vel = f32_field("VRADH", 1, {-9.5f, 9.5f, 9.0f});
  // The period is 2 × 10 = 20, so around the centre 9.5 the value -9.5 becomes 10.5, and 10.5, 9.5
  // and 9.0 deviate by about 0.62.
  EXPECT_LT(values_of(texture_field(s, vel, P::VelTex, w, TextureMode::NyquistPeriod, NaN))[1], 1.0f);
  // Without a Nyquist list, or a list shorter than the rows, the values stay as they are.
  s.ray_variables.nyquist_velocity = std::vector<float>{10.0f};
  // Ray 1 lies past the one-entry list, so its period stays NaN and the values are taken linearly:
  // -9.5, 9.5 and 9.0 deviate by about 8.84.
  EXPECT_GT(values_of(texture_field(s, vel, P::VelTex, w, TextureMode::NyquistPeriod, NaN))[1], 8.0f);
  s.ray_variables.nyquist_velocity.reset();
  EXPECT_GT(values_of(texture_field(s, vel, P::VelTex, w, TextureMode::NyquistPeriod, NaN))[1], 8.0f);
}

TEST(Texture, RowsWithoutAzimuthGetNone) {
  const TextureWindow w{1, 2, 1};
  // With zero rays and no azimuths given, the azimuth list stays empty, so the four rows of the
  // field have no position and no neighbours.
  Sweep none = regular_sweep(0, 2, 250.0);
  for (float x : values_of(texture_field(none, f32_field("DBZH", 2, std::vector<float>(8, 1.0f)), P::RefTex, w,
                                         TextureMode::Linear, NaN))) {
    EXPECT_TRUE(std::isnan(x));
  }
  Sweep short_list = regular_sweep(2, 2, 250.0);  // 2 azimuths, 4 rows
  const auto t = values_of(texture_field(short_list, f32_field("DBZH", 2, std::vector<float>(8, 1.0f)), P::RefTex, w,
                                         TextureMode::Linear, NaN));
  // Indices 0 to 3 are the two rows with an azimuth, where constant input gives 0; indices 4 to 7
  // are the rows past the list.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(t[i], 0.0f) << i;
  for (size_t i = 4; i < 8; ++i) EXPECT_TRUE(std::isnan(t[i])) << i;
}

// The texture straight from its definition: every value of the window gathered in ray order,
// then gate order, unwrapped with fmod, mean and squared deviations summed in that order.
std::vector<float> plain_texture(const Sweep& sweep, const Field& field, const TextureWindow& window, TextureMode mode,
                                 float fixed_period) {
  // The decoded grid and the neighbour order come from the same types that texture_field uses, so
  // this reference checks the choice of period, the window and the arithmetic, while the neighbour
  // rule rests on the small tests above.
  const GateGrid grid(field);
  const AzimuthNeighborhood hood(sweep, field.rows);
  const auto& nyquist = sweep.ray_variables.nyquist_velocity;
  std::vector<float> out(grid.size(), NaN);
  std::vector<uint32_t> rays;
  for (uint32_t r = 0; r < grid.rows; ++r) {
    // A row without a position gets an empty list here, so its windows gather nothing and its
    // gates keep NaN.
    hood.neighbours(r, window.half_rays, rays);
    float period = NaN;
    if (mode == TextureMode::FixedPeriod) period = fixed_period;
    if (mode == TextureMode::NyquistPeriod && nyquist && r < nyquist->size()) period = 2.0f * std::fabs((*nyquist)[r]);
    const bool circular = mode != TextureMode::Linear && std::isfinite(period) && period > 0.0f;
    for (size_t g = 0; g < grid.gates; ++g) {
      std::vector<float> vals;
      for (const uint32_t ray : rays) {
        for (size_t k = g >= window.half_gates ? g - window.half_gates : 0; k <= std::min(g + window.half_gates, size_t{grid.gates} - 1); ++k) {
          if (std::isfinite(grid.at(ray, k))) vals.push_back(grid.at(ray, k));
        }
      }
      if (vals.empty() || vals.size() < window.min_count) continue;
      if (circular) {
        // When the gate itself is empty, the first finite value in ray-then-gate order is the
        // centre. Another choice could shift the unwrapped values by a whole period and change the
        // result.
        const float c = std::isfinite(grid.at(r, g)) ? grid.at(r, g) : vals.front();
        for (float& x : vals) {
          // The float steps follow the same order as unwrap: subtract the centre, add half a
          // period, reduce, then undo both. Regrouping them would round differently and break the
          // bit comparison.
          float m = std::fmod(x - c + period / 2.0f, period);
          if (m < 0.0f) m += period;
          x = m - period / 2.0f + c;
        }
      }
      double sum = 0.0, ss = 0.0;
      // Double additions round according to their order, so the sum must run through the window
      // exactly as gathered.
      for (const float x : vals) sum += static_cast<double>(x);
      const double mean = sum / static_cast<double>(vals.size());
      for (const float x : vals) ss += (static_cast<double>(x) - mean) * (static_cast<double>(x) - mean);
      out[r * size_t{grid.gates} + g] = static_cast<float>(std::sqrt(std::max(ss / static_cast<double>(vals.size()), 0.0)));
    }
  }
  return out;
}

// Comparing bit patterns lets NaN gates match each other, which float equality would refuse, and
// tells -0.0 from +0.0.
std::vector<uint32_t> bits(const std::vector<float>& v) {
  std::vector<uint32_t> b;
  for (const float x : v) b.push_back(std::bit_cast<uint32_t>(x));
  return b;
}

std::optional<mirvok_radar_core::model::Volume> read_shared(const std::string& name) {
  const auto p = std::filesystem::path(MIRVOK_SHARED_DATA_DIR) / "nexrad_l2" / name;
  // An absent or unreadable file gives none, and the caller then leaves out the cases built on it
  // instead of failing.
  if (!std::filesystem::exists(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  const std::vector<char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto vol = mirvok_radar_io_nexrad::read_volume_from_bytes(
      mirvok_radar_base::Bytes(reinterpret_cast<const std::byte*>(d.data()), d.size()));
  if (!vol) return std::nullopt;
  return std::move(*vol);
}

// Velocities folding around ±nyquist with a fifth of the gates empty, on `rays` rays spread over
// `span_deg` degrees.
std::pair<Sweep, Field> random_velocity(size_t rays, float span_deg, uint32_t gates, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> az;
  // Starting at 300° makes the azimuths pass through 0° partway, so storage order and azimuth
  // order differ. With 400 rays over 360° the step is 0.9°, and ray 67 lands at 300 + 60.3 - 360 =
  // 0.3°.
  for (size_t i = 0; i < rays; ++i) az.push_back(std::fmod(span_deg * static_cast<float>(i) / rays + 300.0f, 360.0f));
  Sweep s = regular_sweep(rays, gates, 250.0, az);
  // The usual period is 2 × 8.25 = 16.5. Ray 3 gets a negative Nyquist velocity, whose magnitude
  // gives a period of 60, and ray 4 gets zero, which turns unwrapping off. At least five rays are
  // therefore required.
  s.ray_variables.nyquist_velocity = std::vector<float>(rays, 8.25f);
  (*s.ray_variables.nyquist_velocity)[3] = -30.0f;
  (*s.ray_variables.nyquist_velocity)[4] = 0.0f;
  std::vector<float> v(rays * gates);
  // The draw is uniform over -1 to 1, so falling below -0.6 has a chance of 0.4 / 2, one fifth.
  for (float& x : v) x = u(rng) < -0.6f ? NaN : 8.25f * u(rng) + (u(rng) > 0.9f ? 1e-6f * u(rng) : 0.0f);
  // Infinity must be dropped like NaN, while 1e30 is finite and must count; it lies far beyond two
  // periods, so unwrapping it needs the full fmod. The field must hold at least ten gates.
  v[7] = std::numeric_limits<float>::infinity();
  v[9] = 1e30f;
  return {std::move(s), f32_field("VRADH", gates, std::move(v))};
}

TEST(Texture, SameBitsAsThePlainDefinitionAtAnyThreadCount) {
  struct Case {
    const char* name;
    Sweep sweep;
    Field field;
    TextureWindow window;
    TextureMode mode;
    float period;
  };
  std::vector<Case> cases;
  const auto add = [&](const char* name, std::pair<Sweep, Field> sf, TextureWindow w, TextureMode m, float p) {
    cases.push_back({name, std::move(sf.first), std::move(sf.second), w, m, p});
  };
  // With 61 gates and a half width of 2, gates 0 and 1 are computed singly, 2 to 57 in seven
  // groups of eight, and 58 to 60 singly again, so one row covers both ways of computing.
  add("closed circle, velocity", random_velocity(400, 360.0f, 61, 1), {1, 2, 5}, TextureMode::NyquistPeriod, NaN);
  add("closed circle, wide window", random_velocity(400, 360.0f, 61, 2), {3, 4, 1}, TextureMode::NyquistPeriod, NaN);
  add("sector, fixed period", random_velocity(90, 90.0f, 37, 3), {1, 2, 3}, TextureMode::FixedPeriod, 7.0f);
  add("sector, linear", random_velocity(90, 90.0f, 37, 4), {2, 1, 2}, TextureMode::Linear, NaN);
  // The window is cut to the five rays and three gates there are, so each gate sees the whole
  // field and none has a full window for the grouped computation.
  add("window wider than the field", random_velocity(5, 20.0f, 3, 5), {9, 9, 1}, TextureMode::NyquistPeriod, NaN);
  // Each window is the gate alone: a finite value gives 0, an empty or infinite one NaN.
  add("single gates", random_velocity(200, 360.0f, 1, 6), {0, 0, 1}, TextureMode::Linear, NaN);
  if (const auto vol = read_shared("KLBB20160601_150025_V06")) {
    using mirvok_radar_core::model::Quantity;
    const Sweep& phase = vol->sweeps.at(0);
    const Sweep& doppler = vol->sweeps.at(1);
    const TextureWindow w{1, 2, 5};
    // The cases own clones because they are used after vol has gone out of scope.
    add("KLBB velocity", {doppler.clone(), doppler.find(Quantity::RadialVelocity)->clone()}, w,
        TextureMode::NyquistPeriod, NaN);
    add("KLBB phase", {phase.clone(), phase.find(Quantity::DifferentialPhase)->clone()}, w, TextureMode::FixedPeriod,
        360.0f);
    add("KLBB reflectivity", {phase.clone(), phase.find(Quantity::Reflectivity)->clone()}, w, TextureMode::Linear, NaN);
  }
  // Under the sanitizers, where a real sweep costs about ten times as much, each case runs at one
  // of the thread counts, the cases taking turns.
  const int thread_counts[] = {1, 3};
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const auto want = bits(plain_texture(c.sweep, c.field, c.window, c.mode, c.period));
    for (size_t t = 0; t < std::size(thread_counts); ++t) {
      // Case k runs only at index k % 2 when sampling: case 0 with one thread, case 1 with three,
      // and so on.
      if (mirvok_radar_base::testing::SAMPLED && t != k % std::size(thread_counts)) continue;
      const int threads = thread_counts[t];
      tbb::task_arena arena(threads);
      std::vector<float> got;
      // Running inside the arena caps the threads that parallel_for can use. The expected bits are
      // computed once per case, since the thread count must not affect them.
      arena.execute([&] { got = values_of(texture_field(c.sweep, c.field, P::VelTex, c.window, c.mode, c.period)); });
      EXPECT_EQ(bits(got), want) << c.name << " at " << threads << " threads";
    }
  }
}

// One-byte codes are mapped through a table of the 256 codes: the same numbers as mapping every
// gate's reading, markers, absent rows and a short storage included.
TEST(MapFinite, OneByteCodesGiveWhatEveryGateGives) {
  using mirvok_radar_core::model::IntData;
  using mirvok_radar_core::model::IcdScaleOffset;
  // The clamp keeps the logarithm's argument above zero: 0.9 gives about 1, and readings of 0.9999
  // or more give about 4. A reading of 0 or less gives -0.0, whose sign the bit comparison also
  // checks.
  const auto log_ratio = [](float p) { return -std::log10(1.0f - std::min(std::max(p, 0.0f), 0.9999f)); };
  const auto check = [&](const char* name, Field f) {
    std::vector<float> want(size_t{f.rows} * f.gates, NaN);
    for (uint32_t r = 0; r < f.rows; ++r) {
      for (uint32_t g = 0; g < f.gates; ++g) {
        // Gates with no reading, with a marker or with a number that is not finite keep NaN.
        const auto reading = f.gate(r, g);
        if (reading && reading->is_value() && std::isfinite(reading->value)) want[r * size_t{f.gates} + g] = log_ratio(reading->value);
      }
    }
    EXPECT_EQ(bits(map_finite(f, log_ratio)), bits(want)) << name;
  };
  IntData<uint8_t> u8;
  // 7 and 256 share no factor, so each row of 256 gates holds every code once, including the three
  // markers and the codes 251 to 254 above the valid range.
  for (int k = 0; k < 3 * 256; ++k) u8.values.push_back(static_cast<uint8_t>(k * 7));
  u8.coding.transform = IcdScaleOffset{300.0f, -60.5f};
  u8.coding.fill = 1;
  u8.coding.undetect = 0;
  u8.coding.range_folded = 255;
  u8.coding.valid_range = std::pair<uint8_t, uint8_t>{2, 250};
  Field a = Field::make(FieldName::parse("RHOHV"), 0, 1, 256, mirvok_radar_core::model::FieldData(u8));
  a.absent_rows = {1};
  check("unsigned, absent row", a.clone());
  a.rows = 4;  // one row past the storage
  check("unsigned, short storage", std::move(a));
  IntData<int8_t> i8;
  // 5 and 256 share no factor either, so the 512 values run through all signed codes twice, the
  // fill code -128 among them.
  for (int k = 0; k < 512; ++k) i8.values.push_back(static_cast<int8_t>(k * 5));
  i8.coding.transform = IcdScaleOffset{-100.0f, 3.0f};
  i8.coding.fill = -128;
  check("signed", Field::make(FieldName::parse("RHOHV"), 0, 1, 128, mirvok_radar_core::model::FieldData(i8)));
  // Two-byte codes over a span small beside the gate count go through a table of that span,
  // others gate by gate.
  IntData<int16_t> i16;
  // 37 and 1100 share no factor, so the codes fill 9000 to 10099 without holes: 1100 codes against
  // 4000 gates. The fill code set next lies far outside; counted in, it would stretch the span to
  // 42868 codes.
  for (int k = 0; k < 4000; ++k) i16.values.push_back(static_cast<int16_t>(9000 + (k * 37) % 1100));
  i16.values[5] = -32768;
  i16.coding.transform = mirvok_radar_core::model::CfScaleOffset{1e-4, 0.0};
  i16.coding.fill = -32768;
  check("two bytes, small span", Field::make(FieldName::parse("RHOHV"), 0, 1, 200, mirvok_radar_core::model::FieldData(i16)));
  i16.coding.undetect = -32767;
  i16.values[6] = -32767;
  check("two bytes, markers outside the span", Field::make(FieldName::parse("RHOHV"), 0, 1, 200, mirvok_radar_core::model::FieldData(i16)));
  // This is an ordinary value, not a marker, so the span really grows to 9000 to 32767, or 23768
  // codes for 4000 gates.
  i16.values[7] = 32767;
  check("two bytes, wide span", Field::make(FieldName::parse("RHOHV"), 0, 1, 200, mirvok_radar_core::model::FieldData(i16)));
  // A gate count that is not a multiple of four, the largest code in the last gate.
  IntData<int16_t> odd;
  for (int k = 0; k < 1001; ++k) odd.values.push_back(static_cast<int16_t>(500 + k % 50));
  // 1001 is 4 × 250 + 1, so index 997 falls in the last full group of four and index 1000 is the
  // one left over. Missing either would give bounds narrower than the true 490 to 560.
  odd.values[997] = 490;
  odd.values[1000] = 560;
  odd.coding.transform = mirvok_radar_core::model::CfScaleOffset{1e-3, 0.0};
  odd.coding.fill = -32768;
  check("two bytes, bounds in the last gates", Field::make(FieldName::parse("RHOHV"), 0, 1, 7, mirvok_radar_core::model::FieldData(odd)));
  IntData<uint16_t> u16;
  // These codes exceed 32767, so reading them as signed would turn them negative. Unlike the
  // markers of the signed two-byte cases, the undetect code 60001 lies inside the span of 60000 to
  // 60299.
  for (int k = 0; k < 3000; ++k) u16.values.push_back(static_cast<uint16_t>(60000 + k % 300));
  u16.coding.transform = IcdScaleOffset{65000.0f, 0.0f};
  u16.coding.undetect = 60001;
  Field b = Field::make(FieldName::parse("RHOHV"), 0, 1, 100, mirvok_radar_core::model::FieldData(u16));
  b.absent_rows = {2, 29};
  // 3000 values fill 30 rows of 100 gates, so row 30 has no storage, next to row 29, which is
  // marked absent.
  b.rows = 31;
  check("two bytes unsigned, absent and missing rows", std::move(b));
}

}  // namespace texture_test
}  // namespace mirvok_radar_retrieve::sweep
