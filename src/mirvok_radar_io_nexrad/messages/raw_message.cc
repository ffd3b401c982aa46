/*
 * Picks a decoder by message type and converts each decoder's own result type into one
 * `MessageBody` variant. Small bodies go in by value through `wrap`, while the alternatives
 * declared as `unique_ptr` go through `boxed`. A message with no decoder here becomes `NotParsed`
 * and takes the whole `RawMessage` with it. A decoder's error leaves the switch unreturned and
 * gains the message's type and offset in one place at the end.
 */
#include "mirvok_radar_io_nexrad/messages/raw_message.h"

#include <fmt/format.h>

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::fail;

namespace {

template <class T>
mirvok_radar_base::Result<MessageBody, NexradError> wrap(mirvok_radar_base::Result<T, NexradError> r) {
  if (!r) return fail(std::move(r).error());
  return MessageBody{std::move(*r)};
}

// Moves the decoded value to the heap, since the variant holds this type as a `unique_ptr`; an
// error passes through unchanged.
template <class T>
mirvok_radar_base::Result<MessageBody, NexradError> boxed(mirvok_radar_base::Result<T, NexradError> r) {
  if (!r) return fail(std::move(r).error());
  return MessageBody{std::make_unique<T>(std::move(*r))};
}

}  // namespace

mirvok_radar_base::Result<std::pair<MessageHeader, MessageBody>, NexradError> decode(RawMessage message) {
  // Copied because the `NotParsed` branches move `message` away, and the header is still returned
  // afterwards.
  const MessageHeader header = message.header;
  const Bytes b = message.body;
  mirvok_radar_base::Result<MessageBody, NexradError> body =
      fail(NexradError::invalid(0, "not decoded"));
  switch (header.message_type) {
    case 2: body = wrap(decode_rda_status(b, open_rda(header))); break;
    case 3:
      // Without the Open RDA bit the body is kept undecoded, which counts as success and not as an
      // error.
      if (open_rda(header)) body = boxed(PerformanceMaintenance::decode(b));
      else body = MessageBody{NotParsed{std::move(message)}};
      break;
    case 4:
    case 10: body = wrap(decode_console(b)); break;
    case 5:
    case 7: body = wrap(VolumeCoveragePattern::decode(b)); break;
    case 6: body = wrap(decode_control_commands(b)); break;
    case 8: body = wrap(decode_censor_zones(b)); break;
    case 9: body = wrap(decode_request(b)); break;
    case 11:
    case 12: body = wrap(decode_loopback(b)); break;
    case 13: body = wrap(decode_bypass_map(b)); break;
    case 15: body = wrap(decode_clutter_filter_map(b)); break;
    case 18:
      if (open_rda(header)) body = boxed(RdaAdaptationData::decode(b));
      else body = MessageBody{NotParsed{std::move(message)}};
      break;
    case 31: {
      // The body may be borrowed from the stream; the decoded radial takes its own copy.
      auto radial = DigitalRadarDataGeneric::decode(b);
      if (radial) body = boxed(mirvok_radar_base::Result<DigitalRadarDataGeneric, NexradError>(
                      DigitalRadarDataGeneric::into_owned(std::move(*radial))));
      else body = fail(std::move(radial).error());
      break;
    }
    case 32: body = wrap(decode_prf_data(b)); break;
    case 33: {
      auto log = RdaLogData::decode_limited(b, RDA_LOG_LIMIT);
      if (log) body = MessageBody{std::move(log->first)};
      else body = fail(std::move(log).error());
      break;
    }
    default: body = MessageBody{NotParsed{std::move(message)}}; break;
  }
  if (!body) {
    // `message` is still intact here: the branches that move it away set a successful body.
    return fail(NexradError::invalid(
        message.offset,
        fmt::format("message type {}: {}", header.message_type, body.error().message())));
  }
  return std::pair{header, std::move(*body)};
}

}  // namespace mirvok_radar_io_nexrad::messages
