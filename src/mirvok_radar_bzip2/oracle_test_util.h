// Test helpers: libbz2 as the oracle, corpus generators and a bit writer for crafted streams.
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace mirvok_radar_bzip2::testing {

using Buf = std::vector<std::uint8_t>;

inline Buf libbz2_compress(const Buf& in, int level) {
  // On entry cap is the room offered, the input plus 1% plus 1024 bytes, so 1000 bytes of input
  // get 2034. On success libbz2 overwrites it with the compressed length.
  unsigned int cap = static_cast<unsigned int>(in.size() + in.size() / 100 + 1024);
  Buf out(cap);
  char dummy = 0;
  // An empty vector may return a null data pointer, which libbz2 rejects as a parameter error, so
  // a zero-length input points at a dummy byte instead.
  char* src = in.empty() ? &dummy : const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &cap, src,
                                          static_cast<unsigned int>(in.size()), level, 0, 0);
  // An empty result can only mean failure, because even empty input compresses to a non-empty
  // stream.
  if (rc != BZ_OK) return {};
  out.resize(cap);
  return out;
}

// Decodes one stream with libbz2; nullopt on any libbz2 error.
inline std::optional<Buf> libbz2_decompress(const Buf& in, std::size_t max_out = 64u << 20) {
  // A plain new[] leaves the bytes uninitialised, which spares clearing 64 MiB on each default
  // call. Output longer than max_out makes libbz2 report an error, hence nullopt.
  std::unique_ptr<char[]> raw(new char[max_out + 1]);
  unsigned int cap = static_cast<unsigned int>(max_out);
  const int rc = BZ2_bzBuffToBuffDecompress(raw.get(), &cap,
                                            const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                            static_cast<unsigned int>(in.size()), 0, 0);
  if (rc != BZ_OK) return std::nullopt;
  return Buf(raw.get(), raw.get() + cap);
}

inline Buf random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Buf b(n);
  // The standard fixes the mt19937 sequence, so a seed gives the same bytes on every platform.
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

inline Buf text_bytes(std::size_t n) {
  static const char* words[] = {"radar ", "reflectivity ", "velocity ", "sweep ", "elevation ",
                                "azimuth ", "gate ", "the ", "of ", "and ", "\n", "volume "};
  std::mt19937 rng(7);
  Buf b;
  b.reserve(n);
  while (b.size() < n) {
    const std::string w = words[rng() % 12];
    for (char c : w) {
      // The last word is cut short so that the result has exactly n bytes.
      if (b.size() < n) b.push_back(static_cast<std::uint8_t>(c));
    }
  }
  return b;
}

// Radar-like data: long runs of a few values with noisy stretches between.
inline Buf runs_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Buf b;
  b.reserve(n);
  while (b.size() < n) {
    // One draw per statement: the order of draws inside one expression is unspecified.
    const bool long_run = rng() % 4 == 0;
    const std::size_t len = 1 + rng() % (long_run ? 2000 : 12);
    const bool noise = rng() % 3 == 0;
    const std::uint32_t draw = rng();
    // The value is drawn once per run: any byte for noise, otherwise one of 0, 60, 120 or 180.
    const std::uint8_t v = static_cast<std::uint8_t>(noise ? draw : (draw % 4) * 60);
    for (std::size_t i = 0; i < len && b.size() < n; ++i) b.push_back(v);
  }
  return b;
}

inline Buf periodic_bytes(std::size_t n, std::size_t period) {
  Buf b(n);
  // The sum wraps modulo 256. Period 3 gives 11, 48, 85, 11 and so on.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i % period) * 37 + 11);
  return b;
}

// Most significant bit first.
struct BitWriter {
  Buf bytes;
  std::uint64_t acc = 0;
  unsigned pending = 0;
  void put(std::uint64_t value, unsigned n) {
    for (unsigned i = n; i > 0; --i) {
      acc = (acc << 1) | ((value >> (i - 1)) & 1u);
      if (++pending == 8) {
        bytes.push_back(static_cast<std::uint8_t>(acc));
        acc = 0;
        pending = 0;
      }
    }
  }
  void bits(const std::string& s) {
    // Any character other than '1' writes a zero bit, spaces included.
    for (char c : s) put(c == '1' ? 1 : 0, 1);
  }
  Buf finish() {
    Buf out = bytes;
    // Zero bits fill the last byte on the right: pending 101 becomes 10100000. The padding goes
    // into a copy, so the writer's own state is unchanged.
    if (pending) out.push_back(static_cast<std::uint8_t>(acc << (8 - pending)));
    return out;
  }
};

}  // namespace mirvok_radar_bzip2::testing
