// CfRadial: classic netCDF (CfRadial 1), netCDF-4 CfRadial 1, and CfRadial 2 / FM301.
#include "mirvok_radar_io/formats/rows.h"

namespace mirvok_radar_io::formats {
namespace {

// The layout of a netCDF-4 probe; none when the bytes are not a netCDF-4 file. A file whose view
// could not be built counts as neither layout.
std::optional<CfRadialLayout> netcdf4_layout(Probe& p) {
  const Hdf5Opened* h = p.hdf5();
  if (h == nullptr || !*h) return std::nullopt;
  const auto& value = (*h)->value;
  if (const auto* nc = std::get_if<Hdf5Route::NetCdf4>(&value)) return cfradial_layout(*nc->view);
  if (std::holds_alternative<Hdf5Route::Invalid>(value)) return CfRadialLayout::Neither;
  return std::nullopt;
}

}  // namespace

Row cfradial2_row() {
  return {SupportedVolumeFormat::CfRadial2,
          [](Probe& p) { return netcdf4_layout(p) == CfRadialLayout::CfRadial2 ? Identify::Yes : Identify::No; },
          [](Probe&, const ReadRequest&) { return not_built("CfRadial 2 (FM301)"); }};
}

Row cfradial_netcdf4_row() {
  return {SupportedVolumeFormat::CfRadialNetcdf4,
          [](Probe& p) {
            const auto layout = netcdf4_layout(p);
            return layout && *layout != CfRadialLayout::CfRadial2 ? Identify::Yes : Identify::No;
          },
          [](Probe&, const ReadRequest&) { return not_built("netCDF-4 CfRadial 1"); }};
}

Row cfradial_row() {
  return {SupportedVolumeFormat::CfRadial,
          [](Probe& p) { return looks_like_classic_netcdf(p.bytes()) ? Identify::Yes : Identify::No; },
          [](Probe&, const ReadRequest&) { return not_built("classic netCDF (CfRadial 1)"); }};
}

}  // namespace mirvok_radar_io::formats
