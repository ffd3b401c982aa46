// CfRadial: classic netCDF (CfRadial 1), netCDF-4 CfRadial 1, and CfRadial 2 / FM301.
#include "mirvok_radar_io/formats/rows.h"
#include "mirvok_radar_io_cfradial/cfradial.h"
#include "mirvok_radar_io_cfradial/cfradial2.h"

namespace mirvok_radar_io::formats {
namespace {

namespace cf = mirvok_radar_io_cfradial;

// The layout of a netCDF-4 probe; none when the bytes are not a netCDF-4 file. A file whose view
// could not be built counts as neither layout.
std::optional<CfRadialLayout> netcdf4_layout(Probe& p) {
  // Neither bytes without an HDF5 result nor a file that failed to open has a layout here; the
  // ODIM row claims the failed one.
  const Hdf5Opened* h = p.hdf5();
  if (h == nullptr || !*h) return std::nullopt;
  const auto& value = (*h)->value;
  if (const auto* nc = std::get_if<Hdf5Route::NetCdf4>(&value)) return cfradial_layout(*nc->view);
  // Counting as Neither lets cfradial_netcdf4_row() claim the file, so that take_view() can report
  // why its view failed.
  if (std::holds_alternative<Hdf5Route::Invalid>(value)) return CfRadialLayout::Neither;
  return std::nullopt;
}

IoError cfradial_error(const cf::CfRadialError& e) { return IoError{IoError::Kind::CfRadial, e.message(), false}; }

mirvok_radar_base::Result<Routed, IoError> routed(cf::Result<mirvok_radar_core::model::Volume> v) {
  if (!v) return mirvok_radar_base::fail(cfradial_error(v.error()));
  return Routed{std::move(*v), {}};
}

// The netCDF-4 view the probe opened, or the CfRadial error of a file whose view failed.
mirvok_radar_base::Result<std::unique_ptr<mirvok_radar_hdf5::netcdf4::NcFile>, IoError> take_view(Probe& p) {
  // Unlike netcdf4_layout(), which only looks at the view, this moves it out to the caller. The
  // failures are told apart in order: no HDF5 file, one that did not open, one whose view failed,
  // and one classified as something other than netCDF-4.
  auto h = p.take_hdf5();
  if (!h) return mirvok_radar_base::fail(cfradial_error(cf::CfRadialError::invalid("not a netCDF-4 file")));
  if (!*h) return mirvok_radar_base::fail(cfradial_error(cf::CfRadialError::from_hdf5(h->error())));
  auto& value = (**h).value;
  if (auto* invalid = std::get_if<Hdf5Route::Invalid>(&value)) {
    return mirvok_radar_base::fail(cfradial_error(cf::CfRadialError::from_hdf5(invalid->error)));
  }
  auto* nc = std::get_if<Hdf5Route::NetCdf4>(&value);
  if (!nc) return mirvok_radar_base::fail(cfradial_error(cf::CfRadialError::invalid("not a netCDF-4 file")));
  return std::move(nc->view);
}

// Serves both netCDF-4 rows. The layout is worked out again from the view, so the decoder does not
// depend on which row claimed the file.
mirvok_radar_base::Result<Routed, IoError> read_netcdf4(Probe& p) {
  MIRVOK_TRY_ASSIGN(auto view, take_view(p));
  switch (cfradial_layout(*view)) {
    case CfRadialLayout::CfRadial1: return routed(cf::cfradial::decode_netcdf4(*view));
    case CfRadialLayout::CfRadial2: return routed(cf::cfradial2::decode(*view));
    case CfRadialLayout::Neither: break;
  }
  return mirvok_radar_base::fail(cfradial_error(cf::CfRadialError::invalid(
      "netCDF-4 file is neither CfRadial 1 (root time/range dimensions) nor CfRadial 2 (sweep groups)")));
}

}  // namespace

// An empty layout compares unequal to CfRadial2, so bytes that are not netCDF-4 get a No.
Row cfradial2_row() {
  return {SupportedVolumeFormat::CfRadial2,
          [](Probe& p) { return netcdf4_layout(p) == CfRadialLayout::CfRadial2 ? Identify::Yes : Identify::No; },
          [](Probe& p, const ReadRequest&) { return read_netcdf4(p); }};
}

Row cfradial_netcdf4_row() {
  return {SupportedVolumeFormat::CfRadialNetcdf4,
          [](Probe& p) {
            const auto layout = netcdf4_layout(p);
            // Neither is claimed here as well, so a netCDF-4 file of unknown layout ends in the
            // message of read_netcdf4(). This row and the CfRadial 2 row cannot both claim one
            // file.
            return layout && *layout != CfRadialLayout::CfRadial2 ? Identify::Yes : Identify::No;
          },
          [](Probe& p, const ReadRequest&) { return read_netcdf4(p); }};
}

Row cfradial_row() {
  return {SupportedVolumeFormat::CfRadial,
          [](Probe& p) { return looks_like_classic_netcdf(p.bytes()) ? Identify::Yes : Identify::No; },
          [](Probe& p, const ReadRequest&) -> mirvok_radar_base::Result<Routed, IoError> {
            // Two steps can fail, reading the container and decoding the volume; both errors come
            // out as the CfRadial kind.
            auto view = cf::netcdf::read_classic(p.bytes());
            if (!view) return mirvok_radar_base::fail(cfradial_error(view.error()));
            return routed(cf::cfradial::decode_file(*view));
          }};
}

}  // namespace mirvok_radar_io::formats
