// The record stream of a written volume: records collected and written in order, a batch at a
// time compressed into standalone bzip2 LDM records on the data-parallel pool.
#pragma once

#include <cstdint>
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

class LdmCompressor {
 public:
  LdmCompressor() : pool_(9) {}
  // One LDM record per record, in order: the big-endian control word, then the bzip2 stream;
  // the control word of the last record is negated when `final`.
  mirvok_radar_base::Result<std::vector<std::vector<uint8_t>>, WriteError> batch(
      const std::vector<std::vector<uint8_t>>& records, bool final) const;

 private:
  mirvok_radar_bzip2::enc::par::EncoderPool pool_;
};

class RecordStream {
 public:
  RecordStream(OutputChain& writer, size_t batch, bool compress) : writer_(writer), batch_(batch < 1 ? 1 : batch), compress_(compress) {}
  mirvok_radar_base::Status<WriteError> push(std::vector<uint8_t> record);
  mirvok_radar_base::Status<WriteError> flush(bool final);

 private:
  std::vector<std::vector<uint8_t>> pending_;
  OutputChain& writer_;
  LdmCompressor compressor_;
  size_t batch_;
  bool compress_;
};

}  // namespace mirvok_radar_io_nexrad::write
