// Byte sources the frame walk reads through, addressed by absolute offsets in the unwrapped
// message stream: bytes in memory, and gzip or whole-file bzip2 wrappers decoded on demand
// into a window that drops what lies before the current frame.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/large_buffer.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/bzip2_stream.h"
#include "mirvok_radar_io_nexrad/error.h"

namespace mirvok_radar_io_nexrad {

using mirvok_radar_base::Result;
using mirvok_radar_base::Status;

// The most decoded bytes a whole-file wrapper (or all LDM records of a volume) may produce.
inline constexpr uint64_t WRAPPER_LIMIT = 536'870'912;

class RecordBytes {
 public:
  virtual ~RecordBytes() = default;
  // The bytes [start, end), or InvalidMessage when they are not all held.
  virtual Result<Bytes, NexradError> get(uint64_t start, uint64_t end) = 0;
  // Makes bytes available up to `end` where possible; answers the end of the available bytes
  // (never beyond `end`).
  virtual Result<uint64_t, NexradError> extend_to(uint64_t end) = 0;
  // Bytes before `offset` are no longer needed.
  virtual void keep_from(uint64_t offset) = 0;

  // How the frame walk meets the edges of this source's data. The defaults are those of an
  // Archive II stream held whole or unwrapped on demand; LDM records override them.

  // Frames must be whole: a frame prefix, an empty frame or a metadata message cut by the end of
  // the data is a Truncated error rather than the end of the walk.
  [[nodiscard]] virtual bool whole_frames() const { return false; }
  // An error of `extend_to` that means the input really ended (after which a walk that has
  // radials keeps them, the cut named).
  [[nodiscard]] virtual bool ends_input(const NexradError&) const { return false; }
  // Whether a Message 31 frame at `frame_start` (frame `frame_index`) is framed by its own length;
  // nullopt: the walk decides from the data.
  [[nodiscard]] virtual std::optional<bool> message31_variable(uint64_t, uint64_t) { return std::nullopt; }
  // After the metadata record, a message size of 0 in the frame at `frame_start`: nullopt when
  // only zero bytes follow (padding ends the data), else the text of the error.
  virtual Result<std::optional<std::string>, NexradError> data_after_empty_frame(uint64_t frame_start,
                                                                                 uint64_t frame_index);
};

// The error of bytes asked for outside the ones a source holds.
[[nodiscard]] NexradError bytes_outside(uint64_t start, uint64_t end, uint64_t first, uint64_t last);

class SliceRecordBytes final : public RecordBytes {
 public:
  explicit SliceRecordBytes(Bytes bytes) : bytes_(bytes) {}
  Result<Bytes, NexradError> get(uint64_t start, uint64_t end) override;
  Result<uint64_t, NexradError> extend_to(uint64_t end) override {
    return end < bytes_.size() ? end : uint64_t{bytes_.size()};
  }
  void keep_from(uint64_t) override {}

 private:
  Bytes bytes_;
};

// Grows `window` to `length` with zero bytes; the error text is
// "{}: cannot reserve decoded buffer: {}".
[[nodiscard]] std::optional<std::string> resize_zeroed(ByteBuffer& window, size_t length,
                                                       std::string_view what);

// How many times this process began inflating a gzip payload (every place that does counts
// itself here): a seam for tests that a read inflates its input once.
[[nodiscard]] uint64_t gzip_payload_inflations();
void count_gzip_payload_inflation();


// A decode window: always written before it is read, large blocks on huge pages.
using WindowBuffer = mirvok_radar_base::LargeByteBuffer;

// The size field of the last gzip member when it can size an output buffer: inputs of at least
// 20 bytes whose field is at most 1032 times the input length and at most `limit`; else 0.
[[nodiscard]] uint64_t gzip_size_hint(Bytes input, uint64_t limit);

// A gzip fault placed in the input and in the inflated stream:
// "{what}: {reason} (gzip member at input byte {member}, inflated stream offset {inflated})".
[[nodiscard]] std::string gzip_fault(std::string_view what, std::string_view reason, uint64_t member_offset,
                                     uint64_t inflated_offset);

struct WholeMember {
  size_t consumed = 0;  // input bytes of the member
  size_t produced = 0;  // bytes written to the output
};
// The gzip member at the start of `input` inflated at once into `out` when it fits there (its
// CRC and size field checked). nullopt: inflate it step by step with zlib, which also names
// any fault; a header carrying its own CRC is left to zlib too, which tests it.
[[nodiscard]] std::optional<WholeMember> inflate_member_whole(Bytes input, std::span<uint8_t> out);

// One or more gzip members inflated into a window: each member whole when the last member's
// size field gives room for it, else step by step into a sliding window.
class GzipRecordBytes final : public RecordBytes {
 public:
  explicit GzipRecordBytes(Bytes input, std::string_view what = "gzip radar payload",
                           uint64_t limit = WRAPPER_LIMIT);
  ~GzipRecordBytes() override;
  GzipRecordBytes(const GzipRecordBytes&) = delete;
  GzipRecordBytes& operator=(const GzipRecordBytes&) = delete;

