// Merging the decoded parts of one scan (one file per sweep, or one file per moment of the same
// sweeps) into one volume: a sweep collected at the cut of a sweep already present gives its
// fields to that sweep; any other sweep joins as a sweep of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_core::model {

struct MergeError {
  enum class Kind : uint8_t { NoVolumes, DifferentSites, DifferentSourceFormats };
  Kind kind = Kind::NoVolumes;
  std::string base;   // DifferentSites: instrument names
  std::string other;
  SourceFormat base_format = SourceFormat::Unknown;  // DifferentSourceFormats
  SourceFormat other_format = SourceFormat::Unknown;

  [[nodiscard]] std::string message() const;
  friend bool operator==(const MergeError&, const MergeError&) = default;
};

// What a merge did beyond joining: fields moved, and what it kept apart or dropped.
struct MergeReport {
  size_t moved_fields = 0;
  size_t kept_sweeps = 0;        // sweeps at a fixed angle present, with other rays or times
  size_t kept_field_sweeps = 0;  // fields whose gates did not fit the joined sweep's range
  size_t dropped_fields = 0;     // fields whose name the joined sweep already had

  // The line the command line prints on standard error when something was kept apart or
  // dropped (without the line break); none when only fields moved.
  [[nodiscard]] std::optional<std::string> note() const;
  friend bool operator==(const MergeReport&, const MergeReport&) = default;
};

// Consumes the parts; the first is the base, of the later ones only the sweeps are used. The
// result's sweeps are sorted by fixed angle and renumbered. Field buffers move.
mirvok_radar_base::Result<std::pair<Volume, MergeReport>, MergeError> merge_volumes(std::vector<Volume> parts);

// Fills a per-ray variable of a joined sweep from the joining one: nothing unless `source` has
// `ray_count` entries; a missing or mis-sized target becomes a copy; else NaN entries are filled.
void fill_f32(std::optional<std::vector<float>>& target, const std::optional<std::vector<float>>& source,
              size_t ray_count);

}  // namespace mirvok_radar_core::model
