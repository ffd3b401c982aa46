/*
 * Turns listed chunk keys into the newest usable real-time volume, working only on its arguments.
 * Each key is parsed into a chunk record or refused. The volume search groups the records by
 * volume number and time, cuts each group to its unbroken beginning, and keeps the group with the
 * latest time. Callers do the listing and pass the parsed chunks in; their order does not matter
 * for finding the run.
 */
#include "mirvok_radar_data/realtime.h"

#include <algorithm>
#include <map>

#include <date/date.h>

namespace mirvok_radar_data {
namespace {

// Decimal digits after an optional "+", at most `max`.
std::optional<uint32_t> parse_number(std::string_view s, uint32_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Testing the limit after each digit keeps v from wrapping: with max 65535 it never passes
    // 655359. Leading zeros are harmless, so "007" is 7.
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

// Gives at least one field and keeps empty ones: "a//b" makes three. The fields are views into the
// caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// "%Y%m%d%H%M%S" as strftime-style parsing reads it: each field takes its digits greedily up to
// its width (4 for the year, 2 for the others), at least one, and the whole text is consumed.
std::optional<UtcTime> parse_stamp(std::string_view s) {
  unsigned v[6];
  const size_t widths[6] = {4, 2, 2, 2, 2, 2};
  size_t at = 0;
  for (size_t f = 0; f < 6; ++f) {
    size_t n = 0;
    unsigned value = 0;
    while (n < widths[f] && at + n < s.size() && s[at + n] >= '0' && s[at + n] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[at + n] - '0');
      ++n;
    }
    // A field may be shorter than its width but not empty: "2024010112305" ends with second 5.
    if (n == 0) return std::nullopt;
    v[f] = value;
    at += n;
  }
  if (at != s.size()) return std::nullopt;
  // ok() checks the day against its month and year, so 30 February gives none.
  const date::year_month_day day{date::year(static_cast<int>(v[0])), date::month(v[1]), date::day(v[2])};
  if (!day.ok() || v[3] > 23 || v[4] > 59 || v[5] > 59) return std::nullopt;
  using namespace std::chrono;
  return time_point_cast<nanoseconds>(date::sys_days(day) + hours(v[3]) + minutes(v[4]) + seconds(v[5]));
}

}  // namespace

// For example "KTLX/512/20240506-235958-007-I" gives site KTLX, volume 512, chunk 7, Intermediate.
// The kind must be one upper-case letter.
std::optional<RealtimeChunkObject> parse_realtime_chunk_object(S3Object object) {
  const auto parts = split(object.key, '/');
  if (parts.size() != 3) return std::nullopt;
  const auto volume = parse_number(parts[1], 999);
  if (!volume) return std::nullopt;
  const auto fields = split(parts[2], '-');
  if (fields.size() != 4 || fields[3].size() != 1) return std::nullopt;
  RealtimeChunkKind kind;
  switch (fields[3][0]) {
    case 'S': kind = RealtimeChunkKind::Start; break;
    case 'I': kind = RealtimeChunkKind::Intermediate; break;
    case 'E': kind = RealtimeChunkKind::End; break;
    default: return std::nullopt;
  }
  const auto chunk = parse_number(fields[2], 65535);
  if (!chunk) return std::nullopt;
  // Date and time are joined without their dash because parse_stamp reads one unbroken run of
  // digits.
  std::string stamp(fields[0]);
  stamp += fields[1];
  const auto time = parse_stamp(stamp);
  if (!time) return std::nullopt;
  RealtimeChunkObject out;
  out.site = std::string(parts[0]);
  out.volume_time = *time;
  out.volume_id = static_cast<uint16_t>(*volume);
  out.chunk_id = static_cast<uint16_t>(*chunk);
  out.kind = kind;
  // Moved last, since parts and fields are views into object.key.
  out.object = std::move(object);
  return out;
}

std::optional<uint16_t> realtime_volume_id_from_prefix(std::string_view site, std::string_view prefix) {
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  // "KTLX/42/" has lost its slash by now and gives two parts; a chunk's full key gives three and
  // is refused.
  const auto parts = split(prefix, '/');
  if (parts.size() != 2 || parts[0] != site) return std::nullopt;
  const auto id = parse_number(parts[1], 999);
  if (!id) return std::nullopt;
  return static_cast<uint16_t>(*id);
}

RealtimeChunkRun validated_realtime_chunk_prefix(std::vector<RealtimeChunkObject> chunks) {
  // Sorting puts equal chunk numbers side by side, which the repeat tests below rely on.
  std::stable_sort(chunks.begin(), chunks.end(), [](const RealtimeChunkObject& a, const RealtimeChunkObject& b) {
    if (a.chunk_id != b.chunk_id) return a.chunk_id < b.chunk_id;
    return a.object.key < b.object.key;
  });
  RealtimeChunkRun run;
  if (chunks.empty()) return run;
  // Without exactly one chunk 1, and that a Start, the run is empty and not complete.
  if (chunks[0].chunk_id != 1 || chunks[0].kind != RealtimeChunkKind::Start ||
      (chunks.size() > 1 && chunks[1].chunk_id == 1)) {
    return run;
  }
  size_t taken = 1;
  bool ended_with_end = false;
  for (size_t i = 1; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    const size_t position = i + 1;
    if (c.chunk_id != position) break;
    // Looks one ahead so that neither of two equal chunks is taken: numbers 1, 2, 3, 3 keep 1 and
    // 2, just as 1, 2, 4 does through the gap test above.
    if (i + 1 < chunks.size() && chunks[i + 1].chunk_id == position) break;
    if (c.kind == RealtimeChunkKind::Start) break;
    ++taken;
    if (c.kind == RealtimeChunkKind::End) {
      ended_with_end = true;
      break;
    }
    if (c.chunk_id == 65535) break;
  }
  // An End is not enough if chunks follow it: 1 Start, 2 End, 3 Intermediate keeps two chunks but
  // is not complete.
  run.complete = ended_with_end && taken == chunks.size();
  chunks.resize(taken);
  run.chunks = std::move(chunks);
  return run;
}

std::optional<RealtimeLevel2Volume> latest_realtime_volume_from_chunks(std::string_view site,
                                                                       std::vector<RealtimeChunkObject> chunks) {
  std::map<std::pair<uint16_t, UtcTime>, std::vector<RealtimeChunkObject>> groups;
  for (auto& c : chunks) {
    if (c.site != site) continue;
    // The key copies number and time before the chunk is moved away.
    const auto key = std::make_pair(c.volume_id, c.volume_time);
    groups[key].push_back(std::move(c));
  }
  // The map runs in order of volume number, then time, so between equal times and chunk counts the
  // higher number wins. Time decides first: 3 chunks from 12:05 beat 40 from 12:00.
  std::optional<RealtimeLevel2Volume> best;
  for (auto& [key, group] : groups) {
    RealtimeChunkRun run = validated_realtime_chunk_prefix(std::move(group));
    if (run.chunks.empty()) continue;
    uint64_t total = 0;
    bool overflow = false;
    for (const auto& c : run.chunks) {
      // Compares with the room left, because the sum itself would wrap. A group whose total does
      // not fit 64 bits is passed over whole.
      if (c.object.size > UINT64_MAX - total) {
        overflow = true;
        break;
      }
      total += c.object.size;
    }
    if (overflow) continue;
    RealtimeLevel2Volume v;
    v.site = std::string(site);
    v.volume_id = key.first;
    v.volume_time = key.second;
    v.complete = run.complete;
    v.total_size = total;
    v.chunks = std::move(run.chunks);
    // Later groups win ties.
    if (!best || std::make_pair(v.volume_time, v.chunks.size()) >= std::make_pair(best->volume_time, best->chunks.size())) {
      best = std::move(v);
    }
  }
  return best;
}

}  // namespace mirvok_radar_data