  Result<Bytes, NexradError> get(uint64_t start, uint64_t end) override;
  Result<uint64_t, NexradError> extend_to(uint64_t end) override;
  void keep_from(uint64_t offset) override {
    if (offset > keep_from_) keep_from_ = offset;
  }

  // Decodes the next piece; the error text is stored and final.
  std::optional<std::string> inflate_more();
  // Decodes the rest (discarding it) and answers the walk's result, or the wrapper's error.
  template <class T>
  Result<T, NexradError> finish_after(Result<T, NexradError> result);
  // Inflates everything left into the window, keeping all of it (the LDM-in-gzip case).
  Status<NexradError> decode_all();
  [[nodiscard]] bool done() const { return done_; }
  // The decoded bytes held, from the start of the stream when nothing was dropped.
  [[nodiscard]] Bytes held() const { return {reinterpret_cast<const std::byte*>(window_.data()), filled_}; }
  [[nodiscard]] uint64_t base() const { return base_; }

 private:
  bool start_member();
  // After a member's end: the next member, or the end of the stream.
  std::optional<std::string> next_member();
  Status<NexradError> drain();

  WindowBuffer window_;  // bytes past `filled_` are unset
  uint64_t filled_ = 0;
  uint64_t base_ = 0;
  uint64_t keep_from_ = 0;
  uint64_t limit_;
  std::string what_;
  Bytes input_;
  uint64_t input_size_ = 0;     // of the whole input, to place a member in it
  uint64_t member_offset_ = 0;  // where the current member starts in the input
  z_stream z_{};
  bool z_live_ = false;
  bool member_fresh_ = false;  // nothing of the current member has been inflated yet
  uint64_t size_hint_ = 0;     // 0: members are inflated step by step
  std::optional<std::string> error_;
  bool done_ = false;
};

// A whole-file bzip2 wrapper decoded block by block, each block rewrapped as a one-block stream;
// any doubt falls back to decoding the whole input at once. Concatenated streams (as parallel
// compressors write) are followed to the last one.
class Bzip2RecordBytes final : public RecordBytes {
 public:
  explicit Bzip2RecordBytes(Bytes input, std::string_view what = "whole-file bzip2 radar payload",
                            uint64_t limit = WRAPPER_LIMIT);
  [[nodiscard]] bool done() const { return done_; }

  Result<Bytes, NexradError> get(uint64_t start, uint64_t end) override;
  Result<uint64_t, NexradError> extend_to(uint64_t end) override;
  void keep_from(uint64_t offset) override {
    if (offset > keep_from_) keep_from_ = offset;
  }

  void decode_next_block();
  void decode_whole();
  template <class T>
  Result<T, NexradError> finish_after(Result<T, NexradError> result);
  Status<NexradError> decode_all();
  [[nodiscard]] Bytes held() const { return view_of(out_); }
  [[nodiscard]] uint64_t base() const { return base_; }
  [[nodiscard]] ByteBuffer take_window() { return std::move(out_); }

 private:
  ByteBuffer out_;
  uint64_t base_ = 0;
  uint64_t keep_from_ = 0;
  uint64_t limit_;
  std::string what_;
  Bytes input_;
  std::byte digit_{0};
  uint64_t next_bit_ = 32;
  uint32_t combined_crc_ = 0;
  MagicFinder finder_;
  // Where the block-wise decode stopped before falling back: the input byte of the block (or of
  // the end-of-stream marker) and the decoded bytes before it, for the fall-back's error text.
  std::optional<std::pair<uint64_t, uint64_t>> stopped_at_;
  // Whether an end-of-stream marker with its whole CRC lies in the input at or after the bit.
  [[nodiscard]] bool ends_after(uint64_t from_bit) const;
  std::optional<std::string> error_;
  bool done_ = false;
};

template <class T>
Result<T, NexradError> GzipRecordBytes::finish_after(Result<T, NexradError> result) {
  auto drained = drain();
  if (!drained) return std::unexpected(std::move(drained).error());
  if (error_) return std::unexpected(NexradError::compression(*error_));
  return result;
}

template <class T>
Result<T, NexradError> Bzip2RecordBytes::finish_after(Result<T, NexradError> result) {
  while (!done_) {
    base_ += out_.size();
    keep_from_ = base_;
    out_.clear();
    decode_next_block();
  }
  if (error_) return std::unexpected(NexradError::compression(*error_));
  return result;
}

}  // namespace mirvok_radar_io_nexrad
