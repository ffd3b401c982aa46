// Any bytes as a colour-table text, read with the built-in tables' default and a palette
// file's: the parser returns a table or an error, and a table samples every value without
// crashing, its sampler agreeing with the direct form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mirvok_radar_render/color/sampler.h"
#include "mirvok_radar_render/color/table.h"

using namespace mirvok_radar_render::color;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const SampleMode& mode : {SampleMode(Stepped{}), SampleMode(Banded{})}) {
    auto table = ColorTable::parse_with_default_mode("fuzz", text, mode);
    if (!table) {
      (void)table.error().message();
      continue;
    }
    const auto sampler = table->sampler();
    const auto& stops = table->stops();
    for (size_t i = 0; i < stops.size() && i < 64; ++i) {
      for (float x : {stops[i].value, stops[i].value + 0.5f, stops[i].value - 1e-3f}) {
        if (sampler.sample(x) != table->sample(x)) std::abort();
      }
    }
  }
  return 0;
}
