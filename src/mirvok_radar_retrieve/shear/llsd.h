// Azimuthal shear and radial divergence of radial velocity by a linear least-squares fit over
// the 3 × 3 neighbourhood of every gate, in 10^-3 s^-1.
#pragma once

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/sweep.h"

namespace mirvok_radar_retrieve::shear {

// "AZSHEAR" (divergence false) or "DIVSHEAR" (true), on the velocity field's layout; NaN where a
// gate has fewer than 4 usable neighbours, no positive range or no azimuth.
[[nodiscard]] mirvok_radar_core::model::Field llsd_velocity_derivative(const mirvok_radar_core::model::Sweep& sweep,
                                                                       const mirvok_radar_core::model::Field& velocity,
                                                                       bool divergence);

}  // namespace mirvok_radar_retrieve::shear
