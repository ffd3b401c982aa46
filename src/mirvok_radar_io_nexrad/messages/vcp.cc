/*
 * Decodes a volume coverage pattern body into a header and one record per elevation cut. The
 * header's size and cut count are checked against each other and against the body first, because
 * the distance between cuts is derived from them. Fields are then read at fixed offsets within
 * each cut and scaled to degrees, dB and degrees per second. Codes that are not recognised are
 * kept raw, and the reader's error state is checked once, after the last cut.
 */
#include "mirvok_radar_io_nexrad/messages/vcp.h"

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/header.h"

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::fail;

namespace {

// 11 halfwords are the 22 bytes that decode() requires before it reads a field.
constexpr uint16_t HEADER_HALFWORDS = 11;
// A minimum: 23 halfwords are 46 bytes, of which the decoder reads the first 44.
constexpr uint16_t CUT_HALFWORDS = 23;

// Binary angle code (360 / 65536 degrees), angles above 90 degrees read as negative.
float elevation_from_code(uint16_t code) {
  // Code 16384 is exactly 90 and stays positive; code 65408 gives 359.296875 and becomes
  // -0.703125.
  float deg = static_cast<float>(code) * 360.0f / 65536.0f;
  return deg > 90.0f ? deg - 360.0f : deg;
}

float azimuth_from_code(uint16_t code) { return static_cast<float>(code) * 360.0f / 65536.0f; }

DopplerSector sector_at(FieldReader& f, size_t off) {
  return DopplerSector{azimuth_from_code(f.at<uint16_t>(off)), f.at<uint16_t>(off + 2), f.at<uint16_t>(off + 4)};
}

}  // namespace

WaveformType waveform_from_code(uint16_t code) {
  // Depends on the order of WaveformTypeKnown: code 4 becomes value 3, Batch.
  if (code >= 1 && code <= 5) return {static_cast<WaveformTypeKnown>(code - 1)};
  return {code};
}

mirvok_radar_base::Result<VolumeCoveragePattern, NexradError> VolumeCoveragePattern::decode(Bytes body) {
  if (body.size() < 22) return fail(NexradError::truncated("VCP header", 0, 22, body.size()));
  // Every field through the bounds-checked reader: the size checks below make each read fit,
  // and a read that did not would be a Truncated error, never a zero.
  FieldReader f(body);
  VolumeCoveragePattern v;
  v.message_size = f.at<uint16_t>(0);
  // Kept as a bare number until the size checks have passed.
  const uint16_t pattern_type = f.at<uint16_t>(2);
  v.pattern_number = f.at<uint16_t>(4);
  v.number_of_cuts = f.at<uint16_t>(6);
  if (v.message_size == 0) {
    return fail(NexradError::invalid(0, "VCP message size is 0 (the message holds no pattern)"));
  }
  // Has to come before the size check, which divides by this count.
  if (v.number_of_cuts == 0) return fail(NexradError::invalid(0, "VCP has no elevation cuts"));
  // The first test keeps the difference from going negative. With 2 cuts, 57 halfwords leave 46,
  // or 23 per cut, and pass; 58 leave a remainder and fail; 11 leave 0 per cut and fail.
  if (v.message_size <= 10 || (v.message_size - HEADER_HALFWORDS) % v.number_of_cuts != 0 ||
      (v.message_size - HEADER_HALFWORDS) / v.number_of_cuts < CUT_HALFWORDS) {
    return fail(NexradError::invalid(
        0, fmt::format("VCP message size {} halfwords does not hold {} cuts of at least {} halfwords "
                       "after the {}-halfword header",
                       v.message_size, v.number_of_cuts, CUT_HALFWORDS, HEADER_HALFWORDS)));
  }
  const size_t need = size_t{v.message_size} * 2;
  if (body.size() < need) return fail(NexradError::truncated("VCP elevation cuts", 0, need, body.size()));
  // Halfwords per cut, taken from the message so that cuts longer than 23 are stepped over
  // correctly; their extra halfwords are not read.
  const size_t s = (v.message_size - HEADER_HALFWORDS) / v.number_of_cuts;
  v.pattern_type = pattern_type == 2 ? PatternType{PatternTypeKnown::ConstantElevationCut}
                                     : PatternType{pattern_type};
  v.version = f.at<uint8_t>(8);
  v.clutter_map_group = f.at<uint8_t>(9);
  const uint8_t dvr = f.at<uint8_t>(10);
  v.doppler_velocity_resolution =
      dvr == 2   ? DopplerVelocityResolution{DopplerVelocityResolutionKnown::HalfMetrePerSecond}
      : dvr == 4 ? DopplerVelocityResolution{DopplerVelocityResolutionKnown::OneMetrePerSecond}
                 : DopplerVelocityResolution{dvr};
  const uint8_t pw = f.at<uint8_t>(11);
  v.pulse_width = pw == 2 ? PulseWidth{PulseWidthKnown::Short}
                  : pw == 4 ? PulseWidth{PulseWidthKnown::Long}
                            : PulseWidth{pw};
  v.sequencing.code = f.at<uint16_t>(16);
  v.supplemental.code = f.at<uint16_t>(18);
  v.cuts.reserve(v.number_of_cuts);
  for (size_t k = 0; k < v.number_of_cuts; ++k) {
    // Byte offset of cut k: with s = 23 the first cut is at 22 and the second at 68.
    const size_t c = 22 + 2 * s * k;
    VcpCut cut;
    cut.elevation_angle_deg = elevation_from_code(f.at<uint16_t>(c));
    const uint8_t cc = f.at<uint8_t>(c + 2);
    cut.channel_configuration = cc <= 2 ? ChannelConfiguration{static_cast<ChannelConfigurationKnown>(cc)}
                                        : ChannelConfiguration{cc};
    cut.waveform = waveform_from_code(f.at<uint8_t>(c + 3));
    cut.super_resolution.code = f.at<uint8_t>(c + 4);
    cut.surveillance_prf_number = f.at<uint8_t>(c + 5);
    cut.surveillance_pulse_count = f.at<uint16_t>(c + 6);
    // Signed, so the rate can be negative; code 16384 gives 22.5 degrees per second.
    cut.azimuth_rate_deg_per_s = static_cast<float>(f.at<int16_t>(c + 8)) * 360.0f / 262144.0f;
    // Steps of an eighth of a dB: code 16 is 2 dB, and negative codes give negative thresholds.
    auto snr = [&](size_t off) { return static_cast<float>(f.at<int16_t>(c + off)) * 0.125f; };
    cut.snr_threshold_db = {snr(10), snr(12), snr(14), snr(16), snr(18), snr(20)};
    cut.doppler_sectors[0] = sector_at(f, c + 22);
    cut.supplemental.code = f.at<uint16_t>(c + 28);
    cut.doppler_sectors[1] = sector_at(f, c + 30);
    cut.ebc_angle_deg = elevation_from_code(f.at<uint16_t>(c + 36));
    cut.doppler_sectors[2] = sector_at(f, c + 38);
    v.cuts.push_back(cut);
  }
  // The reads above do not report failure one by one, so this check must stay ahead of the return.
  MIRVOK_TRY(f.check("VCP elevation cuts"));
  return v;
}

}  // namespace mirvok_radar_io_nexrad::messages
