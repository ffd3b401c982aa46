// The writing functions of the module: _write, _to_bytes, _publish, _write_chunks, writers,
// _require_writer and publisher_available, their keyword options as `WriteArgs`, and the
// mapping of writer and publisher errors onto Python exceptions.
#pragma once

#include <Python.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_cli/backend/edits.h"
#include "mirvok_radar_cli/backend/registry.h"

namespace mirvok_radar_py::write {

// The keyword options as volume edits and writer settings.
struct WriteArgs {
  mirvok_radar_cli::backend::VolumeEdits edits;
  mirvok_radar_cli::backend::WriteRequest settings;

  // Checks compression, site, quantization and position in that order; null optional with a
  // ValueError set.
  static std::optional<WriteArgs> make(const std::string& compression, std::optional<std::string> site,
                                       const std::string& quantization, std::optional<float> nyquist_velocity,
                                       std::optional<float> unambiguous_range, bool drop_negative_range_gates,
                                       std::optional<std::vector<size_t>> sweeps, bool sweeps_in_time_order,
                                       std::optional<std::array<double, 3>> position, bool strict);
};

// "SitePosition { latitude_deg: 91.0, longitude_deg: 0.0, altitude_m: NaN }".
[[nodiscard]] std::string position_text(const mirvok_radar_cli::backend::SitePosition& p);

// A format name with ASCII capitals lowered and "_" read as "-"; null optional with a ValueError set.
std::optional<mirvok_radar_cli::backend::OutputFormat> output_format(const std::string& name);

// Sets the Python exception of a writer or publisher error and returns null.
PyObject* backend_error(const mirvok_radar_cli::backend::BackendError& error);

// Adds the seven functions to the module in order. False with a Python error set.
bool register_functions(PyObject* module);

}  // namespace mirvok_radar_py::write
