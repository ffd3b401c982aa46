#include "mirvok_radar_io_nexrad/messages/vcp.h"

#include <fmt/format.h>

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;

namespace {

constexpr size_t HEADER_HALFWORDS = 11;
constexpr size_t MIN_CUT_HALFWORDS = 23;

template <class T>
T at(Bytes b, size_t o) {
  return load_be<T>(b, o).value_or(T{});
}

// Binary angle: code x 360 / 65536 degrees, above 90 taken as negative.
float angle(uint16_t code) {
  double deg = code * 360.0 / 65536.0;
  return static_cast<float>(deg > 90.0 ? deg - 360.0 : deg);
}

DopplerSector sector(Bytes b, size_t o) {
  return {static_cast<float>(at<uint16_t>(b, o) * 360.0 / 65536.0), at<uint16_t>(b, o + 2),
          at<uint16_t>(b, o + 4)};
}

float snr(Bytes b, size_t o) { return static_cast<float>(at<int16_t>(b, o)) * 0.125f; }

}  // namespace

WaveformType decode_waveform(uint16_t code) {
  using K = WaveformKind;
  return decode_coded<K, uint16_t>(code, {{1, K::ContiguousSurveillance},
                                          {2, K::ContiguousDopplerWithAmbiguityResolution},
                                          {3, K::ContiguousDopplerWithoutAmbiguityResolution},
                                          {4, K::Batch},
                                          {5, K::StaggeredPulsePair}});
}

mirvok_radar_base::Result<VolumeCoveragePattern, NexradError> VolumeCoveragePattern::decode(
    Bytes body) {
  if (body.size() < 2 * HEADER_HALFWORDS) {
    return fail(NexradError::truncated("VCP header", 0, 2 * HEADER_HALFWORDS, body.size()));
  }
  VolumeCoveragePattern p;
  p.message_size = at<uint16_t>(body, 0);
  p.number_of_cuts = at<uint16_t>(body, 6);
  if (p.message_size == 0) {
    return fail(NexradError::invalid(0, "VCP message size is 0 (the message holds no pattern)"));
  }
  if (p.number_of_cuts == 0) return fail(NexradError::invalid(0, "VCP has no elevation cuts"));
  if (p.message_size <= 10 || (p.message_size - HEADER_HALFWORDS) % p.number_of_cuts != 0 ||
      (p.message_size - HEADER_HALFWORDS) / p.number_of_cuts < MIN_CUT_HALFWORDS) {
    return fail(NexradError::invalid(
        0, fmt::format("VCP message size {} halfwords does not hold {} cuts of at least {} "
                       "halfwords after the {}-halfword header",
                       p.message_size, p.number_of_cuts, MIN_CUT_HALFWORDS, HEADER_HALFWORDS)));
  }
  const size_t total = size_t{p.message_size} * 2;
  if (body.size() < total) {
    return fail(NexradError::truncated("VCP elevation cuts", 0, total, body.size()));
  }
  const size_t cut_bytes = 2 * ((p.message_size - HEADER_HALFWORDS) / p.number_of_cuts);
  p.pattern_type = decode_coded<PatternKind, uint16_t>(at<uint16_t>(body, 2),
                                                       {{2, PatternKind::ConstantElevationCut}});
  p.pattern_number = at<uint16_t>(body, 4);
  p.version = at<uint8_t>(body, 8);
  p.clutter_map_group = at<uint8_t>(body, 9);
  p.doppler_velocity_resolution = decode_coded<VelocityResolutionKind, uint8_t>(
      at<uint8_t>(body, 10), {{2, VelocityResolutionKind::HalfMetrePerSecond},
                              {4, VelocityResolutionKind::OneMetrePerSecond}});
  p.pulse_width = decode_coded<PulseWidthKind, uint8_t>(
      at<uint8_t>(body, 11), {{2, PulseWidthKind::Short}, {4, PulseWidthKind::Long}});
  p.sequencing.code = at<uint16_t>(body, 16);
  p.supplemental.code = at<uint16_t>(body, 18);
  p.cuts.reserve(p.number_of_cuts);
  for (size_t k = 0; k < p.number_of_cuts; ++k) {
    const size_t o = 2 * HEADER_HALFWORDS + cut_bytes * k;
    VcpCut c;
    c.elevation_angle_deg = angle(at<uint16_t>(body, o));
    c.channel_configuration = decode_coded<ChannelConfigurationKind, uint8_t>(
        at<uint8_t>(body, o + 2), {{0, ChannelConfigurationKind::ConstantPhase},
                                   {1, ChannelConfigurationKind::RandomPhase},
                                   {2, ChannelConfigurationKind::Sz2Phase}});
    c.waveform = decode_waveform(at<uint8_t>(body, o + 3));
    c.super_resolution.code = at<uint8_t>(body, o + 4);
    c.surveillance_prf_number = at<uint8_t>(body, o + 5);
    c.surveillance_pulse_count = at<uint16_t>(body, o + 6);
    c.azimuth_rate_deg_per_s = static_cast<float>(at<int16_t>(body, o + 8) * 360.0 / 262144.0);
    c.snr_threshold_db = {snr(body, o + 10), snr(body, o + 12), snr(body, o + 14),
                          snr(body, o + 16), snr(body, o + 18), snr(body, o + 20)};
    c.doppler_sectors[0] = sector(body, o + 22);
    c.supplemental.code = at<uint16_t>(body, o + 28);
    c.doppler_sectors[1] = sector(body, o + 30);
    c.ebc_angle_deg = angle(at<uint16_t>(body, o + 36));
    c.doppler_sectors[2] = sector(body, o + 38);
    p.cuts.push_back(c);
  }
  return p;
}

}  // namespace mirvok_radar_io_nexrad::messages
