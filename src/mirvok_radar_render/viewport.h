// Viewport rendering: a field drawn through a window onto the ground (centre, kilometres per
// pixel, rotation) with everything that depends only on the field and the colour table kept
// in a per-field cache, which is checked against the volume before every render.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_render/azimuth.h"
#include "mirvok_radar_render/color/builtin.h"
#include "mirvok_radar_render/color/table.h"
#include "mirvok_radar_render/render.h"

namespace mirvok_radar_render {

struct BytePalette {
  std::vector<color::Rgba> colors;  // 256 entries
};
struct WidePalette {
  std::vector<color::Rgba> colors;
};
struct Sampled {};
using ViewportSamples = std::variant<BytePalette, WidePalette, Sampled>;

struct ViewportGeometry {
  uint32_t width = 0;
  float center_x = 0.0f;
  float center_y = 0.0f;
  float km_per_px_x = 1.0f;
  float km_per_px_y = 1.0f;
  float max_distance_km_sq = 0.0f;
  float rotation_sin = 0.0f;
  float rotation_cos = 1.0f;
  size_t gate_count = 0;
  float first_gate_m = 0.0f;
  float gate_spacing_m = 1.0f;
};

inline constexpr float MIN_KM_PER_PX = 1.1920928955078125e-07f;  // 2^-23

struct ViewportRequest {
  size_t sweep_index = 0;
  mirvok_radar_core::model::FieldName field_name;
  // The table the caller means to draw with; none: whatever the cache was built with.
  const color::ColorTable* table = nullptr;
  uint32_t side = 1;
  float center_x = 0.0f;
  float center_y = 0.0f;
  float km_per_px_x = 1.0f;
  float km_per_px_y = 1.0f;
  float rotation_sin = 0.0f;
  float rotation_cos = 1.0f;
};

class ViewportFieldCache {
 public:
  [[nodiscard]] static mirvok_radar_base::Result<ViewportFieldCache, RenderError> make(
      const mirvok_radar_core::model::Volume& volume, size_t sweep_index,
      const mirvok_radar_core::model::FieldName& field_name, const color::ColorTableSet& tables);

  [[nodiscard]] size_t sweep_index() const { return sweep_index_; }
  [[nodiscard]] const mirvok_radar_core::model::FieldName& field_name() const { return field_name_; }
  [[nodiscard]] const color::ColorTable& color_table() const { return color_table_; }
  [[nodiscard]] const ViewportSamples& samples() const { return samples_; }
  [[nodiscard]] std::string_view storage_kind() const { return storage_kind_; }
  [[nodiscard]] const AzimuthLookup& lookup() const { return lookup_; }
  // Keeps the gate geometry so that later renders compare the field's against it.
  void set_gate_geometry(GateGeometry g) { gate_geometry_ = g; }

 private:
  ViewportFieldCache(uint64_t volume, size_t sweep_index, mirvok_radar_core::model::FieldName name,
                     AzimuthLookup lookup, color::ColorTable table, ViewportSamples samples, std::string kind)
      : volume_(volume),
        sweep_index_(sweep_index),
        field_name_(std::move(name)),
        lookup_(std::move(lookup)),
        color_table_(std::move(table)),
        samples_(std::move(samples)),
        storage_kind_(std::move(kind)) {}

  friend mirvok_radar_base::Status<RenderError> render_viewport(const ViewportFieldCache&,
                                                                const mirvok_radar_core::model::Volume&,
                                                                const ViewportRequest&, std::span<uint8_t>);

  uint64_t volume_;  // the volume's stamp: never reused by a later volume
  size_t sweep_index_;
  mirvok_radar_core::model::FieldName field_name_;
  std::optional<GateGeometry> gate_geometry_;
  AzimuthLookup lookup_;
  color::ColorTable color_table_;
  ViewportSamples samples_;
  std::string storage_kind_;
};

// Paints `buffer` (exactly side × side × 4 bytes) through the cache; refuses a stale cache
// and leaves the buffer untouched on every error.
[[nodiscard]] mirvok_radar_base::Status<RenderError> render_viewport(const ViewportFieldCache& cache,
                                                                     const mirvok_radar_core::model::Volume& volume,
                                                                     const ViewportRequest& request,
                                                                     std::span<uint8_t> buffer);

}  // namespace mirvok_radar_render
