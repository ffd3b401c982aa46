// Any bytes as a small velocity sweep (integer or float codings, raw f32 Nyquist values and
// azimuths, short lists): both single-sweep dealiasers must return a field, never crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "mirvok_radar_correct/dealias.h"
#include "mirvok_radar_correct/dealias_pyart.h"

namespace {

using namespace mirvok_radar_core::model;

// Hands out the input front to back and yields zeros once it runs dry, so a short input still
// fills a whole sweep and no caller has to check for the end.
struct Reader {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  uint8_t u8() { return pos < bytes.size() ? bytes[pos++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    // The first byte read ends up highest: 01 02 03 04 gives 0x01020304, and input ending after 01
    // 02 gives 0x01020000.
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return v;
  }
  float f32() {
    const uint32_t bits = u32();
    float f;
    // Copying the bits rather than converting the number lets NaN, infinities and subnormals
    // through to the dealiasers.
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  double f64() {
    const uint64_t bits = (static_cast<uint64_t>(u32()) << 32) | u32();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
};

template <class T>
FieldData int_data(Reader& in, size_t n) {
  IntData<T> d;
  // Braces evaluate their items left to right, so the order of these two reads is fixed.
  d.coding.transform = IcdScaleOffset{in.f32(), in.f32()};
  const uint8_t flags = in.u8();
  // Each marker is read only when its flag is set, so the flags also shift where the values begin.
  // The cast keeps the low bits: 0x1FF becomes 255 for uint8_t.
  if (flags & 1) d.coding.fill = static_cast<T>(in.u32());
  if (flags & 2) d.coding.undetect = static_cast<T>(in.u32());
  if (flags & 4) d.coding.range_folded = static_cast<T>(in.u32());
  d.values.resize(n);
  for (T& v : d.values) v = static_cast<T>(in.u32());
  return FieldData(std::move(d));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{std::span(data, size)};
  // The remainders cap the sweep at 39 by 39, or 1521 values, and leave zero rows or zero gates
  // possible.
  const uint32_t rows = in.u8() % 40;
  const uint32_t gates = in.u8() % 40;
  const uint8_t kind = in.u8() % 7;
  const uint8_t lists = in.u8();
  const size_t n = static_cast<size_t>(rows) * gates;

  Sweep sweep;
  // The list may be shorter than the row count, even empty. Adding 1 makes the full length
  // reachable and avoids a remainder by zero when rows is 0.
  const size_t az_count = (lists & 1) ? in.u8() % (rows + 1) : rows;
  for (size_t r = 0; r < az_count; ++r) sweep.azimuth.push_back((lists & 8) ? in.f32() : static_cast<float>(r) * 360.0f / static_cast<float>(std::max<size_t>(az_count, 1)));
  if (lists & 2) {
    const size_t ny_count = (lists & 4) ? in.u8() % (rows + 1) : rows;
    std::vector<float> nyq(ny_count);
    for (float& v : nyq) v = in.f32();
    sweep.ray_variables.nyquist_velocity = std::move(nyq);
  }

  FieldData storage;
  switch (kind) {
    case 0: storage = int_data<uint8_t>(in, n); break;
    case 1: storage = int_data<uint16_t>(in, n); break;
    case 2: storage = int_data<int8_t>(in, n); break;
    case 3: storage = int_data<int16_t>(in, n); break;
    case 4: storage = int_data<int32_t>(in, n); break;
    case 5: {
      FloatData<float> d;
      d.values.resize(n);
      for (float& v : d.values) v = in.f32();
      storage = FieldData(std::move(d));
      break;
    }
    default: {
      FloatData<double> d;
      d.values.resize(n);
      for (double& v : d.values) v = in.f64();
      storage = FieldData(std::move(d));
      break;
    }
  }
  Field field = Field::make(FieldName(FieldName::Known::VRADH), 0, 1, gates, std::move(storage));
  field.rows = rows;
  if (lists & 16) {
    // Eight rows mark 0, 3 and 6 as absent, while their values stay in the storage.
    for (uint32_t r = 0; r < rows; r += 3) field.absent_rows.push_back(r);
  }
  const Field a = mirvok_radar_correct::dealias_velocity(sweep, field);
  const Field b = mirvok_radar_correct::dealias_pyart::dealias_velocity_pyart_region(sweep, field);
  // Only the row counts are compared, as arbitrary input has no known right velocities.
  if (a.rows != field.rows || b.rows != field.rows) __builtin_trap();
  return 0;
}
