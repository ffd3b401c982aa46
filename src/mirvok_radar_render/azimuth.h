// The azimuth lookup of a rendered field: 3600 bins of 0.1 degree, each listing up to eight
// candidate rays, the ray reaching furthest out first; queried once per pixel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "mirvok_radar_core/model/field.h"

namespace mirvok_radar_render {

inline constexpr size_t AZIMUTH_BINS = 3600;
inline constexpr size_t BIN_CANDIDATES = 8;

struct RowCandidate {
  size_t row = SIZE_MAX;
  size_t valid_gates = 0;
  friend bool operator==(const RowCandidate&, const RowCandidate&) = default;
};

struct AzimuthBin {
  std::array<RowCandidate, BIN_CANDIDATES> slots{};
  size_t count = 0;

  [[nodiscard]] std::span<const RowCandidate> candidates() const { return std::span(slots).first(count); }
};

class AzimuthLookup {
 public:
  // Rows that are absent, have no azimuth or whose azimuth is not finite are left out.
  AzimuthLookup(std::span<const float> azimuths, const mirvok_radar_core::model::Field& field);
  // From (row, azimuth, valid gates) triples in ascending row order.
  [[nodiscard]] static AzimuthLookup from_row_azimuths(std::span<const std::pair<RowCandidate, float>> rows);

  // (bin has candidates, bin) of the direction of the offset (x east, y north).
  [[nodiscard]] std::pair<bool, size_t> filled_bin_for_xy(float x, float y) const;
  [[nodiscard]] const AzimuthBin& bin(size_t b) const { return bins_[b]; }

 private:
  AzimuthLookup() : bins_(AZIMUTH_BINS) {}
  std::vector<AzimuthBin> bins_;
};

// The bin of an azimuth in degrees (folded into 0 .. 360 first).
[[nodiscard]] size_t azimuth_bin(float azimuth_deg);
// The bin of the direction of (x east, y north) through the full-precision atan2.
[[nodiscard]] size_t exact_bin_for_xy(float x, float y);
// The bin through the series estimate where it cannot disagree with the exact one; the exact
// bin otherwise.
[[nodiscard]] size_t fast_bin_for_xy(float x, float y);
// fast_bin_for_xy of (x, y), (−x, y), (x, −y) and (−x, −y), for positive finite x and y, sharing
// the one estimate of the angle.
[[nodiscard]] std::array<size_t, 4> fast_bins_for_mirrors(float x, float y);

// Inserts the candidates into every bin of the closed interval from_deg .. to_deg (wrapping).
void fill_azimuth_bins(std::span<AzimuthBin> bins, std::span<const RowCandidate> candidates, float from_deg,
                       float to_deg);

// 1 + the index of the last valid gate of the row; 0 when it has none.
[[nodiscard]] size_t valid_gates(const mirvok_radar_core::model::Field& field, size_t row);

namespace trig {
// atan2(n, d) for the inputs where n or d is zero, infinite or NaN.
[[nodiscard]] double special(float n, float d);
}  // namespace trig

}  // namespace mirvok_radar_render
