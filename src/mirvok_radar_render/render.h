// The plan-position renderer: one field of one sweep drawn into a square RGBA image with the
// radar at the centre, north up and range growing linearly out to a circle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_render {

// Width × height pixels, rows from the top, bytes R, G, B, A; alpha 0 is transparent.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

struct RenderError {
  enum class Kind : uint8_t {
    SweepOutOfRange,
    FieldUnavailable,
    NoDecodedRows,
    NoGateGeometry,
    NotRadialVelocity,
    BufferSize,
    CacheVolumeMismatch,
    CacheSweepMismatch,
    CacheFieldMismatch,
    CacheStorageMismatch,
    CacheGeometryMismatch,
    CacheColorTableMismatch,
    ImageWrite,
  };
  Kind kind = Kind::ImageWrite;
  std::string name;   // field name; CacheFieldMismatch: the cached one
  std::string other;  // CacheFieldMismatch: the requested name; ImageWrite: the encoder's error
  uint64_t index = 0;     // sweep index; CacheSweepMismatch: the cached sweep
  uint64_t count = 0;     // sweep count; CacheSweepMismatch: the requested sweep
  uint64_t length = 0;    // BufferSize: the buffer's length
  uint64_t expected = 0;  // BufferSize: the length it must have (the largest value on overflow)
  uint64_t width = 0;
  uint64_t height = 0;

  [[nodiscard]] static RenderError of(Kind kind) {
    RenderError e;
    e.kind = kind;
    return e;
  }
  [[nodiscard]] static RenderError sweep_out_of_range(uint64_t index, uint64_t count);
  [[nodiscard]] static RenderError field(Kind kind, std::string name, uint64_t sweep);
  [[nodiscard]] static RenderError buffer_size(uint64_t length, uint64_t expected, uint64_t width, uint64_t height);

  [[nodiscard]] std::string message() const;
  friend bool operator==(const RenderError&, const RenderError&) = default;
};

// The field's gates on the range axis, in metres.
struct GateGeometry {
  double first_gate_m = 0.0;
  double gate_spacing_m = 0.0;
  size_t gate_count = 0;
  friend bool operator==(const GateGeometry&, const GateGeometry&) = default;
};

// None when the field's first gate lies beyond an explicit range list.
[[nodiscard]] std::optional<GateGeometry> gate_geometry(const mirvok_radar_core::model::Sweep& sweep,
                                                        const mirvok_radar_core::model::Field& field);

struct RasterGeometry {
  uint32_t width = 0;
  float center_x = 0.0f;
  float center_y = 0.0f;
  float radius_px = 0.0f;
  float radius_px_sq = 0.0f;
  float max_range_m = 1.0f;

  [[nodiscard]] static RasterGeometry make(uint32_t side, uint8_t range_fraction, const GateGeometry& gates);
};

// side × side × 4 with side = max(size, 64); none when it does not fit the address space.
[[nodiscard]] std::optional<size_t> image_bytes(uint64_t side);

// The image of `field_name` in sweep `sweep_index`, max(size, 64) pixels square, coloured by
// the built-in tables.
[[nodiscard]] mirvok_radar_base::Result<RgbaImage, RenderError> render_field_image(
    const mirvok_radar_core::model::Volume& volume, size_t sweep_index,
    const mirvok_radar_core::model::FieldName& field_name, uint32_t size, uint8_t range_fraction);

}  // namespace mirvok_radar_render
