/*
 * Fills a sweep's scan rate, pulse width, sample count, pulse repetition time and PRT mode from
 * the cut that its elevation number selects. Surveillance cuts give one value for the whole sweep;
 * other waveforms go ray by ray through doppler_sector, whose sector supplies the pulse count and
 * the PRF number. prt_of turns that number into seconds, using the PRF table entry found by
 * first_entry. Sample counts are stored before the PRTs are looked up, so a sweep can keep the
 * first without the second.
 */
#include "mirvok_radar_io_nexrad/passthrough/pulse_params.h"

#include <bit>
#include <cmath>

#include "mirvok_radar_io_nexrad/messages/vcp_codes.h"

namespace mirvok_radar_io_nexrad::passthrough {

using namespace messages;
using mirvok_radar_core::model::PrtMode;
using mirvok_radar_core::model::Sweep;

namespace {

// IEEE 754 total order of two floats (so -0 lies below +0).
bool total_less(float a, float b) {
  auto key = [](float f) {
    const int32_t i = std::bit_cast<int32_t>(f);
    // Flipping the low 31 bits of a negative float reverses the order of magnitudes, so larger
    // ones sort lower; -0 becomes -1, just under the 0 of +0.
    return i < 0 ? i ^ 0x7fffffff : i;
  };
  return key(a) < key(b);
}

const WaveformPrfs* first_entry(const RdaPrfData* prf, WaveformTypeKnown kind) {
  if (!prf) return nullptr;
  for (const WaveformPrfs& w : prf->waveforms) {
    if (is_waveform(w.waveform, kind)) return &w;
  }
  return nullptr;
}

// 1 / f seconds for PRF number p of an entry, f = millihertz / 1000; none when out of range or
// not positive.
std::optional<float> prt_of(const WaveformPrfs* entry, size_t p) {
  // PRF numbers count from 1: with 322000 as the first value, p = 1 gives 322 Hz and about 0.0031
  // s.
  if (!entry || p == 0 || p > entry->prfs_mhz.size()) return std::nullopt;
  const double f = entry->prfs_mhz[p - 1] / 1000.0;
  if (!(f > 0)) return std::nullopt;
  return static_cast<float>(1.0 / f);
}

}  // namespace

std::optional<size_t> doppler_sector(const VcpCut& cut, float deg) {
  float x = std::fmod(deg, 360.0f);
  // fmod keeps the sign of its input, so -20 is still -20 here and becomes 340.
  if (x < 0) x += 360.0f;
  std::optional<size_t> best, widest;
  for (size_t i = 0; i < 3; ++i) {
    const DopplerSector& s = cut.doppler_sectors[i];
    if (s.prf_number == 0) continue;
    // Later sectors win ties: compare with "not less than".
    if (!widest || !total_less(s.edge_angle_deg, cut.doppler_sectors[*widest].edge_angle_deg)) widest = i;
    if (s.edge_angle_deg <= x &&
        (!best || !total_less(s.edge_angle_deg, cut.doppler_sectors[*best].edge_angle_deg))) {
      best = i;
    }
  }
  // A ray before the lowest active edge belongs to the sector that runs on through north, the one
  // with the highest edge: with edges 10, 150 and 270, azimuth 5 gives sector 2.
  return best ? best : widest;
}

void set_pulse_parameters(const VolumeCoveragePattern& pattern, const RdaAdaptationData* adaptation,
                          const RdaPrfData* prf, std::vector<Sweep>& sweeps) {
  for (Sweep& sweep : sweeps) {
    const auto n = sweep.elevation_number;
    if (!n || *n == 0 || *n > pattern.cuts.size()) continue;
    const VcpCut& cut = pattern.cuts[*n - 1];
    // Set before the ray check, so a sweep without rays still gets its scan rate.
    sweep.target_scan_rate = cut.azimuth_rate_deg_per_s;
    const size_t rays = sweep.ray_count();
    if (rays == 0) continue;
    if (adaptation && pattern.pulse_width.known()) {
      const bool is_short = icd_code(pattern.pulse_width) == 2;
      const int32_t tau = adaptation->get<int32_t>(is_short ? adaptation_field("tau_sp") : adaptation_field("tau_lp"));
      // The adaptation value counts nanoseconds: 1570 becomes 1.57e-6 s.
      if (tau > 0) sweep.ray_variables.pulse_width = std::vector<float>(rays, static_cast<float>(tau * 1e-9));
    }
    if (!cut.waveform.known()) continue;
    const WaveformTypeKnown wave = std::get<0>(cut.waveform.value);
    if (wave == WaveformTypeKnown::ContiguousSurveillance) {
      if (cut.surveillance_pulse_count != 0) {
        sweep.ray_variables.n_samples = std::vector<int32_t>(rays, cut.surveillance_pulse_count);
      }
      if (auto prt = prt_of(first_entry(prf, WaveformTypeKnown::ContiguousSurveillance), cut.surveillance_prf_number)) {
        sweep.ray_variables.prt = std::vector<float>(rays, *prt);
        sweep.prt_mode = PrtMode::of(PrtMode::Kind::Fixed);
      }
      continue;
    }
    std::vector<size_t> sector(rays);
    bool all = true;
    for (size_t r = 0; r < rays && all; ++r) {
      auto s = doppler_sector(cut, sweep.azimuth[r]);
      if (!s) all = false;
      else sector[r] = *s;
    }
    if (!all) continue;
    std::vector<int32_t> pulses(rays);
    for (size_t r = 0; r < rays; ++r) pulses[r] = cut.doppler_sectors[sector[r]].pulse_count;
    sweep.ray_variables.n_samples = std::move(pulses);
    if (wave == WaveformTypeKnown::StaggeredPulsePair) {
      sweep.prt_mode = PrtMode::of(PrtMode::Kind::Staggered);
      continue;
    }
    if (!prf) continue;
    const WaveformPrfs* entry = first_entry(prf, WaveformTypeKnown::ContiguousDopplerWithAmbiguityResolution);
    std::vector<float> prts(rays);
    bool every = true;
    for (size_t r = 0; r < rays && every; ++r) {
      auto p = prt_of(entry, cut.doppler_sectors[sector[r]].prf_number);
      if (!p) every = false;
      else prts[r] = *p;
    }
    // One ray without a PRT drops the whole column, which has no fill value.
    if (!every) continue;
    sweep.ray_variables.prt = std::move(prts);
    if (wave != WaveformTypeKnown::Batch) sweep.prt_mode = PrtMode::of(PrtMode::Kind::Fixed);
  }
}

}  // namespace mirvok_radar_io_nexrad::passthrough
