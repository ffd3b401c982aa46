// Real-time chunk keys (SITE/VOLUME/YYYYMMDD-HHMMSS-NNN-K): parsing listed objects, folder
// volume numbers, the usable run of one volume's chunks and the newest volume of a chunk list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/s3.h"
#include "mirvok_radar_data/settings.h"

namespace mirvok_radar_data {

enum class RealtimeChunkKind { Start, Intermediate, End };

struct RealtimeChunkObject {
  S3Object object;
  std::string site;
  UtcTime volume_time{};
  uint16_t volume_id = 0;  // 0..999
  uint16_t chunk_id = 0;
  RealtimeChunkKind kind = RealtimeChunkKind::Start;
  friend bool operator==(const RealtimeChunkObject&, const RealtimeChunkObject&) = default;
};

// Invariants: chunk i (from 1) has chunk_id i; the first is Start, later ones Intermediate or
// End, End only last; when complete the last is End.
struct RealtimeLevel2Volume {
  std::string site;
  uint16_t volume_id = 0;
  UtcTime volume_time{};
  bool complete = false;
  uint64_t total_size = 0;
  std::vector<RealtimeChunkObject> chunks;
  friend bool operator==(const RealtimeLevel2Volume&, const RealtimeLevel2Volume&) = default;
};

struct RealtimeChunkRun {
  std::vector<RealtimeChunkObject> chunks;
  bool complete = false;
};

// None when the key does not follow the chunk key grammar.
[[nodiscard]] std::optional<RealtimeChunkObject> parse_realtime_chunk_object(S3Object object);

// The volume number of a folder prefix "SITE/N/" (trailing slashes ignored, site matched
// exactly, N below 1000).
[[nodiscard]] std::optional<uint16_t> realtime_volume_id_from_prefix(std::string_view site, std::string_view prefix);

// The run 1 S, 2 I, ..., ending at the first gap, repeat or second Start, or after End or
// chunk 65535; complete when it ends with End and nothing follows.
[[nodiscard]] RealtimeChunkRun validated_realtime_chunk_prefix(std::vector<RealtimeChunkObject> chunks);

// The newest volume by (volume time, chunk count) of the chunks of `site`, grouped by
// (volume number, volume time), so an older volume under a reused number never mixes in.
[[nodiscard]] std::optional<RealtimeLevel2Volume> latest_realtime_volume_from_chunks(
    std::string_view site, std::vector<RealtimeChunkObject> chunks);

}  // namespace mirvok_radar_data
