// The process command's pipeline: checks the options, copies the volume, derives the requested
// sweep, velocity and column products into the copy and reports what was inserted, skipped or
// not made.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/error.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/process/options.h"
#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_cli::process {

using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::Sweep;
using mirvok_radar_core::model::Volume;

// The reasons of `unavailable` entries.
inline constexpr std::string_view MISSING_SOURCES = "missing source fields or radar band";
inline constexpr std::string_view NO_VELOCITY = "no radial velocity field";
inline constexpr std::string_view NO_NYQUIST = "no valid Nyquist velocity";
inline constexpr std::string_view NO_VOLUME_SOLUTION = "volume solver found no usable velocity geometry";
inline constexpr std::string_view NO_BASE_SWEEP = "no eligible PPI reflectivity sweep";
inline constexpr std::string_view COLUMN_FAILED = "missing geometry, source fields, or required hail-level heights";

struct Processed {
  open::Loaded output;
  ProcessReport report;
};

// The input is only read; the output is a deep copy of it (format metadata and label included)
// with the new fields. `previous` serves the "volume" dealiasing method only. Option checks fail
// with usage errors before anything is copied; a field a sweep refuses fails the whole call.
[[nodiscard]] mirvok_radar_base::Result<Processed, CliError> process(const open::Loaded& input,
                                                                     const ProcessOptions& options,
                                                                     const Volume* previous = nullptr);

// Puts one new field at the end of sweep `sweep_index` and records it: an existing field of the
// same name is kept (and the new one listed as skipped) unless `overwrite`, which removes it.
[[nodiscard]] mirvok_radar_base::Status<CliError> insert(std::vector<Sweep>& sweeps, size_t sweep_index, Field field,
                                                         bool overwrite, ProcessReport& report);

// The name of the field a sweep product writes on a sweep with these fields: the derived
// product's own naming for the 30 derivation ids (exact letter case), else the id itself.
[[nodiscard]] std::string output_name(std::string_view id, std::span<const Field> fields);

// "select at least one product; ..." and the other option checks, in their fixed order, against
// a volume of `sweep_count` sweeps.
[[nodiscard]] mirvok_radar_base::Status<CliError> check_options(const ProcessOptions& options, size_t sweep_count);

}  // namespace mirvok_radar_cli::process
