/*
 * Draws radar fields to PNG files for the command line and returns them as pixels to the Python
 * driver. Both drivers settle the sweep and field first, optionally add a dealiased velocity, then
 * pass a sweep index and field name to render_image, which picks one of three drawing paths. Names
 * travel between the steps instead of Field pointers, because dealiasing erases and adds fields in
 * the sweep. The command changes the volume it opened, while the Python driver dealiases a clone.
 */
#include "mirvok_radar_cli/render/render.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_base/text.h"
#include "mirvok_radar_cli/frames.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/output/atomic.h"
#include "mirvok_radar_cli/render/palette.h"
#include "mirvok_radar_cli/render/png.h"
#include "mirvok_radar_correct/dealias.h"
#include "mirvok_radar_render/color/builtin.h"
#include "mirvok_radar_render/viewport.h"

namespace mirvok_radar_cli::render {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_base::Status;
using mirvok_radar_core::model::Quantity;
using mirvok_radar_core::model::SweepMode;
using mirvok_radar_render::RenderError;
using mirvok_radar_render::color::ColorTable;
using mirvok_radar_render::color::ColorTableSet;

namespace {

using mirvok_radar_base::ascii_lower;
using mirvok_radar_base::equal_ignoring_ascii_case;

// The lowered request must equal a whole table word and is not trimmed, so "VEL" finds
// RadialVelocity while "vel " with a trailing space finds nothing.
std::optional<Quantity> alias_quantity(std::string_view request) {
  std::string word(request);
  for (char& c : word) c = ascii_lower(c);
  struct Alias {
    std::string_view word;
    Quantity quantity;
  };
  static constexpr Alias ALIASES[] = {
      {"ref", Quantity::Reflectivity},
      {"dbz", Quantity::Reflectivity},
      {"reflectivity", Quantity::Reflectivity},
      {"vel", Quantity::RadialVelocity},
      {"velocity", Quantity::RadialVelocity},
      {"sw", Quantity::SpectrumWidth},
      {"width", Quantity::SpectrumWidth},
      {"spectrum_width", Quantity::SpectrumWidth},
      {"zdr", Quantity::DifferentialReflectivity},
      {"differential_reflectivity", Quantity::DifferentialReflectivity},
      {"phi", Quantity::DifferentialPhase},
      {"phidp", Quantity::DifferentialPhase},
      {"kdp", Quantity::SpecificDifferentialPhase},
      {"rho", Quantity::CorrelationCoefficient},
      {"rhohv", Quantity::CorrelationCoefficient},
      {"cc", Quantity::CorrelationCoefficient},
      {"correlation", Quantity::CorrelationCoefficient},
  };
  for (const auto& a : ALIASES) {
    if (a.word == word) return a.quantity;
  }
  return std::nullopt;
}

CliError usage(std::string message) { return CliError::of(CliError::Kind::Usage, std::move(message)); }

Status<CliError> written(Status<std::error_code> r) {
  if (r) return {};
  CliError e;
  e.kind = CliError::Kind::Output;
  e.io = r.error();
  return fail(std::move(e));
}

// The mode may come as the enum kind or as the free text "rhi"; both must count, or one of them
// would be drawn without the plan-view note.
bool is_rhi(const SweepMode& mode) {
  return mode.kind == SweepMode::Kind::Rhi || (mode.is_other() && mode.other == "rhi");
}

bool is_raster(const SweepMode& mode) { return mode.is_other() && mode.other == "raster"; }

std::string angle_text(float angle) { return std::isfinite(angle) ? fmt::format("{:.2f}", angle) : "-"; }

// Draws the field as a grid, gates across and rows down, with one scale for both axes. Each pixel
// looks up the cell it falls in, so enlarging repeats cells and shrinking skips some.
Result<RgbaImage, CliError> raster_image(const Sweep& sweep, const FieldName& name, uint32_t size,
                                         const ColorTable* palette) {
  const Field* field = sweep.field(name);
  if (field == nullptr) return fail(failed(fmt::format("no field {}", name.as_str())));
  const uint32_t rows = field->rows;
  const uint32_t gates = field->gates;
  if (rows == 0 || gates == 0) return fail(failed(fmt::format("raster field {} is empty", name.as_str())));
  // Declared outside the branch because table points into it; a set local to the if block would
  // leave that pointer dangling during sampling.
  std::optional<ColorTableSet> set;
  const ColorTable* table = palette;
  if (table == nullptr) {
    set = ColorTableSet::make_default();
    table = &set->table(mirvok_radar_render::color::color_family(*field));
  }
  // The longer side gets size pixels: 100 rows by 400 gates at 1024 give a scale of 2.56, so the
  // image is 1024 wide and 256 high. A side that rounds to 0 is raised to 1.
  const double scale = static_cast<double>(size) / static_cast<double>(std::max(rows, gates));
  const auto pixels = [](double v) {
    return std::max<uint32_t>(1, mirvok_radar_base::saturating_round<uint32_t>(v));
  };
  RgbaImage image;
  image.width = pixels(static_cast<double>(gates) * scale);
  image.height = pixels(static_cast<double>(rows) * scale);
  const auto bytes = mirvok_radar_base::checked_mul<uint64_t>(uint64_t{image.width} * image.height, uint64_t{4});
  if (!bytes || *bytes > std::numeric_limits<size_t>::max() / 2) return fail(failed("rendered buffer has the wrong size"));
  image.rgba.assign(static_cast<size_t>(*bytes), 0);
  for (uint32_t y = 0; y < image.height; ++y) {
    // The clamp keeps the index inside the field however the division rounds.
    const uint32_t row = std::min(mirvok_radar_base::saturating_cast<uint32_t>(std::floor(y / scale)), rows - 1);
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint32_t gate = std::min(mirvok_radar_base::saturating_cast<uint32_t>(std::floor(x / scale)), gates - 1);
      const auto reading = field->gate(row, gate);
      // A skipped pixel keeps the zeros the buffer was filled with, so range-folded, undetect and
      // non-finite gates stay fully transparent.
      if (!reading || !reading->is_value() || !std::isfinite(reading->value)) continue;
      const auto rgba = table->sample(reading->value);
      std::copy(rgba.begin(), rgba.end(), image.rgba.begin() + static_cast<ptrdiff_t>((size_t{y} * image.width + x) * 4));
    }
  }
  return image;
}

Result<RgbaImage, CliError> palette_image(const Volume& volume, size_t sweep_index, const FieldName& name,
                                          uint32_t size, uint8_t range_fraction, const ColorTable& palette) {
  const Sweep& sweep = volume.sweeps[sweep_index];
  const Field* field = sweep.field(name);
  if (field == nullptr) return fail(failed(fmt::format("sweep {} has no field {}", sweep_index, name.as_str())));
  ColorTableSet set = ColorTableSet::make_default();
  // Only the table of the drawn field's family is swapped. The palette is cloned because the
  // caller uses the same one again for its next sweep.
  set.replace(mirvok_radar_render::color::color_family(*field), palette.clone());
  const auto gates = mirvok_radar_render::gate_geometry(sweep, *field);
  if (!gates) {
    return fail(failed(fmt::format("field {} of sweep {} has no gate geometry", name.as_str(), sweep_index)));
  }
  // The range in km that the drawn radius stands for: 20 gates of 1000 m with first_gate_m at 500
  // give 20.5. The lower bound keeps km_per_px above zero.
  const auto range_km = static_cast<float>(
      std::max((gates->first_gate_m + static_cast<double>(gates->gate_count) * gates->gate_spacing_m) / 1000.0, 0.001));
  // Half the pixel span cut to the range fraction: size 1024 at 94 percent gives 511.5 * 0.94 =
  // 480.81 pixels. The minimum of 1 keeps the next division defined for a size of 0 or 1.
  const float radius_px =
      std::max((static_cast<float>(size) - 1.0f) * 0.5f * static_cast<float>(range_fraction) / 100.0f, 1.0f);
  const float km_per_px = range_km / radius_px;

  auto cache = mirvok_radar_render::ViewportFieldCache::make(volume, sweep_index, name, set);
  if (!cache) return fail(failed(cache.error().message()));
  // The length is checked before the buffer is allocated.
  const uint32_t side = std::max<uint32_t>(size, 1);
  const auto bytes = mirvok_radar_render::image_bytes(side);
  if (!bytes) return fail(failed("rendered buffer has the wrong size"));
  RgbaImage image;
  image.width = side;
  image.height = side;
  image.rgba.assign(*bytes, 0);
  mirvok_radar_render::ViewportRequest request;
  request.sweep_index = sweep_index;
  request.field_name = name;
  request.side = size;
  request.center_x = (static_cast<float>(size) - 1.0f) * 0.5f;
  request.center_y = request.center_x;
  request.km_per_px_x = km_per_px;
  request.km_per_px_y = km_per_px;
  auto painted = mirvok_radar_render::render_viewport(*cache, volume, request, image.rgba);
  if (!painted) return fail(failed(painted.error().message()));
  return image;
}

}  // namespace

