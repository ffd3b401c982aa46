// The output writers of the registry (Level II, CfRadial 1, ODIM_H5, FM301), the polling-directory
// publisher, and the Level II write report and error hints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mirvok_radar_cli/backend/edits.h"
#include "mirvok_radar_cli/backend/registry.h"
#include "mirvok_radar_io_nexrad/write/options.h"

namespace mirvok_radar_cli::writers {

using backend::BackendError;
using backend::ChunkedOutput;
using backend::OutputFormat;
using backend::Published;
using backend::PublishRequest;
using backend::Sink;
using backend::WriteReport;
using backend::WriteRequest;
using backend::WriteSource;

// The volume itself when the site is absent or already its instrument name, else a copy named so.
[[nodiscard]] backend::EditedVolume with_site(const mirvok_radar_core::model::Volume& volume,
                                              const std::optional<std::string>& site);

// The CfRadial 1, ODIM_H5 and FM301 writers: a whole file in memory, then one write to the sink;
// what the file cannot hold goes into the report's left-out lines.
class FileWriter : public backend::VolumeWriter {
 public:
  bool is_available() const override { return true; }
  bool supports_chunks() const override { return false; }
  mirvok_radar_base::Result<ChunkedOutput, BackendError> write_chunks(const WriteSource&, const WriteRequest&) const override {
    return mirvok_radar_base::fail(backend::chunks_unsupported(format()));
  }
  mirvok_radar_base::Result<WriteReport, BackendError> write(const WriteSource& source, const WriteRequest& request,
                                                             Sink& sink) const override;

 protected:
  [[nodiscard]] virtual mirvok_radar_base::Result<std::vector<uint8_t>, BackendError> bytes_of(
      const mirvok_radar_core::model::Volume& volume, WriteReport& report) const = 0;
};

class CfRadial1Writer final : public FileWriter {
 public:
  OutputFormat format() const override { return OutputFormat::CfRadial1; }

 protected:
  mirvok_radar_base::Result<std::vector<uint8_t>, BackendError> bytes_of(const mirvok_radar_core::model::Volume& v,
                                                                          WriteReport& report) const override;
};

class OdimWriter final : public FileWriter {
 public:
  OutputFormat format() const override { return OutputFormat::Odim; }

 protected:
  mirvok_radar_base::Result<std::vector<uint8_t>, BackendError> bytes_of(const mirvok_radar_core::model::Volume& v,
                                                                          WriteReport& report) const override;
};

class Fm301Writer final : public FileWriter {
 public:
  OutputFormat format() const override { return OutputFormat::Fm301; }

 protected:
  mirvok_radar_base::Result<std::vector<uint8_t>, BackendError> bytes_of(const mirvok_radar_core::model::Volume& v,
                                                                          WriteReport& report) const override;
};

// The Level II writer options of a request for the volume. A Level III product names its radar
// by three letters ("TLX"): without a site in the request, the site table gives the four-letter
// ICAO id that Level II needs ("KTLX").
[[nodiscard]] mirvok_radar_io_nexrad::write::WriteOptions level2_options(const WriteRequest& request,
                                                                        const mirvok_radar_core::model::Volume& volume);

class Level2Writer final : public backend::VolumeWriter {
 public:
  OutputFormat format() const override { return OutputFormat::Level2; }
  bool is_available() const override { return true; }
  bool supports_chunks() const override { return true; }
  mirvok_radar_base::Result<WriteReport, BackendError> write(const WriteSource& source, const WriteRequest& request,
                                                             Sink& sink) const override;
  mirvok_radar_base::Result<ChunkedOutput, BackendError> write_chunks(const WriteSource& source,
                                                                      const WriteRequest& request) const override;
};

class PollingDirectoryPublisher final : public backend::PollingPublisher {
 public:
  bool is_available() const override { return true; }
  mirvok_radar_base::Result<Published, BackendError> publish(const WriteSource& source,
                                                             const PublishRequest& request) const override;
};

// "1-3, 7": sorted, repeats dropped, runs of consecutive values as "{}-{}".
[[nodiscard]] std::string index_ranges(std::vector<size_t> indices);
[[nodiscard]] std::string range_text(size_t first, size_t last);
[[nodiscard]] WriteReport level2_report(const mirvok_radar_io_nexrad::write::WriteSummary& summary);
[[nodiscard]] BackendError level2_error(mirvok_radar_io_nexrad::write::WriteError error);
// The refusal of a strict write whose report leaves something out; none otherwise.
[[nodiscard]] std::optional<BackendError> strict_refusal(const WriteRequest& request, const WriteReport& report);

}  // namespace mirvok_radar_cli::writers
