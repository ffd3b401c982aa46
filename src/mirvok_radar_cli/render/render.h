// The render command: the field a request names, dealiasing of the drawn velocity, the image of
// one field (plan view or scaled raster), the command's driver and the Python driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/error.h"
#include "mirvok_radar_cli/render/args.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_render/color/table.h"
#include "mirvok_radar_render/render.h"

namespace mirvok_radar_cli::render {

using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::Sweep;
using mirvok_radar_core::model::Volume;
using mirvok_radar_render::RgbaImage;

// The field a request names: a field name in any ASCII letter case, else a quantity word
// ("velocity", "zdr", ...) resolved to the best-ranked field of that quantity.
[[nodiscard]] std::optional<FieldName> resolve_field(std::span<const Field> fields, std::string_view request);

// The field drawn from a sweep: the request's, or reflectivity, else the first field.
[[nodiscard]] std::optional<FieldName> field_of_sweep(const Sweep& sweep, const std::optional<std::string>& request);

// Dealiases the velocity field `field_name` of sweep `sweep_index` into a new "VRADDH" field
// that replaces any field of that name; returns the new field's name.
[[nodiscard]] mirvok_radar_base::Result<FieldName, CliError> dealias(std::vector<Sweep>& sweeps, size_t sweep_index,
                                                                     const FieldName& field_name);

// The image of one field: a scaled copy for a raster sweep, a plan view otherwise (built-in
// tables without a palette, the palette through the viewport path with one).
[[nodiscard]] mirvok_radar_base::Result<RgbaImage, CliError> render_image(
    const Volume& volume, size_t sweep_index, const FieldName& field_name, uint32_t size, uint8_t range_fraction,
    const mirvok_radar_render::color::ColorTable* palette);

// "{instrument}_{%Y%m%d_%H%M%S}_sweep{:02}_{field}.png", the two names reduced to ASCII letters,
// digits and "+-.@_" (others become '_') without leading dots.
[[nodiscard]] std::string sweep_file_name(const Volume& volume, size_t sweep_index, const FieldName& field);

// The render command: report lines to `out`, the RHI note to `err`.
[[nodiscard]] mirvok_radar_base::Status<CliError> run(const RenderArgs& args, mirvok_radar_base::TextOut& out,
                                                      mirvok_radar_base::TextOut& err);

// The refusal of an image size or range fraction outside their bounds.
inline constexpr const char* RENDER_BOUNDS_MESSAGE = "size must be 64..8192 and range_fraction 1..100";

// The Python driver: never changes `volume` (dealiasing works on a copy).
[[nodiscard]] mirvok_radar_base::Result<RgbaImage, CliError> image_from_volume(const Volume& volume,
                                                                               const RenderArgs& args);

}  // namespace mirvok_radar_cli::render
