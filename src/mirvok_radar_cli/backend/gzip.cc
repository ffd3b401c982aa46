/*
 * Compresses bytes as they arrive and passes each filled piece to the inner sink. Callers must
 * call finish after the last write, since the destructor only frees zlib's state.
 */
#include "mirvok_radar_cli/backend/gzip.h"

namespace mirvok_radar_cli::backend {

using mirvok_radar_base::fail;
using mirvok_radar_base::Status;

GzipSink::GzipSink(Sink& inner) : inner_(inner) {
  // Adding 16 to the window bits selects the gzip wrapper.
  ok_ = deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  if (ok_) {
    header_.os = 255;
    // zlib keeps this pointer until the header is written, so header_ has to be a member.
    ok_ = deflateSetHeader(&z_, &header_) == Z_OK;
  }
}

GzipSink::~GzipSink() { deflateEnd(&z_); }

Status<std::error_code> GzipSink::write_all(std::span<const uint8_t> bytes) { return pump(bytes, Z_NO_FLUSH); }

Status<std::error_code> GzipSink::finish() { return pump({}, Z_FINISH); }

Status<std::error_code> GzipSink::pump(std::span<const uint8_t> bytes, int flush) {
  if (!ok_) return fail(std::make_error_code(std::errc::not_enough_memory));
  uint8_t buf[65536];
  // zlib counts input in 32-bit units: larger spans go in pieces.
  constexpr size_t PIECE = size_t{1} << 30;
  do {
    const size_t n_in = std::min(bytes.size(), PIECE);
    // Only the last piece carries the caller's flush mode.
    const int mode = n_in == bytes.size() ? flush : Z_NO_FLUSH;
    z_.next_in = const_cast<Bytef*>(bytes.data());
    z_.avail_in = static_cast<uInt>(n_in);
    while (true) {
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      const int rc = deflate(&z_, mode);
      if (rc == Z_STREAM_ERROR) return fail(std::make_error_code(std::errc::io_error));
      const size_t n = sizeof buf - z_.avail_out;
      if (n) MIRVOK_TRY(inner_.write_all({buf, n}));
      // A full buffer may mean more output is waiting, so the loop calls deflate again.
      if (mode == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
    bytes = bytes.subspan(n_in);
  } while (!bytes.empty());
  return {};
}

}  // namespace mirvok_radar_cli::backend
