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

// Types: 0 L-type, 1 S-type, 3 LMS (an S-type position after an L-type one).
inline bool is_lms(const std::uint8_t* types, std::int32_t i) { return (types[i] & 2) != 0; }

// Induces the L-type suffixes from left to right, then the S-type ones from right to left.
// The type of a predecessor j of a scanned suffix j + 1 follows from T[j] and T[j + 1] alone:
// in the L pass only LMS and L-type suffixes are in the array, so j is L-type exactly when
// T[j] >= T[j + 1]; in the S pass j + 1 is S-type exactly when its row is at or above the
// current tail of its bucket.
// Where the final S pass of the first level writes the last column: every row is final when
// that pass reaches it (L-type rows were placed before, S-type rows are placed ahead of the
// scan), and the byte before the row's suffix is the one the pass reads anyway.
struct Emit {
  std::uint8_t* last_column;
  std::int32_t a;         // the suffix whose row is wanted
  std::uint32_t row = 0;
};

template <class Sym>
void induce(const Sym* t, std::int32_t* sa, std::int32_t n, std::int32_t k, std::int32_t* counts,
            std::int32_t* bkt, Emit* emit = nullptr) {
  bucket_bounds(t, n, k, counts, bkt, false);
  // The suffix n - 1 is L-type and follows the (virtual) empty suffix.
  sa[bkt[t[n - 1]]++] = n - 1;
  constexpr std::int32_t ahead = 24;
  for (std::int32_t r = 0; r < n; ++r) {
    if (r + ahead < n) {
      const std::int32_t p = sa[r + ahead] - 1;
      __builtin_prefetch(t + (p < 0 ? 0 : p));
    }
    const std::int32_t j = sa[r] - 1;
    if (j < 0) continue;
    const Sym c = t[j];
    if (c >= t[j + 1]) sa[bkt[c]++] = j;
  }
  bucket_bounds(t, n, k, counts, bkt, true);
  for (std::int32_t r = n - 1; r >= 0; --r) {
    if (r >= ahead) {
      const std::int32_t p = sa[r - ahead] - 1;
      __builtin_prefetch(t + (p < 0 ? 0 : p));
    }
    const std::int32_t j = sa[r] - 1;
    if (emit) {
      emit->last_column[r] = static_cast<std::uint8_t>(t[j < 0 ? n - 1 : j]);
      if (j + 1 == emit->a) emit->row = static_cast<std::uint32_t>(r);
    }
    if (j < 0) continue;
    const Sym c = t[j];
    const Sym d = t[j + 1];
    if (c < d || (c == d && r >= bkt[d])) sa[--bkt[c]] = j;
  }
}

template <class Sym>
void sais_level(const Sym* t, std::int32_t* sa, std::int32_t n, std::int32_t k, std::uint8_t* types,
                std::int32_t* arena, Emit* emit) {
  if (n == 1) {
    sa[0] = 0;
    if (emit) {
      emit->last_column[0] = static_cast<std::uint8_t>(t[0]);
      emit->row = 0;
    }
    return;
  }
  std::int32_t* counts = arena;
  std::int32_t* bkt = arena + k;
  std::int32_t* next_arena = arena + 2 * k;

  std::fill(counts, counts + k, 0);
  for (std::int32_t i = 0; i < n; ++i) ++counts[t[i]];

  // Classify from the end (the last position is L-type) and put the LMS positions at the
  // tails of their buckets as they are found.
  std::fill(sa, sa + n, -1);
  bucket_bounds(t, n, k, counts, bkt, true);
  std::uint8_t next = 0;  // type of position i + 1
  for (std::int32_t i = n - 2; i >= 0; --i) {
    const Sym a = t[i];
    const Sym b = t[i + 1];
    const std::uint8_t cur = static_cast<std::uint8_t>((a < b) | ((a == b) & next));
    const std::uint8_t lms = static_cast<std::uint8_t>((cur ^ 1) & next);
    types[i + 1] = static_cast<std::uint8_t>(next | (lms << 1));
    if (lms) sa[--bkt[b]] = i + 1;
    next = cur;
  }
  types[0] = next;

  induce(t, sa, n, k, counts, bkt);

  std::int32_t m = 0;
  for (std::int32_t r = 0; r < n; ++r) {
    const std::int32_t v = sa[r];
    sa[m] = v;
    m += is_lms(types, v) ? 1 : 0;
  }
  if (m == 0) {
    // No LMS position: the text is non-increasing; induction from the empty suffix alone
    // already sorted it.
    std::fill(sa, sa + n, -1);
    induce(t, sa, n, k, counts, bkt, emit);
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
          (types[pos + d] ^ types[prev + d]) & (d == 0 ? 1 : 3)) {
        diff = true;
        break;
      }
      if (d > 0 && is_lms(types, pos + d)) break;
    }
    if (diff) {
      ++names;
      prev = pos;
    }
    sa[m + pos / 2] = names - 1;
  }
  for (std::int32_t i = n - 1, j = n - 1; i >= m; --i) {
    const std::int32_t v = sa[i];
    sa[j] = v;
    j -= v >= 0 ? 1 : 0;
  }
  std::int32_t* s1 = sa + n - m;
  std::int32_t* sa1 = sa;
  if (names < m) {
    sais_level<std::int32_t>(s1, sa1, m, names, types + n, next_arena, nullptr);
  } else {
    for (std::int32_t i = 0; i < m; ++i) sa1[s1[i]] = i;
  }
  // Map the sorted reduced suffixes back to LMS positions of this level.
  for (std::int32_t i = 1, j = 0; i < n && j < m; ++i) {
    s1[j] = i;
    j += is_lms(types, i) ? 1 : 0;
  }
  for (std::int32_t i = 0; i < m; ++i) sa1[i] = s1[sa1[i]];
  std::fill(sa + m, sa + n, -1);
  bucket_bounds(t, n, k, counts, bkt, true);
  for (std::int32_t i = m - 1; i >= 0; --i) {
    const std::int32_t j = sa[i];
    sa[i] = -1;
    sa[--bkt[t[j]]] = j;
  }
  induce(t, sa, n, k, counts, bkt, emit);
}

}  // namespace

Scratch::Scratch(std::size_t max_n)
    : types(std::make_unique_for_overwrite<std::uint8_t[]>(2 * max_n + 16)),
      arena(std::make_unique_for_overwrite<std::int32_t[]>(2 * 256 + 2 * max_n + 16)) {}

void suffix_sort(const std::uint8_t* t, std::int32_t* sa, std::int32_t n, Scratch& scratch) {
  if (n <= 0) return;
  sais_level<std::uint8_t>(t, sa, n, 256, scratch.types.get(), scratch.arena.get(), nullptr);
}

std::uint32_t bwt(const std::uint8_t* t, std::int32_t n, std::int32_t a, std::int32_t* sa,
                  std::uint8_t* last_column, Scratch& scratch) {
  if (n <= 0) return 0;
  Emit emit{last_column, a};
  sais_level<std::uint8_t>(t, sa, n, 256, scratch.types.get(), scratch.arena.get(), &emit);
  return emit.row;
}

}  // namespace mirvok_radar_bzip2::enc::sais
