// Parallel compression of many buffers, each into its own complete bzip2 stream, on the
// data-parallel pool, with the encoders (and their workspaces) kept for later batches of the same pool.
// Buffers are independent tasks taken largest first by whichever worker is free, so one large
// buffer late in the list does not leave the other workers waiting at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "mirvok_radar_bzip2/enc/encoder.h"

namespace mirvok_radar_bzip2::enc::par {

class EncoderPool;

// One encoder taken out of a pool; it goes back when the lease ends, also while unwinding.
class Lease {
 public:
  explicit Lease(const EncoderPool& pool);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Encoder& encoder() { return encoder_; }

 private:
  const EncoderPool& pool_;
  Encoder encoder_;
};

class EncoderPool {
 public:
  // Levels outside 1 to 9 are clamped into that range.
  explicit EncoderPool(std::uint8_t level);
  EncoderPool(const EncoderPool&) = delete;
  EncoderPool& operator=(const EncoderPool&) = delete;

  [[nodiscard]] std::uint8_t level() const { return level_; }
  // Encoders waiting for a lease (as many as ranges ever ran at the same time).
  [[nodiscard]] std::size_t idle_count() const;

  // Entry i is the complete stream of inputs[i]. Runs on the data-parallel pool of the calling
  // thread and returns when every stream is done. Cannot fail; running out of memory ends the
  // process.
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> encode_many(
      std::span<const std::span<const std::uint8_t>> inputs) const noexcept;
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> encode_many(
      const std::vector<std::vector<std::uint8_t>>& inputs) const noexcept;

  // Calls work(i, encoder) once for every i below sizes.size() on the data-parallel pool of the
  // calling thread, in falling order of sizes[i] (equal sizes in index order), each free worker
  // taking the next one with an encoder leased for all the items it runs. Returns when all are
  // done. `work` must not throw.
  void for_each_largest_first(std::span<const std::size_t> sizes,
                              const std::function<void(std::size_t, Encoder&)>& work) const;

 private:
  friend class Lease;
  Encoder take() const;
  void give(Encoder&& encoder) const;

  std::uint8_t level_;
  mutable std::mutex mutex_;
  mutable std::vector<Encoder> idle_;
};

}  // namespace mirvok_radar_bzip2::enc::par
