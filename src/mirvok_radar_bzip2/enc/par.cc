/*
 * Runs a batch on TBB workers that share one list of items and one stock of reusable encoders.
 * encode_many passes the buffer sizes to for_each_largest_first, whose workers claim items through
 * an atomic counter and hold a Lease while they run them. The lease takes an idle encoder, or a
 * new one, and gives it back at the end for later batches. The mutex guards the idle list alone
 * and is not held while items run.
 */
#include "mirvok_radar_bzip2/enc/par.h"

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <numeric>

namespace mirvok_radar_bzip2::enc::par {

Lease::Lease(const EncoderPool& pool) : pool_(pool), encoder_(pool.take()) {}
Lease::~Lease() { pool_.give(std::move(encoder_)); }

EncoderPool::EncoderPool(std::uint8_t level) : level_(std::clamp<std::uint8_t>(level, 1, 9)) {}

std::size_t EncoderPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

Encoder EncoderPool::take() const {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Encoder e = std::move(idle_.back());
      idle_.pop_back();
      return e;
    }
  }
  // Built after the lock is released, so other workers can take or give encoders meanwhile.
  return Encoder(level_);
}

void EncoderPool::give(Encoder&& encoder) const {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(encoder));
}

void EncoderPool::for_each_largest_first(std::span<const std::size_t> sizes,
                                         const std::function<void(std::size_t, Encoder&)>& work) const {
  const std::size_t n = sizes.size();
  if (n == 0) return;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices, not sizes: {5, 90, 5, 300} gives 3, 1, 0, 2, with equal sizes left in index
  // order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  const std::size_t workers =
      std::min(n, static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
  std::atomic<std::size_t> next{0};
  const auto drain = [&] {
    // The first item is claimed before the lease, so a late worker takes no encoder. Relaxed order
    // is enough because fetch_add alone makes each claimed index unique.
    std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
    if (k >= n) return;
    Lease lease(*this);
    for (; k < n; k = next.fetch_add(1, std::memory_order_relaxed)) work(order[k], lease.encoder());
  };
  if (workers == 1) {
    drain();
    return;
  }
  // One task per worker; a worker that comes late finds the list empty and leaves.
  tbb::parallel_for(std::size_t{0}, workers, std::size_t{1}, [&](std::size_t) { drain(); },
                    tbb::simple_partitioner());
}

std::vector<std::vector<std::uint8_t>> EncoderPool::encode_many(
    std::span<const std::span<const std::uint8_t>> inputs) const noexcept {
  std::vector<std::vector<std::uint8_t>> out(inputs.size());
  std::vector<std::size_t> sizes(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) sizes[i] = inputs[i].size();
  // Each call writes only slot i, so results keep the input order without a lock, whichever worker
  // finishes first.
  for_each_largest_first(sizes, [&](std::size_t i, Encoder& e) { out[i] = e.encode(inputs[i]); });
  return out;
}

std::vector<std::vector<std::uint8_t>> EncoderPool::encode_many(
    const std::vector<std::vector<std::uint8_t>>& inputs) const noexcept {
  std::vector<std::span<const std::uint8_t>> views;
  views.reserve(inputs.size());
  for (const auto& b : inputs) views.emplace_back(b);
  return encode_many(std::span<const std::span<const std::uint8_t>>(views));
}

}  // namespace mirvok_radar_bzip2::enc::par
