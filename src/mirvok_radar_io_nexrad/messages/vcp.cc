#include "mirvok_radar_io_nexrad/messages/vcp.h"

#include <fmt/format.h>

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;

namespace {

constexpr uint16_t HEADER_HALFWORDS = 11;
constexpr uint16_t CUT_HALFWORDS = 23;

template <class T>
T be(Bytes b, size_t off) {
  return load_be<T>(b, off).value_or(T{});
}

// Binary angle code (360 / 65536 degrees), angles above 90 degrees read as negative.
float elevation_from_code(uint16_t code) {
  float deg = static_cast<float>(code) * 360.0f / 65536.0f;
  return deg > 90.0f ? deg - 360.0f : deg;
}

float azimuth_from_code(uint16_t code) { return static_cast<float>(code) * 360.0f / 65536.0f; }

DopplerSector sector_at(Bytes b, size_t off) {
  return DopplerSector{azimuth_from_code(be<uint16_t>(b, off)), be<uint16_t>(b, off + 2),
                       be<uint16_t>(b, off + 4)};
}

}  // namespace

WaveformType waveform_from_code(uint16_t code) {
  if (code >= 1 && code <= 5) return {static_cast<WaveformTypeKnown>(code - 1)};
  return {code};
}

mirvok_radar_base::Result<VolumeCoveragePattern, NexradError> VolumeCoveragePattern::decode(Bytes body) {
  if (body.size() < 22) return fail(NexradError::truncated("VCP header", 0, 22, body.size()));
  VolumeCoveragePattern v;
  v.message_size = be<uint16_t>(body, 0);
  const uint16_t pattern_type = be<uint16_t>(body, 2);
  v.pattern_number = be<uint16_t>(body, 4);
  v.number_of_cuts = be<uint16_t>(body, 6);
  if (v.message_size == 0) {
    return fail(NexradError::invalid(0, "VCP message size is 0 (the message holds no pattern)"));
  }
  if (v.number_of_cuts == 0) return fail(NexradError::invalid(0, "VCP has no elevation cuts"));
  if (v.message_size <= 10 || (v.message_size - HEADER_HALFWORDS) % v.number_of_cuts != 0 ||
      (v.message_size - HEADER_HALFWORDS) / v.number_of_cuts < CUT_HALFWORDS) {
    return fail(NexradError::invalid(
        0, fmt::format("VCP message size {} halfwords does not hold {} cuts of at least {} halfwords "
                       "after the {}-halfword header",
                       v.message_size, v.number_of_cuts, CUT_HALFWORDS, HEADER_HALFWORDS)));
  }
  const size_t need = size_t{v.message_size} * 2;
  if (body.size() < need) return fail(NexradError::truncated("VCP elevation cuts", 0, need, body.size()));
  const size_t s = (v.message_size - HEADER_HALFWORDS) / v.number_of_cuts;
  v.pattern_type = pattern_type == 2 ? PatternType{PatternTypeKnown::ConstantElevationCut}
                                     : PatternType{pattern_type};
  v.version = be<uint8_t>(body, 8);
  v.clutter_map_group = be<uint8_t>(body, 9);
  const uint8_t dvr = be<uint8_t>(body, 10);
  v.doppler_velocity_resolution =
      dvr == 2   ? DopplerVelocityResolution{DopplerVelocityResolutionKnown::HalfMetrePerSecond}
      : dvr == 4 ? DopplerVelocityResolution{DopplerVelocityResolutionKnown::OneMetrePerSecond}
                 : DopplerVelocityResolution{dvr};
  const uint8_t pw = be<uint8_t>(body, 11);
  v.pulse_width = pw == 2 ? PulseWidth{PulseWidthKnown::Short}
                  : pw == 4 ? PulseWidth{PulseWidthKnown::Long}
                            : PulseWidth{pw};
  v.sequencing.code = be<uint16_t>(body, 16);
  v.supplemental.code = be<uint16_t>(body, 18);
  v.cuts.reserve(v.number_of_cuts);
  for (size_t k = 0; k < v.number_of_cuts; ++k) {
    const size_t c = 22 + 2 * s * k;
    VcpCut cut;
    cut.elevation_angle_deg = elevation_from_code(be<uint16_t>(body, c));
    const uint8_t cc = be<uint8_t>(body, c + 2);
    cut.channel_configuration = cc <= 2 ? ChannelConfiguration{static_cast<ChannelConfigurationKnown>(cc)}
                                        : ChannelConfiguration{cc};
    cut.waveform = waveform_from_code(be<uint8_t>(body, c + 3));
    cut.super_resolution.code = be<uint8_t>(body, c + 4);
    cut.surveillance_prf_number = be<uint8_t>(body, c + 5);
    cut.surveillance_pulse_count = be<uint16_t>(body, c + 6);
    cut.azimuth_rate_deg_per_s = static_cast<float>(be<int16_t>(body, c + 8)) * 360.0f / 262144.0f;
    auto snr = [&](size_t off) { return static_cast<float>(be<int16_t>(body, c + off)) * 0.125f; };
    cut.snr_threshold_db = {snr(10), snr(12), snr(14), snr(16), snr(18), snr(20)};
    cut.doppler_sectors[0] = sector_at(body, c + 22);
    cut.supplemental.code = be<uint16_t>(body, c + 28);
    cut.doppler_sectors[1] = sector_at(body, c + 30);
    cut.ebc_angle_deg = elevation_from_code(be<uint16_t>(body, c + 36));
    cut.doppler_sectors[2] = sector_at(body, c + 38);
    v.cuts.push_back(cut);
  }
  return v;
}

}  // namespace mirvok_radar_io_nexrad::messages
