#include "mirvok_radar_io_nexrad/ldm.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "mirvok_radar_io_nexrad/frame_walk.h"
#include "mirvok_radar_io_nexrad/radials.h"

namespace mirvok_radar_io_nexrad {

using builder::VolumeBuilder;
using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;

// ---------------------------------------------------------------- records

Result<LdmRecords, NexradError> split_ldm(Bytes bytes, size_t start, LdmSplit mode) {
  const bool volume = mode == LdmSplit::Volume;
  const size_t len = bytes.size();
  LdmRecords out;
  size_t p = start;
  while (p + 4 <= len) {
    const int32_t c = *load_be<int32_t>(bytes, p);
    if (c == 0 || (c == -1 && p + 4 == len)) break;
    const uint64_t n = ldm_record_length(c);
    const uint64_t rest = len - (p + 4);
    // A volume's later record may be cut by the end of the file; any other cut is an error.
    if (rest < n && (!volume || out.slices.empty())) {
      return fail(NexradError::truncated("LDM compressed record", volume ? p : p + 4, n, rest));
    }
    const uint64_t take = std::min(n, rest);
    // A byte count that is off lands the next record away from its stream: the records that
    // follow would be dropped, so this is damage, not the end.
    const bool bzh = take >= 3 && static_cast<char>(bytes[p + 4]) == 'B' && static_cast<char>(bytes[p + 5]) == 'Z' &&
                     static_cast<char>(bytes[p + 6]) == 'h';
    if (!bzh && (!volume || !out.slices.empty())) {
      return fail(NexradError::compression(
          volume ? fmt::format("LDM record {} at offset {} is not a bzip2 stream", out.slices.size(), p)
                 : fmt::format("LDM record at offset {} is not a bzip2 stream", p)));
    }
    out.slices.push_back(bytes.subspan(p + 4, take));
    out.offsets.push_back(p);
    out.declared.push_back(n);
    if (take < n) out.last_cut = true;
    // A hostile file cannot grow the record list unbounded.
    if (out.slices.size() > LDM_RECORD_MAX) {
      return fail(NexradError::compression(
          fmt::format("block-bzip volume contains more than {} blocks", LDM_RECORD_MAX)));
    }
    p += 4 + take;
    if (c < 0) break;
  }
  if (volume && out.slices.empty()) {
    return fail(NexradError::compression("LDM-compressed volume has no record: its first byte count is zero"));
  }
  return out;
}

Result<std::optional<LdmRecords>, NexradError> split_ldm_records(Bytes bytes) {
  const size_t len = bytes.size();
  if (len <= 30 || static_cast<char>(bytes[28]) != 'B' || static_cast<char>(bytes[29]) != 'Z' ||
      static_cast<char>(bytes[30]) != 'h') {
    return std::optional<LdmRecords>{};
  }
  MIRVOK_TRY_ASSIGN(LdmRecords records, split_ldm(bytes, VOLUME_HEADER_BYTES, LdmSplit::Volume));
  return std::optional<LdmRecords>(std::move(records));
}

Result<std::optional<std::vector<Bytes>>, NexradError> collect_bzip_block_slices(Bytes bytes) {
  MIRVOK_TRY_ASSIGN(auto r, split_ldm_records(bytes));
  if (!r) return std::optional<std::vector<Bytes>>{};
  return std::optional<std::vector<Bytes>>(std::move(r->slices));
}

// ---------------------------------------------------------------- buffer pool

namespace {

std::mutex& pool_mutex() {
  static std::mutex m;
  return m;
}
BzipBufferPool& pool() {
  static BzipBufferPool p;
  return p;
}

bool is_limit_text(std::string_view text) { return text.ends_with("-byte limit"); }

}  // namespace

ByteBuffer take_bzip_buffer() {
  std::lock_guard lock(pool_mutex());
  auto& p = pool();
  if (p.buffers.empty()) return {};
  ByteBuffer b = std::move(p.buffers.back());
  p.buffers.pop_back();
  p.bytes -= std::min(p.bytes, b.capacity());
  return b;
}

void recycle_bzip_buffer(ByteBuffer buffer) {
  const size_t cap = buffer.capacity();
  if (cap < POOL_MIN_CAPACITY || cap > POOL_MAX_CAPACITY) return;
  buffer.clear();
  std::lock_guard lock(pool_mutex());
  auto& p = pool();
  if (p.buffers.size() < POOL_MAX_BUFFERS && p.bytes + cap <= POOL_MAX_BYTES) {
    p.bytes += cap;
    p.buffers.push_back(std::move(buffer));
  }
}

std::pair<size_t, size_t> bzip_buffer_pool_state() {
  std::lock_guard lock(pool_mutex());
  return {pool().buffers.size(), pool().bytes};
}

void clear_bzip_buffer_pool() {
  std::lock_guard lock(pool_mutex());
  pool().buffers.clear();
  pool().bytes = 0;
}

// ---------------------------------------------------------------- slots

BlockSlots::BlockSlots(std::vector<Bytes> records)
    : records_(std::move(records)), slots_(new Slot[records_.size()]) {}

BlockSlots::~BlockSlots() {
  for (size_t k = 0; k < records_.size(); ++k) {
    if (slots_[k].state.load(std::memory_order_acquire) == 1) {
      recycle_bzip_buffer(std::move(slots_[k].bytes));
    }
  }
}

void BlockSlots::decompress_claimed(size_t k) noexcept {
  try {
    ByteBuffer buf = take_bzip_buffer();
    buf.clear();
    // Records typically expand about sevenfold; reserving up front spares the copies of growth.
    const size_t guess = std::min<size_t>(POOL_MAX_CAPACITY, records_[k].size() * 8);
    if (buf.capacity() < guess) buf.reserve(guess);
    auto r = decompress_bzip2_stream_into(records_[k], buf, LDM_RECORD_LIMIT, "block-bzip chunk");
    if (!r) {
      recycle_bzip_buffer(std::move(buf));
      publish_error(k, std::move(r.error().text));
      return;
    }
    publish(k, std::move(buf));
  } catch (const std::exception& e) {
    publish_error(k, fmt::format("block-bzip chunk: cannot reserve decoded buffer: {}", e.what()));
  } catch (...) {
    publish_error(k, "block-bzip chunk: decoding failed");
  }
}

void BlockSlots::publish(size_t k, ByteBuffer buffer) {
  const uint64_t add = buffer.size();
  uint64_t cur = aggregate_.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next;
    if (__builtin_add_overflow(cur, add, &next) || next > LDM_AGGREGATE_LIMIT) {
      recycle_bzip_buffer(std::move(buffer));
      stop();
      publish_error(k, fmt::format("block-bzip radar payload expands beyond the {}-byte aggregate limit",
                                   LDM_AGGREGATE_LIMIT));
      return;
    }
    if (aggregate_.compare_exchange_weak(cur, next, std::memory_order_relaxed)) break;
  }
  slots_[k].bytes = std::move(buffer);
  slots_[k].state.store(1, std::memory_order_release);
  std::lock_guard lock(mutex_);
  changed_ = true;
  changed_cv_.notify_all();
}

