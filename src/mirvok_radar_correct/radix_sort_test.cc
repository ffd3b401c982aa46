#include "mirvok_radar_correct/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace mirvok_radar_correct {
namespace {

struct Item {
  uint64_t key;
  uint32_t at;  // position before the sort: equal keys must keep their order
  friend bool operator==(const Item&, const Item&) = default;
};

// Against a stable comparison sort: key widths below, at and across digit boundaries, few and
// many distinct keys, and keys whose low digits are all alike (a digit that is passed over).
TEST(RadixSort, EqualsAStableSortForAnyKeyWidth) {
  struct Case {
    unsigned bits;
    uint64_t distinct;  // keys drawn from this many values (0: from all of 2^bits)
    unsigned shift;     // keys shifted up by this many bits within `bits`
    size_t count;
  };
  const Case cases[] = {{0, 0, 0, 50},     {1, 0, 0, 300},   {5, 0, 0, 1000},   {11, 0, 0, 5000},
                        {12, 0, 0, 5000},  {22, 0, 0, 6000}, {22, 3, 0, 2000},  {40, 0, 0, 3000},
                        {62, 0, 0, 3000},  {33, 0, 22, 4000}, {24, 7, 11, 500}, {64, 0, 0, 2000}};
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    std::vector<Item> items(c.count);
    std::vector<uint64_t> pool;
    for (uint64_t k = 0; k < c.distinct; ++k) pool.push_back(rng());
    const uint64_t span = c.bits - c.shift >= 64 ? ~uint64_t{0} : (uint64_t{1} << (c.bits - c.shift)) - 1;
    for (size_t i = 0; i < items.size(); ++i) {
      const uint64_t r = pool.empty() ? rng() : pool[rng() % pool.size()];
      items[i] = {(r & span) << c.shift, static_cast<uint32_t>(i)};
    }
    std::vector<Item> want = items;
    std::stable_sort(want.begin(), want.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
    radix_sort(items, [](const Item& x) { return x.key; }, c.bits);
    EXPECT_EQ(items, want) << c.bits << " bits, shift " << c.shift;
  }
}

}  // namespace
}  // namespace mirvok_radar_correct