// The whole list is searched by name before quantity words are tried, so a field that is itself
// called "cc" wins over the alias of that spelling. Among equal names the earliest is taken.
std::optional<FieldName> resolve_field(std::span<const Field> fields, std::string_view request) {
  for (const Field& f : fields) {
    if (equal_ignoring_ascii_case(f.name.as_str(), request)) return f.name;
  }
  if (request.empty()) return std::nullopt;
  const auto quantity = alias_quantity(request);
  if (!quantity) return std::nullopt;
  const Field* best = Sweep::find(fields, *quantity);
  if (best == nullptr) return std::nullopt;
  return best->name;
}

// A given request has no fallback: no match gives an empty result, and the caller decides whether
// to skip the sweep or refuse. Reflectivity and the first field are tried only without a request.
std::optional<FieldName> field_of_sweep(const Sweep& sweep, const std::optional<std::string>& request) {
  if (request) return resolve_field(sweep.fields, *request);
  if (auto f = resolve_field(sweep.fields, "reflectivity")) return f;
  if (!sweep.fields.empty()) return sweep.fields.front().name;
  return std::nullopt;
}

// The checks up to the quantity test run before the sweep is touched, so these refusals leave it
// as it was. The lookup is by exact name, and "vradh" does not find VRADH; the drivers therefore
// pass a name that field_of_sweep returned.
Result<FieldName, CliError> dealias(std::vector<Sweep>& sweeps, size_t sweep_index, const FieldName& field_name) {
  const auto refuse = [](RenderError e) { return fail(failed(e.message())); };
  if (sweep_index >= sweeps.size()) return refuse(RenderError::sweep_out_of_range(sweep_index, sweeps.size()));
  Sweep& sweep = sweeps[sweep_index];
  const Field* field = sweep.field(field_name);
  const std::string name(field_name.as_str());
  using Kind = RenderError::Kind;
  if (field == nullptr) return refuse(RenderError::field(Kind::FieldUnavailable, name, sweep_index));
  if (field->absent_rows.size() >= field->rows) return refuse(RenderError::field(Kind::NoDecodedRows, name, sweep_index));
  if (!field->native_geometry(sweep.range)) return refuse(RenderError::field(Kind::NoGateGeometry, name, sweep_index));
  if (field->quantity != Quantity::RadialVelocity && field->quantity != Quantity::DealiasedRadialVelocity) {
    return refuse(RenderError::field(Kind::NotRadialVelocity, name, sweep_index));
  }
  // Computed before the erase, because field points into sweep.fields and the erase may move or
  // destroy its target. When the input is VRADDH itself, the erase removes that input and the new
  // field takes its place.
  Field fresh = mirvok_radar_correct::dealias_velocity(sweep, *field);
  FieldName fresh_name = fresh.name;
  std::erase_if(sweep.fields, [&](const Field& f) { return f.name == fresh_name; });
  if (auto added = sweep.add_field(std::move(fresh)); !added) return fail(failed(added.error().message()));
  if (auto sealed = sweep.seal(); !sealed) return fail(failed(sealed.error().message()));
  return fresh_name;
}

