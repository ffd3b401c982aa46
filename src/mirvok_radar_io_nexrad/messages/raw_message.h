// One Level II message as found in a message stream, and its decoding by message type into a
// typed body.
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
#include "mirvok_radar_io_nexrad/messages/performance.h"
#include "mirvok_radar_io_nexrad/messages/records.h"
#include "mirvok_radar_io_nexrad/messages/vcp.h"

namespace mirvok_radar_io_nexrad::messages {

// Body bytes that are either owned (a message joined from segments) or borrowed from the input.
class BodyBytes {
 public:
  BodyBytes() = default;
  static BodyBytes borrowed(Bytes b) {
    BodyBytes x;
    x.view_ = b;
    return x;
  }
  static BodyBytes owned(std::vector<std::byte> v) {
    BodyBytes x;
    x.owned_ = std::move(v);
    x.view_ = x.owned_;
    return x;
  }
  BodyBytes(BodyBytes&& o) noexcept { *this = std::move(o); }
  BodyBytes& operator=(BodyBytes&& o) noexcept {
    const bool own = o.view_.data() == o.owned_.data() && !o.owned_.empty();
    owned_ = std::move(o.owned_);
    view_ = own ? Bytes(owned_) : o.view_;
    o.view_ = {};
    return *this;
  }
  BodyBytes(const BodyBytes&) = delete;
  BodyBytes& operator=(const BodyBytes&) = delete;

  [[nodiscard]] Bytes bytes() const { return view_; }
  [[nodiscard]] bool is_owned() const { return !owned_.empty(); }

 private:
  std::vector<std::byte> owned_;
  Bytes view_;
};


// A Message 31 radial kept whole; its blocks are decoded by the radial decoder.
struct DigitalRadarDataGeneric {
  std::vector<std::byte> body;
};

// A message without a decoded form: its body as it came.
struct NotParsed {
  BodyBytes body;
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

struct RawMessage {
  MessageHeader header;
  BodyBytes body;       // the bytes after the 16-byte message header
  uint64_t offset = 0;  // of the (first) header in the stream
  uint64_t frames = 1;  // frames the message was joined from

  // Decodes the body by message type; a body error is returned as InvalidMessage at the
  // message's stream offset with "message type {}: {}" (the type, the decoder's full text).
  [[nodiscard]] static mirvok_radar_base::Result<std::pair<MessageHeader, MessageBody>, NexradError>
  decode(RawMessage message);
};

// An Open RDA sets bit 3 of the redundant channel byte.
[[nodiscard]] inline bool open_rda(const MessageHeader& h) { return (h.channel & 8) != 0; }


}  // namespace mirvok_radar_io_nexrad::messages
