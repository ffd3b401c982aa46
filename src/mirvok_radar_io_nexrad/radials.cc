/*
 * Turns the body of one Message 1 or Message 31 radial into calls on a volume builder. Both
 * decoders follow the same path: check the length, read the header, settle volume-wide facts such
 * as time and coverage pattern, pick a sweep, push the ray, then push its moments. The order
 * matters, because the sweep index is needed to push the ray and both indexes are needed to push a
 * moment. Message 1 is read field by field at fixed offsets, while Message 31 goes through a block
 * walk that reports to a sink collecting header values and moments. Gate bytes are passed on as
 * views into the caller's buffer.
 */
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

NexradError too_many_gates(std::string_view what, uint64_t gates) {
  return NexradError::limit(
      fmt::format("{} declares {} gates per radial (limit {})", what, gates, MAX_GATES_PER_RADIAL));
}

// Reads exactly three characters and no terminator, so a two-letter moment name must be padded
// with a space, as in "SW ".
std::array<uint8_t, 3> name3(const char* s) {
  return {static_cast<uint8_t>(s[0]), static_cast<uint8_t>(s[1]), static_cast<uint8_t>(s[2])};
}

// The volume read's view of one radial's blocks: header values and up to ten moments.
class RadialBlocks final : public messages::BlockSink {
 public:
  RayHeaderValues values;
  std::array<MomentData, messages::VOLUME_MOMENTS_MAX> moments{};
  // Only the first `moment_count` entries of `moments` are filled; the rest keep their defaults.
  size_t moment_count = 0;
  std::optional<float> nyquist;
  std::optional<float> unambiguous_range;

  // Setting `values.volume` also records that the radial carried this block: parse_message_31
  // tests the optional before it touches position, coverage pattern or ZDR bias.
  void volume(const messages::VolumeDataBlock& b) override {
    VolumeValues vol;
    vol.version_major = b.version_major;
    vol.version_minor = b.version_minor;
    vol.latitude_deg = b.latitude_deg;
    vol.longitude_deg = b.longitude_deg;
    vol.site_height_m = b.site_height_m;
    vol.feedhorn_height_m = b.feedhorn_height_m;
    vol.calibration_constant_db = b.calibration_constant_db;
    vol.horizontal_shv_tx_power_kw = b.horizontal_shv_tx_power_kw;
    vol.vertical_shv_tx_power_kw = b.vertical_shv_tx_power_kw;
    vol.system_differential_reflectivity_db = b.system_differential_reflectivity_db;
    vol.initial_system_differential_phase_deg = b.initial_system_differential_phase_deg;
    vol.vcp_number = b.vcp_number;
    vol.processing_status = b.processing_status.bits;
    vol.zdr_bias_estimate_raw = b.zdr_bias_estimate_raw;
    values.volume = vol;
  }
  void elevation(const messages::ElevationDataBlock& b) override {
    values.elevation = ElevationValues{b.calibration_constant_db, b.atmospheric_attenuation_raw};
  }
  void radial(const messages::RadialDataBlock& b) override {
    RadialValues rad;
    rad.horizontal_noise_level_dbm = b.horizontal_noise_level_dbm;
    rad.vertical_noise_level_dbm = b.vertical_noise_level_dbm;
    rad.radial_flags = b.radial_flags;
    // The horizontal constant's presence marks the long form; a vertical one missing beside it
    // becomes 0.
    if (b.horizontal_calibration_constant_dbz) {
      rad.long_form = true;
      rad.horizontal_calibration_constant_dbz = *b.horizontal_calibration_constant_dbz;
      rad.vertical_calibration_constant_dbz = b.vertical_calibration_constant_dbz.value_or(0.0f);
    }
    // The Nyquist halfword is signed here: 0x8000 and above mean no velocity.
    const auto nyq_raw = static_cast<int16_t>(b.nyquist_velocity_raw);
    // Hundredths of a metre per second: 2650 gives 26.5, while 0 and 0x8000 (-32768 once signed)
    // give no value.
    nyquist = nyq_raw > 0 ? std::optional<float>(static_cast<float>(nyq_raw) / 100.0f) : std::nullopt;
    // Zero means no range was given; otherwise the raw count is in steps of 100 m, so 1150 gives
    // 115000 m.
    unambiguous_range = b.unambiguous_range_raw != 0
                            ? std::optional<float>(static_cast<float>(b.unambiguous_range_raw) * 100.0f)
                            : std::nullopt;
    values.radial = rad;
  }
  // Each call takes the next slot, so a walk may deliver at most VOLUME_MOMENTS_MAX moments to one
  // sink, and a sink serves a single radial.
  void moment(const messages::DataMomentBlock& b) override {
    MomentData& md = moments[moment_count++];
    // Any size other than 8 is handled as 16 bits; the declared size is kept unchanged in
    // `data_word_size`.
    md.word_size = b.word_size == 8 ? WordSize::Bits8 : WordSize::Bits16;
    md.data = b.data;
    md.has_header_extras = true;
    md.tover_raw = b.tover;
    md.snr_threshold_raw = b.snr_threshold;
    md.control_flags = b.control_flags;
    md.data_word_size = b.word_size;
    md.gate_count = b.gate_count;
    // First gate and spacing are signed 16-bit values in the volume read.
    md.first_gate_m = static_cast<int16_t>(b.first_gate_range);
    // Through the signed cast a raw 0xFFFF becomes -1, not 65535.
    md.gate_spacing_m = static_cast<int16_t>(b.gate_spacing);
    md.scale = b.scale;
    md.offset = b.offset;
    md.name = b.name;
  }
};

