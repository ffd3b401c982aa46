// Reading every gate of a Level II-sized field (720 rays × 1832 gates): per gate through
// Field::gate, and per row through Field::read_row / read_row_values, for the storage kinds and
// codings readers produce.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "mirvok_radar_core/model/field.h"

namespace {

using namespace mirvok_radar_core::model;

// Both are 32-bit, so products that size a buffer are widened to size_t first. One pass over the
// field is 720 × 1832 = 1,319,040 gates.
constexpr uint32_t RAYS = 720;
constexpr uint32_t GATES = 1832;

// 37 shares no factor with 256, so each run of 256 gates holds every code once, including 0 and 1,
// which the coding sets apart from measured values.
Field u8_icd() {
  std::vector<uint8_t> codes(static_cast<size_t>(RAYS) * GATES);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 37 % 256);
  IntCoding<uint8_t> c{IcdScaleOffset{2.0f, 66.0f}, {}, uint8_t{0}, uint8_t{1}, {}};
  return Field::make(FieldName::parse("DBZH"), 0, 1, GATES, FieldData(IntData<uint8_t>{std::move(codes), c}));
}

// The codes run from -10000 to 9999, so -32768 never occurs. The subtraction wraps in size_t and
// the cast to int16_t brings it back: gate 0 gives -10000, which a scale of 0.01 turns into -100.
Field i16_cf() {
  std::vector<int16_t> codes(static_cast<size_t>(RAYS) * GATES);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<int16_t>(i * 131 % 20000 - 10000);
  IntCoding<int16_t> c{CfScaleOffset{0.01, 0.0, AttrWidth::F32}, {}, int16_t{-32768}, {}, {}};
  return Field::make(FieldName::parse("ZDR"), 0, 1, GATES, FieldData(IntData<int16_t>{std::move(codes), c}));
}

// Values climb from 0 to 99.9 in steps of 0.1 and start again every 1000 gates; none equals -9999.
Field f32_plain() {
  std::vector<float> values(static_cast<size_t>(RAYS) * GATES);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000) * 0.1f;
  return Field::make(FieldName::parse("RHOHV"), 0, 1, GATES,
                     FieldData(FloatData<float>{std::move(values), {-9999.0f, std::nullopt, std::nullopt}}));
}

// The field maker is a template argument, so each registration names its storage kind. It runs
// once, before the timed loop.
template <Field (*Make)()>
void per_gate(benchmark::State& state) {
  const Field f = Make();
  for (auto _ : state) {
    float sum = 0.0f;
    for (uint32_t r = 0; r < RAYS; ++r) {
      for (uint32_t g = 0; g < GATES; ++g) {
        const auto v = f.gate(r, g);
        // A reading must both exist and be a value before it joins the sum.
        if (v && v->is_value()) sum += v->value;
      }
    }
    // Without a use of the sum the optimiser could drop the whole read.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * RAYS * GATES);
}

template <Field (*Make)()>
void per_row(benchmark::State& state) {
  const Field f = Make();
  // Allocated once and overwritten by each row, which keeps allocation out of the timing.
  std::vector<GateReading> row(GATES);
  for (auto _ : state) {
    float sum = 0.0f;
    for (uint32_t r = 0; r < RAYS; ++r) {
      f.read_row(r, row);
      for (const auto& v : row) {
        if (v.is_value()) sum += v.value;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * RAYS * GATES);
}

// Nothing is added up here, unlike in the two benchmarks above; the floats just land in the row
// buffer.
template <Field (*Make)()>
void per_row_values(benchmark::State& state) {
  const Field f = Make();
  std::vector<float> row(GATES);
  for (auto _ : state) {
    f.read_row_values(0, row);
    for (uint32_t r = 0; r < RAYS; ++r) f.read_row_values(r, row);
    benchmark::DoNotOptimize(row.data());
  }
  state.SetItemsProcessed(state.iterations() * RAYS * GATES);
}

BENCHMARK(per_gate<u8_icd>);
BENCHMARK(per_row<u8_icd>);
BENCHMARK(per_row_values<u8_icd>);
BENCHMARK(per_gate<i16_cf>);
BENCHMARK(per_row<i16_cf>);
BENCHMARK(per_row_values<i16_cf>);
BENCHMARK(per_gate<f32_plain>);
BENCHMARK(per_row<f32_plain>);
BENCHMARK(per_row_values<f32_plain>);

}  // namespace

BENCHMARK_MAIN();
