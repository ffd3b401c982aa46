// Archive II files of LDM records: each record a standalone bzip2 stream after a byte count.
// Records are decoded in parallel on the thread pool while the reading thread walks the
// frames through them in record order, decoding records itself rather than waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/builder.h"
#include "mirvok_radar_io_nexrad/bzip2_stream.h"
#include "mirvok_radar_io_nexrad/header.h"
#include "mirvok_radar_io_nexrad/record_bytes.h"

namespace mirvok_radar_io_nexrad {

inline constexpr size_t LDM_RECORD_MAX = 4096;
inline constexpr uint64_t LDM_RECORD_LIMIT = 16'777'216;
inline constexpr uint64_t LDM_AGGREGATE_LIMIT = 536'870'912;

// The record slices after the volume header; none when the input is not LDM-compressed.
Result<std::optional<std::vector<Bytes>>, NexradError> collect_bzip_block_slices(Bytes bytes);

struct LdmRecords {
  std::vector<Bytes> slices;
  std::vector<uint64_t> offsets;   // of each record's byte count in the input
  std::vector<uint64_t> declared;  // the length each byte count declares
  bool last_cut = false;  // the end of the data cut the last record short
};
Result<std::optional<LdmRecords>, NexradError> split_ldm_records(Bytes bytes);

// The one LDM record split, from `start`. Volume: the records after a volume header, a later
// record cut by the end of the input taken as far as it goes, none at all an error. Walk: a
// headerless record stream, every record complete and a bzip2 stream, an empty list allowed.
enum class LdmSplit : uint8_t { Volume, Walk };
Result<LdmRecords, NexradError> split_ldm(Bytes bytes, size_t start, LdmSplit mode);

// ---- buffer pool: at most 8 buffers of 64 KiB to 8 MiB capacity, 16 MiB in all.
inline constexpr size_t POOL_MAX_BUFFERS = 8;
inline constexpr size_t POOL_MIN_CAPACITY = 65'536;
inline constexpr size_t POOL_MAX_CAPACITY = 8'388'608;
inline constexpr size_t POOL_MAX_BYTES = 16'777'216;

struct BzipBufferPool {
  std::vector<ByteBuffer> buffers;
  size_t bytes = 0;  // the sum of their capacities
};

// The most recently returned buffer, or a new empty one.
ByteBuffer take_bzip_buffer();
// Returns a buffer to the pool, or frees it when it does not fit the pool's bounds.
void recycle_bzip_buffer(ByteBuffer buffer);
// The pool's current count and byte sum (for tests).
std::pair<size_t, size_t> bzip_buffer_pool_state();
void clear_bzip_buffer_pool();

// Shared by the reader and the workers of one read.
class BlockSlots {
 public:
  explicit BlockSlots(std::vector<Bytes> records);
  // Where each record sits in the input and the length it declares, for error texts.
  void locate(std::vector<uint64_t> offsets, std::vector<uint64_t> declared) {
    offsets_ = std::move(offsets);
    declared_ = std::move(declared);
  }
  [[nodiscard]] uint64_t offset_of(size_t k) const { return k < offsets_.size() ? offsets_[k] : 0; }
  ~BlockSlots();
  BlockSlots(const BlockSlots&) = delete;
  BlockSlots& operator=(const BlockSlots&) = delete;

  [[nodiscard]] size_t size() const { return records_.size(); }
  // Claims the next record index (atomic); at or beyond size() when none is left.
  size_t claim() { return next_claim_.fetch_add(1, std::memory_order_relaxed); }
  [[nodiscard]] bool stopped() const { return stop_.load(std::memory_order_acquire); }
  void stop() { stop_.store(true, std::memory_order_release); }

  // Decodes record k and publishes the result (never throws: a failure publishes its text).
  void decompress_claimed(size_t k) noexcept;
  void publish(size_t k, ByteBuffer buffer);
  void publish_error(size_t k, std::string text);

  // Record k is the last one and the end of the file cut it short.
  void mark_last_cut() { last_cut_ = true; }
  [[nodiscard]] bool is_cut(size_t k) const { return last_cut_ && k + 1 == records_.size(); }

  // The reader's take of slot k: waits (decoding unclaimed records itself meanwhile) until the
  // slot is set. The bytes, or the error text.
  Result<ByteBuffer, NexradError> take(size_t k);

  // The worker loop: claim and decode until none is left or the read stopped.
  void work();

 private:
  struct Slot {
    std::atomic<uint8_t> state{0};  // 0 empty, 1 bytes, 2 error, 3 taken
    ByteBuffer bytes;
    std::string error;
  };

  std::vector<Bytes> records_;
  std::vector<uint64_t> offsets_;
  std::vector<uint64_t> declared_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<size_t> next_claim_{0};
  std::atomic<uint64_t> aggregate_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_cv_;
  bool changed_ = false;
  bool last_cut_ = false;
};

// The decoded LDM records as one stream for the frame walk: the volume header view first, then
// each record's decoded bytes in record order, taken from the slots as the walk reaches them.
// A range within one record is a view of it; one across records is copied into a scratch
// buffer that the next `get` reuses.
class LdmRecordBytes final : public RecordBytes {
 public:
  LdmRecordBytes(Bytes header, BlockSlots& slots) : slots_(slots) { chunks_.push_back(Chunk{0, header, {}, NO_RECORD}); end_ = header.size(); }
  ~LdmRecordBytes() override;
  LdmRecordBytes(const LdmRecordBytes&) = delete;
  LdmRecordBytes& operator=(const LdmRecordBytes&) = delete;

  Result<Bytes, NexradError> get(uint64_t start, uint64_t end) override;
  Result<uint64_t, NexradError> extend_to(uint64_t end) override;
  void keep_from(uint64_t offset) override;

  [[nodiscard]] bool whole_frames() const override { return true; }
  // A record the end of the file cut short ends the input (not a limit it met).
  [[nodiscard]] bool ends_input(const NexradError& e) const override;
  // Fixed while in the metadata record's frames and in the first LDM record.
  [[nodiscard]] std::optional<bool> message31_variable(uint64_t frame_start, uint64_t frame_index) override;
  Result<std::optional<std::string>, NexradError> data_after_empty_frame(uint64_t frame_start,
                                                                         uint64_t frame_index) override;

 private:
  static constexpr size_t NO_RECORD = static_cast<size_t>(-1);
  struct Chunk {
    uint64_t start = 0;
    Bytes bytes;
    ByteBuffer owned;  // `bytes` views it for a record
    size_t record = NO_RECORD;
  };
  // The record holding stream byte `offset` among those taken; NO_RECORD for the header.
  [[nodiscard]] size_t record_at(uint64_t offset) const;

  BlockSlots& slots_;
  std::deque<Chunk> chunks_;
  size_t next_record_ = 0;
  uint64_t end_ = 0;
  bool failed_in_cut_record_ = false;
  ByteBuffer scratch_;
};

// The LDM decode and frame walk of a file whose records `collect_bzip_block_slices` found.
Result<builder::VolumeBuilder, NexradError> decode_ldm_volume(Bytes bytes, LdmRecords records,
                                                              Level2Wrapper wrapper,
                                                              RadialObserver& observer);

}  // namespace mirvok_radar_io_nexrad
