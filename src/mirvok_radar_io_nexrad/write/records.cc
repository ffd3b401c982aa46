#include "mirvok_radar_io_nexrad/write/records.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

namespace mirvok_radar_io_nexrad::write {

namespace {

using mirvok_radar_base::fail;

IoFailure write_zero() {
  return {std::make_error_code(std::errc::io_error), "failed to write whole buffer"};
}

WriteError as_write_error(IoFailure f) { return WriteError::io_error(std::move(f)); }

}  // namespace

mirvok_radar_base::Result<size_t, IoFailure> BufferSink::write(std::span<const uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

mirvok_radar_base::Result<size_t, IoFailure> FdSink::write(std::span<const uint8_t> bytes) {
  const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) {
    const int e = errno;
    return fail(IoFailure{std::error_code(e, std::generic_category()), std::strerror(e)});
  }
  return static_cast<size_t>(n);
}

mirvok_radar_base::Status<IoFailure> CountingWriter::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = inner_.write(bytes);
    if (!n) {
      if (n.error().code == std::errc::interrupted) continue;
      return fail(std::move(n.error()));
    }
    if (*n == 0) return fail(write_zero());
    const size_t used = std::min(*n, bytes.size());
    count_ += used;
    bytes = bytes.subspan(used);
  }
  return {};
}

OutputChain::OutputChain(ByteSink& sink, bool gzip) : counter_(sink), gzip_(gzip) {
  if (!gzip_) return;
  // windowBits 31: a gzip member; zlib writes modification time 0 and no name or comment.
  live_ = deflateInit2(&z_, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  buffer_.resize(256 * 1024);
}

OutputChain::~OutputChain() {
  if (live_) deflateEnd(&z_);
}

mirvok_radar_base::Status<WriteError> OutputChain::deflate_into(std::span<const uint8_t> bytes, int flush) {
  if (!live_) return fail(WriteError::compression("gzip encoder is not available"));
  size_t offset = 0;
  for (;;) {
    const size_t chunk = std::min<size_t>(bytes.size() - offset, std::numeric_limits<uInt>::max());
    z_.next_in = const_cast<Bytef*>(bytes.data() + offset);  // zlib does not write through next_in
    z_.avail_in = static_cast<uInt>(chunk);
    const bool last_chunk = offset + chunk == bytes.size();
    const int mode = last_chunk ? flush : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      z_.next_out = buffer_.data();
      z_.avail_out = static_cast<uInt>(buffer_.size());
      rc = deflate(&z_, mode);
      if (rc == Z_STREAM_ERROR) return fail(WriteError::compression("gzip: deflate failed"));
      const size_t produced = buffer_.size() - z_.avail_out;
      if (produced > 0) {
        if (auto w = counter_.write_all({buffer_.data(), produced}); !w) return fail(as_write_error(std::move(w.error())));
      }
    } while (z_.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
    offset += chunk;
    if (last_chunk) return {};
  }
}

mirvok_radar_base::Status<WriteError> OutputChain::write(std::span<const uint8_t> bytes) {
  if (gzip_) return deflate_into(bytes, Z_NO_FLUSH);
  if (auto w = counter_.write_all(bytes); !w) return fail(as_write_error(std::move(w.error())));
  return {};
}

mirvok_radar_base::Status<WriteError> OutputChain::finish() {
  if (!gzip_) return {};
  return deflate_into({}, Z_FINISH);
}

mirvok_radar_base::Result<std::vector<std::vector<uint8_t>>, WriteError> LdmCompressor::batch(
    const std::vector<std::vector<uint8_t>>& records, bool final) const {
  std::vector<std::vector<uint8_t>> out;
  if (records.empty()) return out;
  auto streams = pool_.encode_many(records);
  try {
    out.reserve(streams.size());
  } catch (const std::bad_alloc& e) {
    return fail(WriteError::limit_exceeded(fmt::format("record batch: {}", e.what())));
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    const auto& s = streams[i];
    if (s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      return fail(WriteError::limit_exceeded(
          fmt::format("compressed record of {} bytes does not fit its control word", s.size())));
    }
    std::vector<uint8_t> rec;
    try {
      rec.reserve(s.size() + 4);
    } catch (const std::bad_alloc& e) {
      return fail(WriteError::limit_exceeded(fmt::format("compressed record: {}", e.what())));
    }
    int32_t control = static_cast<int32_t>(s.size());
    if (final && i + 1 == streams.size()) control = -control;
    const auto word = static_cast<uint32_t>(control);
    rec.push_back(static_cast<uint8_t>(word >> 24));
    rec.push_back(static_cast<uint8_t>(word >> 16));
    rec.push_back(static_cast<uint8_t>(word >> 8));
    rec.push_back(static_cast<uint8_t>(word));
    rec.insert(rec.end(), s.begin(), s.end());
    out.push_back(std::move(rec));
  }
  return out;
}

mirvok_radar_base::Status<WriteError> RecordStream::push(std::vector<uint8_t> record) {
  if (pending_.size() >= batch_) MIRVOK_TRY(flush(false));
  if (pending_.size() == pending_.capacity()) {
    try {
      pending_.reserve(std::max<size_t>(4, pending_.capacity() * 2));
    } catch (const std::bad_alloc& e) {
      return fail(WriteError::limit_exceeded(fmt::format("record batch: {}", e.what())));
    }
  }
  pending_.push_back(std::move(record));
  return {};
}

mirvok_radar_base::Status<WriteError> RecordStream::flush(bool final) {
  std::vector<std::vector<uint8_t>> taken = std::move(pending_);
  pending_ = {};
  if (compress_) {
    MIRVOK_TRY_ASSIGN(auto out, compressor_.batch(taken, final));
    for (const auto& r : out) MIRVOK_TRY(writer_.write(r));
  } else {
    for (const auto& r : taken) MIRVOK_TRY(writer_.write(r));
  }
  return {};
}

}  // namespace mirvok_radar_io_nexrad::write
