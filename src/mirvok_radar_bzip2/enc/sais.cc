#include "mirvok_radar_bzip2/enc/sais.h"

#include <algorithm>
#include <cstring>

namespace mirvok_radar_bzip2::enc::sais {

namespace {

struct Level {
  std::uint8_t* types;     // 1 = S-type
  std::int32_t* buckets;   // k + 1 entries
};

template <class Sym>
void bucket_bounds(const Sym* t, std::int32_t n, std::int32_t k, std::int32_t* counts,
                   std::int32_t* out, bool ends) {
  std::int32_t sum = 0;
  for (std::int32_t c = 0; c < k; ++c) {
    sum += counts[c];
    out[c] = ends ? sum : sum - counts[c];
  }
  (void)t;
  (void)n;
}

inline bool is_lms(const std::uint8_t* types, std::int32_t i) {
  return i > 0 && types[i] && !types[i - 1];
}

template <class Sym>
void induce(const Sym* t, std::int32_t* sa, std::int32_t n, std::int32_t k, const std::uint8_t* types,
            std::int32_t* counts, std::int32_t* bkt) {
  bucket_bounds(t, n, k, counts, bkt, false);
  // The suffix n - 1 is L-type and follows the (virtual) empty suffix.
  sa[bkt[t[n - 1]]++] = n - 1;
  for (std::int32_t r = 0; r < n; ++r) {
    const std::int32_t j = sa[r] - 1;
    if (j >= 0 && !types[j]) sa[bkt[t[j]]++] = j;
  }
  bucket_bounds(t, n, k, counts, bkt, true);
  for (std::int32_t r = n - 1; r >= 0; --r) {
    const std::int32_t j = sa[r] - 1;
    if (j >= 0 && types[j]) sa[--bkt[t[j]]] = j;
  }
}

template <class Sym>
void sais_level(const Sym* t, std::int32_t* sa, std::int32_t n, std::int32_t k, std::uint8_t* types,
                std::int32_t* arena) {
  if (n == 1) {
    sa[0] = 0;
    return;
  }
  std::int32_t* counts = arena;
  std::int32_t* bkt = arena + k;
  std::int32_t* next_arena = arena + 2 * k;

  types[n - 1] = 0;
  for (std::int32_t i = n - 2; i >= 0; --i) {
    types[i] = (t[i] < t[i + 1] || (t[i] == t[i + 1] && types[i + 1])) ? 1 : 0;
  }
  std::fill(counts, counts + k, 0);
  for (std::int32_t i = 0; i < n; ++i) ++counts[t[i]];

  // Sort the LMS substrings.
  std::fill(sa, sa + n, -1);
  bucket_bounds(t, n, k, counts, bkt, true);
  for (std::int32_t i = n - 1; i >= 1; --i) {
    if (is_lms(types, i)) sa[--bkt[t[i]]] = i;
  }
  induce(t, sa, n, k, types, counts, bkt);

  std::int32_t m = 0;
  for (std::int32_t r = 0; r < n; ++r) {
    if (is_lms(types, sa[r])) sa[m++] = sa[r];
  }
  if (m == 0) {
    // No LMS position: the text is non-increasing; induction from the empty suffix alone
    // already sorted it.
    std::fill(sa, sa + n, -1);
    induce(t, sa, n, k, types, counts, bkt);
    return;
  }
  // Name the LMS substrings.
  std::fill(sa + m, sa + n, -1);
  std::int32_t names = 0;
  std::int32_t prev = -1;
  for (std::int32_t r = 0; r < m; ++r) {
    const std::int32_t pos = sa[r];
    bool diff = false;
    for (std::int32_t d = 0;; ++d) {
      if (prev < 0 || pos + d == n || prev + d == n || t[pos + d] != t[prev + d] ||
          types[pos + d] != types[prev + d]) {
        diff = true;
        break;
      }
      if (d > 0 && (is_lms(types, pos + d) || is_lms(types, prev + d))) break;
    }
    if (diff) {
      ++names;
      prev = pos;
    }
    sa[m + pos / 2] = names - 1;
  }
  for (std::int32_t i = n - 1, j = n - 1; i >= m; --i) {
    if (sa[i] >= 0) sa[j--] = sa[i];
  }
  std::int32_t* s1 = sa + n - m;
  std::int32_t* sa1 = sa;
  if (names < m) {
    sais_level<std::int32_t>(s1, sa1, m, names, types + n, next_arena);
  } else {
    for (std::int32_t i = 0; i < m; ++i) sa1[s1[i]] = i;
  }
  // Map the sorted reduced suffixes back to LMS positions of this level.
  for (std::int32_t i = 1, j = 0; i < n; ++i) {
    if (is_lms(types, i)) s1[j++] = i;
  }
  for (std::int32_t i = 0; i < m; ++i) sa1[i] = s1[sa1[i]];
  std::fill(sa + m, sa + n, -1);
  bucket_bounds(t, n, k, counts, bkt, true);
  for (std::int32_t i = m - 1; i >= 0; --i) {
    const std::int32_t j = sa[i];
    sa[i] = -1;
    sa[--bkt[t[j]]] = j;
  }
  induce(t, sa, n, k, types, counts, bkt);
}

}  // namespace

Scratch::Scratch(std::size_t max_n) : types(2 * max_n + 16, 0), arena(2 * 256 + 2 * max_n + 16, 0) {}

void suffix_sort(const std::uint8_t* t, std::int32_t* sa, std::int32_t n, Scratch& scratch) {
  if (n <= 0) return;
  sais_level<std::uint8_t>(t, sa, n, 256, scratch.types.data(), scratch.arena.data());
}

std::uint32_t bwt(const std::uint8_t* t, std::int32_t n, std::int32_t a, std::int32_t* sa,
                  std::uint8_t* last_column, Scratch& scratch) {
  suffix_sort(t, sa, n, scratch);
  std::uint32_t row = 0;
  for (std::int32_t r = 0; r < n; ++r) {
    const std::int32_t s = sa[r];
    last_column[r] = t[s > 0 ? s - 1 : n - 1];
    if (s == a) row = static_cast<std::uint32_t>(r);
  }
  return row;
}

}  // namespace mirvok_radar_bzip2::enc::sais
