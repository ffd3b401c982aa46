// Any bytes as a small volume of a few velocity tilts (raw f32 velocities, Nyquist lists,
// azimuths, elevations and range geometry, an optional wind profile and an optional previous
// volume made of the same tilts at an earlier time): the volume dealiaser must return one slot
// per sweep, never crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"

namespace {

using namespace mirvok_radar_core::model;
using namespace mirvok_radar_correct::dealias_v4;

struct Reader {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  uint8_t u8() { return pos < bytes.size() ? bytes[pos++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return v;
  }
  float f32() {
    const uint32_t bits = u32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
};

}  // namespace

// Layout: tilt count, flags (1 profile, 2 previous volume, 4 Level II), previous time offset
// (u32 seconds); the profile (level count, levels of three f32, valid-time offset as i32
// seconds); per tilt: rows, gates, list flags (1 own Nyquist per ray, 2 short azimuth list,
// 4 raw azimuths, 8 per-ray elevations), elevation, range start and spacing, the lists and the
// values, all big-endian f32.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{std::span(data, size)};
  const uint32_t tilts = in.u8() % 5;
  const uint8_t flags = in.u8();
  const uint32_t back_s = in.u32();
  Volume volume;
  volume.global_attrs.instrument_name = "KFZZ";
  volume.time_reference = *Instant::from_civil(2020, 1, 1, 0, 0, 0);
  if (flags & 4) volume.provenance.source_format = SourceFormat::NexradLevel2;
  env_profile::EnvProfile profile;
  if (flags & 1) {
    const uint32_t levels = in.u8() % 8;
    for (uint32_t i = 0; i < levels; ++i) profile.levels.push_back({in.f32(), in.f32(), in.f32()});
    const auto offset = static_cast<int32_t>(in.u32());
    profile.valid_time = *volume.time_reference.plus_nanos(int64_t{offset} * 1'000'000'000);
  }
  for (uint32_t t = 0; t < tilts; ++t) {
    const uint32_t rows = in.u8() % 48;
    const uint32_t gates = in.u8() % 48;
    const uint8_t lists = in.u8();
    Sweep s;
    s.fixed_angle = in.f32();
    const float start = in.f32();
    const float spacing = in.f32();
    s.range = UniformRange{gates, static_cast<double>(start), static_cast<double>(spacing)};
    const size_t az_count = (lists & 2) ? in.u8() % (rows + 1) : rows;
    for (size_t r = 0; r < az_count; ++r)
      s.azimuth.push_back((lists & 4) ? in.f32() : static_cast<float>(r) * 360.0f / static_cast<float>(az_count));
    std::vector<float> nyq(rows);
    const float shared = in.f32();
    for (float& v : nyq) v = (lists & 1) ? in.f32() : shared;
    s.ray_variables.nyquist_velocity = std::move(nyq);
    if (lists & 8) {
      for (size_t r = 0; r < az_count; ++r) s.elevation.push_back(in.f32());
    }
    FloatData<float> d;
    d.values.resize(static_cast<size_t>(rows) * gates);
    for (float& v : d.values) v = in.f32();
    Field f = Field::make(FieldName(FieldName::Known::VRADH), 0, 1, gates, FieldData(std::move(d)));
    f.rows = rows;
    (void)s.add_field(std::move(f));
    volume.sweeps.push_back(std::move(s));
  }
  Volume previous = volume.clone();
  if (auto t = volume.time_reference.plus_nanos(-int64_t{back_s} * 1'000'000'000)) previous.time_reference = *t;
  const auto sol = dealias_volume(volume, (flags & 2) ? &previous : nullptr, (flags & 1) ? &profile : nullptr);
  if (sol.tilts.size() != volume.sweeps.size()) __builtin_trap();
  for (const auto& t : sol.tilts) {
    if (t && t->confidence.size() != t->rows * t->gates) __builtin_trap();
  }
  return 0;
}
