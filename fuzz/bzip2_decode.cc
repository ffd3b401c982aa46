// Fuzz target of the bzip2 stream decoder: any input decodes or fails with an error kind,
// within the output limit, without crashing or hanging.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "mirvok_radar_bzip2/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::uint64_t kLimit = 4u << 20;
  static mirvok_radar_bzip2::Decoder decoder;  // reused, as a reading thread reuses its own
  std::vector<std::uint8_t> out = {0xEE};
  decoder.output_limit = kLimit;
  decoder.verify_checks = (size % 2) == 0;  // also reach the stages after the CRC checks
  auto r = decoder.decode_stream_into(std::span<const std::uint8_t>(data, size), out);
  if (out.empty() || out[0] != 0xEE) std::abort();  // the caller's bytes are never touched
  if (r) {
    if (out.size() - 1 > kLimit) std::abort();
    if (*r > std::uint64_t{size} * 8 || *r < 112) std::abort();
  } else if (out.size() != 1) {
    std::abort();  // a failure leaves the output as it was
  }
  return 0;
}
