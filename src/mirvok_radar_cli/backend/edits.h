// Edits applied to a volume before it is written or published: a sweep selection, sweeps in
// first-ray time order, a site position, and splitting into scan cycles.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_cli::backend {

struct SitePosition {
  double latitude_deg = 0.0;
  double longitude_deg = 0.0;
  double altitude_m = 0.0;

  // "LAT,LON,HEIGHT": three finite numbers, latitude within 90 and longitude within 360 degrees.
  [[nodiscard]] static mirvok_radar_base::Result<SitePosition, std::string> from_str(std::string_view text);
  friend bool operator==(const SitePosition&, const SitePosition&) = default;
};

// Either the caller's volume (no edit applies, nothing copied) or an edited copy.
class EditedVolume {
 public:
  explicit EditedVolume(const mirvok_radar_core::model::Volume& v) : borrowed_(&v) {}
  explicit EditedVolume(mirvok_radar_core::model::Volume&& v) : copy_(std::move(v)) {}
  [[nodiscard]] const mirvok_radar_core::model::Volume& get() const { return copy_ ? *copy_ : *borrowed_; }
  [[nodiscard]] bool is_copy() const { return copy_.has_value(); }
  // The copy itself, or a copy of the caller's volume.
  [[nodiscard]] mirvok_radar_core::model::Volume take() && { return copy_ ? std::move(*copy_) : borrowed_->clone(); }

 private:
  const mirvok_radar_core::model::Volume* borrowed_ = nullptr;
  std::optional<mirvok_radar_core::model::Volume> copy_;
};

struct VolumeEdits {
  std::optional<SitePosition> position;
  std::optional<std::vector<size_t>> sweeps;
  bool sweeps_in_time_order = false;
  bool split_scan_cycles = false;

  [[nodiscard]] bool changes_nothing() const {
    return !position && !sweeps && !sweeps_in_time_order && !split_scan_cycles;
  }
  [[nodiscard]] mirvok_radar_base::Result<EditedVolume, std::string> apply(const mirvok_radar_core::model::Volume& volume) const;
  [[nodiscard]] mirvok_radar_base::Result<std::vector<EditedVolume>, std::string> apply_each(
      const mirvok_radar_core::model::Volume& volume) const;
};

}  // namespace mirvok_radar_cli::backend
