// The raw message stream: the messages of an unwrapped Level II message stream one at a time,
// segmented messages reassembled, damaged framing reported in stream order without stopping.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/error.h"
#include "mirvok_radar_io_nexrad/header.h"

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::Bytes;

struct RawMessage {
  MessageHeader header;  // of the first segment for a reassembled message
  // The body: borrowed from the stream for a one-frame message, owned when reassembled.
  Bytes body;
  std::vector<std::byte> owned_body;
  uint64_t offset = 0;          // of the (first) message header within the stream
  uint64_t segment_frames = 1;  // frames the message was joined from

  RawMessage() = default;
  RawMessage(RawMessage&& o) noexcept { *this = std::move(o); }
  RawMessage& operator=(RawMessage&& o) noexcept;
  RawMessage(const RawMessage&) = delete;
  RawMessage& operator=(const RawMessage&) = delete;
};

using RawItem = mirvok_radar_base::Result<RawMessage, NexradError>;

class RawMessages {
 public:
  // `stream` must outlive the iterator: one-frame bodies refer to it.
  explicit RawMessages(Bytes stream) : stream_(stream) {}

  // The next message or error in stream order; nullopt at the end (and every call after).
  std::optional<RawItem> next();

 private:
  struct Pending {
    std::vector<std::byte> body;
    MessageHeader header;
    uint64_t offset = 0;
    uint64_t joined = 0;
    uint16_t next_number = 0;
    uint16_t total = 0;
  };
  struct Orphans {
    uint64_t offset = 0;
    uint16_t total = 0;
    uint16_t first = 0;
    uint16_t last = 0;
    uint8_t type = 0;
  };

  void finish(std::optional<NexradError> error);
  void flush_pending();
  void flush_orphans();
  void segment(const MessageHeader& h, uint64_t header_offset, Bytes body);

  Bytes stream_;
  uint64_t position_ = 0;
  bool finished_ = false;
  std::deque<RawItem> queue_;
  std::optional<Pending> pending_;
  std::optional<Orphans> orphans_;
};

}  // namespace mirvok_radar_io_nexrad::messages
