// One display packet of a symbology layer or graphic page, and the packet walk that cuts a
// layer or page into packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_level3/budget.h"
#include "mirvok_radar_io_level3/packets/contour.h"
#include "mirvok_radar_io_level3/packets/generic.h"
#include "mirvok_radar_io_level3/packets/irm.h"
#include "mirvok_radar_io_level3/packets/radial.h"
#include "mirvok_radar_io_level3/packets/raster.h"
#include "mirvok_radar_io_level3/packets/symbols.h"
#include "mirvok_radar_io_level3/packets/text.h"
#include "mirvok_radar_io_level3/packets/vectors.h"

namespace mirvok_radar_io_level3::packets {

using radial::RadialPacket;
using raster::DigitalPrecipPacket;
using raster::RasterPacket;
using generic::GenericPacket;
using text::TextPacket;
using symbols::SymbolPacket;
using vectors::VectorPacket;
using contour::ContourPacket;
using irm::IrmPacket;

// A packet of a code without a length rule: it and everything after it in its layer or page.
struct UnknownPacket {
  uint16_t code = 0;
  std::vector<uint8_t> bytes{};
  friend bool operator==(const UnknownPacket&, const UnknownPacket&) = default;
};

struct Packet {
  std::variant<RadialPacket, RasterPacket, DigitalPrecipPacket, GenericPacket, TextPacket, SymbolPacket, VectorPacket,
               ContourPacket, IrmPacket, UnknownPacket>
      value;
};

// Decodes the packets of one layer or page; `base_offset` places its first byte in the product
// for the positions in messages.
[[nodiscard]] mirvok_radar_base::Result<std::vector<Packet>, Level3Error> decode_packets(mirvok_radar_base::Bytes bytes,
                                                                                        size_t base_offset,
                                                                                        budget::Budget& budget);

}  // namespace mirvok_radar_io_level3::packets
