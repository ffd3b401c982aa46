// An open-addressing map from 64-bit keys to positions, for the region-pair lookups of the
// dealiasers: linear probing, deletion by backward shift, growth at half load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace mirvok_radar_correct {

// The SplitMix64 finaliser applied to key plus the SplitMix64 increment.
[[nodiscard]] inline uint64_t splitmix64(uint64_t key) {
  uint64_t z = key + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct SplitMix64Hash {
  size_t operator()(uint64_t key) const noexcept { return static_cast<size_t>(splitmix64(key)); }
};

template <class Hasher>
class FlatIndex {
 public:
  static constexpr uint64_t EMPTY = ~uint64_t{0};  // never a key: labels stay below 2^31
  static constexpr size_t NONE = ~size_t{0};

  explicit FlatIndex(size_t expected = 16) { rehash(capacity_for(expected)); }

  // The position stored for key, or NONE.
  [[nodiscard]] size_t find(uint64_t key) const {
    for (size_t s = slot(key);; s = (s + 1) & mask_) {
      if (keys_[s] == key) return values_[s];
      if (keys_[s] == EMPTY) return NONE;
    }
  }

  // Inserts key → value unless the key is present; returns the stored value and whether it is new.
  std::pair<size_t, bool> try_emplace(uint64_t key, size_t value) {
    if ((size_ + 1) * 2 > keys_.size()) rehash(keys_.size() * 2);
    size_t s = slot(key);
    for (; keys_[s] != EMPTY; s = (s + 1) & mask_) {
      if (keys_[s] == key) return {values_[s], false};
    }
    keys_[s] = key;
    values_[s] = value;
    ++size_;
    return {value, true};
  }

  void assign(uint64_t key, size_t value) {
    if ((size_ + 1) * 2 > keys_.size()) rehash(keys_.size() * 2);
    size_t s = slot(key);
    for (; keys_[s] != EMPTY; s = (s + 1) & mask_) {
      if (keys_[s] == key) {
        values_[s] = value;
        return;
      }
    }
    keys_[s] = key;
    values_[s] = value;
    ++size_;
  }

  void erase(uint64_t key) {
    size_t s = slot(key);
    for (; keys_[s] != key; s = (s + 1) & mask_) {
      if (keys_[s] == EMPTY) return;
    }
    // Backward shift: move later members of the probe run into the hole.
    size_t hole = s;
    for (size_t j = (hole + 1) & mask_; keys_[j] != EMPTY; j = (j + 1) & mask_) {
      const size_t home = slot(keys_[j]);
      const bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        keys_[hole] = keys_[j];
        values_[hole] = values_[j];
        hole = j;
      }
    }
    keys_[hole] = EMPTY;
    --size_;
  }

  [[nodiscard]] size_t size() const { return size_; }

 private:
  static size_t capacity_for(size_t n) {
    size_t c = 16;
    while (c < n * 2) c *= 2;
    return c;
  }
  [[nodiscard]] size_t slot(uint64_t key) const { return Hasher{}(key) & mask_; }
  void rehash(size_t capacity) {
    std::vector<uint64_t> old_keys = std::move(keys_);
    std::vector<size_t> old_values = std::move(values_);
    keys_.assign(capacity, EMPTY);
    values_.assign(capacity, 0);
    mask_ = capacity - 1;
    size_ = 0;
    for (size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] != EMPTY) assign(old_keys[i], old_values[i]);
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<size_t> values_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace mirvok_radar_correct
