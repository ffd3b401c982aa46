// Differential phase processing: a per-ray prefilter (acceptance by correlation coefficient and
// reflectivity, unfolding, gap filling, despiking) and a robust local linear regression that
// gives the filtered phase, KDP and its standard error. Rays run in parallel on oneTBB; every
// ray writes only its own slice, so the result does not depend on the number of threads.
#pragma once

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
// reflectivity is strong enough for the standard fit window (empty: every gate is).
struct PrefilteredRow {
  std::vector<float> values;
  std::vector<float> measured;
  std::vector<bool> valid;
  std::vector<bool> short_window;
};

// The filtered phase, KDP and KDP standard error, on the layout of the phase field.
struct PhaseBundle {
  Field phif;
  Field kdp;
  std::optional<Field> kdp_sd;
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

// Per-row regression, rows in parallel: flat rows × gates arrays of PHIF, KDP and its standard error.
struct RegressionResult {
  std::vector<float> phif, kdp, se;
};
[[nodiscard]] RegressionResult regression_kdp(const std::vector<PrefilteredRow>& rows, size_t gates, double spacing_m,
                                              const DerivationConfig& config);

// The whole phase step; none unless the phase field has rows, gates and a positive spacing.
[[nodiscard]] std::optional<PhaseBundle> derive_phase_products(const mirvok_radar_core::model::Sweep& sweep,
                                                               const Field& phidp, AcceptanceInput rhohv,
                                                               AcceptanceInput reflectivity,
                                                               const DerivationConfig& config);

}  // namespace mirvok_radar_retrieve::sweep
