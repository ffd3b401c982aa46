/*
 * Unwraps a Level II file into the byte stream its messages are read from. Compression is handled
 * in two layers: a gzip or bzip2 wrapper around the whole file, then bzip2 LDM records behind the
 * volume header. MessageWalker::open expands both completely, while metadata_record expands just
 * enough for the first record where it can. Results either own their bytes or view the caller's
 * file, depending on whether something had to be expanded.
 */
#include "mirvok_radar_io_nexrad/messages/walker.h"

#include <cstring>

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/bzip2_stream.h"
#include "mirvok_radar_io_nexrad/gzip.h"
#include "mirvok_radar_io_nexrad/ldm.h"
#include "mirvok_radar_io_nexrad/record_bytes.h"

namespace mirvok_radar_io_nexrad::bzip2_prefix {

// Reads 32 bits from a position that need not be on a byte boundary, and gives nothing when
// read_bits cannot supply them.
std::optional<uint32_t> bits_at(mirvok_radar_base::Bytes bytes, uint64_t bit) {
  auto v = read_bits(bytes, bit, 32);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

}  // namespace mirvok_radar_io_nexrad::bzip2_prefix

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;

namespace {

// 512 MiB, the cap on bzip2 output for a whole file.
constexpr uint64_t WHOLE_LIMIT = 536'870'912;
// 16 MiB, the cap passed for a single LDM record.
constexpr uint64_t RECORD_LIMIT = 16'777'216;
constexpr size_t LDM_RECORD_MAX = 4096;

bool is_gzip(Bytes b) { return b.size() >= 2 && b[0] == std::byte{0x1f} && b[1] == std::byte{0x8b}; }
// The offset lets callers look past the 4-byte control word of an LDM record. Input too short for
// the signature gives false.
bool is_bzh(Bytes b, size_t at) {
  return b.size() >= at + 3 && static_cast<char>(b[at]) == 'B' && static_cast<char>(b[at + 1]) == 'Z' &&
         static_cast<char>(b[at + 2]) == 'h';
}

}  // namespace

// Returns 0 when there is no header, so callers can drop the result from the front without a test.
size_t volume_header_len(Bytes b) {
  if (b.size() < 24) return 0;
  const char* p = reinterpret_cast<const char*>(b.data());
  return std::memcmp(p, "AR2V", 4) == 0 || std::memcmp(p, "ARCHIVE2", 8) == 0 ? 24 : 0;
}

// An empty optional means the input has no gzip or bzip2 wrapper, which is not an error; the
// caller then uses the original bytes.
Result<std::optional<ByteBuffer>> expand_whole_file(Bytes bytes, std::string_view what) {
  if (is_gzip(bytes)) {
    count_gzip_payload_inflation();
    auto r = gzip::inflate_gzip_members_limited(bytes, what);
    if (!r) return fail(NexradError::compression(r.error()));
    return std::optional<ByteBuffer>(std::move(*r));
  }
  if (is_bzh(bytes, 0)) {
    // Every concatenated stream (as parallel compressors write them); bytes after the last
    // stream are ignored.
    ByteBuffer out;
    size_t offset = 0;
    do {
      // Each stream is given only what remains of the limit, so many small streams cannot add up
      // past it.
      MIRVOK_TRY_ASSIGN(uint64_t bits, decompress_bzip2_stream_into(bytes.subspan(offset), out,
                                                                    WHOLE_LIMIT - out.size(), what));
      // The consumed length comes back in bits and the next stream starts on a byte boundary: 801
      // bits round up to 101 bytes.
      offset += static_cast<size_t>((bits + 7) / 8);
    } while (bzip2_header_at(bytes, offset));
    return std::optional<ByteBuffer>(std::move(out));
  }
  return std::optional<ByteBuffer>{};
}

Result<std::optional<std::vector<Bytes>>> ldm_blocks(Bytes bytes) {
  // Seven bytes cover the control word and the three-byte signature. Nothing is returned for plain
  // data, so the caller can read it as bare messages.
  if (bytes.size() < 7 || !is_bzh(bytes, 4)) return std::optional<std::vector<Bytes>>{};
  MIRVOK_TRY_ASSIGN(LdmRecords records, split_ldm(bytes, 0, LdmSplit::Walk));
  return std::optional<std::vector<Bytes>>(std::move(records.slices));
}

Result<ByteBuffer> first_ldm_record(Bytes bytes) {
  if (bytes.size() >= 4) {
    const int32_t c = *load_be<int32_t>(bytes, 0);
    const uint64_t n = ldm_record_length(c);
    // Cuts the input to one record so the split does not walk the rest: a length of 1000 keeps
    // 1004 bytes. With a zero control word, or a record running past the end, the input is left
    // whole.
    if (c != 0 && n + 4 <= bytes.size()) bytes = bytes.first(n + 4);
  }
  MIRVOK_TRY_ASSIGN(auto list, ldm_blocks(bytes));
  ByteBuffer out;
  // Input without LDM records gives an empty buffer, not an error.
  if (!list || list->empty()) return out;
  MIRVOK_TRY(decompress_bzip2_stream_into(list->front(), out, RECORD_LIMIT, "block-bzip chunk"));
  return out;
}

// Expands only a read-ahead at first, and falls back to the whole file when the first LDM record
// does not fit in it.
Result<MetadataRecord> metadata_record(Bytes file) {
  constexpr std::string_view WHAT = "whole-file compressed Level II metadata record";
  ByteBuffer data;
  bool partial = false;
  bool have_buffer = false;
  if (is_gzip(file)) {
    count_gzip_payload_inflation();
    GzipRecordBytes source(file, WHAT);
    MIRVOK_TRY_ASSIGN(uint64_t avail, source.extend_to(METADATA_READ_AHEAD));
    MIRVOK_TRY_ASSIGN(Bytes got, source.get(0, avail));
    // Copied because source, which supplied the bytes, ends with this branch.
    data.assign(reinterpret_cast<const uint8_t*>(got.data()), reinterpret_cast<const uint8_t*>(got.data()) + got.size());
    // Remembers that the buffer may stop in the middle of a record.
    partial = !source.done();
    have_buffer = true;
  } else if (file.size() >= 10 && bzip2_header_at(file, 0)) {
    Bzip2RecordBytes source(file, WHAT);
    MIRVOK_TRY_ASSIGN(uint64_t avail, source.extend_to(METADATA_READ_AHEAD));
    MIRVOK_TRY_ASSIGN(Bytes got, source.get(0, avail));
    data.assign(reinterpret_cast<const uint8_t*>(got.data()), reinterpret_cast<const uint8_t*>(got.data()) + got.size());
    partial = !source.done();
    have_buffer = true;
  } else {
    // Reached by uncompressed files, and by bzip2 input that failed the stricter header test
    // above.
    MIRVOK_TRY_ASSIGN(auto expanded, expand_whole_file(file, WHAT));
    if (expanded) {
      data = std::move(*expanded);
      have_buffer = true;
    }
  }
  Bytes view = have_buffer ? view_of(data) : file;
  size_t head = volume_header_len(view);
  Bytes after = view.subspan(head);
  if (after.size() >= 7 && is_bzh(after, 4)) {
    const int32_t c = *load_be<int32_t>(after, 0);
    const uint64_t n = ldm_record_length(c);
    // If the expansion was complete there is nothing more to fetch, so a long record matters only
    // when partial. A zero control word gives no usable length and also forces the full expansion.
    if (partial && (c == 0 || n + 4 > after.size())) {
      MIRVOK_TRY_ASSIGN(auto expanded, expand_whole_file(
                                           file, bzip2_header_at(file, 0)
                                                     ? WHAT
                                                     : std::string_view("whole-file compressed Level II payload")));
      if (!expanded) return fail(NexradError::compression("whole-file wrapper disappeared"));
      data = std::move(*expanded);
      view = view_of(data);
      // The view now refers to a new buffer, so the header length is worked out again.
      after = view.subspan(volume_header_len(view));
    }
    MIRVOK_TRY_ASSIGN(ByteBuffer record, first_ldm_record(after));
    MetadataRecord out;
    out.owned = std::move(record);
    out.bytes = view_of(out.owned);
    return out;
  }
  MetadataRecord out;
  const size_t n = std::min<size_t>(after.size(), METADATA_RECORD_BYTES);
  // data is local to this function, so the bytes are copied into the record before it goes away.
  if (have_buffer) {
    const auto* src = reinterpret_cast<const uint8_t*>(after.data());
    out.owned.assign(src, src + n);
    out.bytes = view_of(out.owned);
  } else {
    // Nothing was expanded, so the record views the caller's file, which must outlive it.
    out.bytes = after.first(n);
  }
  return out;
}

// The caller makes the view before handing over the buffer, so this relies on the move leaving the
// bytes at the same address.
MessageWalker::MessageWalker(ByteBuffer owned, Bytes stream)
    : owned_(std::move(owned)), stream_(stream), messages_(stream_) {}

// messages_ is built anew over this object's stream_, not moved, so a position reached in the
// source is not carried over.
MessageWalker::MessageWalker(MessageWalker&& o) noexcept
    : owned_(std::move(o.owned_)), stream_(o.stream_), messages_(stream_) {}

Result<MessageWalker> MessageWalker::open(Bytes file) {
  MIRVOK_TRY_ASSIGN(auto expanded, expand_whole_file(file, "whole-file compressed Level II payload"));
  ByteBuffer whole;
  Bytes data = file;
  if (expanded) {
    whole = std::move(*expanded);
    data = view_of(whole);
  }
  data = data.subspan(volume_header_len(data));
  MIRVOK_TRY_ASSIGN(auto blocks, ldm_blocks(data));
  if (!blocks) {
    if (expanded) {
      const auto* src = reinterpret_cast<const uint8_t*>(data.data());
      // Copies only what follows the volume header, so the walker owns exactly the message stream.
      ByteBuffer stream(src, src + data.size());
      Bytes view = view_of(stream);
      return MessageWalker(std::move(stream), view);
    }
    // Owns nothing: the caller's file must outlive the walker.
    return MessageWalker(ByteBuffer{}, data);
  }
  ByteBuffer stream;
  for (Bytes rec : *blocks) {
    // Records are appended without separators, so a message may run from one into the next.
    MIRVOK_TRY(decompress_bzip2_stream_into(rec, stream, RECORD_LIMIT, "block-bzip chunk"));
    // Tested after the append, so the stream can pass the limit by one record's output before the
    // error is raised.
    if (stream.size() > WHOLE_LIMIT) {
      return fail(NexradError::compression(
          fmt::format("LDM records expand beyond the {}-byte limit", WHOLE_LIMIT)));
    }
  }
  // Taken only after the loop, since appending can move the buffer.
  Bytes view = view_of(stream);
  return MessageWalker(std::move(stream), view);
}

}  // namespace mirvok_radar_io_nexrad::messages
