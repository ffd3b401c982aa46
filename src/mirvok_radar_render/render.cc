/*
 * Draws one field of one sweep into a square image, and holds the error texts and size arithmetic
 * that go with it. The entry point checks the request from the outside in (sweep, field, rows,
 * gate geometry, image size) and returns at the first failure, so nothing is painted for a bad
 * request. It then picks a colour table, derives the pixel geometry and hands the zeroed buffer to
 * a painter chosen by the storage type of the field. Errors carry raw numbers and names, and
 * become text only when the message is asked for.
 */
#include "mirvok_radar_render/render.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_render/color/builtin.h"
#include "mirvok_radar_render/rows.h"

namespace mirvok_radar_render {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::FloatData;
using mirvok_radar_core::model::IntData;
using mirvok_radar_core::model::Sweep;
using mirvok_radar_core::model::Volume;

RenderError RenderError::sweep_out_of_range(uint64_t index, uint64_t count) {
  RenderError e = of(Kind::SweepOutOfRange);
  e.index = index;
  e.count = count;
  return e;
}

// The sweep number goes into index, where the message for these kinds looks for it.
RenderError RenderError::field(Kind kind, std::string name, uint64_t sweep) {
  RenderError e = of(kind);
  e.name = std::move(name);
  e.index = sweep;
  return e;
}

RenderError RenderError::buffer_size(uint64_t length, uint64_t expected, uint64_t width, uint64_t height) {
  RenderError e = of(Kind::BufferSize);
  e.length = length;
  e.expected = expected;
  e.width = width;
  e.height = height;
  return e;
}

// There is no default label, so compiler warnings can point out a kind that was added without a
// text. ImageWrite breaks out to the last return.
std::string RenderError::message() const {
  switch (kind) {
    case Kind::SweepOutOfRange:
      return fmt::format("sweep index {} is out of range for {} sweeps", index, count);
    case Kind::FieldUnavailable:
      return fmt::format("field {} is not available in sweep {}", name, index);
    case Kind::NoDecodedRows:
      return fmt::format("field {} in sweep {} has no decoded rows", name, index);
    case Kind::NoGateGeometry:
      return fmt::format("field {} in sweep {} has no gate geometry on the sweep range", name, index);
    case Kind::NotRadialVelocity:
      return fmt::format("field {} is not a radial velocity", name);
    case Kind::BufferSize:
      return fmt::format("RGBA buffer has {} bytes, expected {} for {}x{}", length, expected, width, height);
    case Kind::CacheVolumeMismatch:
      return "viewport render cache belongs to a different radar volume";
    case Kind::CacheSweepMismatch:
      return fmt::format("viewport render cache is for sweep {}, expected sweep {}", index, count);
    case Kind::CacheFieldMismatch:
      return fmt::format("viewport render cache is for {}, expected {}", name, other);
    case Kind::CacheStorageMismatch:
      return "viewport render cache storage no longer matches the field storage";
    case Kind::CacheGeometryMismatch:
      return "viewport geometry cache does not match this field's gate geometry";
    case Kind::CacheColorTableMismatch:
      return "viewport sample cache was built with a different colour table";
    case Kind::ImageWrite:
      break;
  }
  return fmt::format("image write failed: {}", other);
}

std::optional<GateGeometry> gate_geometry(const Sweep& sweep, const Field& field) {
  const auto g = field.native_geometry(sweep.range);
  if (!g) return std::nullopt;
  // The gate count comes from the field, not from the sweep's range axis, as a field may hold a
  // different number of gates.
  return GateGeometry{g->first, g->second, field.gates};
}

RasterGeometry RasterGeometry::make(uint32_t side, uint8_t range_fraction, const GateGeometry& gates) {
  RasterGeometry g;
  g.width = side;
  // Pixel centres have whole coordinates, so side 64 puts the radar at 31.5, between pixels 31 and
  // 32, and side 65 puts it on pixel 32. With a range fraction of 94 the radius for side 64 is
  // 31.5 × 0.94 = 29.61 pixels. The side must be at least 1, because side - 1 is unsigned.
  g.center_x = static_cast<float>(side - 1) * 0.5f;
  g.center_y = g.center_x;
  g.radius_px = g.center_x * static_cast<float>(range_fraction) / 100.0f;
  g.radius_px_sq = g.radius_px * g.radius_px;
  // The first gate's distance is its centre, so this reaches half a gate past the end of the last
  // one: 500 m plus 100 gates of 1000 m gives 100500 m.
  const float range = static_cast<float>(gates.first_gate_m) +
                      static_cast<float>(gates.gate_count) * static_cast<float>(gates.gate_spacing_m);
  // Keeps the range positive when there are no gates or the distances are tiny.
  g.max_range_m = std::max(range, 1.0f);
  return g;
}

std::optional<size_t> image_bytes(uint64_t side) {
  const auto area = mirvok_radar_base::checked_mul(side, side);
  if (!area) return std::nullopt;
  const auto bytes = mirvok_radar_base::checked_mul(*area, uint64_t{4});
  // The limit of half the size_t range keeps the cast below lossless and the length within what
  // pointer differences can express.
  if (!bytes || *bytes > std::numeric_limits<size_t>::max() / 2) return std::nullopt;
  return static_cast<size_t>(*bytes);
}

namespace {

// Paints one field's storage with the colour source of its kind.
void paint_field(std::span<uint8_t> buffer, const RasterGeometry& geometry, const GateGeometry& gates,
                 const AzimuthLookup& lookup, const Field& field, const color::ColorTable& table) {
  // Rows lie one after another, so gate g of row r is at r × stride + g.
  const size_t stride = field.gates;
  std::visit(
      [&](const auto& data) {
        using D = std::decay_t<decltype(data)>;
        using T = typename D::Element;
        const std::span<const T> values(data.values);
        // One-byte codes get a palette from the coding alone. Two-byte palettes also look at the
        // values, so their size can follow the codes in use. Floats have no small set of codes and
        // are sampled value by value. The final false leaves the buffer uncleared, since it
        // arrives zeroed.
        if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
          const auto palette = color::build_byte_palette(data.coding, table);
          render_compact_storage(buffer, geometry, gates, lookup, stride, values, std::span<const Rgba>(palette), false);
        } else if constexpr (std::is_integral_v<T> && sizeof(T) == 2) {
          const auto palette = color::build_wide_palette(values, data.coding, table);
          render_compact_storage(buffer, geometry, gates, lookup, stride, values, std::span<const Rgba>(palette), false);
        } else {
          const auto sampler = table.sampler();
          render_float_storage(buffer, geometry, gates, lookup, stride, values, data.coding, sampler, false);
        }
      },
      field.data.base());
}

}  // namespace

