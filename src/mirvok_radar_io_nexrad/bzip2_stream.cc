// The per-thread bzip2 decoder and the reader's one call into it.
#include "mirvok_radar_io_nexrad/bzip2_stream.h"

#include <cstdlib>

#include <fmt/format.h>

#include "mirvok_radar_bzip2/decoder.h"

namespace mirvok_radar_io_nexrad {

namespace {

// One decoder per thread, made on first use with its defaults and dropped when the thread ends.
// The borrow flag guards against a nested use on the same thread.
struct DecoderCell {
  mirvok_radar_bzip2::Decoder decoder;
  bool borrowed = false;
};

thread_local DecoderCell BZIP2_DECODER;

struct Borrow {
  DecoderCell& cell;
  explicit Borrow(DecoderCell& c) : cell(c) {
    if (cell.borrowed) std::abort();  // re-entering the thread's decoder is a programming error
    cell.borrowed = true;
  }
  ~Borrow() { cell.borrowed = false; }
};

}  // namespace

mirvok_radar_base::Result<uint64_t, NexradError> decompress_bzip2_stream_into(
    Bytes input, ByteBuffer& out, uint64_t limit, std::string_view what) {
  Borrow borrow(BZIP2_DECODER);
  auto& d = BZIP2_DECODER.decoder;
  d.output_limit = limit;
  auto r = d.decode_stream_into(input, out);
  if (!r) {
    if (r.error() == mirvok_radar_bzip2::Error::OutputLimitExceeded) {
      return std::unexpected(
          NexradError::compression(fmt::format("{} expands beyond the {}-byte limit", what, limit)));
    }
    return std::unexpected(
        NexradError::compression(fmt::format("{}: {}", what, mirvok_radar_bzip2::message(r.error()))));
  }
  return *r;
}

}  // namespace mirvok_radar_io_nexrad
