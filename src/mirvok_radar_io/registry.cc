/*
 * Turns a raw buffer into a format name or a decoded volume. Routing first peels off the outer
 * wrappers, then puts the inner bytes in a probe, lets the ordered table pick a row, and calls
 * that row's reader with the same probe, so that what was learnt while identifying is reused while
 * reading. The sniffing functions skip the peeling and judge the bytes exactly as given.
 */
#include "mirvok_radar_io/registry.h"

#include <array>

#include "mirvok_radar_io/formats/rows.h"
#include "mirvok_radar_io_nexrad/gzip.h"
#include "mirvok_radar_io_nexrad/record_bytes.h"

namespace mirvok_radar_io {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

std::span<const Row> format_rows() {
  // The sniffing order: DORADE, the HDF5 family, classic netCDF, JMA tar, Level III, Level II.
  static const std::array ROWS = {
      formats::dorade_row(),
      formats::odim_row(),
      formats::cfradial2_row(),
      formats::cfradial_netcdf4_row(),
      formats::cfradial_row(),
      formats::jma_row(),
      formats::level3_row(),
      formats::level2_row(),
  };
  // The span stays valid after the return because the array is static, and callers keep pointers
  // into it.
  return ROWS;
}

const Row* claiming_row(Probe& probe) {
  const Row* maybe = nullptr;
  for (const Row& row : format_rows()) {
    const Identify answer = row.identify(probe);
    if (answer == Identify::Yes) return &row;
    // Only the earliest Maybe is kept, and the walk goes on, since a later Yes still beats it.
    if (answer == Identify::Maybe && maybe == nullptr) maybe = &row;
  }
  return maybe != nullptr ? maybe : &format_rows().back();
}

SupportedVolumeFormat sniff_supported_volume_format(Bytes bytes) {
  Probe probe(bytes);
  return claiming_row(probe)->format;
}

std::optional<SupportedVolumeFormat> sniff_outside_hdf5(Bytes bytes) {
  Probe probe(bytes);
  const Row* maybe = nullptr;
  for (const Row& row : format_rows()) {
    const bool hdf5_row = row.format == SupportedVolumeFormat::OdimH5 || row.format == SupportedVolumeFormat::CfRadial2 ||
                          row.format == SupportedVolumeFormat::CfRadialNetcdf4;
    // One of the HDF5 rows claims every file with the signature, whether it opens or not.
    if (hdf5_row && probe.hdf5_signature()) return std::nullopt;
    const Identify answer = row.identify(probe);
    if (answer == Identify::Yes) return row.format;
    if (answer == Identify::Maybe && maybe == nullptr) maybe = &row;
  }
  return maybe != nullptr ? maybe->format : format_rows().back().format;
}

std::optional<size_t> Probe::hdf5_signature() {
  // The outer optional records that the search ran, the inner one what it found, so a failed
  // search is not repeated either.
  if (!signature_) signature_ = find_hdf5_signature(bytes_);
  return *signature_;
}

const Hdf5Opened* Probe::hdf5() {
  if (taken_ || !hdf5_signature()) return nullptr;
  if (!hdf5_) {
    auto file = mirvok_radar_hdf5::file::H5File::open_with(bytes_);
    if (file) {
      hdf5_.emplace(classify_hdf5(std::move(*file)));
    } else {
      hdf5_.emplace(fail(std::move(file).error()));
    }
  }
  return &*hdf5_;
}

std::optional<Hdf5Opened> Probe::take_hdf5() {
  // Calling hdf5() first opens the file if no row has done so yet.
  if (hdf5() == nullptr) return std::nullopt;
  taken_ = true;
  std::optional<Hdf5Opened> out = std::move(hdf5_);
  // A moved-from optional still counts as filled, so it is emptied explicitly.
  hdf5_.reset();
  return out;
}

Bytes Unwrapped::payload() const {
  if (gzip_payload) return std::as_bytes(std::span(*gzip_payload));
  if (zip_member) return std::as_bytes(std::span(*zip_member));
  return input;
}

Result<Unwrapped, IoError> unwrap(Bytes bytes) {
  Unwrapped out;
  out.input = bytes;
  auto unzipped = unwrap_zip_member(bytes);
  if (!unzipped) return fail(IoError::wrapper(std::move(unzipped).error()));
  out.zip_member = std::move(*unzipped);
  // Taken after the ZIP step, so gzip inside a ZIP member is inflated, while a ZIP inside gzip
  // stays packed.
  const Bytes after_zip = out.payload();
  if (after_zip.size() >= 2 && after_zip[0] == std::byte{0x1F} && after_zip[1] == std::byte{0x8B}) {
    mirvok_radar_io_nexrad::count_gzip_payload_inflation();
    auto inflated = mirvok_radar_io_nexrad::gzip::inflate_gzip_payload(after_zip, "gzip radar payload");
    if (!inflated) return fail(IoError::wrapper(std::move(inflated).error()));
    out.gzip_payload = std::move(*inflated);
  }
  return out;
}

Result<Routed, IoError> route(Bytes bytes, bool with_metadata) {
  MIRVOK_TRY_ASSIGN(const Unwrapped unwrapped, unwrap(bytes));
  // The probe only views these buffers, so `unwrapped` must outlive it.
  Probe probe(unwrapped.payload(), unwrapped.gzip_payload.has_value());
  const Row* row = claiming_row(probe);
  return row->read(probe, ReadRequest{with_metadata});
}

}  // namespace mirvok_radar_io