// sweep_index must be in range, since it is used unchecked; both drivers test it first. Raster
// sweeps branch off before the palette is considered and ignore range_fraction, having no radius
// to fit.
Result<RgbaImage, CliError> render_image(const Volume& volume, size_t sweep_index, const FieldName& field_name,
                                         uint32_t size, uint8_t range_fraction, const ColorTable* palette) {
  const Sweep& sweep = volume.sweeps[sweep_index];
  if (is_raster(sweep.sweep_mode)) return raster_image(sweep, field_name, size, palette);
  if (palette != nullptr) return palette_image(volume, sweep_index, field_name, size, range_fraction, *palette);
  auto image = mirvok_radar_render::render_field_image(volume, sweep_index, field_name, size, range_fraction);
  if (!image) return fail(failed(image.error().message()));
  return std::move(*image);
}

// Two digits are a minimum for the sweep index, so 3 gives sweep03 and 123 keeps all its digits.
std::string sweep_file_name(const Volume& volume, size_t sweep_index, const FieldName& field) {
  const auto& t = volume.time_reference;
  const auto ymd = t.date();
  return fmt::format("{}_{:04}{:02}{:02}_{:02}{:02}{:02}_sweep{:02}_{}.png", frames::safe_name(volume.instrument_name()),
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     t.hour(), t.minute(), t.second(), sweep_index, frames::safe_name(field.as_str()));
}

