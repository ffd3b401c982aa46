// Fuzzes decode_message over whole Level III files or messages, then renders what decodes (the
// debug form and the packet records of every layer and page) and converts products to volumes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

#include "mirvok_radar_io_level3/debug.h"
#include "mirvok_radar_io_level3/level3.h"
#include "mirvok_radar_io_level3/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvok_radar_io_level3;
  auto m = decode_message(std::as_bytes(std::span<const uint8_t>(data, size)));
  if (!m) {
    (void)m.error().message();
    return 0;
  }
  (void)debug::debug_string(*m);
  if (const auto* p = std::get_if<Level3Product>(&m->value)) {
    if (auto v = p->to_volume(); !v) (void)v.error().message();
    records::Records r;
    r.product_code = static_cast<uint16_t>(p->description.product_code);
    if (p->blocks.symbology) {
      for (size_t l = 0; l < p->blocks.symbology->layers.size(); ++l)
        for (size_t k = 0; k < p->blocks.symbology->layers[l].size(); ++k)
          if (!r.packet(fmt::format("s{}:{}", l, k), p->blocks.symbology->layers[l][k], false)) return 0;
    }
    if (p->blocks.graphic) {
      for (const auto& page : p->blocks.graphic->pages)
        for (size_t k = 0; k < page.packets.size(); ++k)
          if (!r.packet(fmt::format("g{}:{}", page.number, k), page.packets[k], true)) return 0;
    }
  }
  return 0;
}
