// Test helper: how much of a long loop a test takes. Under AddressSanitizer every load and store
// is checked, and a real-volume test costs about ten times as much as in the plain build; there
// a test that loops over many files, sweeps, records, cases or thread counts takes every
// SAMPLE_STRIDE-th of them. The plain build takes every one and checks everything.
#pragma once

#include <cstddef>

namespace mirvok_radar_base::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t SAMPLE_STRIDE = 8;
#else
inline constexpr size_t SAMPLE_STRIDE = 1;
#endif

// Whether the sampled tests take only a part of their cases (the sanitizer build).
inline constexpr bool SAMPLED = SAMPLE_STRIDE > 1;

// Whether the k-th case of a loop is taken: every SAMPLE_STRIDE-th, from `first` on.
inline constexpr bool sampled(size_t k, size_t first = 0) { return k % SAMPLE_STRIDE == first % SAMPLE_STRIDE; }

}  // namespace mirvok_radar_base::testing
