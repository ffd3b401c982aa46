/*
 * Turns an Archive II file of bzip2 records into a volume. split_ldm cuts the input into record
 * slices without decoding them. BlockSlots hands out record indexes through an atomic counter to
 * TBB workers and to the reading thread, and a decoded buffer or an error text lands in the
 * record's slot. LdmRecordBytes takes the slots in record order and offers them as one byte
 * stream, which parse_record_stream walks. Decoded buffers circulate through a process-wide pool
 * behind one mutex. The slots must outlive both the workers and the stream, so decode_ldm_volume
 * creates them first and joins the workers before it returns.
 */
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
  // Fewer than four bytes left cannot hold a byte count, so such a tail is ignored.
  while (p + 4 <= len) {
    const int32_t c = *load_be<int32_t>(bytes, p);
    // A zero count ends the list, and so does a -1 that fills the last four bytes of the input.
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
    // The end of the file may cut a later record before the end of its magic: that record is
    // cut short like any other, not a byte count off.
    bool cut_in_magic = volume && take < n && take < 3;
    // For example, a count of 5000 with only "BZ" left gives take = 2 and both bytes match, so the
    // record is kept as cut; "BX" would be an error. With no bytes left the flag stays true and an
    // empty slice is kept.
    for (uint64_t k = 0; cut_in_magic && k < take; ++k) cut_in_magic = static_cast<char>(bytes[p + 4 + k]) == "BZh"[k];
    // The first record of a volume is exempt here; split_ldm_records has looked for the magic at
    // bytes 28 to 30 before it calls.
    if (!bzh && !cut_in_magic && (!volume || !out.slices.empty())) {
      return fail(NexradError::compression(
          volume ? fmt::format("LDM record {} at offset {} is not a bzip2 stream", out.slices.size(), p)
                 : fmt::format("LDM record at offset {} is not a bzip2 stream", p)));
    }
    // The three lists grow together, so one index names the same record in each of them.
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
    // A negative count marks the last record: its data is kept, and whatever follows it is not
    // read.
    if (c < 0) break;
  }
  if (volume && out.slices.empty()) {
    return fail(NexradError::compression("LDM-compressed volume has no record: its first byte count is zero"));
  }
  return out;
}

// An input without the magic gives an empty optional rather than an error, so a caller can tell
// "not this format" from a damaged volume.
Result<std::optional<LdmRecords>, NexradError> split_ldm_records(Bytes bytes) {
  const size_t len = bytes.size();
  if (len <= 30 || static_cast<char>(bytes[28]) != 'B' || static_cast<char>(bytes[29]) != 'Z' ||
      static_cast<char>(bytes[30]) != 'h') {
    return std::optional<LdmRecords>{};
  }
  MIRVOK_TRY_ASSIGN(LdmRecords records, split_ldm(bytes, VOLUME_HEADER_BYTES, LdmSplit::Volume));
  return std::optional<LdmRecords>(std::move(records));
}

// The slices are views into `bytes`, so the input must stay alive as long as they are used.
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
  // The subtraction is clamped so that the unsigned sum can never wrap below zero.
  p.bytes -= std::min(p.bytes, b.capacity());
  return b;
}

// Clearing drops the contents but keeps the capacity, which is what the pool reuses. Both bounds
// must hold: two buffers of 8 MiB already reach the 16 MiB sum, so a third buffer is freed
// although only two of the eight places are taken.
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

// State 1 here means decoded but never taken, as when the walk ends early. Taken buffers belong to
// the reader, which recycles them itself. No worker may still be running.
BlockSlots::~BlockSlots() {
  for (size_t k = 0; k < records_.size(); ++k) {
    if (slots_[k].state.load(std::memory_order_acquire) == 1) {
      recycle_bzip_buffer(std::move(slots_[k].bytes));
    }
  }
}

// Whoever claimed k must bring its slot to state 1 or 2, because the reader may be asleep waiting
// for it. Exceptions are therefore turned into error texts.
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

// Adds the buffer to the running total of decoded bytes before handing it over. The total never
// goes down when the reader takes a slot, so it limits the whole volume: at 530,000,000 bytes,
// another 10,000,000 would pass 536,870,912, and the record fails and further claims stop.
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
    // A failed exchange reloads `cur` with the current total, so the limit is tested again against
    // what other threads added.
    if (aggregate_.compare_exchange_weak(cur, next, std::memory_order_relaxed)) break;
  }
  slots_[k].bytes = std::move(buffer);
  // The bytes must be in place before this release store, since the reader touches them as soon as
  // its acquire load sees 1.
  slots_[k].state.store(1, std::memory_order_release);
  // Taking the mutex after the state change keeps a reader from testing the state, missing this
  // notification and then sleeping.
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

// Stopping is checked between records only, so a record already claimed is still decoded and
// published. Claims past the end merely advance the counter.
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
      // Relaxed is enough while a single reader takes the slots; state 3 turns a second take into
      // an error instead of an empty buffer.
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
      // The claimed record need not be k: if workers hold records 0 to 4 and the reader wants 2,
      // it decodes 5 and then looks at slot 2 again.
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
    // Each publish wakes the waiter whichever record it was for, so the test is on this slot's own
    // state.
    changed_cv_.wait(lock, [&] { return s.state.load(std::memory_order_acquire) != 0; });
  }
}

// ---------------------------------------------------------------- the records as one stream

LdmRecordBytes::~LdmRecordBytes() {
  for (Chunk& c : chunks_) {
    if (c.record != NO_RECORD) recycle_bzip_buffer(std::move(c.owned));
  }
}

