// Attenuation estimated linearly from differential phase, and rain rates from reflectivity and
// from KDP. Each builder reads one field gate by gate and returns a new f32 field on its layout.
#pragma once

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_retrieve/sweep/catalogue.h"

namespace mirvok_radar_retrieve::sweep {

// min(max(v, 0) × factor, cap) at every gate holding a finite value, NaN elsewhere.
[[nodiscard]] Field scale_positive_field(const Field& field, DerivedSweepProduct product, float factor, float cap);
// The path integral 2 × factor × ∫ max(KDP, 0) dr along each ray (trapezoids between
// neighbouring valid gates), capped. A gate without a value is NaN and keeps the sum.
[[nodiscard]] Field integrate_kdp(const mirvok_radar_core::model::Sweep& sweep, const Field& kdp,
                                  DerivedSweepProduct product, float factor, float cap);
// A path quantity (PIA, PIDA) on every gate of every ray: 0 before the ray's first finite gate,
// and the last finite value across gaps and past the ray's last one (attenuation along a path
// never goes away). Finite gates keep their value: a running maximum of the excess phase would
// turn each upward excursion of noise into attenuation. A field without a usable gate spacing
// is returned as it is.
[[nodiscard]] Field hold_along_rays(const mirvok_radar_core::model::Sweep& sweep, const Field& path,
                                    DerivedSweepProduct product);
// R = a × max(KDP, 0)^b, capped.
[[nodiscard]] Field rain_rate_kdp_field(const Field& kdp, DerivedSweepProduct product, const RainSettings& rain);
// R = (10^(Z/10) / a)^(1/b), capped.
[[nodiscard]] Field rain_rate_z_field(const Field& reflectivity, DerivedSweepProduct product, const RainSettings& rain);

// The two rates of one gate, as the hybrid rain rate also uses them.
[[nodiscard]] float rain_rate_from_kdp(float kdp, const RainSettings& rain);
[[nodiscard]] float rain_rate_from_z(float dbz, const RainSettings& rain);

}  // namespace mirvok_radar_retrieve::sweep