// Works in stages: open the file, load the palette, choose the jobs, create the directory, then
// draw. A wrong request is refused before any output exists, but a failure in a later job leaves
// the images already written.
Status<CliError> run(const RenderArgs& args, mirvok_radar_base::TextOut& out, mirvok_radar_base::TextOut& err) {
  // One image is a file: a directory in its place is refused before anything is read or drawn.
  if (!args.all_sweeps) {
    MIRVOK_TRY(output::refuse_directory_output(args.output, "(a directory only with --all-sweeps)"));
  }
  open::OpenSettings settings;
  settings.station = args.input.station;
  settings.all_stations = args.input.all_stations;
  settings.with_metadata = false;
  MIRVOK_TRY_ASSIGN(auto input, open::open_path(args.file, settings));
  const std::string shown = open::shown_path(input.path);
  auto volumes = std::move(input).into_volumes();
  if (volumes.empty()) return fail(failed(fmt::format("{}: holds no sweep data to render", shown)));
  // Only the first volume is drawn; it is moved out and the rest are dropped to free their memory
  // before drawing.
  Volume volume = std::move(volumes.front().volume);
  volumes.clear();

  std::optional<ColorTable> palette;
  if (args.palette) {
    MIRVOK_TRY_ASSIGN(palette, load_palette(*args.palette));
  }

  // Used in messages only. Matching takes args.field, whose absence also permits the first-field
  // fallback.
  const std::string request = args.field.value_or("reflectivity");
  std::vector<std::pair<size_t, FieldName>> jobs;
  if (args.all_sweeps) {
    // A sweep without the field is passed over here, not refused.
    for (size_t i = 0; i < volume.sweeps.size(); ++i) {
      if (auto f = field_of_sweep(volume.sweeps[i], args.field)) jobs.emplace_back(i, std::move(*f));
    }
  } else if (args.sweep) {
    const size_t i = *args.sweep;
    if (i >= volume.sweeps.size()) {
      return fail(usage(fmt::format("--sweep {}: the file has {} sweep(s)", i, volume.sweeps.size())));
    }
    auto f = field_of_sweep(volume.sweeps[i], args.field);
    if (!f) {
      std::string names;
      for (const Field& field : volume.sweeps[i].fields) {
        if (!names.empty()) names += ' ';
        names += field.name.as_str();
      }
      if (names.empty()) names = "no fields";
      return fail(usage(fmt::format("sweep {} has no field matching `{}` (it has {})", i, request, names)));
    }
    jobs.emplace_back(i, std::move(*f));
  } else {
    for (size_t i = 0; i < volume.sweeps.size(); ++i) {
      if (auto f = field_of_sweep(volume.sweeps[i], args.field)) {
        jobs.emplace_back(i, std::move(*f));
        break;
      }
    }
  }
  if (jobs.empty()) return fail(usage(fmt::format("no sweep has a field matching `{}`", request)));

  // Created only once there is a job, so a request that matches nothing leaves no empty directory
  // behind.
  if (args.all_sweeps) {
    std::error_code ec;
    std::filesystem::create_directories(args.output, ec);
    if (ec) return fail(CliError::io_error(open::shown_path(args.output), ec));
  }

  // With dealiasing, drawn becomes the new field's name, so the file name and the report line say
  // VRADDH and not the field that was requested.
  for (auto& [index, name] : jobs) {
    FieldName drawn = name;
    if (args.dealias) {
      MIRVOK_TRY_ASSIGN(drawn, dealias(volume.sweeps, index, drawn));
    }
    const std::filesystem::path path =
        args.all_sweeps ? args.output / sweep_file_name(volume, index, drawn) : args.output;
    const Sweep& sweep = volume.sweeps[index];
    if (is_rhi(sweep.sweep_mode)) {
      MIRVOK_TRY(written(
          err.write(fmt::format("note: sweep {} is an RHI; it is drawn as a plan view (azimuth around, range out)\n", index))));
    }
    MIRVOK_TRY_ASSIGN(auto image, render_image(volume, index, drawn, args.size, args.range_fraction,
                                               palette ? &*palette : nullptr));
    MIRVOK_TRY(save_png(image, path));
    MIRVOK_TRY(written(out.write(fmt::format("wrote {} (sweep {}, {} deg, {})\n", open::shown_path(path), index,
                                             angle_text(sweep.fixed_angle), drawn.as_str()))));
  }
  return {};
}