// Takes records until the stream reaches `end` or none is left; a result below `end` means the
// data ran out there. `next_record_` moves on only after a successful take, so a call after a
// failure meets the same record and error again.
Result<uint64_t, NexradError> LdmRecordBytes::extend_to(uint64_t end) {
  while (end_ < end && next_record_ < slots_.size()) {
    const size_t r = next_record_;
    auto taken = slots_.take(r);
    if (!taken) {
      failed_in_cut_record_ = slots_.is_cut(r);
      return std::unexpected(std::move(taken).error());
    }
    next_record_ += 1;
    // Empty records get no chunk, so every record chunk holds at least one byte.
    if (taken->empty()) {
      recycle_bzip_buffer(std::move(*taken));
      continue;
    }
    Chunk c;
    c.start = end_;
    c.owned = std::move(*taken);
    // The view is made once `owned` holds the buffer; moving the chunk into the deque carries that
    // storage along.
    c.bytes = view_of(c.owned);
    c.record = r;
    end_ += c.bytes.size();
    chunks_.push_back(std::move(c));
  }
  return std::min(end_, end);
}

// With chunks covering 0 to 100 and 100 to 200, an offset of 100 releases the first and 99 keeps
// it. One chunk is always kept because `get` reads the front. Views into a released chunk are no
// longer valid, as its buffer may be reused.
void LdmRecordBytes::keep_from(uint64_t offset) {
  while (chunks_.size() > 1 && chunks_.front().start + chunks_.front().bytes.size() <= offset) {
    if (chunks_.front().record != NO_RECORD) recycle_bzip_buffer(std::move(chunks_.front().owned));
    chunks_.pop_front();
  }
}

// Serves only bytes still held and already taken, so `extend_to` must have reached `end` first.
Result<Bytes, NexradError> LdmRecordBytes::get(uint64_t start, uint64_t end) {
  const uint64_t first = chunks_.front().start;
  if (start < first || start > end || end > end_) return fail(bytes_outside(start, end, first, end_));
  size_t k = 0;
  while (chunks_[k].start + chunks_[k].bytes.size() <= start && k + 1 < chunks_.size()) ++k;
  const Chunk& c = chunks_[k];
  if (end <= c.start + c.bytes.size()) return c.bytes.subspan(start - c.start, end - start);
  scratch_.clear();
  uint64_t at = start;
  // For chunks 0 to 100 and 100 to 200, the range 90 to 120 copies 10 bytes from the first and 20
  // from the second.
  for (; at < end; ++k) {
    const Chunk& d = chunks_[k];
    const uint64_t to = std::min<uint64_t>(end, d.start + d.bytes.size());
    const auto* src = reinterpret_cast<const uint8_t*>(d.bytes.data()) + (at - d.start);
    scratch_.insert(scratch_.end(), src, src + (to - at));
    at = to;
  }
  return view_of(scratch_);
}

// Offsets past the held data give the last chunk's record, and offsets before it give the first
// held chunk's.
size_t LdmRecordBytes::record_at(uint64_t offset) const {
  for (const Chunk& c : chunks_) {
    if (offset < c.start + c.bytes.size()) return c.record;
  }
  return chunks_.back().record;
}

bool LdmRecordBytes::ends_input(const NexradError& e) const {
  return e.kind == NexradError::Kind::Compression && failed_in_cut_record_ && !is_limit_text(e.text);
}

std::optional<bool> LdmRecordBytes::message31_variable(uint64_t o, uint64_t i) {
  const size_t r = record_at(o + 27);
  // Byte o + 27 decides, so a frame whose first 28 bytes span two records counts as in the later
  // one. NO_RECORD is the largest size_t and would pass `r >= 1`, hence its own test.
  return i >= METADATA_RECORD_FRAMES || (r != NO_RECORD && r >= 1);
}

Result<std::optional<std::string>, NexradError> LdmRecordBytes::data_after_empty_frame(uint64_t o, uint64_t) {
  const size_t held = record_at(o + 27);
  const size_t r = held == NO_RECORD ? 0 : held;
  // Only zero bytes left in this record and no record after it: padding ends the data.
  bool zeros = next_record_ >= slots_.size();
  for (const Chunk& c : chunks_) {
    if (!zeros) break;
    // The scan starts after the frame's first 28 bytes; chunks that end before that point are
    // passed over.
    const uint64_t from = std::max(c.start, o + 28);
    for (uint64_t at = from; at < c.start + c.bytes.size(); ++at) {
      if (c.bytes[at - c.start] != std::byte{0}) {
        zeros = false;
        break;
      }
    }
  }
  if (zeros) return std::nullopt;
  return std::optional<std::string>(fmt::format(
      "message size 0 in LDM record {} (at byte {} of the input) with more records or messages after it", r,
      slots_.offset_of(r)));
}

Result<VolumeBuilder, NexradError> decode_ldm_volume(Bytes bytes, LdmRecords records,
                                                     Level2Wrapper wrapper, RadialObserver& observer) {
  BlockSlots slots(std::move(records.slices));
  slots.locate(std::move(records.offsets), std::move(records.declared));
  if (records.last_cut) slots.mark_last_cut();
  const int threads = tbb::this_task_arena::max_concurrency();
  // The reading thread decodes too, so it counts as one: 8 threads and 5 records give 5 workers, 8
  // threads and 20 records give 7. With one thread there are none, and `take` decodes every record
  // itself.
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
  LdmRecordBytes stream(bytes.first(std::min<size_t>(bytes.size(), VOLUME_HEADER_BYTES)), slots);
  return parse_record_stream(stream, wrapper, observer);
}

}  // namespace mirvok_radar_io_nexrad