void BlockSlots::publish_error(size_t k, std::string text) {
  slots_[k].error = std::move(text);
  slots_[k].state.store(2, std::memory_order_release);
  std::lock_guard lock(mutex_);
  changed_ = true;
  changed_cv_.notify_all();
}

void BlockSlots::work() {
  while (!stopped()) {
    const size_t k = claim();
    if (k >= records_.size()) return;
    decompress_claimed(k);
  }
}

Result<ByteBuffer, NexradError> BlockSlots::take(size_t k) {
  Slot& s = slots_[k];
  for (;;) {
    const uint8_t state = s.state.load(std::memory_order_acquire);
    if (state == 1) {
      s.state.store(3, std::memory_order_relaxed);
      return std::move(s.bytes);
    }
    if (state == 2) {
      // Name the record: a last record the end of the file cut short is a truncation.
      if (is_cut(k)) {
        return fail(NexradError::truncated(fmt::format("LDM record {}", k), offset_of(k),
                                           k < declared_.size() ? declared_[k] : records_[k].size(),
                                           records_[k].size()));
      }
      return fail(NexradError::compression(fmt::format("LDM record {} at offset {}: {}", k, offset_of(k), s.error)));
    }
    if (state == 3) return fail(NexradError::compression("bzip2 block was already consumed"));
    if (!stopped()) {
      const size_t j = claim();
      if (j < records_.size()) {
        decompress_claimed(j);
        continue;
      }
    } else if (k >= next_claim_.load(std::memory_order_relaxed)) {
      // The aggregate limit stopped the claims before this record was claimed.
      return fail(NexradError::compression(fmt::format(
          "block-bzip radar payload expands beyond the {}-byte aggregate limit", LDM_AGGREGATE_LIMIT)));
    }
    // Every record is claimed: the one we need is being decoded by another thread, which
    // publishes it (bytes or an error) whatever happens.
    std::unique_lock lock(mutex_);
    changed_cv_.wait(lock, [&] { return s.state.load(std::memory_order_acquire) != 0; });
  }
}

