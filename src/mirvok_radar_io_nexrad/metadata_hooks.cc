// Bodies of the metadata hooks as far as the read path needs them: messages are kept as they
// come, attached by the metadata passthrough.
#include "mirvok_radar_io_nexrad/metadata_hooks.h"

#include <limits>

#include "mirvok_radar_io_nexrad/radial_extras.h"

namespace mirvok_radar_io_nexrad::passthrough {

// Keeps a message of another type than 31 by copying its header, offset, frame count and body; the
// bytes, budget and counter arguments are left untouched.
void MetadataMessages::handle(messages::RawMessage message, std::span<const uint8_t>,
                              mirvok_radar_core::DecodeBudget&, uint64_t&) {
  // Message 31 frames carry nothing for the passthrough.
  if (message.header.message_type == 31) return;
  KeptMessage k;
  k.header = message.header;
  k.offset = message.offset;
  k.segment_frames = message.segment_frames;
  const auto* src = reinterpret_cast<const uint8_t*>(message.body.data());
  // The body is copied byte by byte, so the kept message does not depend on the source bytes after
  // this call.
  k.body.assign(src, src + message.body.size());
  messages.push_back(std::move(k));
}

void MetadataMessages::attach(MetadataMessages, model::Volume&) {}

// Builds the list in a fixed order: long_name, units, comment. Empty units leave that attribute
// out, while an empty long_name or comment is still written.
model::Attrs attrs(std::string_view units, std::string_view long_name, std::string comment) {
  model::Attrs a;
  a.emplace_back("long_name", model::AttrValue(long_name));
  if (!units.empty()) a.emplace_back("units", model::AttrValue(units));
  a.emplace_back("comment", model::AttrValue(std::move(comment)));
  return a;
}

// Makes a one-dimensional variable that takes over the values and attributes it is given.
model::ExtraVariable vector(std::string_view name, std::string_view dimension, model::ArrayBuf values,
                            model::Attrs attrs) {
  model::ExtraVariable v;
  v.name = std::string(name);
  v.dims = {std::string(dimension)};
  // The length must be read before the values are moved out below.
  const size_t n = values.len();
  // A length above 4294967295 is clamped to that number instead of wrapping in the 32-bit shape.
  v.shape = {static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()))};
  v.values = std::move(values);
  v.attrs = std::move(attrs);
  return v;
}

}  // namespace mirvok_radar_io_nexrad::passthrough

namespace mirvok_radar_io_nexrad::radial_extras {

std::optional<std::string> RayColumns::attach(RayColumns, std::vector<mirvok_radar_core::model::RadarCalibration>&,
                                              mirvok_radar_core::model::Sweep&, std::unordered_map<CalibrationKey, uint32_t, KeyHash>&,
                                              mirvok_radar_core::DecodeBudget&) {
  return std::nullopt;
}

}  // namespace mirvok_radar_io_nexrad::radial_extras
