/*
 * Turns the radials of a read into one entry per sweep plus a list of error texts. Ray 0 creates
 * the sweep's entry, and every accepted ray, ray 0 included, then appends one constants record to
 * it. Rays of a sweep must come in order without gaps; the first bad one clears the sweep's
 * records and puts it in failed_sweeps, which makes later rays return early.
 */
#include "mirvok_radar_io_nexrad/metadata/sweep_collector.h"

#include <algorithm>

#include <fmt/format.h>

namespace mirvok_radar_io_nexrad::metadata {

using messages::DataHeaderBlock;
using messages::DigitalRadarDataGeneric;

namespace {

// None when the raw estimate is absent or 0. The scale and offset of the first ZDR moment apply
// unless its scale is 0, which would divide by zero; otherwise 32 and 418 stand, so raw 450 gives
// (450 - 418) / 32 = 1.
std::optional<float> zdr_bias(const DigitalRadarDataGeneric& r) {
  if (!r.volume || !r.volume->zdr_bias_estimate_raw || *r.volume->zdr_bias_estimate_raw == 0) return std::nullopt;
  float scale = 32.0f, offset = 418.0f;
  for (const auto& m : r.moments) {
    if (m.moment == messages::Moment::Zdr) {
      if (m.scale != 0.0f) {
        scale = m.scale;
        offset = m.offset;
      }
      break;
    }
  }
  return (static_cast<float>(*r.volume->zdr_bias_estimate_raw) - offset) / scale;
}

RadialConstants constants_of(const DigitalRadarDataGeneric& r) {
  const DataHeaderBlock& h = r.header;
  return RadialConstants{h.radar_identifier,     h.azimuth_number,    h.spare,
                         h.azimuth_resolution_code, h.radial_status_code, h.cut_sector_number,
                         h.spot_blanking,        h.azimuth_indexing_raw, r.elevation,
                         r.volume,               r.radial};
}

}  // namespace

void SweepCollector::message_31(Bytes, size_t s, size_t r, const messages::DecodedRadial& radial) {
  saw_message_31 = true;
  // A sweep's first radial is taken whole; a later one needs only its constant blocks.
  const std::optional<NexradError>& fault = r == 0 ? radial.fault : radial.constants_fault;
  const DigitalRadarDataGeneric* decoded = fault ? nullptr : &radial.record;
  if (r == 0) {
    // Without an entry, the later rays of this sweep find nothing below and are dropped without
    // further errors.
    if (decoded == nullptr) {
      errors.push_back(fmt::format("sweep {} first radial: {}", s, fault->message()));
      return;
    }
    SweepElevationData e;
    e.sweep_index = s;
    e.elevation_number = decoded->header.elevation_number;
    e.elevation_angle_deg = decoded->header.elevation_angle_deg;
    e.elevation = decoded->elevation;
    e.volume = decoded->volume;
    e.radial = decoded->radial;
    e.zdr_bias_estimate_db = zdr_bias(*decoded);
    sweeps.push_back(std::move(e));
  }
  if (std::find(failed_sweeps.begin(), failed_sweeps.end(), s) != failed_sweeps.end()) return;
  // Searched from the back, where the newest sweep stands.
  auto entry = std::find_if(sweeps.rbegin(), sweeps.rend(), [&](const auto& e) { return e.sweep_index == s; });
  if (entry == sweeps.rend()) return;
  if (decoded == nullptr) {
    errors.push_back(fmt::format("sweep {} radial {}: {}", s, r, fault->message()));
    failed_sweeps.push_back(s);
    entry->radials.clear();
    return;
  }
  // With three records held (rays 0 to 2), only ray 3 fits; ray 4 stops the sweep.
  if (r == entry->radials.size()) {
    entry->radials.push_back(constants_of(*decoded));
    return;
  }
  errors.push_back(fmt::format("sweep {} radial {} arrived after radial {}", s, r, entry->radials.size()));
  failed_sweeps.push_back(s);
  entry->radials.clear();
}

}  // namespace mirvok_radar_io_nexrad::metadata