// ---------------------------------------------------------------- cursor

void BzipBlockCursor::release() {
  if (kind_ == Kind::Owned) recycle_bzip_buffer(std::move(owned_));
  owned_ = ByteBuffer{};
  if (kind_ != Kind::End) kind_ = Kind::None;
}

Result<bool, NexradError> BzipBlockCursor::skip_empty_chunks() {
  for (;;) {
    if (kind_ == Kind::None) {
      if (count_ == 0) {
        kind_ = Kind::Header;
        pos_ = 0;
      } else {
        const size_t r = count_ - 1;
        if (r >= slots_.size()) {
          kind_ = Kind::End;
        } else {
          auto taken = slots_.take(r);
          if (!taken) {
            failed_in_cut_record_ = slots_.is_cut(r);
            return std::unexpected(std::move(taken).error());
          }
          owned_ = std::move(*taken);
          kind_ = Kind::Owned;
          pos_ = 0;
        }
      }
    }
    if (kind_ == Kind::End) return false;
    if (pos_ >= chunk().size()) {
      if (kind_ == Kind::Owned) recycle_bzip_buffer(std::move(owned_));
      owned_ = ByteBuffer{};
      count_ += 1;
      pos_ = 0;
      kind_ = Kind::None;
      continue;
    }
    return true;
  }
}

bool BzipBlockCursor::only_zeros_follow() const {
  if (kind_ == Kind::End) return true;
  if (count_ < slots_.size()) return false;
  const Bytes c = chunk();
  for (size_t i = pos_; i < c.size(); ++i) {
    if (c[i] != std::byte{0}) return false;
  }
  return true;
}

