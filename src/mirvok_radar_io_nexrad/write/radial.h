// One planned ray as the bytes of a Message 31 radial (frame prefix, message header, data
// header, constant blocks and moment blocks), its block layout, and fallible buffer growth.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/write/plan.h"

namespace mirvok_radar_io_nexrad::write {

inline constexpr size_t FRAME_PREFIX = 12;
inline constexpr size_t MESSAGE_HEADER = 16;
inline constexpr size_t DATA_HEADER = 72;
inline constexpr size_t MAX_RADIAL_BYTES = 65535;

void message_header(std::vector<uint8_t>& out, uint16_t size_halfwords, uint8_t channel, uint8_t message_type,
                    uint16_t sequence, uint32_t milliseconds, uint16_t julian_date, uint8_t segments,
                    uint16_t segment_number);

struct RadialLayout {
  std::vector<uint32_t> pointers;  // from the data header's first byte, in block order
  std::vector<uint32_t> sizes;
  size_t length = 0;               // data header to the end of the radial
};

[[nodiscard]] RadialLayout radial_layout(const SweepPlan& sweep, size_t ray);

// Appends bytes, growing the capacity to at least twice the old one (8 bytes at least); a
// reservation the allocator refuses leaves the buffer unchanged.
mirvok_radar_base::Status<WriteError> try_extend(std::vector<uint8_t>& buffer, std::span<const uint8_t> bytes);
// The same growth rule for `extra` more bytes without writing them.
mirvok_radar_base::Status<WriteError> try_reserve_more(std::vector<uint8_t>& buffer, size_t extra);

void encode_radial(const Plan& plan, const SweepPlan& sweep, size_t position, size_t ray, uint8_t radial_status,
                   uint16_t sequence, std::vector<uint8_t>& out);

}  // namespace mirvok_radar_io_nexrad::write
