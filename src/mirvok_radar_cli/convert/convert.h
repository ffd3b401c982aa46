// The bodies of the convert and publish commands, callable with plain option records: load the
// inputs, apply the volume edits, write each volume atomically (or as real-time chunks, or into
// a polling directory) and collect the report lines for standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/backend/edits.h"
#include "mirvok_radar_cli/backend/registry.h"
#include "mirvok_radar_cli/error.h"

namespace mirvok_radar_cli::convert {

namespace fs = std::filesystem;

struct Level2Options {
  backend::Level2Compression compression = backend::Level2Compression::Bzip2;
  backend::Level2Quantization quantization = backend::Level2Quantization::Precise;
  std::optional<float> nyquist_mps;
  std::optional<float> unambiguous_range_m;
  bool drop_negative_range_gates = false;
  bool strict = false;
};

struct EditOptions {
  std::optional<std::vector<size_t>> sweeps;
  bool sweeps_in_time_order = false;
  bool split_scan_cycles = false;
  std::optional<backend::SitePosition> position;
  std::optional<fs::path> position_from;
};

struct InputOptions {
  std::optional<std::string> station;
  bool all_stations = false;
};

struct ConvertOptions {
  std::vector<fs::path> inputs;
  backend::OutputFormat to = backend::OutputFormat::Level2;
  fs::path output;
  bool chunks = false;
  bool merge = false;
  std::optional<size_t> volume;
  bool gzip = false;
  std::optional<std::string> site;
  bool force = false;
  Level2Options level2;
  EditOptions edit;
  InputOptions input;
};

struct PublishOptions {
  std::vector<fs::path> inputs;
  fs::path dir;
  std::optional<std::string> site;
  uint32_t keep = 30;
  bool merge = false;
  bool no_site_config = false;
  Level2Options level2;
  EditOptions edit;
  InputOptions input;
};

// Where lines for standard error go (each without its line end); the default prints them.
using ErrorLines = std::function<void(const std::string&)>;
void print_to_stderr(const std::string& line);

// Both bodies add their standard-output lines (each ending in "\n") to `out`, which the caller
// prints only when the body succeeds.
[[nodiscard]] mirvok_radar_base::Status<CliError> run(const ConvertOptions& args, const backend::Backends& backends,
                                                      std::string& out, const ErrorLines& err = print_to_stderr);
[[nodiscard]] mirvok_radar_base::Status<CliError> publish(const PublishOptions& args, const backend::Backends& backends,
                                                          std::string& out, const ErrorLines& err = print_to_stderr);

// Runs `body` on a pool of `threads` workers of its own (waiting for it), or on this thread.
[[nodiscard]] mirvok_radar_base::Status<CliError> with_threads(std::optional<size_t> threads,
                                                               const std::function<mirvok_radar_base::Status<CliError>()>& body);

[[nodiscard]] mirvok_radar_base::Result<std::optional<std::string>, CliError> site_override(const std::optional<std::string>& site);
[[nodiscard]] mirvok_radar_base::Result<backend::VolumeEdits, CliError> volume_edits(const EditOptions& edit, const InputOptions& input);
[[nodiscard]] backend::WriteRequest write_request(const std::optional<std::string>& site, const Level2Options& level2);

// `output` with its file name "{stem}_{k}{extension}" (".ar2v.gz" kept together).
[[nodiscard]] fs::path split_name(const fs::path& output, size_t k);

[[nodiscard]] mirvok_radar_base::Status<CliError> write_file(const ConvertOptions& args, const backend::VolumeWriter& writer,
                                                             const backend::WriteRequest& request, const backend::WriteSource& source,
                                                             const fs::path& path, std::string& out, const ErrorLines& err);

struct SavedChunks {
  fs::path directory;
  size_t count = 0;
  uint64_t bytes = 0;
};
[[nodiscard]] mirvok_radar_base::Result<SavedChunks, CliError> save_chunks(const backend::ChunkedOutput& chunked,
                                                                          const fs::path& directory, bool force);

void print_report(const backend::WriteReport& report, const ErrorLines& err);
// The report's warnings alone, each as a note: for a command that gives its other lines elsewhere.
void print_warnings(const backend::WriteReport& report, const ErrorLines& err);

}  // namespace mirvok_radar_cli::convert
