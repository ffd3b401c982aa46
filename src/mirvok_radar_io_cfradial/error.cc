/*
 * Builds the decoder's errors and turns them into text. Each factory fills just the fields that
 * message() prints for its kind, so the two must change together. HDF5 errors are mapped onto the
 * same factories and therefore read like the decoder's own.
 */
#include "mirvok_radar_io_cfradial/error.h"

#include <fmt/format.h>

namespace mirvok_radar_io_cfradial {

CfRadialError CfRadialError::truncated(uint64_t offset, uint64_t need, uint64_t have, std::string what) {
  CfRadialError e;
  e.kind = Kind::Truncated;
  e.offset = offset;
  e.need = need;
  e.have = have;
  e.text = std::move(what);
  return e;
}

CfRadialError CfRadialError::invalid_at(uint64_t offset, std::string message) {
  CfRadialError e;
  e.kind = Kind::InvalidMessage;
  e.offset = offset;
  e.text = std::move(message);
  return e;
}

CfRadialError CfRadialError::limit(std::string message) {
  CfRadialError e;
  e.kind = Kind::LimitExceeded;
  e.text = std::move(message);
  return e;
}

CfRadialError CfRadialError::mixed_gate_geometry(uint64_t sweep) {
  CfRadialError e;
  e.kind = Kind::MixedGateGeometry;
  e.sweep = sweep;
  return e;
}

CfRadialError CfRadialError::from_hdf5(const mirvok_radar_hdf5::error::Error& h) {
  using mirvok_radar_hdf5::error::ErrorKind;
  switch (h.kind) {
    case ErrorKind::Truncated: return truncated(h.offset, h.need, h.have, h.text);
    case ErrorKind::InvalidMessage: return invalid_at(h.offset, h.text);
    case ErrorKind::LimitExceeded: return limit(h.text);
    // Kinds without a counterpart here keep only their formatted text; their separate fields are
    // not carried over.
    default: return invalid(h.message());
  }
}

std::string CfRadialError::message() const {
  // There is no default case, so a kind without its own format falls through to the bare text
  // below.
  switch (kind) {
    case Kind::Truncated: return fmt::format("truncated {} at offset {}: need {} bytes, have {}", text, offset, need, have);
    case Kind::InvalidMessage: return fmt::format("invalid message at offset {}: {}", offset, text);
    case Kind::LimitExceeded: return fmt::format("decode limit exceeded: {}", text);
    case Kind::MixedGateGeometry: return fmt::format("CfRadial sweep {}: its rays have different gate geometries", sweep);
  }
  return text;
}

}  // namespace mirvok_radar_io_cfradial
