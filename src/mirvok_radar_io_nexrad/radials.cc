#include "mirvok_radar_io_nexrad/radials.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/messages/msg31_blocks.h"
#include "mirvok_radar_io_nexrad/ray_values.h"

namespace mirvok_radar_io_nexrad {

using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;
using builder::VolumeBuilder;

namespace {

template <class T>
T be(Bytes b, size_t off) {
  return load_be<T>(b, off).value_or(T{});
}

NexradError too_many_gates(std::string_view what, uint64_t gates) {
  return NexradError::limit(
      fmt::format("{} declares {} gates per radial (limit {})", what, gates, MAX_GATES_PER_RADIAL));
}

std::array<uint8_t, 3> name3(const char* s) {
  return {static_cast<uint8_t>(s[0]), static_cast<uint8_t>(s[1]), static_cast<uint8_t>(s[2])};
}

bool tag_is(Bytes body, size_t p, const char* tag) {
  for (size_t k = 0; k < 4; ++k) {
    if (static_cast<char>(body[p + k]) != tag[k]) return false;
  }
  return true;
}

}  // namespace

Status<NexradError> parse_message_1(VolumeBuilder& b, Bytes body, const MessageHeader& header) {
  if (body.size() < 100) return fail(NexradError::truncated("message 1 header", 0, 100, body.size()));
  const uint32_t ms = be<uint32_t>(body, 0);
  const uint16_t date = be<uint16_t>(body, 4);
  if (b.decoded_ray_count == 0 && date != 0) {
    b.header_time = julian_instant(date, ms).value_or(0);
  }
  const uint16_t vcp = be<uint16_t>(body, 44);
  if (vcp != 0) b.set_vcp_number(vcp);

  const uint16_t unamb = be<uint16_t>(body, 6);
  const uint16_t az_code = be<uint16_t>(body, 8);
  const uint16_t az_number = be<uint16_t>(body, 10);
  const uint16_t status_hw = be<uint16_t>(body, 12);
  const uint8_t raw_status = be<uint8_t>(body, 13);
  const uint16_t el_code = be<uint16_t>(body, 14);
  uint8_t el_number = be<uint8_t>(body, 17);
  if (el_number == 0) el_number = 1;
  const int16_t ref_first = be<int16_t>(body, 18);
  const int16_t dop_first = be<int16_t>(body, 20);
  const uint16_t ref_spacing = std::max<uint16_t>(be<uint16_t>(body, 22), 1);
  const uint16_t dop_spacing = std::max<uint16_t>(be<uint16_t>(body, 24), 1);
  const uint16_t ref_gates = be<uint16_t>(body, 26);
  const uint16_t dop_gates = be<uint16_t>(body, 28);
  const uint16_t cut_sector = be<uint16_t>(body, 30);
  const float calibration = be<float>(body, 32);
  const uint16_t ptr[3] = {be<uint16_t>(body, 36), be<uint16_t>(body, 38), be<uint16_t>(body, 40)};
  const uint16_t vel_res = be<uint16_t>(body, 42);
  const int16_t nyquist = be<int16_t>(body, 60);
  const int16_t attenuation = be<int16_t>(body, 62);
  const int16_t tover = be<int16_t>(body, 64);
  const uint16_t spot = be<uint16_t>(body, 66);

  const uint16_t gates[3] = {ref_gates, dop_gates, dop_gates};
  bool present[3];
  bool any = false;
  for (int m = 0; m < 3; ++m) {
    present[m] = ptr[m] != 0 && gates[m] != 0 && uint64_t{ptr[m]} + gates[m] <= body.size();
    any = any || present[m];
  }
  if (!any) {
    b.skipped_message_count += 1;
    return {};
  }
  for (int m = 0; m < 3; ++m) {
    if (present[m] && gates[m] > MAX_GATES_PER_RADIAL) {
      return fail(too_many_gates("message 1 moment", gates[m]));
    }
  }
  const float az = static_cast<float>(az_code) * 360.0f / 65536.0f;
  const float el = static_cast<float>(el_code) * 360.0f / 65536.0f;
  const uint8_t code = status_code(raw_status);
  MIRVOK_TRY_ASSIGN(size_t sweep, b.sweep_for_radial(code, raw_status, el_number, el));

  RayHeaderValues v;
  v.header = header;
  v.radial_status = status_hw;
  v.azimuth_number = az_number;
  v.cut_sector_number = cut_sector;
  v.spot_blanking = spot;
  v.message1_constants = Message1Constants{calibration, attenuation, tover};
  v.from_message_31 = false;
  const bool has_nyquist = nyquist > 0;
  const float nyq = has_nyquist ? static_cast<float>(nyquist) / 100.0f : 0.0f;
  const float unamb_m = static_cast<float>(unamb) * 100.0f;
  MIRVOK_TRY_ASSIGN(size_t ray, b.push_ray(sweep, date, ms, has_nyquist ? 1u : 0u, az, el, nyq,
                                           unamb_m, unamb != 0, code, raw_status, v, 360));
  static const char* NAMES[3] = {"REF", "VEL", "SW "};
  const float scales[3] = {2.0f, vel_res == 4 ? 1.0f : 2.0f, 2.0f};
  const float offsets[3] = {66.0f, 129.0f, 129.0f};
  for (int m = 0; m < 3; ++m) {
    if (!present[m]) continue;
    MomentData md;
    md.word_size = WordSize::Bits8;
    md.data = body.subspan(ptr[m], gates[m]);
    md.has_header_extras = false;
    md.data_word_size = 8;
    md.gate_count = gates[m];
    md.first_gate_m = m == 0 ? ref_first : dop_first;
    md.gate_spacing_m = m == 0 ? ref_spacing : dop_spacing;
    md.scale = scales[m];
    md.offset = offsets[m];
    md.name = name3(NAMES[m]);
    MIRVOK_TRY(b.push_moment(sweep, ray, md, 360));
  }
  b.decoded_ray_count += 1;
  return {};
}

Status<NexradError> parse_message_31(VolumeBuilder& b, Bytes body, const MessageHeader& header) {
  if (body.size() < 72) return fail(NexradError::truncated("message 31 header", 0, 72, body.size()));
  // The data header and its block pointers through the one Message 31 header decoder.
  MIRVOK_TRY_ASSIGN(const messages::DataHeaderBlock dh, messages::DataHeaderBlock::decode(body));
  const uint32_t ms = dh.collection_time_ms;
  const uint16_t date = dh.julian_date;
  if (b.header_time == 0 && date != 0) b.header_time = julian_instant(date, ms).value_or(0);
  if (b.decoded_ray_count == 0) b.set_radar_identifier(ascii_trim(body.first(4)));

  const uint16_t az_number = dh.azimuth_number;
  const float az = dh.azimuth_angle_deg;
  const uint8_t az_res = dh.azimuth_resolution_code;
  const uint8_t raw_status = dh.radial_status_code;
  const uint8_t el_number = dh.elevation_number;
  const uint8_t cut_sector = dh.cut_sector_number;
  const float el = dh.elevation_angle_deg;
  const uint8_t spot = dh.spot_blanking.bits;
  const uint8_t az_index = dh.azimuth_indexing_raw;

  bool constants_complete = b.volume_constants_complete();
  std::array<MomentData, 10> moments{};
  size_t moment_count = 0;
  RayHeaderValues v;
  std::optional<float> nyquist;
  std::optional<float> unamb;
  const size_t n = body.size();
  for (size_t q = 0; q < std::min<size_t>(10, dh.block_pointers.size()); ++q) {
    const uint32_t p = dh.block_pointers[q];
    if (p < 1 || n < 4 || p > n - 4) continue;
    const size_t left = n - p;
    const char kind = static_cast<char>(body[p]);
    if (kind == 'D') {
      if (moment_count >= 10) continue;
      if (left < 28) return fail(NexradError::truncated("generic moment block", p, 28, left));
      const uint16_t gates = be<uint16_t>(body, p + 8);
      if (gates > MAX_GATES_PER_RADIAL) return fail(too_many_gates("message 31 moment block", gates));
      const uint8_t word = be<uint8_t>(body, p + 19);
      if (word != 8 && word != 16) {
        return fail(NexradError::invalid(p, fmt::format("unsupported moment word size {}", word)));
      }
      const size_t need = word == 8 ? gates : size_t{gates} * 2;
      if (left - 28 < need) {
        return fail(NexradError::truncated(word == 8 ? "8-bit moment gates" : "16-bit moment gates",
                                           p + 28, need, left - 28));
      }
      MomentData& md = moments[moment_count++];
      md.word_size = word == 8 ? WordSize::Bits8 : WordSize::Bits16;
      md.data = body.subspan(p + 28, need);
      md.has_header_extras = true;
      md.tover_raw = be<uint16_t>(body, p + 14);
      md.snr_threshold_raw = be<int16_t>(body, p + 16);
      md.control_flags = be<uint8_t>(body, p + 18);
      md.data_word_size = word;
      md.gate_count = gates;
      md.first_gate_m = be<int16_t>(body, p + 10);
      md.gate_spacing_m = be<int16_t>(body, p + 12);
      md.scale = be<float>(body, p + 20);
      md.offset = be<float>(body, p + 24);
      md.name = {be<uint8_t>(body, p + 1), be<uint8_t>(body, p + 2), be<uint8_t>(body, p + 3)};
    } else if (tag_is(body, p, "RVOL")) {
      if (left < 44) {
        if (constants_complete) continue;
        return fail(NexradError::truncated("volume constant block", p, 44, left));
      }
      VolumeValues vol;
      const uint16_t block_size = be<uint16_t>(body, p + 4);
      vol.version_major = be<uint8_t>(body, p + 6);
      vol.version_minor = be<uint8_t>(body, p + 7);
      vol.latitude_deg = be<float>(body, p + 8);
      vol.longitude_deg = be<float>(body, p + 12);
      vol.site_height_m = be<int16_t>(body, p + 16);
      vol.feedhorn_height_m = be<uint16_t>(body, p + 18);
      vol.calibration_constant_db = be<float>(body, p + 20);
      vol.horizontal_shv_tx_power_kw = be<float>(body, p + 24);
      vol.vertical_shv_tx_power_kw = be<float>(body, p + 28);
      vol.system_differential_reflectivity_db = be<float>(body, p + 32);
      vol.initial_system_differential_phase_deg = be<float>(body, p + 36);
      vol.vcp_number = be<uint16_t>(body, p + 40);
      vol.processing_status = be<uint16_t>(body, p + 42);
      if (block_size >= 52 && left >= 52) vol.zdr_bias_estimate_raw = be<uint16_t>(body, p + 44);
      if (!constants_complete) {
        b.set_volume_position(vol.latitude_deg, vol.longitude_deg,
                              static_cast<double>(vol.site_height_m) + vol.feedhorn_height_m);
        if (vol.vcp_number != 0) b.set_vcp_number(vol.vcp_number);
      }
      v.volume = vol;
    } else if (tag_is(body, p, "RELV")) {
      if (left < 12) continue;
      v.elevation = ElevationValues{be<float>(body, p + 8), be<int16_t>(body, p + 6)};
    } else if (tag_is(body, p, "RRAD")) {
      if (left < 20) return fail(NexradError::truncated("radial constant block", p, 20, left));
      RadialValues rad;
      const uint16_t block_size = be<uint16_t>(body, p + 4);
      const uint16_t unamb_raw = be<uint16_t>(body, p + 6);
      rad.horizontal_noise_level_dbm = be<float>(body, p + 8);
      rad.vertical_noise_level_dbm = be<float>(body, p + 12);
      const int16_t nyq_raw = be<int16_t>(body, p + 16);
      rad.radial_flags = be<uint16_t>(body, p + 18);
      if (block_size >= 28 && left >= 28) {
        rad.long_form = true;
        rad.horizontal_calibration_constant_dbz = be<float>(body, p + 20);
        rad.vertical_calibration_constant_dbz = be<float>(body, p + 24);
      }
      nyquist = nyq_raw > 0 ? std::optional<float>(static_cast<float>(nyq_raw) / 100.0f) : std::nullopt;
      unamb = unamb_raw != 0 ? std::optional<float>(static_cast<float>(unamb_raw) * 100.0f)
                             : std::nullopt;
      v.radial = rad;
    }
  }
  if (v.volume && v.volume->zdr_bias_estimate_raw && *v.volume->zdr_bias_estimate_raw != 0) {
    float scale = 32.0f, offset = 418.0f;
    for (size_t m = 0; m < moment_count; ++m) {
      if (moments[m].name == name3("ZDR") && moments[m].scale != 0.0f) {
        scale = moments[m].scale;
        offset = moments[m].offset;
        break;
      }
    }
    v.zdr_bias_estimate_db = (static_cast<float>(*v.volume->zdr_bias_estimate_raw) - offset) / scale;
  }
  const uint8_t code = status_code(raw_status);
  MIRVOK_TRY_ASSIGN(size_t sweep, b.sweep_for_radial(code, raw_status, el_number, el));
  v.header = header;
  v.azimuth_resolution_code = az_res;
  v.azimuth_indexing_raw = az_index;
  v.radial_status = raw_status;
  v.azimuth_number = az_number;
  v.cut_sector_number = cut_sector;
  v.spot_blanking = spot;
  v.from_message_31 = true;
  v.radar_identifier = dh.radar_identifier;
  const size_t hint = az_res == 1 ? 720 : az_res == 2 ? 360 : 760;
  MIRVOK_TRY_ASSIGN(size_t ray, b.push_ray(sweep, date, ms, nyquist ? 1u : 0u, az, el,
                                           nyquist.value_or(0.0f), unamb.value_or(0.0f),
                                           unamb.has_value(), code, raw_status, v, hint));
  for (size_t m = 0; m < moment_count; ++m) MIRVOK_TRY(b.push_moment(sweep, ray, moments[m], hint));
  b.decoded_ray_count += 1;
  return {};
}

}  // namespace mirvok_radar_io_nexrad
