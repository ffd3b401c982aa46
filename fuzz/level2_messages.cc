// Fuzzes the decoding of a RawMessage (RawMessage::decode) and the passthrough of what decodes:
// the first input byte is the message type, the second the redundant channel byte, the rest the
// message body.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mirvok_radar_io_nexrad/messages/raw_message.h"
#include "mirvok_radar_io_nexrad/passthrough/metadata_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvok_radar_io_nexrad;
  if (size < 2) return 0;
  MessageHeader h;
  h.message_type = data[0];
  h.channel = data[1];
  h.julian_date = 20000;
  const auto* body = reinterpret_cast<const std::byte*>(data + 2);
  std::vector<std::byte> bytes(body, body + (size - 2));
  auto r = messages::decode(messages::owned_message(h, bytes));
  if (!r) {
    (void)r.error().message();
    return 0;
  }
  passthrough::MetadataMessages m;
  uint64_t allowance = 1 << 20;
  m.collect(messages::owned_message(h, bytes), bytes, allowance);
  std::vector<passthrough::ExtraVariable> out;
  m.append_variables(out, 0);
  for (const auto& v : out) {
    if (!v.shape_matches()) __builtin_trap();
  }
  return 0;
}