// Rows to reserve for a Message 1 sweep: a legacy scan has about 360 radials, a few more where
// it overlaps its start; the widest earlier sweep and a small margin spare the copy of growing
// every field once more near the end of the sweep.
size_t message1_rays_hint(const VolumeBuilder& b) {
  size_t most = 360;
  for (const auto& sw : b.volume.sweeps) most = std::max(most, sw.ray_count());
  // The margin is 1/32: 360 rays reserve 371, and an earlier sweep of 720 reserves 742.
  return most + most / 32;
}

}  // namespace

// The moment checks come before a sweep is chosen, so a radial that is skipped or over the gate
// limit opens no sweep and adds no ray.
Status<NexradError> parse_message_1(VolumeBuilder& b, Bytes body, Bytes frame, const MessageHeader& header) {
  if (body.size() < 100) return fail(NexradError::truncated("message 1 header", 0, 100, body.size()));
  // The 100-byte header through the bounds-checked field reader (the length is checked above).
  FieldReader f(body.first(100));
  const uint32_t ms = f.at<uint32_t>(0);
  const uint16_t date = f.at<uint16_t>(4);
  const uint16_t unamb = f.at<uint16_t>(6);
  const uint16_t az_code = f.at<uint16_t>(8);
  const uint16_t az_number = f.at<uint16_t>(10);
  const uint16_t status_hw = f.at<uint16_t>(12);
  // Byte 13 is the low byte of the status halfword at 12. The byte drives the sweep logic, while
  // the whole halfword is stored with the ray.
  const uint8_t raw_status = f.at<uint8_t>(13);
  const uint16_t el_code = f.at<uint16_t>(14);
  // The low byte of the halfword at 16; an elevation number of 0 is read as cut 1.
  uint8_t el_number = f.at<uint8_t>(17);
  if (el_number == 0) el_number = 1;
  const int16_t ref_first = f.at<int16_t>(18);
  const int16_t dop_first = f.at<int16_t>(20);
  // A spacing of 0 is raised to 1, so the gates of a moment never share one range.
  const uint16_t ref_spacing = std::max<uint16_t>(f.at<uint16_t>(22), 1);
  const uint16_t dop_spacing = std::max<uint16_t>(f.at<uint16_t>(24), 1);
  const uint16_t ref_gates = f.at<uint16_t>(26);
  const uint16_t dop_gates = f.at<uint16_t>(28);
  const uint16_t cut_sector = f.at<uint16_t>(30);
  const float calibration = f.at<float>(32);
  // Moment offsets in the order reflectivity, velocity, spectrum width, counted from the body
  // start; 0 means the moment is absent.
  const uint16_t ptr[3] = {f.at<uint16_t>(36), f.at<uint16_t>(38), f.at<uint16_t>(40)};
  const uint16_t vel_res = f.at<uint16_t>(42);
  const int16_t nyquist = f.at<int16_t>(60);
  const int16_t attenuation = f.at<int16_t>(62);
  const int16_t tover = f.at<int16_t>(64);
  const uint16_t spot = f.at<uint16_t>(66);
  const uint16_t vcp = f.at<uint16_t>(44);
  // Field read failures surface here, before any value reaches the builder.
  MIRVOK_TRY(f.check("message 1 header"));
  // Holds until a first ray is decoded. Skipped radials do not raise the count, so a later dated
  // radial replaces the time they set.
  if (b.decoded_ray_count == 0 && date != 0) {
    b.header_time = julian_instant(date, ms).value_or(0);
  }
  // A zero pattern number leaves whatever an earlier message set.
  if (vcp != 0) b.set_vcp_number(vcp);

  // Velocity and spectrum width share the Doppler gate count, as they share its first gate and
  // spacing below.
  const uint16_t gates[3] = {ref_gates, dop_gates, dop_gates};
  // The message size counts halfwords, so a message of odd length may be declared a byte short:
  // a moment may reach that one byte past the declared body, into the frame; no further.
  const uint64_t reach = std::min<uint64_t>(frame.size(), uint64_t{body.size()} + 1);
  bool present[3];
  bool any = false;
  for (int m = 0; m < 3; ++m) {
    // With a body of 2400 bytes in a larger frame, `reach` is 2401: a moment at 1941 with 460
    // gates ends there and is present, one with 461 gates is absent.
    present[m] = ptr[m] != 0 && gates[m] != 0 && uint64_t{ptr[m]} + gates[m] <= reach;
    any = any || present[m];
  }
  // A radial without a readable moment is counted as skipped and is no error, so the read goes on.
  if (!any) {
    b.skipped_message_count += 1;
    return {};
  }
  for (int m = 0; m < 3; ++m) {
    // Only present moments are held to the limit; an excessive count on an absent one does not
    // fail the read.
    if (present[m] && gates[m] > MAX_GATES_PER_RADIAL) {
      return fail(too_many_gates("message 1 moment", gates[m]));
    }
  }
  // Angles are 16-bit fractions of a full circle: code 16384 is 90 degrees, and 65535 stays just
  // below 360.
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
  // Zero or negative means no Nyquist velocity. The flag passed to push_ray tells that case from
  // the 0 stored in its place.
  const bool has_nyquist = nyquist > 0;
  const float nyq = has_nyquist ? static_cast<float>(nyquist) / 100.0f : 0.0f;
  const float unamb_m = static_cast<float>(unamb) * 100.0f;
  const size_t hint = message1_rays_hint(b);
  MIRVOK_TRY_ASSIGN(size_t ray, b.push_ray(sweep, date, ms, has_nyquist ? 1u : 0u, az, el, nyq,
                                           unamb_m, unamb != 0, code, raw_status, v, hint));
  static const char* NAMES[3] = {"REF", "VEL", "SW "};
  // A value is (code - offset) / scale. Velocity resolution code 4 means 1 m/s steps, so code 139
  // is 10 m/s there and 5 m/s with the half-metre scale.
  const float scales[3] = {2.0f, vel_res == 4 ? 1.0f : 2.0f, 2.0f};
  const float offsets[3] = {66.0f, 129.0f, 129.0f};
  for (int m = 0; m < 3; ++m) {
    if (!present[m]) continue;
    MomentData md;
    md.word_size = WordSize::Bits8;
    // Cut from the frame and not the body, because the last gate may be the one byte past the
    // declared body.
    md.data = frame.subspan(ptr[m], gates[m]);
    md.has_header_extras = false;
    md.data_word_size = 8;
    md.gate_count = gates[m];
    md.first_gate_m = m == 0 ? ref_first : dop_first;
    md.gate_spacing_m = m == 0 ? ref_spacing : dop_spacing;
    md.scale = scales[m];
    md.offset = offsets[m];
    md.name = name3(NAMES[m]);
    MIRVOK_TRY(b.push_moment(sweep, ray, md, hint));
  }
  // Reached only when the ray and all its moments were accepted; an earlier failure returns
  // without counting.
  b.decoded_ray_count += 1;
  return {};
}

