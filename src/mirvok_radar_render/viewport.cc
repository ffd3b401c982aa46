/*
 * Paints one field of one sweep into a square RGBA buffer for a view with its own centre, scale
 * and rotation. The work that does not depend on the view (azimuth lookup, colour table, palettes)
 * is done once by ViewportFieldCache::make, and render_viewport then reuses it for each request on
 * the same volume, sweep and field. A render first checks the cache against the volume and
 * request, then turns the request into a ViewportGeometry, and last picks a colour functor by
 * storage type. The row painter works backwards from each pixel to a gate and an azimuth bin, with
 * rows shared out over the pool.
 */
#include "mirvok_radar_render/viewport.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mirvok_radar_render/rows.h"

namespace mirvok_radar_render {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_base::saturating_cast;
using mirvok_radar_base::saturating_round;
using mirvok_radar_base::Status;
using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::Volume;
using Kind = RenderError::Kind;

namespace {

// Samples at pixel centres, hence the 0.5 offsets. Row numbers grow downwards while ny grows
// upwards: with center_y 100, row 99 lies half a pixel above the centre.
template <class Color>
void render_viewport_storage(std::span<uint8_t> buffer, const ViewportGeometry& g, const AzimuthLookup& lookup,
                             size_t stride, const Color& color, bool clear_rows) {
  for_each_row(buffer, g.width, clear_rows, [&](size_t r, uint8_t* row) {
    const float ny = (g.center_y - (static_cast<float>(r) + 0.5f)) * g.km_per_px_y;
    const float t = ny * ny;
    if (t > g.max_distance_km_sq) return;
    // Half the chord that this row cuts from the range circle, in pixels. With a range of 100 km,
    // ny of 60 km and 0.5 km per pixel, the chord reaches 80 km, or 160 pixels, to each side.
    const float half = std::sqrt(std::max(g.max_distance_km_sq - t, 0.0f)) / g.km_per_px_x;
    const auto clamp = [&](float v) {
      return static_cast<uint32_t>(std::clamp<int64_t>(saturating_cast<int64_t>(v), 0, int64_t{g.width}));
    };
    // The span is widened so that float rounding cannot drop an edge pixel; the distance test in
    // the loop decides exactly. With center_x 200 and half 160, columns 38 to 361 are tried and 40
    // to 359 lie inside the circle.
    const uint32_t first = clamp(std::floor(g.center_x - half - 0.5f) - 1.0f);
    const uint32_t end = clamp(std::ceil(g.center_x + half - 0.5f) + 2.0f);
    for (uint32_t c = first; c < end; ++c) {
      const float nx = (static_cast<float>(c) + 0.5f - g.center_x) * g.km_per_px_x;
      const float d2 = std::fma(nx, nx, t);
      if (d2 > g.max_distance_km_sq) continue;
      // Kilometres to metres, then to a gate index. With the first gate at 500 m and a spacing of
      // 250 m, a pixel at 10.1 km gives 38.4, so gate 38.
      const float gf = (std::sqrt(d2) * 1000.0f - g.first_gate_m) / g.gate_spacing_m;
      const auto gate = saturating_round<int64_t>(gf);
      if (gate < 0 || static_cast<uint64_t>(gate) >= g.gate_count) continue;
      // Turns the screen offset into east and north. With sine 1 and cosine 0, a pixel to the
      // right of the centre looks up north. Distance was taken before the turn, which holds only
      // if the request's sine and cosine belong to one angle.
      const float east = g.rotation_cos * nx - g.rotation_sin * ny;
      const float north = g.rotation_sin * nx + g.rotation_cos * ny;
      const auto [filled, bin] = lookup.filled_bin_for_xy(east, north);
      if (!filled) continue;
      paint_pixel(row + size_t{c} * 4, lookup.bin(bin), stride, static_cast<size_t>(gate), color);
    }
  });
}

}  // namespace

// The colour functor keeps references to coding and sampler, so both must live until the call
// returns; the parallel loop has finished by then.
template <class T, class Coding>
void render_float_viewport_storage(std::span<uint8_t> buffer, const ViewportGeometry& geometry,
                                   const AzimuthLookup& lookup, size_t stride, std::span<const T> values,
                                   const Coding& coding, const color::ColorSampler& sampler, bool clear_rows) {
  render_viewport_storage(buffer, geometry, lookup, stride, SampledColor<T, Coding>{values, coding, sampler}, clear_rows);
}

template <class T>
void render_compact_viewport_storage(std::span<uint8_t> buffer, const ViewportGeometry& geometry,
                                     const AzimuthLookup& lookup, size_t stride, std::span<const T> codes,
                                     std::span<const Rgba> palette, bool clear_rows) {
  render_viewport_storage(buffer, geometry, lookup, stride, PaletteColor<T>{codes, palette}, clear_rows);
}

Result<ViewportFieldCache, RenderError> ViewportFieldCache::make(const Volume& volume, size_t sweep_index,
                                                                 const FieldName& field_name,
                                                                 const color::ColorTableSet& tables) {
  if (sweep_index >= volume.sweeps.size()) return fail(RenderError::sweep_out_of_range(sweep_index, volume.sweeps.size()));
  const auto& sweep = volume.sweeps[sweep_index];
  const Field* field = sweep.field(field_name);
  const std::string name(field_name.as_str());
  if (field == nullptr) return fail(RenderError::field(Kind::FieldUnavailable, name, sweep_index));
  if (field->absent_rows.size() >= field->rows) return fail(RenderError::field(Kind::NoDecodedRows, name, sweep_index));
  if (!gate_geometry(sweep, *field)) return fail(RenderError::field(Kind::NoGateGeometry, name, sweep_index));
  AzimuthLookup lookup(sweep.azimuth, *field);
  // A table specific to the moment wins over the family table from the set. The latter is cloned,
  // so the cache owns its table either way.
  auto special = color::validation_table_for_moment_id(field_name.as_str());
  color::ColorTable table =
      special ? std::move(*special) : tables.table(color::color_family(*field)).clone();
  // One-byte codes get a palette from the coding alone, two-byte codes one that also depends on
  // the values present now. Wider integers and floats are coloured pixel by pixel at render time.
  ViewportSamples samples = std::visit(
      [&](const auto& data) -> ViewportSamples {
        using T = typename std::decay_t<decltype(data)>::Element;
        if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
          return BytePalette{color::build_byte_palette(data.coding, table)};
        } else if constexpr (std::is_integral_v<T> && sizeof(T) == 2) {
          return WidePalette{color::build_wide_palette(std::span<const T>(data.values), data.coding, table)};
        } else {
          return Sampled{};
        }
      },
      field->data.base());
  return ViewportFieldCache(volume.stamp.id(), sweep_index, field_name, std::move(lookup), std::move(table),
                            std::move(samples), std::string(field->data.storage_name()));
}

