// Fuzzes the decoding of a RawMessage (RawMessage::decode): the first input byte is the message type, the second the redundant
// channel byte, the rest the message body.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mirvok_radar_io_nexrad/messages/raw_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvok_radar_io_nexrad::messages;
  if (size < 2) return 0;
  mirvok_radar_io_nexrad::MessageHeader h;
  h.message_type = data[0];
  h.channel = data[1];
  const auto* body = reinterpret_cast<const std::byte*>(data + 2);
  auto r = decode(owned_message(h, std::vector<std::byte>(body, body + (size - 2))));
  if (!r) (void)r.error().message();
  return 0;
}
