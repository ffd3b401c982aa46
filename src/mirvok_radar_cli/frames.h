// Frames of the international providers (one scan: an identity carrying its time stamp and the
// addresses of its files): the time in a name, the frames nearest a moment, local file names and
// the archive search span. Pure functions; none fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/settings.h"

namespace mirvok_radar_cli::frames {

using mirvok_radar_data::UtcTime;

// The first digit run of the name that gives a date ("%Y%m%d") and a time: the rest of a run of
// 12 or more digits, or the digits after "-", "_" or "T" following a run of exactly 8.
[[nodiscard]] std::optional<UtcTime> frame_time(std::string_view name);

// The positions of the `count` times nearest `target` (whole seconds, fraction dropped; a missing
// time is farthest, ties to the lower position), ascending.
[[nodiscard]] std::vector<size_t> nearest(std::span<const std::optional<UtcTime>> times, UtcTime target, uint64_t count);

// One local file name per address: the address's last segment when it is a safe name holding a
// "." and a time stamp, else the label ("frame" when it has no safe character) alone or with
// "-part{i}"; a name already given to an earlier address gets "-{n}" until it is unique.
[[nodiscard]] std::vector<std::string> part_file_names(std::string_view label, std::span<const std::string> urls);

// ASCII letters, digits and "+-.@_" kept, every other character (a UTF-8 sequence, or an invalid
// byte run read as one U+FFFD) becomes one "_", leading dots removed. Never ".", ".." nor a hidden
// name; may be empty.
[[nodiscard]] std::string safe_name(std::string_view text);

// Minutes searched either side of the requested moment: 10 × min(count, 1000), at least 60.
[[nodiscard]] std::chrono::minutes archive_search_span(uint32_t count);

}  // namespace mirvok_radar_cli::frames
