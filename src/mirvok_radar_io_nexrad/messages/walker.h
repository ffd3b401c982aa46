// Walks a Level II file of any shape message by message: removes a whole-file wrapper, steps
// over a volume header, decodes LDM records and hands the message stream to RawMessages. Reads
// files the volume reader refuses (real-time chunks after the first, model-data files).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/error.h"
#include "mirvok_radar_io_nexrad/messages/raw_messages.h"

namespace mirvok_radar_io_nexrad::bzip2_prefix {

// The 32 bits `bit` bits into `bytes`, most significant bit first; none past the end.
[[nodiscard]] std::optional<uint32_t> bits_at(mirvok_radar_base::Bytes bytes, uint64_t bit);

}  // namespace mirvok_radar_io_nexrad::bzip2_prefix

namespace mirvok_radar_io_nexrad::messages {

using ByteBuffer = std::vector<uint8_t>;
template <class T>
using Result = mirvok_radar_base::Result<T, NexradError>;

inline constexpr uint64_t METADATA_RECORD_BYTES = 325'888;
inline constexpr uint64_t METADATA_READ_AHEAD = 325'912;

// 24 when `bytes` start with an Archive II volume header, else 0.
[[nodiscard]] size_t volume_header_len(Bytes bytes);

// The whole-file gzip or bzip2 wrapper removed; none when the input is not wrapped.
Result<std::optional<ByteBuffer>> expand_whole_file(Bytes bytes, std::string_view what);

// The LDM records of a headerless record stream from offset 0; none unless bytes 4-6 are "BZh".
Result<std::optional<std::vector<Bytes>>> ldm_blocks(Bytes bytes);

// The decoded first LDM record of a record stream that starts at offset 0.
Result<ByteBuffer> first_ldm_record(Bytes bytes);

// The metadata record (the first 134 frames' message stream) of a file in any shape, decoding
// as little of a large wrapped file as it can.
struct MetadataRecord {
  ByteBuffer owned;
  Bytes bytes;  // into the input, or into `owned`
};
Result<MetadataRecord> metadata_record(Bytes file);

// A RawMessages walk over a whole file.
class MessageWalker {
 public:
  // Prepares the message stream; the walker owns a decoded stream, else borrows `file`.
  static Result<MessageWalker> open(Bytes file);
  std::optional<RawItem> next() { return messages_.next(); }
  [[nodiscard]] Bytes stream() const { return stream_; }

  MessageWalker(MessageWalker&& o) noexcept;
  MessageWalker(const MessageWalker&) = delete;

 private:
  MessageWalker(ByteBuffer owned, Bytes stream);
  ByteBuffer owned_;
  Bytes stream_;
  RawMessages messages_;
};

}  // namespace mirvok_radar_io_nexrad::messages