// Every check comes before the first write, so a failed call leaves the buffer as it was.
Status<RenderError> render_viewport(const ViewportFieldCache& cache, const Volume& volume,
                                    const ViewportRequest& request, std::span<uint8_t> buffer) {
  if (volume.stamp.id() != cache.volume_) return fail(RenderError::of(Kind::CacheVolumeMismatch));
  if (cache.sweep_index_ >= volume.sweeps.size()) {
    return fail(RenderError::sweep_out_of_range(cache.sweep_index_, volume.sweeps.size()));
  }
  if (request.sweep_index != cache.sweep_index_) {
    RenderError e = RenderError::of(Kind::CacheSweepMismatch);
    // In this error, index carries the cached sweep and count the requested one.
    e.index = cache.sweep_index_;
    e.count = request.sweep_index;
    return fail(std::move(e));
  }
  if (!(request.field_name == cache.field_name_)) {
    RenderError e = RenderError::of(Kind::CacheFieldMismatch);
    e.name = std::string(cache.field_name_.as_str());
    e.other = std::string(request.field_name.as_str());
    return fail(std::move(e));
  }
  const auto& sweep = volume.sweeps[cache.sweep_index_];
  const Field* field = sweep.field(cache.field_name_);
  const std::string name(cache.field_name_.as_str());
  if (field == nullptr) return fail(RenderError::field(Kind::FieldUnavailable, name, cache.sweep_index_));
  const auto gates = gate_geometry(sweep, *field);
  if (!gates) return fail(RenderError::field(Kind::NoGateGeometry, name, cache.sweep_index_));
  if (cache.gate_geometry_ && !(*cache.gate_geometry_ == *gates)) {
    return fail(RenderError::of(Kind::CacheGeometryMismatch));
  }
  const uint32_t side = std::max<uint32_t>(request.side, 1);
  const auto expected = image_bytes(side);
  // The size must match exactly because the row painter derives its number of rows from the buffer
  // length.
  if (!expected || buffer.size() != *expected) {
    return fail(RenderError::buffer_size(buffer.size(), expected.value_or(std::numeric_limits<uint64_t>::max()), side,
                                         side));
  }
  // Guards the std::get calls below, which would throw if the cache held samples of another kind.
  if (field->data.storage_name() != cache.storage_kind_) return fail(RenderError::of(Kind::CacheStorageMismatch));
  if (request.table != nullptr && !(*request.table == cache.color_table_)) {
    return fail(RenderError::of(Kind::CacheColorTableMismatch));
  }

  ViewportGeometry g;
  g.width = side;
  g.center_x = request.center_x;
  g.center_y = request.center_y;
  g.km_per_px_x = std::max(request.km_per_px_x, MIN_KM_PER_PX);
  g.km_per_px_y = std::max(request.km_per_px_y, MIN_KM_PER_PX);
  // Summed in double before narrowing. With a first gate at 500 m and 400 gates of 250 m this
  // gives 100.5 km, one spacing past the last gate's centre; the gate count check drops the outer
  // part.
  const float range_km = static_cast<float>(std::max(
                             gates->first_gate_m + static_cast<double>(gates->gate_count) * gates->gate_spacing_m, 1.0)) /
                         1000.0f;
  g.max_distance_km_sq = range_km * range_km;
  g.rotation_sin = request.rotation_sin;
  g.rotation_cos = request.rotation_cos;
  g.gate_count = gates->gate_count;
  g.first_gate_m = static_cast<float>(gates->first_gate_m);
  g.gate_spacing_m = std::max(static_cast<float>(gates->gate_spacing_m), 1.0f);

  const size_t stride = field->gates;
  std::visit(
      [&](const auto& data) {
        using T = typename std::decay_t<decltype(data)>::Element;
        const std::span<const T> values(data.values);
        if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
          // The storage kind matched, so the cached palette is the one of this element width.
          const auto& colors = sizeof(T) == 1 ? std::get<BytePalette>(cache.samples_).colors
                                              : std::get<WidePalette>(cache.samples_).colors;
          render_compact_viewport_storage(buffer, g, cache.lookup_, stride, values, std::span<const Rgba>(colors), true);
        } else {
          const auto sampler = cache.color_table_.sampler();
          // The final argument clears each row first, so pixels without data end up transparent
          // instead of keeping the previous picture.
          render_float_viewport_storage(buffer, g, cache.lookup_, stride, values, data.coding, sampler, true);
        }
      },
      field->data.base());
  return {};
}

}  // namespace mirvok_radar_render
