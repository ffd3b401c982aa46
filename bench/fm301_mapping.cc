// Speed of laying a large field out on [ray, range] (apply_mapping) against a plain memcpy of
// the same output bytes. Rates are output bytes per second.
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include <benchmark/benchmark.h>

#include "mirvok_radar_core/fm301/layout.h"
#include "mirvok_radar_core/fm301/model_access.h"

namespace fm301 = mirvok_radar_core::fm301;
namespace model = mirvok_radar_core::model;

namespace {

constexpr std::size_t RAYS = 7200;  // ten 720-ray sweeps' worth of rows
constexpr std::size_t GATES = 1832;

template <class T>
struct Field {
  std::vector<T> values;
  std::vector<uint32_t> order;
  Field(std::size_t gates) : values(RAYS * gates), order(RAYS) {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<T>(i % 200);
    // A rotated order, as when a PPI that starts at 90 degrees is sorted by azimuth.
    for (std::size_t i = 0; i < RAYS; ++i) order[i] = static_cast<uint32_t>((i + RAYS / 4) % RAYS);
  }
};

template <class T>
void BM_ApplyMapping(benchmark::State& state) {
  const auto stride = static_cast<uint32_t>(state.range(0));
  const bool ordered = state.range(1) != 0;
  const std::size_t native = GATES / stride;
  static const Field<T> field(GATES);
  const fm301::ArrayRef src{std::span<const T>(field.values.data(), RAYS * native)};
  for (auto _ : state) {
    model::ArrayBuf out = fm301::apply_mapping(src, RAYS, native, 0, stride, GATES,
                                               fm301::access::scalar<T>(T{0}),
                                               ordered ? field.order.data() : nullptr,
                                               ordered ? field.order.size() : 0);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * RAYS * GATES * sizeof(T)));
}

template <class T>
void BM_Memcpy(benchmark::State& state) {
  static const Field<T> field(GATES);
  // A fresh uninitialised destination each time, as apply_mapping allocates its output.
  for (auto _ : state) {
    std::unique_ptr<T[]> out(new T[field.values.size()]);
    std::memcpy(out.get(), field.values.data(), field.values.size() * sizeof(T));
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * field.values.size() * sizeof(T)));
}

}  // namespace

BENCHMARK(BM_Memcpy<uint8_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyMapping<uint8_t>)->Args({1, 0})->Args({1, 1})->Args({2, 1})->Args({4, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy<uint16_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyMapping<uint16_t>)->Args({1, 0})->Args({1, 1})->Args({2, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy<float>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyMapping<float>)->Args({1, 0})->Args({1, 1})->Args({2, 1})->Args({4, 1})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
