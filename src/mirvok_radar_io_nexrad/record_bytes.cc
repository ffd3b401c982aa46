/*
 * Decoded record bytes are served by their absolute offset in the decoded stream, whether the
 * input is a plain slice, gzip or bzip2. The two compressed readers hold a window whose first byte
 * has offset base_; callers first extend it with extend_to, which decodes forward, and then read
 * ranges with get. Decode steps may drop bytes below keep_from_ and raise base_ by the same
 * amount, so offsets stay valid while buffer positions change. Both readers try a fast route first
 * and fall back to a plainer decoder when it fails.
 */
#include "mirvok_radar_io_nexrad/record_bytes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "mirvok_radar_base/inflate.h"

namespace mirvok_radar_io_nexrad {

using mirvok_radar_base::fail;

NexradError bytes_outside(uint64_t start, uint64_t end, uint64_t first, uint64_t last) {
  return NexradError::invalid(
      start, fmt::format("record bytes {}..{} are outside the readable bytes {}..{}", start, end,
                         first, last));
}

// Decodes to the end of the stream, then looks at what follows offset o + 28. Zero padding, or
// nothing at all, yields nullopt, because all_of holds for an empty range.
Result<std::optional<std::string>, NexradError> RecordBytes::data_after_empty_frame(uint64_t o, uint64_t i) {
  MIRVOK_TRY_ASSIGN(uint64_t end, extend_to(std::numeric_limits<uint64_t>::max()));
  const uint64_t from = std::min(end, o + 28);
  MIRVOK_TRY_ASSIGN(Bytes rest, get(from, end));
  if (std::all_of(rest.begin(), rest.end(), [](std::byte x) { return x == std::byte{0}; })) return std::nullopt;
  return std::optional<std::string>(
      fmt::format("message size 0 at frame {} with {} more bytes of messages after it", i, end - from));
}

namespace {


// The test order matters: once start >= base and end >= start hold, end - base cannot wrap. With
// base 100 and 50 held bytes, 120..150 becomes subspan(20, 30), 150..150 is a valid empty view,
// and 120..151 fails.
Result<Bytes, NexradError> window_get(Bytes held, uint64_t base, uint64_t start, uint64_t end) {
  if (start < base || start > end || end - base > held.size()) {
    return fail(bytes_outside(start, end, base, base + held.size()));
  }
  return held.subspan(start - base, end - start);
}

}  // namespace

Result<Bytes, NexradError> SliceRecordBytes::get(uint64_t start, uint64_t end) {
  return window_get(bytes_, 0, start, end);
}

namespace {

// Turns an allocation exception into error text, so the decoders report it like any other decode
// failure.
template <class Buffer>
std::optional<std::string> resize_buffer(Buffer& window, size_t length, std::string_view what) {
  try {
    window.resize(length);
  } catch (const std::exception& e) {
    return fmt::format("{}: cannot reserve decoded buffer: {}", what, e.what());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> resize_zeroed(ByteBuffer& window, size_t length, std::string_view what) {
  return resize_buffer(window, length, what);
}

// ---------------------------------------------------------------- gzip

namespace {
// Relaxed order is enough for this counter, since no other data is published through it.
std::atomic<uint64_t> gzip_inflations{0};
}  // namespace

uint64_t gzip_payload_inflations() { return gzip_inflations.load(std::memory_order_relaxed); }
void count_gzip_payload_inflation() { gzip_inflations.fetch_add(1, std::memory_order_relaxed); }

std::string gzip_fault(std::string_view what, std::string_view reason, uint64_t member_offset,
                       uint64_t inflated_offset) {
  return fmt::format("{}: {} (gzip member at input byte {}, inflated stream offset {})", what, reason, member_offset,
                     inflated_offset);
}

// Reads the little-endian size field that ends a gzip stream, which holds the last member's size
// modulo 2^32. Deflate cannot expand beyond about 1032:1, so for 1,000 input bytes a field above
// 1,032,000 is rejected. Zero means no usable hint.
uint64_t gzip_size_hint(Bytes input, uint64_t limit) {
  if (input.size() < 20) return 0;
  const uint64_t field = *mirvok_radar_base::load_le<uint32_t>(input, input.size() - 4);
  return field <= std::min<uint64_t>(uint64_t{1032} * input.size(), limit) ? field : 0;
}

namespace {

// Below this much output one thread computes the CRC as part of the inflate.
constexpr size_t PARALLEL_CRC_BYTES = 4'194'304;
constexpr size_t CRC_PIECE_BYTES = 1'048'576;

// The CRC-32 of `data`, its pieces computed on the pool and joined in order.
uint32_t crc32_on_pool(Bytes data) {
  namespace inflate = mirvok_radar_base::inflate;
  // Rounds up: 5,000,000 bytes make 5 pieces, the last holding 805,696 bytes. Empty data makes no
  // pieces and returns 0.
  const size_t pieces = (data.size() + CRC_PIECE_BYTES - 1) / CRC_PIECE_BYTES;
  std::vector<uint32_t> crcs(pieces);
  // Each task writes only its own slot of crcs, so no lock is needed.
  tbb::parallel_for(size_t{0}, pieces, [&](size_t k) {
    const size_t at = k * CRC_PIECE_BYTES;
    crcs[k] = inflate::crc32(0, data.subspan(at, std::min(CRC_PIECE_BYTES, data.size() - at)));
  });
  uint32_t crc = 0;
  for (size_t k = 0; k < pieces; ++k) {
    const size_t at = k * CRC_PIECE_BYTES;
    // Combining is order-dependent and needs the length of the right-hand piece, so the short last
    // piece must pass its real size.
    crc = inflate::crc32_combine(crc, crcs[k], std::min(CRC_PIECE_BYTES, data.size() - at));
  }
  return crc;
}

}  // namespace

// Inflates one member in a single call. Every failure gives nullopt without a reason, and out may
// already be partly written; the caller must then treat its contents as unused.
std::optional<WholeMember> inflate_member_whole(Bytes input, std::span<uint8_t> out) {
  namespace inflate = mirvok_radar_base::inflate;
  if (inflate::gzip_header_has_crc(input)) return std::nullopt;
  const auto out_bytes = std::as_writable_bytes(out);
  if (out.size() >= PARALLEL_CRC_BYTES && tbb::this_task_arena::max_concurrency() > 1) {
    // The CRC of a large member is checked after the inflate, in pieces on the pool.
    const auto m = inflate::inflate_gzip_unchecked(input, out_bytes);
    if (m.inflated.outcome != inflate::Outcome::Ok) return std::nullopt;
    // Only the produced bytes are hashed, as out may be larger than the member.
    if (crc32_on_pool(Bytes(out_bytes.data(), m.inflated.produced)) != m.crc) return std::nullopt;
    return WholeMember{m.inflated.consumed, m.inflated.produced};
  }
  auto r = inflate::inflate_whole(inflate::Format::Gzip, input, out_bytes);
  if (r.outcome != inflate::Outcome::Ok) return std::nullopt;
  return WholeMember{r.consumed, r.produced};
}

GzipRecordBytes::GzipRecordBytes(Bytes input, std::string_view what, uint64_t limit)
    : limit_(limit), what_(what), input_(input), input_size_(input.size()), size_hint_(gzip_size_hint(input, limit)) {
  if (!start_member()) {
    error_ = fmt::format("{}: {}", what_, "cannot start the gzip decoder");
    done_ = true;
  }
}

GzipRecordBytes::~GzipRecordBytes() {
  if (z_live_) inflateEnd(&z_);
}

// Also used between members, so it releases the earlier zlib state first. z_live_ is cleared
// before the new init so that a failed init cannot lead to a second inflateEnd in the destructor.
bool GzipRecordBytes::start_member() {
  if (z_live_) {
    inflateEnd(&z_);
    z_live_ = false;
  }
  z_ = z_stream{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and verify its trailer.
  if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return false;
  z_live_ = true;
  member_fresh_ = true;
  member_offset_ = input_size_ - input_.size();
  return true;
}

// Runs once a member has ended, with input_ already moved past it. It either prepares the next
// member or sets done_; success alone does not mean that more data follows.
std::optional<std::string> GzipRecordBytes::next_member() {
  if (input_.size() < 2) {
    done_ = true;
  } else if (input_[0] == std::byte{0x1f} && input_[1] == std::byte{0x8b}) {
    if (!start_member()) {
      error_ = fmt::format("{}: cannot start the gzip decoder", what_);
      done_ = true;
      return error_;
    }
  } else {
    done_ = true;  // trailing bytes that are not a gzip member are ignored
  }
  return std::nullopt;
}

// Performs one decode step and returns error text or nullopt. Compaction and resizing can move the
// bytes in window_, so pointers into it must not be kept across a call.
std::optional<std::string> GzipRecordBytes::inflate_more() {
  if (error_) return error_;
  auto set_error = [&](std::string text) {
    error_ = std::move(text);
    done_ = true;
    return error_;
  };
  // Compact once at least half of the held bytes are no longer needed.
  uint64_t droppable = keep_from_ > base_ ? keep_from_ - base_ : 0;
  uint64_t d = std::min(filled_, droppable);
  // With base_ 5000, filled_ 1000 and keep_from_ 5600, 600 bytes go, 400 move to the front and
  // base_ becomes 5600. With keep_from_ 5300 nothing moves, which saves copying much to free
  // little. base_ + filled_ is unchanged either way.
  if (d > 0 && droppable >= filled_ / 2) {
    std::memmove(window_.data(), window_.data() + d, filled_ - d);
    filled_ -= d;
    base_ += d;
  }
  if (member_fresh_ && size_hint_ > 0) {
    member_fresh_ = false;
    // The whole member at once, in room for the size the last member states (within the limit).
    const uint64_t used = base_ + filled_;
    // The extra byte past the limit lets an oversized member be noticed: with limit 100, 50 bytes
    // used and a hint of 80, room is 51, and filling it trips the limit check below.
    const uint64_t room = std::min<uint64_t>(size_hint_, limit_ >= used ? limit_ + 1 - used : 0);
    if (window_.size() - filled_ < room) {
      if (auto e = resize_buffer(window_, filled_ + room, what_)) return set_error(*e);
    }
    // On failure neither input_, filled_ nor z_ has changed, so the stepwise path below can decode
    // the same member from its start and overwrite any partial output.
    if (auto whole = inflate_member_whole(input_, std::span(window_).subspan(filled_))) {
      input_ = input_.subspan(whole->consumed);
      filled_ += whole->produced;
      if (base_ + filled_ > limit_) {
        return set_error(fmt::format("{} expands beyond the {}-byte limit", what_, limit_));
      }
      return next_member();
    }
    size_hint_ = 0;  // the sizes of the members are not known: step by step from here on
  }
  member_fresh_ = false;
  // window_.size() is the room available, while filled_ counts the valid bytes. The resize leaves
  // 1 MiB free for the next step.
  if (window_.size() - filled_ < 524'288) {
    if (auto e = resize_buffer(window_, filled_ + 1'048'576, what_)) return set_error(*e);
  }
  const size_t room = window_.size() - filled_;
  // zlib counts in uInt, so input and output are each capped at 1 GiB per step; larger data
  // continues in the next call.
  const size_t in_len = std::min<size_t>(input_.size(), size_t{1} << 30);
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input_.data()));
  z_.avail_in = static_cast<uInt>(in_len);
  z_.next_out = reinterpret_cast<Bytef*>(window_.data() + filled_);
  z_.avail_out = static_cast<uInt>(std::min<size_t>(room, size_t{1} << 30));
  const uInt out_before = z_.avail_out;
  // Z_FINISH gives Z_BUF_ERROR when the output room runs out first, so that code is not treated as
  // a fault below.
  int rc = inflate(&z_, Z_FINISH);
  const size_t consumed = in_len - z_.avail_in;
  const size_t produced = out_before - z_.avail_out;
  input_ = input_.subspan(consumed);
  filled_ += produced;
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
    const char* msg = z_.msg != nullptr ? z_.msg : zError(rc);
    return set_error(gzip_fault(what_, msg, member_offset_, base_ + filled_));
  }
  if (base_ + filled_ > limit_) {
    return set_error(fmt::format("{} expands beyond the {}-byte limit", what_, limit_));
  }
  if (rc == Z_STREAM_END) return next_member();
  // Spare output room means zlib stopped for want of input. If it also used nothing or has nothing
  // left, the member was cut short; a full output buffer just needs another step.
  if (z_.avail_out > 0 && (consumed == 0 || input_.empty())) {
    return set_error(gzip_fault(what_, "truncated gzip stream", member_offset_, base_ + filled_));
  }
  return std::nullopt;
}

Result<Bytes, NexradError> GzipRecordBytes::get(uint64_t start, uint64_t end) {
  return window_get(held(), base_, start, end);
}

// Returns the smaller of end and the offset reached: a 300-byte stream asked for 1000 gives 300,
// so callers must check the result before using get.
Result<uint64_t, NexradError> GzipRecordBytes::extend_to(uint64_t end) {
  while (base_ + filled_ < end && !done_) {
    if (auto e = inflate_more()) return fail(NexradError::compression(*e));
  }
  return std::min(base_ + filled_, end);
}

// Decodes the rest while discarding output before each step. base_ has to advance before filled_
// is zeroed, otherwise offsets and the limit check would lose the bytes already decoded.
Status<NexradError> GzipRecordBytes::drain() {
  while (!done_) {
    base_ += filled_;
    keep_from_ = base_;
    filled_ = 0;
    if (auto e = inflate_more()) return fail(NexradError::compression(*e));
  }
  return {};
}

// Setting keep_from_ to base_ makes the droppable count zero, so everything held now stays held,
// along with all that follows.
Status<NexradError> GzipRecordBytes::decode_all() {
  keep_from_ = base_;
  while (!done_) {
    if (auto e = inflate_more()) return fail(NexradError::compression(*e));
  }
  return {};
}

// ---------------------------------------------------------------- whole-file bzip2

Bzip2RecordBytes::Bzip2RecordBytes(Bytes input, std::string_view what, uint64_t limit)
    : limit_(limit), what_(what), input_(input) {
  if (input.size() > 3) digit_ = input[3];
}

Result<Bytes, NexradError> Bzip2RecordBytes::get(uint64_t start, uint64_t end) {
  return window_get(held(), base_, start, end);
}

// An error is reported only if the request reaches past the held bytes. After a failure at offset
// 500, asking for 400 still succeeds and asking for 600 fails.
Result<uint64_t, NexradError> Bzip2RecordBytes::extend_to(uint64_t end) {
  while (base_ + out_.size() < end && !done_) decode_next_block();
  uint64_t avail = base_ + out_.size();
  if (avail >= end || !error_) return std::min(avail, end);
  return fail(NexradError::compression(*error_));
}

// Decodes one block by wrapping it as a stream of its own. Anything unexpected goes to
// decode_whole, which decides whether the input is really bad.
void Bzip2RecordBytes::decode_next_block() {
  if (done_) return;
  stopped_at_ = {next_bit_ / 8, base_ + out_.size()};
  if (!bzip2_header_at(input_, 0) || uint64_t{input_.size()} * 8 < next_bit_ + 48) {
    decode_whole();
    return;
  }
  auto magic = read_bits(input_, next_bit_, 48);
  if (!magic) {
    decode_whole();
    return;
  }
  if (*magic == END_MAGIC) {
    auto crc = read_bits(input_, next_bit_ + 48, 32);
    if (!crc || *crc != combined_crc_) {
      decode_whole();
      return;
    }
    // A further stream may follow at the next byte boundary.
    uint64_t next_byte = (next_bit_ + 48 + 32 + 7) / 8;
    // Streams start on byte boundaries: an end marker at bit 1003 ends at bit 1083, so the next
    // header is sought at byte 136 and its first block at bit 1120. The combined CRC restarts with
    // each stream.
    if (bzip2_header_at(input_, next_byte)) {
      digit_ = input_[next_byte + 3];
      next_bit_ = (next_byte + 4) * 8;
      combined_crc_ = 0;
    } else {
      done_ = true;
    }
    return;
  }
  if (*magic != BLOCK_MAGIC) {
    decode_whole();
    return;
  }
  // The search starts beyond this block's own magic and CRC so it cannot find itself. The block's
  // end is known only from the next marker.
  auto next = finder_.next_magic(input_, next_bit_ + 105);
  auto block_crc = read_bits(input_, next_bit_ + 48, 32);
  if (!next || !block_crc) {
    decode_whole();
    return;
  }
  uint64_t droppable = keep_from_ > base_ ? keep_from_ - base_ : 0;
  uint64_t d = std::min<uint64_t>(out_.size(), droppable);
  if (d > 0) {
    out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(d));
    base_ += d;
  }
  ByteBuffer stream = one_block_stream(input_, digit_, next_bit_, next->bit,
                                       static_cast<uint32_t>(*block_crc));
  uint64_t used = base_ + out_.size();
  uint64_t room = limit_ > used ? limit_ - used : 0;
  auto r = decompress_bzip2_stream_into(view_of(stream), out_, room, what_);
  if (!r) {
    stopped_at_ = {next_bit_ / 8, used};
    decode_whole();
    return;
  }
  // The combined CRC is rotated left one bit, then XORed with the block CRC: 0x80000000 with block
  // CRC 5 gives 1 ^ 5 = 4. Blocks must therefore be added in stream order.
  combined_crc_ = static_cast<uint32_t>(*block_crc) ^ ((combined_crc_ << 1) | (combined_crc_ >> 31));
  next_bit_ = next->bit;
}

// Only the first end marker found counts, and its 80 bits of marker and CRC must fit: one at bit
// 800 needs 110 input bytes.
bool Bzip2RecordBytes::ends_after(uint64_t from_bit) const {
  for (auto hit = finder_.next_magic(input_, from_bit); hit; hit = finder_.next_magic(input_, hit->bit + 1)) {
    if (hit->end_of_stream) return hit->bit + 48 + 32 <= uint64_t{input_.size()} * 8;
  }
  return false;
}

// Starts again from input byte 0 into a fresh buffer, so bytes decoded block by block are decoded
// twice. It sets done_ at once, making this the last decode step whatever the result.
void Bzip2RecordBytes::decode_whole() {
  done_ = true;
  ByteBuffer all;
  size_t offset = 0;
  // Every concatenated stream is decoded; bytes after the last stream are ignored.
  do {
    // The limit covers all concatenated streams together, so each stream gets only what the
    // earlier ones left.
    uint64_t room = limit_ > all.size() ? limit_ - all.size() : 0;
    auto r = decompress_bzip2_stream_into(input_.subspan(offset), all, room, what_);
    if (!r) {
      // Placed where the block-wise decode stopped, else at the start of the failing stream.
      const auto [at, decoded] = stopped_at_.value_or(std::pair<uint64_t, uint64_t>{offset, all.size()});
      // A stream whose end marker and CRC are not in the input after that point was cut short:
      // the decoder then read zero bits past the end, and its fault names what they decoded to.
      if (!ends_after(std::max<uint64_t>(at, offset) * 8)) {
        error_ = fmt::format("{}: bzip2 stream cut short: the input ends at byte {}, before the stream's end marker "
                             "(bzip2 data at input byte {}, decoded stream offset {})",
                             what_, input_.size(), at, decoded);
        return;
      }
      error_ = fmt::format("{} (bzip2 data at input byte {}, decoded stream offset {})", r.error().text, at, decoded);
      return;
    }
    offset += static_cast<size_t>((*r + 7) / 8);
  } while (bzip2_header_at(input_, offset));
  const uint64_t held_end = base_ + out_.size();
  if (all.size() >= held_end) {
    // Dropping the first base_ bytes keeps out_ aligned with base_: with base_ 900 and 5000 bytes
    // decoded, 4100 remain. The check above ensures that bytes already offered to callers do not
    // vanish.
    all.erase(all.begin(), all.begin() + static_cast<ptrdiff_t>(base_));
    out_ = std::move(all);
  } else {
    error_ = fmt::format("{}: block-wise decode produced {} bytes, whole decode {}", what_,
                         held_end, all.size());
  }
}

// Unlike extend_to, this reports a decode error even when the bytes before it are readable.
Status<NexradError> Bzip2RecordBytes::decode_all() {
  keep_from_ = base_;
  while (!done_) decode_next_block();
  if (error_) return fail(NexradError::compression(*error_));
  return {};
}

}  // namespace mirvok_radar_io_nexrad
