// The error of every CfRadial and classic netCDF read, with its fixed message templates, and the
// conversion of HDF5 reader errors into it.
#pragma once

#include <cstdint>
#include <string>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_hdf5/error.h"

namespace mirvok_radar_io_cfradial {

struct CfRadialError {
  enum class Kind : uint8_t { Truncated, InvalidMessage, LimitExceeded, MixedGateGeometry };
  Kind kind = Kind::InvalidMessage;
  uint64_t offset = 0;  // Truncated, InvalidMessage
  uint64_t need = 0;    // Truncated
  uint64_t have = 0;    // Truncated
  std::string text;     // Truncated: what was read; InvalidMessage, LimitExceeded: the message
  uint64_t sweep = 0;   // MixedGateGeometry

  static CfRadialError truncated(uint64_t offset, uint64_t need, uint64_t have, std::string what);
  static CfRadialError invalid_at(uint64_t offset, std::string message);
  static CfRadialError invalid(std::string message) { return invalid_at(0, std::move(message)); }
  static CfRadialError limit(std::string message);
  static CfRadialError mixed_gate_geometry(uint64_t sweep);
  // Truncated and InvalidMessage keep their fields, LimitExceeded its text; every other HDF5
  // kind becomes an InvalidMessage at offset 0 carrying the HDF5 error's whole text.
  static CfRadialError from_hdf5(const mirvok_radar_hdf5::error::Error& e);

  [[nodiscard]] std::string message() const;
  friend bool operator==(const CfRadialError&, const CfRadialError&) = default;
};

template <class T>
using Result = mirvok_radar_base::Result<T, CfRadialError>;
using Status = mirvok_radar_base::Status<CfRadialError>;

}  // namespace mirvok_radar_io_cfradial