// Tests the bounds before anything else, then settles on one sweep. file, output and all_sweeps
// are not read, so a caller may leave them unset.
Result<RgbaImage, CliError> image_from_volume(const Volume& volume, const RenderArgs& args) {
  if (args.size < 64 || args.size > 8192 || args.range_fraction < 1 || args.range_fraction > 100) {
    return fail(usage(RENDER_BOUNDS_MESSAGE));
  }
  size_t index = 0;
  if (args.sweep) {
    if (*args.sweep >= volume.sweeps.size()) return fail(usage("sweep index out of range"));
    index = *args.sweep;
  } else {
    bool found = false;
    for (size_t i = 0; i < volume.sweeps.size() && !found; ++i) {
      if (field_of_sweep(volume.sweeps[i], args.field)) {
        index = i;
        found = true;
      }
    }
    if (!found) return fail(usage("no sweep has the requested field"));
  }
  // Without args.sweep this repeats the lookup that just succeeded, so the refusal below is
  // reached only for a sweep the caller named.
  auto name = field_of_sweep(volume.sweeps[index], args.field);
  if (!name) return fail(usage("requested field is not in this sweep"));
  std::optional<ColorTable> palette;
  if (args.palette) {
    MIRVOK_TRY_ASSIGN(palette, load_palette(*args.palette));
  }
  const ColorTable* table = palette ? &*palette : nullptr;
  if (args.dealias) {
    // dealias changes the sweep in place, so it gets a clone, and render_image must draw from that
    // clone because the new field is not in volume.
    Volume copy = volume.clone();
    MIRVOK_TRY_ASSIGN(auto drawn, dealias(copy.sweeps, index, *name));
    return render_image(copy, index, drawn, args.size, args.range_fraction, table);
  }
  return render_image(volume, index, *name, args.size, args.range_fraction, table);
}

}  // namespace mirvok_radar_cli::render