Result<Bytes, NexradError> BzipBlockCursor::read_slice_or_copy(ByteBuffer& scratch, uint64_t n,
                                                               std::string_view what,
                                                               uint64_t offset) {
  if (n == 0) return Bytes{};
  MIRVOK_TRY_ASSIGN(bool any, skip_empty_chunks());
  if (!any) return fail(NexradError::truncated(what, offset, n, 0));
  Bytes c = chunk();
  if (c.size() - pos_ >= n) {
    Bytes out = c.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  scratch.clear();
  uint64_t got = 0;
  while (got < n) {
    MIRVOK_TRY_ASSIGN(bool more, skip_empty_chunks());
    if (!more) return fail(NexradError::truncated(what, offset, n, got));
    Bytes cc = chunk();
    const size_t take = static_cast<size_t>(std::min<uint64_t>(cc.size() - pos_, n - got));
    const auto* src = reinterpret_cast<const uint8_t*>(cc.data()) + pos_;
    scratch.insert(scratch.end(), src, src + take);
    pos_ += take;
    got += take;
  }
  return view_of(scratch);
}

Result<bool, NexradError> BzipBlockCursor::read_optional_prefix(std::array<std::byte, 28>& out,
                                                                uint64_t offset) {
  MIRVOK_TRY_ASSIGN(bool any, skip_empty_chunks());
  if (!any) return false;
  size_t got = 0;
  while (got < 28) {
    MIRVOK_TRY_ASSIGN(bool more, skip_empty_chunks());
    if (!more) return fail(NexradError::truncated("record prefix", offset, 28, got));
    Bytes cc = chunk();
    const size_t take = std::min<size_t>(cc.size() - pos_, 28 - got);
    std::memcpy(out.data() + got, cc.data() + pos_, take);
    pos_ += take;
    got += take;
  }
  return true;
}

Status<NexradError> BzipBlockCursor::skip_exact(uint64_t n, std::string_view what, uint64_t offset) {
  uint64_t done = 0;
  while (done < n) {
    MIRVOK_TRY_ASSIGN(bool more, skip_empty_chunks());
    if (!more) return fail(NexradError::truncated(what, offset, n, done));
    const uint64_t take = std::min<uint64_t>(chunk().size() - pos_, n - done);
    pos_ += static_cast<size_t>(take);
    done += take;
  }
  return {};
}

// ---------------------------------------------------------------- walk

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// After the first radial, running out of data ends the walk: a cut frame, or a last record cut
// by the end of the file. A record that fails otherwise (a limit, a corrupt complete record)
// fails the read: that is damage, not a cut.
bool ends_walk_quietly(const VolumeBuilder& b, const BzipBlockCursor& cursor, const NexradError& e) {
  if (b.decoded_ray_count == 0) return false;
  if (e.kind == NexradError::Kind::Truncated) return true;
  return e.kind == NexradError::Kind::Compression && cursor.failed_in_cut_record() &&
         !is_limit_text(e.text);
}

uint64_t slots_offset(const BzipBlockCursor& cursor, size_t r) { return cursor.record_offset(r); }

// The input really ended: the volume stops here, its last sweep incomplete, the cut named.
void end_at_cut(VolumeBuilder& b, const NexradError& e) {
  b.skipped_message_count += 1;
  b.mark_cut_short();
  b.problems.push_back(fmt::format("the input ends inside a record: {}", e.message()));
}

Result<VolumeBuilder, NexradError> walk_ldm(BzipBlockCursor& cursor, Level2Wrapper wrapper,
                                            RadialObserver& observer) {
  ByteBuffer scratch;
  MIRVOK_TRY_ASSIGN(Bytes head, cursor.read_slice_or_copy(scratch, VOLUME_HEADER_BYTES, "volume header", 0));
  MIRVOK_TRY_ASSIGN(VolumeHeader vh, parse_volume_header(head));
  VolumeBuilder b = start_builder(vh, wrapper);
  uint64_t o = VOLUME_HEADER_BYTES;
  uint64_t i = 0;
  std::array<std::byte, 28> prefix{};
  for (;;) {
    auto got = cursor.read_optional_prefix(prefix, o);
    if (!got) {
      if (ends_walk_quietly(b, cursor, got.error())) {
        end_at_cut(b, got.error());
        break;
      }
      return std::unexpected(std::move(got).error());
    }
    if (!*got) break;
    const Bytes header_bytes = Bytes(prefix.data() + 12, 16);
    const MessageHeader h = parse_message_header_bytes(std::span<const std::byte, 16>(prefix.data() + 12, 16));
    if (h.size_halfwords == 0) {
      if (i >= METADATA_RECORD_FRAMES) {
        if (cursor.only_zeros_follow()) break;
        const size_t r = cursor.chunk_count() == 0 ? 0 : cursor.chunk_count() - 1;
        return fail(NexradError::invalid(
            o + 12, fmt::format("message size 0 in LDM record {} (at byte {} of the input) with more records or "
                                "messages after it",
                                r, slots_offset(cursor, r))));
      }
      b.skipped_message_count += 1;
      MIRVOK_TRY(cursor.skip_exact(FIXED_BODY_BYTES, "empty fixed record", o + 28));
      o = sat_add(o, FIXED_FRAME_BYTES);
      i += 1;
      continue;
    }
    const uint64_t size = h.size_bytes();
    if (size < MESSAGE_HEADER_BYTES) {
      return fail(NexradError::invalid(o + 12, "message size is smaller than message header"));
    }
    b.message_count += 1;
    const uint64_t body_len = size - MESSAGE_HEADER_BYTES;
    const bool variable = h.variable_length();
    uint64_t k = FIXED_FRAME_BYTES;
    if (variable) {
      k = sat_add(size, 12);
    } else if (h.message_type == 31 && (cursor.chunk_count() >= 2 || i >= METADATA_RECORD_FRAMES)) {
      k = sat_add(size, 12);
    }
    if (h.message_type == 1 || h.message_type == 31) {
      auto body = cursor.read_slice_or_copy(scratch, body_len,
                                            h.message_type == 1 ? "message 1 body" : "message 31 body",
                                            o + 12);
      if (!body) {
        if (ends_walk_quietly(b, cursor, body.error())) {
          end_at_cut(b, body.error());
          break;
        }
        return std::unexpected(std::move(body).error());
      }
      if (h.message_type == 1) {
        MIRVOK_TRY(parse_message_1(b, *body, h));
      } else {
        MIRVOK_TRY(parse_message_31(b, *body, h));
        observer.message_31(*body, b.last_sweep.value_or(0), b.last_ray);
      }
      const uint64_t used = sat_add(size, 12);
      MIRVOK_TRY(cursor.skip_exact(k > used ? k - used : 0, "record padding", sat_add(o, used)));
    } else if (variable) {
      if (!variable_message_fits(b, k)) {
        b.skipped_message_count += 1;
        b.frames_not_kept += 1;
        MIRVOK_TRY(cursor.skip_exact(body_len, "record padding", o + 28));
      } else {
        MIRVOK_TRY_ASSIGN(Bytes body, cursor.read_slice_or_copy(scratch, body_len, "metadata message body", o + 12));
        b.variable_message(header_bytes, h, body);
      }
    } else {
      MIRVOK_TRY_ASSIGN(Bytes rest, cursor.read_slice_or_copy(scratch, FIXED_BODY_BYTES, "metadata message body", o + 12));
      const uint64_t l = fixed_body_length(h, rest);
      b.metadata_message(header_bytes, h, rest.first(l), rest);
    }
    o = sat_add(o, k);
    i += 1;
  }
  return b;
}

}  // namespace

Result<VolumeBuilder, NexradError> decode_ldm_volume(Bytes bytes, LdmRecords records,
                                                     Level2Wrapper wrapper, RadialObserver& observer) {
  BlockSlots slots(std::move(records.slices));
  slots.locate(std::move(records.offsets), std::move(records.declared));
  if (records.last_cut) slots.mark_last_cut();
  const int threads = tbb::this_task_arena::max_concurrency();
  const size_t workers = threads <= 1 ? 0 : std::min<size_t>(slots.size(), static_cast<size_t>(threads - 1));
  tbb::task_group group;
  // Workers never outlive the read: stop and wait whatever way the walk ends.
  struct Join {
    BlockSlots& slots;
    tbb::task_group& group;
    ~Join() {
      slots.stop();
      try {
        group.wait();
      } catch (...) {
      }
    }
  } join{slots, group};
  for (size_t w = 0; w < workers; ++w) group.run([&slots] { slots.work(); });
  BzipBlockCursor cursor(bytes.first(std::min<size_t>(bytes.size(), VOLUME_HEADER_BYTES)), slots);
  auto result = walk_ldm(cursor, wrapper, observer);
  cursor.release();
  return result;
}

}  // namespace mirvok_radar_io_nexrad
