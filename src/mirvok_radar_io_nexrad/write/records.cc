/*
 * Moves finished bytes to a sink and compresses records in parallel. OutputChain passes bytes to
 * CountingWriter directly or through zlib, and CountingWriter repeats sink writes until the whole
 * span is taken. With gzip, finish must follow the last write, because zlib holds data back until
 * then. LdmCompressor works apart from that chain: workers fill separate slots of a result vector,
 * so output order does not depend on scheduling.
 */
#include "mirvok_radar_io_nexrad/write/records.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>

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
    // Saved first, since a later library call may change errno.
    const int e = errno;
    return fail(IoFailure{std::error_code(e, std::generic_category()), std::strerror(e)});
  }
  return static_cast<size_t>(n);
}

// Loops because a sink may take part of the span: of 10 bytes with 4 taken, the next call offers
// the remaining 6. An empty span never reaches the sink.
mirvok_radar_base::Status<IoFailure> CountingWriter::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = inner_.write(bytes);
    if (!n) {
      if (n.error().code == std::errc::interrupted) continue;
      return fail(std::move(n.error()));
    }
    // Zero progress on a non-empty span is an error; retrying it could loop forever.
    if (*n == 0) return fail(write_zero());
    // Clamped so that a sink reporting more than it was offered cannot push subspan past the end.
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
  // Frees the zlib state only if it was set up; pending output is not flushed here.
  if (live_) deflateEnd(&z_);
}

// Feeds the input in pieces that fit zlib's uInt counter and drains the output buffer after each
// deflate call. The requested flush mode goes with the last piece alone, so the stream cannot end
// early. An empty span still makes one pass, which is how finish writes the trailer.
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
      // Z_BUF_ERROR is let through: it just means no progress was possible, as when the previous
      // call filled the buffer exactly.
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

mirvok_radar_base::Result<std::vector<std::vector<uint8_t>>, WriteError> LdmCompressor::compress(
    std::span<const size_t> size_hints, const RecordMaker& make, bool final) const {
  const size_t n = size_hints.size();
  std::vector<std::vector<uint8_t>> out;
  // One slot per record, so workers report errors without a lock.
  std::vector<std::optional<WriteError>> failed;
  try {
    out.resize(n);
    failed.resize(n);
  } catch (const std::bad_alloc& e) {
    return fail(WriteError::limit_exceeded(fmt::format("record batch: {}", e.what())));
  }
  tbb::enumerable_thread_specific<std::vector<uint8_t>> scratch;
  pool_.for_each_largest_first(size_hints, [&](size_t i, mirvok_radar_bzip2::enc::Encoder& encoder) {
    std::vector<uint8_t>& buffer = scratch.local();
    buffer.clear();
    auto made = make(i, buffer);
    if (!made) {
      failed[i] = std::move(made.error());
      return;
    }
    std::vector<uint8_t>& rec = out[i];
    rec.assign(4, 0);  // the control word, set once the stream's size is known
    encoder.encode_into(*made, rec);
    const size_t stream = rec.size() - 4;
    // The limit also guarantees that the negation below cannot overflow.
    if (stream > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      failed[i] = WriteError::limit_exceeded(
          fmt::format("compressed record of {} bytes does not fit its control word", stream));
      return;
    }
    int32_t control = static_cast<int32_t>(stream);
    // A 1000-byte stream gets 00 00 03 E8, or FF FF FC 18 when it is the last record of a final
    // batch.
    if (final && i + 1 == n) control = -control;
    const auto word = static_cast<uint32_t>(control);
    rec[0] = static_cast<uint8_t>(word >> 24);
    rec[1] = static_cast<uint8_t>(word >> 16);
    rec[2] = static_cast<uint8_t>(word >> 8);
    rec[3] = static_cast<uint8_t>(word);
  });
  // Scanning by index makes the reported error independent of which worker failed first.
  for (auto& f : failed) {
    if (f) return fail(std::move(*f));
  }
  return out;
}

mirvok_radar_base::Result<std::vector<std::vector<uint8_t>>, WriteError> LdmCompressor::batch(
    const std::vector<std::vector<uint8_t>>& records, bool final) const {
  std::vector<size_t> sizes;
  sizes.reserve(records.size());
  for (const auto& r : records) sizes.push_back(r.size());
  return compress(
      sizes,
      [&](size_t i, std::vector<uint8_t>&) -> mirvok_radar_base::Result<std::span<const uint8_t>, WriteError> {
        // The scratch buffer stays unused: the view points into the caller's records, which must
        // remain unchanged during the call.
        return std::span<const uint8_t>(records[i]);
      },
      final);
}

}  // namespace mirvok_radar_io_nexrad::write
