// Fuzzes real-time chunk keys through parsing, runs and the newest-volume choice: the input is
// lines of "size key" (a missing size is 1); the first line names the site.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/realtime.h"
#include "mirvok_radar_data/realtime_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvok_radar_data;
  // The loop below takes one line per pass. find returns npos when no line feed is left, so substr
  // yields the whole remainder and text becomes empty, which ends the loop.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string site;
  std::vector<RealtimeChunkObject> chunks;
  std::vector<uint16_t> ids;
  bool first = true;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (first) {
      site = std::string(line);
      first = false;
      continue;
    }
    uint64_t object_size = 1;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // The size is not parsed as a decimal number. Its characters are folded with base 31, so
      // "12" gives 49 * 31 + 50 = 1569, and a line that starts with a space gives 0. Unsigned
      // wraparound keeps long prefixes well defined.
      object_size = 0;
      for (char c : line.substr(0, sp)) object_size = object_size * 31 + static_cast<unsigned char>(c);
      line.remove_prefix(sp + 1);
    }
    if (auto id = realtime_volume_id_from_prefix(site, line)) ids.push_back(*id);
    if (auto c = parse_realtime_chunk_object(S3Object{std::string(line), object_size, std::nullopt})) {
      chunks.push_back(std::move(*c));
    }
  }
  (void)validated_realtime_chunk_prefix(chunks);
  if (auto v = latest_realtime_volume_from_chunks(site, chunks)) {
    // The invariants of a volume.
    for (size_t i = 0; i < v->chunks.size(); ++i) {
      // Chunk ids must run 1, 2, 3 and so on without a gap or a duplicate, in the order of the
      // vector.
      if (v->chunks[i].chunk_id != i + 1) __builtin_trap();
      if (v->chunks[i].site != site || v->chunks[i].volume_time != v->volume_time) __builtin_trap();
    }
    if (v->complete && v->chunks.back().kind != RealtimeChunkKind::End) __builtin_trap();
  }
  // unique drops only adjacent duplicates, so the ids have to be sorted first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (!ids.empty()) {
    const auto ring = realtime_ring_candidates(ids);
    // The id reported as newest must itself be one of the candidates.
    if (std::find(ring.candidates.begin(), ring.candidates.end(), ring.ring_newest) == ring.candidates.end()) {
      __builtin_trap();
    }
  }
  return 0;
}
