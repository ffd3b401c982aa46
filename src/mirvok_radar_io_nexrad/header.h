// Shared pieces of every Level II read: the 24-byte Archive II volume header, the 16-byte message
// header, the wrapper kinds, the radial observer and the trimming rule of fixed-width texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/error.h"

namespace mirvok_radar_io_nexrad {

using mirvok_radar_base::Bytes;

// Fields at fixed offsets of a header or block, read through the bounds-checked cursor: a read
// that does not fit gives 0 and is remembered, and `check` turns the first one into a Truncated
// error naming the block and the offset, so a short header never reads as real values.
class FieldReader {
 public:
  explicit FieldReader(Bytes bytes, uint64_t base_offset = 0) : cursor_(bytes, base_offset) {}
  template <class T>
  [[nodiscard]] T at(size_t offset) {
    if (!cursor_.seek(offset)) return T{};
    return cursor_.be<T>().value_or(T{});
  }
  [[nodiscard]] mirvok_radar_base::Status<NexradError> check(std::string_view what) const {
    if (!cursor_.failed()) return {};
    const auto& f = *cursor_.failure();
    return std::unexpected(NexradError::truncated(what, f.offset, f.need, f.have));
  }

 private:
  mirvok_radar_base::ByteCursor cursor_;
};

inline constexpr size_t VOLUME_HEADER_BYTES = 24;
inline constexpr size_t MESSAGE_HEADER_BYTES = 16;

// Milliseconds since 1970-01-01T00:00:00Z, the instant form the reader computes with.
using InstantMs = int64_t;

// True when a millisecond instant lies inside the calendar's range (years -32767 to 32767).
[[nodiscard]] bool instant_representable(InstantMs ms);

// (julian_date - 1) days + milliseconds after the epoch, day 0 counting as day 1; nullopt when
// the instant is not representable.
[[nodiscard]] std::optional<InstantMs> julian_instant(uint64_t julian_date, uint64_t milliseconds);

struct VolumeHeader {
  std::string archive_name;  // trimmed tape name followed by the trimmed extension
  std::string icao;
  InstantMs time = 0;  // 0 (the epoch) when the date gives no representable instant
  uint32_t julian_date = 0;
  uint32_t milliseconds = 0;
};

struct MessageHeader {
  uint16_t size_halfwords = 0;
  uint8_t channel = 0;
  uint8_t message_type = 0;
  uint16_t sequence_number = 0;
  uint16_t julian_date = 0;
  uint32_t milliseconds = 0;
  uint16_t segment_count = 0;
  uint16_t segment_number = 0;

  // The message size in bytes, header included: with 65535 halfwords the 32-bit number of the
  // segment fields, else twice the halfwords.
  [[nodiscard]] uint64_t size_bytes() const {
    if (size_halfwords == 65535) return (uint64_t{segment_count} << 16) | segment_number;
    return uint64_t{size_halfwords} * 2;
  }
  // Framed by its own length rather than in a 2432-byte frame (Message 31 has its own test).
  [[nodiscard]] bool variable_length() const {
    return size_halfwords == 65535 || message_type == 29;
  }
  friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};

enum class Level2Wrapper : uint8_t { Gzip = 0, Bzip2WholeFile = 1, Bzip2Blocks = 2, Uncompressed = 3 };

[[nodiscard]] std::string_view wrapper_text(Level2Wrapper w);

namespace messages {
struct DecodedRadial;
}  // namespace messages

// Watches the Message 31 radials of a read: called with each radial body (the bytes after the
// message header) after the radial was decoded into the builder, with the sweep index and the
// ray's index within that sweep that the builder gave it, and the radial as the message decoding
// reads it, with where its rules fail (gate bytes borrow the body; a compressed radial is
// decompressed for it only when the observer `wants_radials`).
class RadialObserver {
 public:
  virtual ~RadialObserver() = default;
  virtual void message_31(Bytes body, size_t sweep_index, size_t ray_index,
                          const messages::DecodedRadial& radial) = 0;
  [[nodiscard]] virtual bool wants_radials() const { return true; }
};

// The observer of the full decode: observes nothing.
class NoObserver final : public RadialObserver {
 public:
  void message_31(Bytes, size_t, size_t, const messages::DecodedRadial&) override {}
  [[nodiscard]] bool wants_radials() const override { return false; }
};

[[nodiscard]] mirvok_radar_base::Result<VolumeHeader, NexradError> parse_volume_header(Bytes bytes);

// Reads the eight big-endian fields of the 16 header bytes (a fixed extent: never short).
[[nodiscard]] MessageHeader parse_message_header_bytes(std::span<const std::byte, MESSAGE_HEADER_BYTES> bytes);

// Lossy UTF-8, NULs stripped from both ends, then whitespace stripped from both ends.
[[nodiscard]] std::string ascii_trim(Bytes bytes);

}  // namespace mirvok_radar_io_nexrad
