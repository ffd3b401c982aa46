// The typed body of a Level II message and the decoding of a RawMessage into it by message type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/error.h"
#include "mirvok_radar_io_nexrad/header.h"
#include "mirvok_radar_io_nexrad/messages/adaptation.h"
#include "mirvok_radar_io_nexrad/messages/msg31_blocks.h"
#include "mirvok_radar_io_nexrad/messages/performance.h"
#include "mirvok_radar_io_nexrad/messages/raw_messages.h"
#include "mirvok_radar_io_nexrad/messages/records.h"
#include "mirvok_radar_io_nexrad/messages/vcp.h"
#include "mirvok_radar_io_nexrad/messages/vcp_codes.h"

namespace mirvok_radar_io_nexrad::messages {

// A message without a decoded form: the message taken over as it came (its body owned or
// borrowed), without a copy.
struct NotParsed {
  RawMessage message;
  [[nodiscard]] Bytes bytes() const { return message.body; }
};

// The decoded body, one alternative per kind, in message-type order.
using MessageBody = std::variant<RdaStatus,                                // 2
                                 std::unique_ptr<PerformanceMaintenance>,  // 3, Open RDA
                                 ConsoleMessage,                           // 4, 10
                                 VolumeCoveragePattern,                    // 5, 7
                                 RdaControlCommands,                       // 6
                                 ClutterCensorZones,                       // 8
                                 RequestForData,                           // 9
                                 LoopbackMessage,                          // 11, 12
                                 ClutterFilterBypassMap,                   // 13
                                 ClutterFilterMap,                         // 15
                                 std::unique_ptr<RdaAdaptationData>,       // 18, Open RDA
                                 std::unique_ptr<DigitalRadarDataGeneric>,  // 31
                                 RdaPrfData,                               // 32
                                 RdaLogData,                               // 33
                                 NotParsed>;                               // any other

// Decodes the body of `message` by its type (RawMessage::decode); a body error is returned as
// InvalidMessage at the message's stream offset with "message type {}: {}" (the type, the
// decoder's full text).
[[nodiscard]] mirvok_radar_base::Result<std::pair<MessageHeader, MessageBody>, NexradError> decode(
    RawMessage message);


// An Open RDA sets bit 3 of the redundant channel byte.
[[nodiscard]] inline bool open_rda(const MessageHeader& h) { return (h.channel & 8) != 0; }


}  // namespace mirvok_radar_io_nexrad::messages
