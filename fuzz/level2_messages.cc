// Fuzzes RawMessage::decode: the first input byte is the message type, the second the redundant
// channel byte, the rest the message body.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mirvok_radar_io_nexrad/messages/raw_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvok_radar_io_nexrad::messages;
  if (size < 2) return 0;
  RawMessage m;
  m.header.message_type = data[0];
  m.header.channel = data[1];
  const auto* body = reinterpret_cast<const std::byte*>(data + 2);
  m.body = BodyBytes::owned(std::vector<std::byte>(body, body + (size - 2)));
  auto r = RawMessage::decode(std::move(m));
  if (!r) (void)r.error().message();
  return 0;
}
