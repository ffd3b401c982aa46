// The codes as sent of the volume coverage pattern's enumerations: a recognised variant gives its
// code, an unrecognised code itself.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "mirvok_radar_io_nexrad/messages/raw_messages.h"
#include "mirvok_radar_io_nexrad/messages/vcp.h"

namespace mirvok_radar_io_nexrad::messages {

[[nodiscard]] inline uint16_t icd_code(const PatternType& p) {
  return p.known() ? uint16_t{2} : std::get<1>(p.value);
}
[[nodiscard]] inline uint8_t icd_code(const DopplerVelocityResolution& d) {
  if (!d.known()) return std::get<1>(d.value);
  return std::get<0>(d.value) == DopplerVelocityResolutionKnown::HalfMetrePerSecond ? 2 : 4;
}
[[nodiscard]] inline uint8_t icd_code(const PulseWidth& p) {
  if (!p.known()) return std::get<1>(p.value);
  return std::get<0>(p.value) == PulseWidthKnown::Short ? 2 : 4;
}
[[nodiscard]] inline uint8_t icd_code(const ChannelConfiguration& c) {
  return c.known() ? static_cast<uint8_t>(std::get<0>(c.value)) : std::get<1>(c.value);
}
[[nodiscard]] inline uint16_t icd_code(const WaveformType& w) {
  return w.known() ? static_cast<uint16_t>(static_cast<uint16_t>(std::get<0>(w.value)) + 1) : std::get<1>(w.value);
}
[[nodiscard]] inline bool is_waveform(const WaveformType& w, WaveformTypeKnown k) {
  return w.known() && std::get<0>(w.value) == k;
}

// A message owning `body`, as a stream yields a reassembled one.
[[nodiscard]] inline RawMessage owned_message(const MessageHeader& header, std::vector<std::byte> body,
                                              uint64_t offset = 0, uint64_t frames = 1) {
  RawMessage m;
  m.header = header;
  m.owned_body = std::move(body);
  m.body = Bytes(m.owned_body.data(), m.owned_body.size());
  m.offset = offset;
  m.segment_frames = frames;
  return m;
}

}  // namespace mirvok_radar_io_nexrad::messages