Status<NexradError> parse_message_31(VolumeBuilder& b, Bytes body, const MessageHeader& header,
                                     messages::DecodedRadial& radial, bool decompress) {
  if (body.size() < 72) return fail(NexradError::truncated("message 31 header", 0, 72, body.size()));
  // The data header and its block pointers through the one Message 31 header decoder.
  MIRVOK_TRY_ASSIGN(const messages::DataHeaderBlock dh, messages::DataHeaderBlock::decode(body));
  const uint32_t ms = dh.collection_time_ms;
  const uint16_t date = dh.julian_date;
  // Unlike Message 1, this tests the time itself: while it is 0, each dated radial tries again,
  // including after a date that could not be converted.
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

  // One walk gives the ray's values under the volume read's rules and the radial as the message
  // decoding reads it, for an observer of the read.
  const bool constants_complete = b.volume_constants_complete();
  RadialBlocks blocks;
  // The walk runs before a sweep is chosen, so a radial whose blocks fail to decode opens no
  // sweep.
  MIRVOK_TRY(messages::decode_radial_into(body, dh, &blocks, messages::VolumeRules{constants_complete, decompress},
                                          radial));
  RayHeaderValues& v = blocks.values;
  std::array<MomentData, messages::VOLUME_MOMENTS_MAX>& moments = blocks.moments;
  const size_t moment_count = blocks.moment_count;
  // `constants_complete` was taken before the walk. Once the builder has its constants, later VOL
  // blocks no longer change the position or coverage pattern.
  if (v.volume && !constants_complete) {
    const VolumeValues& vol = *v.volume;
    b.set_volume_position(vol.latitude_deg, vol.longitude_deg, vol.site_height_m, vol.feedhorn_height_m);
    if (vol.vcp_number != 0) b.set_vcp_number(vol.vcp_number);
  }
  const std::optional<float>& nyquist = blocks.nyquist;
  const std::optional<float>& unamb = blocks.unambiguous_range;
  // A raw estimate of 0 counts as none.
  if (v.volume && v.volume->zdr_bias_estimate_raw && *v.volume->zdr_bias_estimate_raw != 0) {
    // These defaults apply unless the radial has a ZDR moment with a nonzero scale, which also
    // keeps the division below defined. With them raw 418 is 0 dB and 434 is (434 - 418) / 32 =
    // 0.5 dB.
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
  // Rows to reserve: code 1 is half-degree spacing (720 rays), code 2 one degree (360); any other
  // code gets 760.
  const size_t hint = az_res == 1 ? 720 : az_res == 2 ? 360 : 760;
  // Absent Nyquist and range values go in as 0, with flags that mark them as absent.
  MIRVOK_TRY_ASSIGN(size_t ray, b.push_ray(sweep, date, ms, nyquist ? 1u : 0u, az, el,
                                           nyquist.value_or(0.0f), unamb.value_or(0.0f),
                                           unamb.has_value(), code, raw_status, v, hint));
  for (size_t m = 0; m < moment_count; ++m) MIRVOK_TRY(b.push_moment(sweep, ray, moments[m], hint));
  b.decoded_ray_count += 1;
  return {};
}

}  // namespace mirvok_radar_io_nexrad
