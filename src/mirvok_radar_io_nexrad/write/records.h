// The byte sinks and output chain of a written volume, and the compression of its records into
// standalone bzip2 LDM records, each record an independent task on the data-parallel pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <zlib.h>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_bzip2/enc/par.h"
#include "mirvok_radar_io_nexrad/write/options.h"

namespace mirvok_radar_io_nexrad::write {

// Any byte writer: accepts some bytes and says how many, or fails. An interrupted write answers
// the error std::errc::interrupted and is retried.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual mirvok_radar_base::Result<size_t, IoFailure> write(std::span<const uint8_t> bytes) = 0;
};

// A sink over a growable byte buffer.
class BufferSink final : public ByteSink {
 public:
  explicit BufferSink(std::vector<uint8_t>& out) : out_(out) {}
  mirvok_radar_base::Result<size_t, IoFailure> write(std::span<const uint8_t> bytes) override;

 private:
  std::vector<uint8_t>& out_;
};

// A sink over an open file descriptor (not closed here).
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  mirvok_radar_base::Result<size_t, IoFailure> write(std::span<const uint8_t> bytes) override;

 private:
  int fd_;
};

// Counts the bytes that reach the sink.
class CountingWriter {
 public:
  explicit CountingWriter(ByteSink& inner) : inner_(inner) {}
  mirvok_radar_base::Status<IoFailure> write_all(std::span<const uint8_t> bytes);
  [[nodiscard]] uint64_t count() const { return count_; }

 private:
  ByteSink& inner_;
  uint64_t count_ = 0;
};

// The output chain: the counting writer, with an optional gzip member (deflate level 6, no name,
// comment or extra field, modification time 0) in front of it.
class OutputChain {
 public:
  OutputChain(ByteSink& sink, bool gzip);
  ~OutputChain();
  OutputChain(const OutputChain&) = delete;
  OutputChain& operator=(const OutputChain&) = delete;
  mirvok_radar_base::Status<WriteError> write(std::span<const uint8_t> bytes);
  // Ends the gzip member (its trailer written); nothing without gzip.
  mirvok_radar_base::Status<WriteError> finish();
  [[nodiscard]] uint64_t count() const { return counter_.count(); }

 private:
  mirvok_radar_base::Status<WriteError> deflate_into(std::span<const uint8_t> bytes, int flush);
  CountingWriter counter_;
  bool gzip_ = false;
  bool live_ = false;
  z_stream z_{};
  std::vector<uint8_t> buffer_;
};

// Makes record i: fills `scratch` (empty, its capacity kept from the worker's earlier records)
// and returns a view of it, or returns a view of bytes it already holds.
using RecordMaker = std::function<mirvok_radar_base::Result<std::span<const uint8_t>, WriteError>(
    size_t i, std::vector<uint8_t>& scratch)>;

// Compresses at level 9 with encoders of its own: each worker's workspace is made once for the
// whole batch and released with the compressor, so nothing stays resident after a write.
class LdmCompressor {
 public:
  LdmCompressor() = default;
  // One LDM record per record, in order: the big-endian control word, then the bzip2 stream;
  // the control word of the last record is negated when `final`. Record i (one per entry of
  // `size_hints`, its approximate size) is made and compressed by whichever worker is free,
  // the largest first; the error is that of the first failing record in order.
  mirvok_radar_base::Result<std::vector<std::vector<uint8_t>>, WriteError> compress(
      std::span<const size_t> size_hints, const RecordMaker& make, bool final) const;
  // The same for records already made.
  mirvok_radar_base::Result<std::vector<std::vector<uint8_t>>, WriteError> batch(
      const std::vector<std::vector<uint8_t>>& records, bool final) const;

 private:
  mirvok_radar_bzip2::enc::par::EncoderPool pool_{9};
};

}  // namespace mirvok_radar_io_nexrad::write
