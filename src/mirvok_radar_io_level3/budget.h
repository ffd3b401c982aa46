// The allocation budget of one product: every decoding step charges it before it allocates
// storage whose size comes from the input, so a product cannot make the reader allocate more
// than its limit whatever lengths and counts it claims. Charges are never refunded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_level3/error.h"

namespace mirvok_radar_io_level3::budget {

using mirvok_radar_base::Result;
using mirvok_radar_base::Status;

inline constexpr size_t PRODUCT_LIMIT = 33'554'432;
inline constexpr size_t RCM_LIMIT = 4'194'304;

// Latin-1 bytes as UTF-8 text: each byte becomes the character of the same code point.
[[nodiscard]] std::string latin1_text(std::span<const std::byte> data);
[[nodiscard]] size_t latin1_utf8_size(std::span<const std::byte> data);

struct Budget {
  size_t used = 0;
  size_t limit = PRODUCT_LIMIT;

  [[nodiscard]] size_t room() const { return used > limit ? 0 : limit - used; }

  Status<Level3Error> charge(size_t bytes, std::string_view what) {
    if (bytes > room()) return mirvok_radar_base::fail(Level3Error::budget_exceeded(what, bytes, used, limit));
    used += bytes;
    return {};
  }
  // charge(count * size) without overflow: a product too large to count is over any limit.
  Status<Level3Error> charge_elements(size_t count, size_t size, std::string_view what) {
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) total = SIZE_MAX;
    return charge(total, what);
  }

  Result<std::vector<std::byte>, Level3Error> bytes(std::span<const std::byte> data, std::string_view what) {
    MIRVOK_TRY(charge(data.size(), what));
    return std::vector<std::byte>(data.begin(), data.end());
  }
  Result<std::string, Level3Error> latin1(std::span<const std::byte> data, std::string_view what) {
    MIRVOK_TRY(charge(latin1_utf8_size(data), what));
    return latin1_text(data);
  }
  // Appends under the growth rule: a full list grows by max(4, its length), and that growth is
  // what is charged; a value that cannot be charged for is dropped with the error.
  template <class T>
  Status<Level3Error> push(std::vector<T>& list, T&& value, std::string_view what) {
    MIRVOK_TRY(grow(list, what));
    list.push_back(std::move(value));
    return {};
  }
  template <class T>
  Status<Level3Error> grow(std::vector<T>& list, std::string_view what) {
    if (list.size() == list.capacity()) {
      const size_t growth = list.size() > 4 ? list.size() : 4;
      MIRVOK_TRY(charge_elements(growth, sizeof(T), what));
      list.reserve(list.size() + growth);
    }
    return {};
  }
  template <class T>
  Result<std::vector<T>, Level3Error> vec(size_t count, std::string_view what) {
    MIRVOK_TRY(charge_elements(count, sizeof(T), what));
    std::vector<T> v{};
    v.reserve(count);
    return v;
  }
};

}  // namespace mirvok_radar_io_level3::budget