Result<RgbaImage, RenderError> render_field_image(const Volume& volume, size_t sweep_index, const FieldName& field_name,
                                                  uint32_t size, uint8_t range_fraction) {
  // Must come before the sweep is indexed below.
  if (sweep_index >= volume.sweeps.size()) return fail(RenderError::sweep_out_of_range(sweep_index, volume.sweeps.size()));
  const Sweep& sweep = volume.sweeps[sweep_index];
  const Field* field = sweep.field(field_name);
  const std::string name(field_name.as_str());
  if (field == nullptr) return fail(RenderError::field(RenderError::Kind::FieldUnavailable, name, sweep_index));
  // The comparison also catches a field with no rows at all, where 0 >= 0 holds.
  if (field->absent_rows.size() >= field->rows) {
    return fail(RenderError::field(RenderError::Kind::NoDecodedRows, name, sweep_index));
  }
  const auto gates = gate_geometry(sweep, *field);
  if (!gates) return fail(RenderError::field(RenderError::Kind::NoGateGeometry, name, sweep_index));
  const AzimuthLookup lookup(sweep.azimuth, *field);

  // The length is checked before anything is allocated.
  const uint32_t side = std::max<uint32_t>(size, 64);
  const auto bytes = image_bytes(side);
  // No buffer exists yet, so the length is reported as 0.
  if (!bytes) return fail(RenderError::buffer_size(0, std::numeric_limits<uint64_t>::max(), side, side));
  RgbaImage image;
  image.width = side;
  image.height = side;
  // The new bytes are zero, which makes every pixel the painter skips transparent.
  image.rgba.resize(*bytes);

  // A table tied to the field's name takes precedence over the one for its colour family.
  const auto special = color::validation_table_for_moment_id(field_name.as_str());
  // Declared outside the branch because the table pointer may point into it and must stay valid
  // until painting is done.
  std::optional<color::ColorTableSet> set;
  const color::ColorTable* table = special ? &*special : nullptr;
  if (table == nullptr) {
    set = color::ColorTableSet::make_default();
    table = &set->table(color::color_family(*field));
  }
  const auto geometry = RasterGeometry::make(side, range_fraction, *gates);
  paint_field(image.rgba, geometry, *gates, lookup, *field, *table);
  return image;
}

}  // namespace mirvok_radar_render
