// Differential phase processing: a per-ray prefilter (acceptance by correlation coefficient and
// reflectivity, unfolding, gap filling, despiking) and a robust local linear regression that
// gives the filtered phase, KDP and its standard error. Rays run in parallel on oneTBB; every
// ray writes only its own slice, so the result does not depend on the number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_retrieve/sweep/catalogue.h"
#include "mirvok_radar_retrieve/sweep/gates.h"

namespace mirvok_radar_retrieve::sweep {

// One prefiltered ray: degrees (NaN where missing), whether each gate passed the acceptance
// test (gap-filled gates do not), the accepted phase as measured (unfolded, before gap filling
// and despiking; NaN elsewhere) and, when a reflectivity field was given, whether the gate's
// reflectivity is strong enough for the standard fit window (empty: every gate is) and its
// linear reflectivity in mm^6 m^-3 (NaN where no reflectivity gate matches).
struct PrefilteredRow {
  std::vector<float> values;
  std::vector<float> measured;
  std::vector<bool> valid;
  std::vector<bool> short_window;
  std::vector<float> reflectivity;
};

// The filtered phase, KDP and KDP standard error, on the layout of the phase field, and two
// gate flags (rows x gates, 1 where set). `no_propagation`: the phase rise is more than the
// gate's reflectivity allows rain to give, so it adds nothing to the excess phase.
// `scattered`: the measured phase scatters about the gate's fit too much to carry a range
// derivative; the gate keeps its filtered phase but gets no KDP or standard error, and its
// filtered phase takes no part in the excess phase.
struct PhaseBundle {
  Field phif;
  Field kdp;
  std::optional<Field> kdp_sd;
  std::vector<uint8_t> no_propagation;
  std::vector<uint8_t> scattered;
};

// An optional acceptance field (correlation coefficient or reflectivity) with its geometry.
struct AcceptanceInput {
  const Field* field = nullptr;
  std::optional<RangeGeometry> geometry;
};

// Prefilters every row of the phase field (rows in parallel, collected in row order).
[[nodiscard]] std::vector<PrefilteredRow> prefilter_rows(const Field& phidp, const RangeGeometry& geometry,
                                                         AcceptanceInput rhohv, AcceptanceInput reflectivity,
                                                         const DerivationConfig& config);

// The regression window in gates for a gate spacing in metres (odd, within the configured bounds):
// of the standard length `kdp_window_km`, or of the length given.
[[nodiscard]] size_t regression_window_gates(double spacing_m, const DerivationConfig& config);
[[nodiscard]] size_t regression_window_gates(double spacing_m, float window_km, const DerivationConfig& config);

// Per-row regression, rows in parallel: flat rows × gates arrays of PHIF, KDP and its standard
// error, the gates whose phase rise is no propagation and those whose phase is too scattered
// for a KDP (as in `PhaseBundle`).
struct RegressionResult {
  std::vector<float> phif, kdp, se;
  std::vector<uint8_t> no_propagation, scattered;
};
[[nodiscard]] RegressionResult regression_kdp(const std::vector<PrefilteredRow>& rows, size_t gates, double spacing_m,
                                              const DerivationConfig& config);

// The whole phase step; none unless the phase field has rows, gates and a positive spacing.
[[nodiscard]] std::optional<PhaseBundle> derive_phase_products(const mirvok_radar_core::model::Sweep& sweep,
                                                               const Field& phidp, AcceptanceInput rhohv,
                                                               AcceptanceInput reflectivity,
                                                               const DerivationConfig& config);

}  // namespace mirvok_radar_retrieve::sweep
