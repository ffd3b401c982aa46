// The format registry: one table of rows `{format, identify, read}`, one row per format, in the
// sniffing order. The sniffer (`sniff_supported_volume_format`, Python's `sniff`) and the router
// (`route`) both walk this table, so a format is recognised the same way everywhere.
//
// How a reader joins the registry:
//  1. Write `formats/NAME.cc` with `Row NAME_row()` (declare it in `formats/rows.h`). `identify`
//     looks at the `Probe` and answers No, Maybe or Yes; `read` decodes the probe's bytes (or,
//     for HDF5-based formats, the file the probe opened and classified once: take it with
//     `Probe::take_hdf5`) and turns the reader's own error into an `IoError` of the reader's kind.
//     The reader component itself never depends on mirvok_radar_io; the row adapter calls it.
//  2. Add the row to the table in `registry.cc` at its place in the sniffing order.
//  3. Add a case to the sniffing table test (`registry_test.cc`) and, for real files, to
//     `tests/python/test_sniff.py`.
// Rows are asked in table order; the first Yes decides, else the first Maybe, else Level II.
// The router removes one ZIP member and one gzip layer before the table sees the bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/large_buffer.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_hdf5/error.h"
#include "mirvok_radar_hdf5/file.h"
#include "mirvok_radar_hdf5/netcdf4.h"
#include "mirvok_radar_io/router.h"
#include "mirvok_radar_io/sniff.h"

namespace mirvok_radar_io {

enum class Identify : uint8_t { No, Maybe, Yes };

// An opened HDF5 file classified for its reader: ODIM_H5 (the file), netCDF-4 (its view), or
// a netCDF-4 file whose view could not be built (the HDF5 error; the CfRadial row converts it).
struct Hdf5Route {
  struct Odim {
    mirvok_radar_hdf5::file::H5File file;
  };
  struct NetCdf4 {
    std::unique_ptr<mirvok_radar_hdf5::netcdf4::NcFile> view;
  };
  struct Invalid {
    mirvok_radar_hdf5::error::Error error;
  };
  std::variant<Odim, NetCdf4, Invalid> value;
};

// "/what" makes ODIM_H5; a netCDF-4 file gets its view built (consuming the file).
[[nodiscard]] Hdf5Route classify_hdf5(mirvok_radar_hdf5::file::H5File file);

enum class CfRadialLayout : uint8_t { CfRadial1, CfRadial2, Neither };

// CfRadial 2: a root variable sweep_group_name or a sweep group below the root; CfRadial 1: root
// dimensions time and range and a variable azimuth.
[[nodiscard]] CfRadialLayout cfradial_layout(const mirvok_radar_hdf5::netcdf4::NcFile& view);

using Hdf5Opened = mirvok_radar_base::Result<Hdf5Route, mirvok_radar_hdf5::error::Error>;

// The bytes one call looks at, with what was learnt about them so far. An HDF5 file is opened
// and classified at most once per probe, whoever asks first.
class Probe {
 public:
  explicit Probe(Bytes bytes, bool gunzipped = false) : bytes_(bytes), gunzipped_(gunzipped) {}
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  [[nodiscard]] Bytes bytes() const { return bytes_; }
  // The router removed a gzip layer to get these bytes.
  [[nodiscard]] bool gunzipped() const { return gunzipped_; }
  // The first offset that carries the HDF5 signature, searched once.
  [[nodiscard]] std::optional<size_t> hdf5_signature();
  // The opened and classified file (or why it did not open); null without the signature.
  [[nodiscard]] const Hdf5Opened* hdf5();
  // The same, taken out for a reader; null without the signature or when already taken.
  [[nodiscard]] std::optional<Hdf5Opened> take_hdf5();

 private:
  Bytes bytes_;
  bool gunzipped_ = false;
  std::optional<std::optional<size_t>> signature_;
  std::optional<Hdf5Opened> hdf5_;
  bool taken_ = false;
};

struct ReadRequest {
  bool with_metadata = false;
};

struct Row {
  SupportedVolumeFormat format;
  Identify (*identify)(Probe& probe);
  mirvok_radar_base::Result<Routed, IoError> (*read)(Probe& probe, const ReadRequest& request);
};

// The table, in sniffing order.
[[nodiscard]] std::span<const Row> format_rows();

// The row that claims the probe's bytes (never null: Level II claims what no other row does).
[[nodiscard]] const Row* claiming_row(Probe& probe);

// The buffers one unwrapping owns: the decoded ZIP member and gzip payload, each optional.
struct Unwrapped {
  std::optional<std::vector<uint8_t>> zip_member;
  std::optional<mirvok_radar_base::LargeByteBuffer> gzip_payload;
  Bytes input;

  // The innermost buffer present, else the input.
  [[nodiscard]] Bytes payload() const;
};

// At most one ZIP member (the first local-file record), then at most one gzip layer.
mirvok_radar_base::Result<Unwrapped, IoError> unwrap(Bytes bytes);

// Never fails; NEXRAD Level II names everything no other row claims.
[[nodiscard]] SupportedVolumeFormat sniff_supported_volume_format(Bytes bytes);

// The format `sniff_supported_volume_format` names, found without opening an HDF5 file: none
// when the bytes carry the HDF5 signature and so go to one of the HDF5 rows (ODIM_H5, CfRadial 2,
// netCDF-4 CfRadial), which of them left open. For callers that only ask about the other formats
// and then route the bytes, so that the file is opened and classified once, by the router.
[[nodiscard]] std::optional<SupportedVolumeFormat> sniff_outside_hdf5(Bytes bytes);

}  // namespace mirvok_radar_io
