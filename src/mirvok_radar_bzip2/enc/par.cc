#include "mirvok_radar_bzip2/enc/par.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>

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
  return Encoder(level_);
}

void EncoderPool::give(Encoder&& encoder) const {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(encoder));
}

std::vector<std::vector<std::uint8_t>> EncoderPool::encode_many(
    std::span<const std::span<const std::uint8_t>> inputs) const noexcept {
  std::vector<std::vector<std::uint8_t>> out(inputs.size());
  if (inputs.empty()) return out;
  // Adaptive splitting into contiguous ranges; one lease per range.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, inputs.size(), 1),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      Lease lease(*this);
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        out[i] = lease.encoder().encode(inputs[i]);
                      }
                    });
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
