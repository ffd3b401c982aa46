// The CfRadial 1, ODIM_H5 and FM301 writers over the file writers that build a whole file in memory.
#include "mirvok_radar_cli/writers/writers.h"
#include "mirvok_radar_io_cfradial/write/cfradial1.h"
#include "mirvok_radar_io_cfradial/write/cfradial2.h"
#include "mirvok_radar_io_odim/write.h"

namespace mirvok_radar_cli::writers {

using mirvok_radar_base::fail;
namespace model = mirvok_radar_core::model;
namespace cw = mirvok_radar_io_cfradial::write;

// Clones the volume only when a site is requested that differs from the instrument name it already
// has. The rename is made on the clone, so the caller's volume never changes.
backend::EditedVolume with_site(const model::Volume& volume, const std::optional<std::string>& site) {
  if (!site || *site == volume.global_attrs.instrument_name) return backend::EditedVolume(volume);
  model::Volume copy = volume.clone();
  copy.global_attrs.instrument_name = *site;
  return backend::EditedVolume(std::move(copy));
}

// The shared path of the whole-file writers: bytes_of supplies the format. The complete file is in
// memory before the sink is touched, so an encoding error leaves the sink without a single byte.
mirvok_radar_base::Result<WriteReport, BackendError> FileWriter::write(const WriteSource& source, const WriteRequest& request,
                                                                       Sink& sink) const {
  const auto volume = with_site(*source.volume, request.site);
  WriteReport report;
  MIRVOK_TRY_ASSIGN(auto bytes, bytes_of(volume.get(), report));
  if (auto w = sink.write_all(bytes); !w) return fail(backend::io_failure(w.error()));
  return report;
}

namespace {

// The two kinds that concern the volume itself become an unrepresentable error naming the format;
// the rest pass on the full message as a general error.
BackendError cf_error(OutputFormat format, const cw::CfWriteError& e) {
  using K = cw::CfWriteError::Kind;
  if (e.kind == K::Unrepresentable || e.kind == K::TooLarge) return backend::unrepresentable(format, e.text);
  return backend::other(e.message());
}

}  // namespace

mirvok_radar_base::Result<std::vector<uint8_t>, BackendError> CfRadial1Writer::bytes_of(const model::Volume& v, WriteReport&) const {
  auto r = cw::write_cfradial1(v);
  if (!r) return fail(cf_error(format(), r.error()));
  // Moves the buffer out of the result, since returning *r would copy the whole file.
  return std::move(*r);
}

mirvok_radar_base::Result<std::vector<uint8_t>, BackendError> Fm301Writer::bytes_of(const model::Volume& v, WriteReport&) const {
  auto r = cw::write_cfradial2(v, cw::Fm301WriteOptions{1, 4, true});
  if (!r) return fail(cf_error(format(), r.error()));
  return std::move(*r);
}

mirvok_radar_base::Result<std::vector<uint8_t>, BackendError> OdimWriter::bytes_of(const model::Volume& v, WriteReport& report) const {
  namespace ow = mirvok_radar_io_odim::write;
  // The ODIM writer fills the report's left_out list itself, while the two CfRadial writers leave
  // the report as it was.
  auto r = ow::write_odim_h5_volume(v, ow::OdimWriteOptions{6}, &report.left_out);
  if (!r) {
    const auto& e = r.error();
    // Only a failure of the HDF5 library is a general error; each other kind is put down to a
    // volume the format cannot hold.
    if (e.kind == ow::OdimWriteError::Kind::Hdf5) return fail(backend::other(e.message()));
    return fail(backend::unrepresentable(format(), e.text));
  }
  return std::move(*r);
}

}  // namespace mirvok_radar_cli::writers
