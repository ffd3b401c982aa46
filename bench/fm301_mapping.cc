// Speed of laying a large field out on [ray, range] (apply_mapping) against a plain memcpy of
// the same output bytes (rates are output bytes per second), and of building the view of a
// large volume, which copies no field storage.
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include <benchmark/benchmark.h>

#include "mirvok_radar_core/fm301/layout.h"
#include "mirvok_radar_core/model/volume.h"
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

// A Level II-sized volume: 14 sweeps of 720 rays, six 8-bit fields of 1832 gates each
// (about 110 MB of field storage), rays starting at 90 degrees.
const model::Volume& large_volume() {
  static const model::Volume volume = [] {
    model::Volume v;
    v.provenance.source_format = model::SourceFormat::NexradLevel2;
    for (uint32_t i = 0; i < 14; ++i) {
      model::Sweep s;
      s.sweep_number = i;
      for (uint32_t r = 0; r < 720; ++r) {
        s.push_ray(r * 0.05, static_cast<float>((r + 180) % 720) * 0.5f, 0.5f + static_cast<float>(i));
      }
      s.range = model::RangeCoord(model::UniformRange{GATES, 2125.0, 250.0});
      for (const char* name : {"DBZH", "VRADH", "WRADH", "ZDR", "PHIDP", "RHOHV"}) {
        model::IntCoding<uint8_t> c;
        c.transform = model::IcdScaleOffset{2.0f, 66.0f};
        c.fill = 0;
        c.range_folded = 1;
        std::vector<uint8_t> codes(720 * std::size_t{GATES}, 7);
        (void)s.add_field(model::Field::make(model::FieldName::parse(name), 0, 1, GATES,
                                             model::FieldData(model::IntData<uint8_t>{std::move(codes), c})));
      }
      v.sweeps.push_back(std::move(s));
    }
    return v;
  }();
  return volume;
}

void BM_BuildView(benchmark::State& state) {
  const model::Volume& v = large_volume();
  const fm301::ViewOptions options{state.range(0) != 0, state.range(0) == 0, false};
  for (auto _ : state) {
    auto view = fm301::VolumeView::build(v, options, nullptr);
    benchmark::DoNotOptimize(view);
  }
}

}  // namespace

// 0: "xradar" with rays sorted by azimuth; 1: "wmo" in time order.
BENCHMARK(BM_BuildView)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy<uint8_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyMapping<uint8_t>)->Args({1, 0})->Args({1, 1})->Args({2, 1})->Args({4, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy<uint16_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyMapping<uint16_t>)->Args({1, 0})->Args({1, 1})->Args({2, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy<float>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyMapping<float>)->Args({1, 0})->Args({1, 1})->Args({2, 1})->Args({4, 1})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
