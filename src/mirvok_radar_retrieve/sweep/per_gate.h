// The derived products made gate by gate from one to three fields of a sweep: attenuation
// corrections, the hybrid rain rate, liquid-water and hail-energy proxies, the circular
// depolarization ratio, the logarithmic correlation ratio, range gradients, the meteorological
// mask, the tornadic-debris and hail diagnostics and the turbulence proxy. Second fields are
// read at the gate of the same ray nearest to the same range (within 0.55 gate).
#pragma once

#include <optional>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_retrieve/sweep/catalogue.h"

namespace mirvok_radar_retrieve::sweep {

using mirvok_radar_core::model::Sweep;

// REFC (DBZ + PIA) or ZDRC (ZDR + PIDA).
[[nodiscard]] Field corrected_field(const Sweep& sweep, const Field& field, const Field& correction,
                                    DerivedSweepProduct product);
// RATE from DBZ and KDP, with RHOHV when present.
[[nodiscard]] Field hybrid_rain_rate_field(const Sweep& sweep, const Field& dbz, const Field& kdp, const Field* rhohv,
                                           const RainSettings& rain);
[[nodiscard]] Field liquid_water_field(const Field& dbz);
[[nodiscard]] Field hail_energy_field(const Field& dbz);
// None when ZDR has no range geometry.
[[nodiscard]] std::optional<Field> cdr_field(const Sweep& sweep, const Field& zdr, const Field& rhohv);
[[nodiscard]] Field log_rho_field(const Field& rhohv);
// REF_GRAD_R or VEL_GRAD_R, per km.
[[nodiscard]] Field range_gradient_field(const Sweep& sweep, const Field& field, DerivedSweepProduct product);
// None when the quality field has no range geometry.
[[nodiscard]] std::optional<Field> met_mask_field(const Sweep& sweep, const Field& quality, const Field* dbz,
                                                  const DerivationConfig& config);
[[nodiscard]] Field tds_score_field(const Sweep& sweep, const Field& dbz, const Field& rhohv, const Field* zdr,
                                    const DerivationConfig& config);
[[nodiscard]] Field hail_score_field(const Sweep& sweep, const Field& dbz, const Field* zdr, const Field* rhohv,
                                     const DerivationConfig& config);
[[nodiscard]] Field turbulence_field(const Sweep& sweep, const Field& wrad, const Field* vrad,
                                     const DerivationConfig& config);

}  // namespace mirvok_radar_retrieve::sweep
