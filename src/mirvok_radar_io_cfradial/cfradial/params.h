// The instrument parameters of a CfRadial file (frequencies, antenna gains, beam widths,
// bandwidth, pulse width, PRT, unambiguous range) with their places, units and checks, and the
// unit scales the other readers share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_cfradial/netcdf.h"

namespace mirvok_radar_io_cfradial::cfradial {

struct RadarParameters {
  std::vector<double> frequency_hz;
  std::optional<float> antenna_gain_h;
  std::optional<float> antenna_gain_v;
  std::optional<float> beam_width_h_deg;
  std::optional<float> beam_width_v_deg;
  std::optional<float> receiver_bandwidth;
  std::optional<float> pulse_width_s;
  std::optional<float> prt_s;
  std::optional<float> unambiguous_range_m;

  void apply_to(mirvok_radar_core::model::VolumeRecords& v) const;
};

[[nodiscard]] RadarParameters radar_parameters(const netcdf::NcFile& file);
// The first element of a numeric variable that is finite and above zero.
[[nodiscard]] std::optional<double> numeric_var_first(const netcdf::NcFile& file, const std::string& name);
[[nodiscard]] std::optional<float> cfradial_beam_width_deg(const netcdf::NcFile& file,
                                                           std::initializer_list<std::string_view> names);
// Seconds per unit of a units text (absent: seconds).
[[nodiscard]] double time_units_scale(std::optional<std::string_view> units);
// Kilometres per unit of a units text (absent: metres).
[[nodiscard]] double range_units_to_km_scale(std::optional<std::string_view> units);
// The text "units" of a variable of the file.
[[nodiscard]] std::optional<std::string_view> var_units(const netcdf::NcFile& file, const std::string& name);

}  // namespace mirvok_radar_io_cfradial::cfradial
