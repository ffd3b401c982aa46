// The per-ray data of a CfRadial file or sweep group (angles, times, instrument parameters,
// transmit powers, platform track), read once and cut sweep by sweep into the model's sweeps.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "mirvok_radar_core/bounded_read.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_io_cfradial/netcdf.h"

namespace mirvok_radar_io_cfradial::cfradial {

using mirvok_radar_core::model::PlatformTrack;
using mirvok_radar_core::model::Sweep;

enum class RayList : uint8_t {
  NyquistVelocity, UnambiguousRange, Prt, PrtRatio, NSamples, PulseCount, PulseWidth, ScanRate,
  AntennaTransition, CalibIndex, IndependentSamples, TransmitPowerH, TransmitPowerV,
};
inline constexpr size_t RAY_LIST_COUNT = 13;

struct RayData {
  std::vector<double> azimuth;
  std::vector<double> elevation;
  std::optional<std::vector<double>> time;
  std::array<std::optional<std::vector<double>>, RAY_LIST_COUNT> lists;
  std::optional<PlatformTrack> track;
  double range_m_factor = 1.0;
  double prt_s_factor = 1.0;
  double pulse_width_s_factor = 1.0;

  [[nodiscard]] static Result<RayData> read(const netcdf::NcFile& file, size_t time_dim, uint64_t rays,
                                            mirvok_radar_core::DecodeBudget& budget);
  [[nodiscard]] static Result<RayData> instruments(const netcdf::NcFile& file, size_t time_dim, uint64_t rays,
                                                   mirvok_radar_core::DecodeBudget& budget);
  void merge_missing(RayData other);
  // Appends rays `first` to `last` (inclusive) to the sweep, `offset` seconds added to each time.
  void fill(Sweep& sweep, uint64_t first, uint64_t last, double offset) const;
};

[[nodiscard]] Result<std::optional<PlatformTrack>> read_platform_track(const netcdf::NcFile& file, size_t time_dim,
                                                                       uint64_t rays,
                                                                       mirvok_radar_core::DecodeBudget& budget);
// The track restricted to rays `first` to `last` (inclusive).
[[nodiscard]] PlatformTrack slice(const PlatformTrack& track, uint64_t first, uint64_t last);

}  // namespace mirvok_radar_io_cfradial::cfradial
