// A stable sort of items by a whole-number key of a known bit width, a digit of 11 bits at a
// time. A sweep's region boundaries are thousands of small keys (two region labels, a count):
// a comparison sort orders them at several times the cost, most of it in mispredicted branches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace mirvok_radar_correct {

// Sorts `items` by key(item), a number below 2^bits, keeping the order of equal keys. Each
// 11-bit digit costs two passes over the items and a table of 2,048 counts; a digit whose items
// all share one value is passed over.
template <class T, class Key>
void radix_sort(std::vector<T>& items, Key&& key, unsigned bits) {
  constexpr unsigned DIGIT = 11;
  constexpr uint64_t MASK = (uint64_t{1} << DIGIT) - 1;
  if (items.size() < 2) return;
  std::vector<T> other;
  std::vector<size_t> start(size_t{1} << DIGIT);
  for (unsigned shift = 0; shift < bits; shift += DIGIT) {
    std::fill(start.begin(), start.end(), size_t{0});
    for (const T& x : items) ++start[(static_cast<uint64_t>(key(x)) >> shift) & MASK];
    if (start[(static_cast<uint64_t>(key(items.front())) >> shift) & MASK] == items.size()) continue;
    size_t sum = 0;
    for (size_t& c : start) sum += std::exchange(c, sum);
    other.resize(items.size());
    for (const T& x : items) other[start[(static_cast<uint64_t>(key(x)) >> shift) & MASK]++] = x;
    items.swap(other);
  }
}

}  // namespace mirvok_radar_correct
