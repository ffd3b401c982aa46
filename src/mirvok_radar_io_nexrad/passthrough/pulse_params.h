// Sweep pulse parameters from the volume coverage pattern: the target scan rate, per-ray pulse
// width, number of pulses and pulse repetition time, and the PRT mode, for every sweep that
// matches a cut of the pattern.
#pragma once

#include <vector>

#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_io_nexrad/messages/adaptation.h"
#include "mirvok_radar_io_nexrad/messages/records.h"
#include "mirvok_radar_io_nexrad/messages/vcp.h"

namespace mirvok_radar_io_nexrad::passthrough {

// `adaptation` and `prf` may be null. Sweeps without a usable cut are left as they are.
void set_pulse_parameters(const messages::VolumeCoveragePattern& pattern,
                          const messages::RdaAdaptationData* adaptation, const messages::RdaPrfData* prf,
                          std::vector<mirvok_radar_core::model::Sweep>& sweeps);

// The Doppler sector (0 to 2) of a ray at azimuth `deg`; none when no sector is active.
[[nodiscard]] std::optional<size_t> doppler_sector(const messages::VcpCut& cut, float deg);

}  // namespace mirvok_radar_io_nexrad::passthrough
