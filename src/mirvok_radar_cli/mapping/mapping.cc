// The section and grid commands: option checks, the section and grid operations, units, the
// streamed result documents and the command driver.
#include "mirvok_radar_cli/mapping/mapping.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/output/atomic.h"
#include "mirvok_radar_map/rhi/rhi.h"
#include "mirvok_radar_map/volumetric/section.h"

namespace mirvok_radar_cli::mapping {

namespace {

using mirvok_radar_base::fail;
using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::Quantity;
namespace grid_ns = mirvok_radar_map::grid;
namespace json_record = mirvok_radar_base::json_record;
namespace volumetric = mirvok_radar_map::volumetric;

// Equal to 2048 x 2048. The usage message in section() spells this number out, so the two have to
// change together.
constexpr uint64_t MAX_SECTION_SAMPLES = 4194304;

// Marks an error as the caller's to correct, as opposed to Kind::Failed, which is used when valid
// options yield no result or the output cannot be written.
CliError usage(std::string message) { return CliError::of(CliError::Kind::Usage, std::move(message)); }

// A field's own units attribute, else its known name's; none for an unknown name without one.
std::optional<std::string> units_of(const Field& field) {
  if (field.attrs.units) return *field.attrs.units;
  if (const auto* info = field.name.info()) return std::string(info->wmo_units);
  return std::nullopt;
}

bool finite_f(float v) { return std::isfinite(v); }

// A TextOut over an atomic file's temporary sibling.
class AtomicText final : public mirvok_radar_base::TextOut {
 public:
  explicit AtomicText(output::AtomicFile& file) : file_(file) {}
  // Passes the bytes on by length, with no terminator needed. The text reaches the temporary
  // sibling only; the final name appears when run() commits the file, which must outlive this
  // sink.
  mirvok_radar_base::Status<std::error_code> write(std::string_view text) override {
    return file_.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

 private:
  output::AtomicFile& file_;
};

// The values as one JSON array, each widened to double. Blocks of values are formatted in
// parallel, a bounded window at a time, and handed on in order as ready element text (the
// document is compact, so the stream needs no per-element layout).
template <class T>
void numbers(mirvok_radar_base::JsonStream& out, std::span<const T> values) {
  constexpr size_t BLOCK = 16384;
  out.begin_array();
  // Rounds up so that a short last block is counted: 40000 values make 3 blocks of 16384, 16384
  // and 7232. An empty span makes none and prints as an empty array.
  const size_t blocks = (values.size() + BLOCK - 1) / BLOCK;
  // Four blocks per available thread keep the workers busy while limiting how much formatted text
  // is held at once. With 8 threads that is 32 blocks, or 524288 values, per window.
  const size_t window = 4 * static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  // The strings are reused from one window to the next, so their storage is not allocated anew for
  // each block. There are never more of them than blocks.
  std::vector<std::string> text(std::min(window, blocks));
  for (size_t first = 0; first < blocks; first += window) {
    const size_t count = std::min(window, blocks - first);
    // Each task writes only its own text[k] and reads shared values, so no lock is needed. The
    // stream is not touched until parallel_for has returned.
    tbb::parallel_for(size_t{0}, count, [&](size_t k) {
      std::string& t = text[k];
      const size_t begin = (first + k) * BLOCK;
      const size_t end = std::min(values.size(), begin + BLOCK);
      // Each number with its comma laid out in place, in room for the longest.
      t.resize_and_overwrite((end - begin) * (mirvok_radar_base::JSON_NUMBER_MAX_CHARS + 1), [&](char* p, size_t) {
        char* q = p;
        for (size_t i = begin; i < end; ++i) {
          // The test uses the index in the whole array, not in the block. Every block after the
          // first therefore starts with a comma, and joining the blocks gives a valid list without
          // a separator step between them.
          if (i != 0) *q++ = ',';
          q += mirvok_radar_base::write_json_number(q, static_cast<double>(values[i]));
        }
        // The room reserved was for the longest possible numbers; this returned length cuts the
        // string down to what was written.
        return static_cast<size_t>(q - p);
      });
    });
    // Blocks may finish in any order, but they are handed on by index, which keeps the array in
    // the order of `values`.
    for (size_t k = 0; k < count; ++k) out.raw(text[k]);
  }
  out.end_array();
}

void optional_text(mirvok_radar_base::JsonStream& out, const std::optional<std::string>& text) {
  if (text) {
    out.text(*text);
  } else {
    out.null();
  }
}

}  // namespace

// This has to stay one of the names that grid() compares against, or a grid using it would be
// refused as an unknown weighting.
std::string_view default_weighting() { return "barnes2"; }

// The spec is a function-local static, built once on first use and then shared. Unlike in the grid
// options, no key is marked required: parse_section_options supplies SectionOptions::defaults() as
// the starting values.
const json_record::Spec<SectionOptions>& SectionOptions::json_spec() {
  using S = SectionOptions;
  static const auto s = json_record::spec<S>(
      "SectionOptions", json_record::Unknown::refuse,
      {json_record::field("field", &S::field), json_record::field("start_km", &S::start_km),
       json_record::field("end_km", &S::end_km), json_record::field("width", &S::width, false, "usize"),
       json_record::field("height", &S::height, false, "usize"), json_record::field("top_m", &S::top_m),
       json_record::field("smooth", &S::smooth), json_record::field("rhi_sweep", &S::rhi_sweep, false, "usize"),
       json_record::field("max_range_m", &S::max_range_m)});
  return s;
}

// The fields, shape and limits are required because there is no sensible grid to assume without
// them. The other three may be left out and keep what GridOptions{} holds.
const json_record::Spec<GridOptions>& GridOptions::json_spec() {
  using G = GridOptions;
  static const auto s = json_record::spec<G>(
      "GridOptions", json_record::Unknown::refuse,
      {json_record::field("fields", &G::fields, json_record::required),
       json_record::field("shape", &G::shape, json_record::required, "usize"),
       json_record::field("limits_m", &G::limits_m, json_record::required), json_record::field("origin", &G::origin),
       json_record::field("weighting", &G::weighting), json_record::field("radius_m", &G::radius_m)});
  return s;
}

// Covers the JSON form only: syntax, key names and types. Ranges and combinations of values are
// checked later, in section(), and likewise in grid() for the grid options.
mirvok_radar_base::Result<SectionOptions, CliError> parse_section_options(std::string_view text) {
  auto r = json_record::read<SectionOptions>(text, SectionOptions::defaults());
  if (!r) return fail(usage(r.error().display()));
  return std::move(*r);
}

mirvok_radar_base::Result<GridOptions, CliError> parse_grid_options(std::string_view text) {
  auto r = json_record::read<GridOptions>(text, GridOptions{});
  if (!r) return fail(usage(r.error().display()));
  return std::move(*r);
}

// Checks the options, cuts a panel in one of two ways, then adds the axes and units. Option errors
// come back as usage errors before the panel is computed.
mirvok_radar_base::Result<Section, CliError> section(const Volume& volume, const SectionOptions& o) {
  uint64_t samples = 0;
  // Both sides need at least 2 samples because the axes below divide by width - 1 and height - 1.
  // The product is checked for overflow since a wrapped one could pass the limit: 2^33 x 2^33
  // would wrap to 0 in 64 bits.
  if (o.width < 2 || o.height < 2 || __builtin_mul_overflow(o.width, o.height, &samples) ||
      samples > MAX_SECTION_SAMPLES) {
    return fail(usage("section dimensions must be >=2 and total at most 4194304 samples"));
  }
  if (!finite_f(o.start_km.first) || !finite_f(o.start_km.second) || !finite_f(o.end_km.first) ||
      !finite_f(o.end_km.second) || !finite_f(o.top_m) || !finite_f(o.max_range_m) || !(o.top_m > 0.0f) ||
      !(o.max_range_m > 0.0f)) {
    return fail(usage("section coordinates must be finite and heights/range positive"));
  }
  const FieldName name = FieldName::parse(o.field);
  // The first sweep that carries the field supplies the quantity for the vertical cut and the
  // units of the result. Later sweeps are not consulted for either.
  const Field* found = nullptr;
  for (const auto& sweep : volume.sweeps) {
    if ((found = sweep.field(name)) != nullptr) break;
  }
  if (found == nullptr) return fail(usage(fmt::format("no field {}", o.field)));
  // The narrowing loses nothing: with the other side at least 2 and the total limited, neither
  // side can exceed 2097152.
  const auto width = static_cast<uint32_t>(o.width);
  const auto height = static_cast<uint32_t>(o.height);

  std::optional<volumetric::SectionPanel> panel;
  // A chosen RHI sweep is drawn by itself out to max_range_m, and the endpoints and smoothing are
  // not used. Otherwise the cut runs through the whole volume between the endpoints, and
  // max_range_m is not used. The finite and positive checks above apply in both cases.
  if (o.rhi_sweep) {
    if (*o.rhi_sweep >= volume.sweeps.size()) return fail(usage("RHI sweep index out of range"));
    const auto& sweep = volume.sweeps[*o.rhi_sweep];
    if (!mirvok_radar_map::rhi::sweep_looks_like_rhi(sweep)) return fail(usage("selected sweep is not an RHI"));
    const Field* field = sweep.field(name);
    if (field == nullptr) return fail(usage("RHI sweep lacks requested field"));
    panel = mirvok_radar_map::rhi::rhi_panel(sweep, *field, width, height, o.top_m, o.max_range_m);
  } else {
    // Equal endpoints would give a line of no length. The check sits in this branch because an RHI
    // panel does not depend on the endpoints.
    if (o.start_km == o.end_km) return fail(usage("section endpoints must differ"));
    panel = volumetric::field_section_with_smoothing(volume, name, volumetric::value_class_of(found->quantity), width,
                                                     height, o.start_km, o.end_km, o.top_m, o.smooth);
  }
  // Both ways of cutting report missing geometry as an empty panel. The options themselves were
  // acceptable, so this is a failure and not a usage error.
  if (!panel) return fail(CliError::of(CliError::Kind::Failed, "no usable geometry for this section"));

  Section s;
  // Rows come first: height, then width.
  s.shape = {o.height, o.width};
  s.field = o.field;
  s.units = units_of(*found);
  s.height_m.reserve(height);
  for (uint32_t i = 0; i < height; ++i) {
    // Row 0 is the top of the section and the last row is at 0 m. With 5 rows and top_m 20000 the
    // heights are 20000, 15000, 10000, 5000 and 0.
    s.height_m.push_back((1.0f - static_cast<float>(i) / static_cast<float>(height - 1)) * o.top_m);
  }
  s.distance_m.reserve(width);
  for (uint32_t j = 0; j < width; ++j) {
    // Distances run from 0 in the first column to the panel's full extent in the last: 5 columns
    // over 100000 m are 25000 m apart.
    s.distance_m.push_back(static_cast<float>(j) * panel->extent_m / static_cast<float>(width - 1));
  }
  s.values = std::move(panel->values);
  return s;
}

// Runs the option checks before the expensive gridding, then translates the options into grid
// parameters. The volumes are borrowed and must stay alive for the call.
mirvok_radar_base::Result<CartesianGrid, CliError> grid(std::span<const Volume* const> volumes, const GridOptions& o) {
  bool duplicate = false;
  for (size_t i = 0; i < o.fields.size() && !duplicate; ++i) {
    for (size_t j = 0; j < i; ++j) duplicate = duplicate || o.fields[i] == o.fields[j];
  }
  if (o.fields.empty() || duplicate) return fail(usage("select at least one field, without duplicates"));
  for (const auto& [lower, upper] : o.limits_m) {
    // Equal limits pass this test. A NaN or an infinite limit does not.
    if (!std::isfinite(lower) || !std::isfinite(upper) || !(lower <= upper)) {
      return fail(usage("grid limits must be finite and increasing"));
    }
  }
  if (o.origin) {
    const auto [lat, lon, alt] = *o.origin;
    // The comparisons are written as negated ranges so that a NaN latitude or longitude fails them
    // too. Longitudes counted from -180 to 180 and from 0 to 360 both fit the range; altitude only
    // has to be finite.
    if (!(lat >= -90.0 && lat <= 90.0) || !(lon >= -360.0 && lon <= 360.0) || !std::isfinite(alt)) {
      return fail(usage("invalid grid origin"));
    }
  }
  if (o.radius_m && !(std::isfinite(*o.radius_m) && *o.radius_m > 0.0f)) {
    return fail(usage("radius_m must be finite and positive"));
  }
  for (const auto& f : o.fields) {
    if (f == "x" || f == "y" || f == "z" || f == "ROI" || f == "crs") {
      return fail(usage("ROI, x, y, z, and crs are reserved grid output names"));
    }
  }
  // With no volume at all the field search below has nothing to look in: say so instead.
  if (volumes.empty()) return fail(usage(grid_ns::GridError{grid_ns::GridError::Kind::NoVolumes}.message()));
  // Built in the order of the requested fields. A field is accepted if one sweep of one volume has
  // it, so volumes that lack it may still take part for the other fields.
  std::vector<FieldName> names;
  for (const auto& f : o.fields) {
    FieldName name = FieldName::parse(f);
    bool present = false;
    for (const Volume* v : volumes) {
      for (const auto& sweep : v->sweeps) present = present || sweep.field(name) != nullptr;
    }
    if (!present) return fail(usage(fmt::format("no source has field {}", f)));
    names.push_back(std::move(name));
  }
  grid_ns::GridParams params;
  if (o.weighting == "barnes2") {
    params.weighting = grid_ns::GridWeighting::Barnes2;
  } else if (o.weighting == "barnes") {
    params.weighting = grid_ns::GridWeighting::Barnes;
  } else if (o.weighting == "cressman") {
    params.weighting = grid_ns::GridWeighting::Cressman;
  } else if (o.weighting == "nearest") {
    params.weighting = grid_ns::GridWeighting::Nearest;
  } else {
    return fail(usage("unknown grid weighting"));
  }
  // A given radius applies as one constant radius of influence. Without it the beam-based setting
  // with these fixed parameters is used.
  if (o.radius_m) {
    params.roi = grid_ns::RoiConstant{*o.radius_m};
  } else {
    params.roi = grid_ns::RoiBeam{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 250.0f};
  }
  params.distance_factors = {1.0f, 1.0f, 1.0f};
  grid_ns::GridGeometry geometry;
  geometry.origin = o.origin;
  geometry.shape = {static_cast<size_t>(o.shape[0]), static_cast<size_t>(o.shape[1]), static_cast<size_t>(o.shape[2])};
  geometry.limits = o.limits_m;
  auto result = grid_ns::grid_from_volumes(volumes, names, geometry, params);
  // Whatever the gridding step rejects is reported as a usage error as well, with its own message.
  if (!result) return fail(usage(result.error().message()));
  return std::move(*result);
}

// Returns one entry per grid field, in the order of g.fields; write_grid_document relies on that
// matching index. Volumes are searched in the order given, so the first one that can name units
// decides.
std::vector<std::optional<std::string>> grid_units(std::span<const Volume* const> volumes, const CartesianGrid& g) {
  std::vector<std::optional<std::string>> units;
  for (const auto& field : g.fields) {
    std::optional<std::string> decided;
    for (const Volume* v : volumes) {
      for (const auto& sweep : v->sweeps) {
        const Field* f = sweep.field(field.name);
        // A sweep whose field has no known units leaves `decided` empty, and the search goes on to
        // the next sweep and volume. If none has units, the entry stays empty and prints as null.
        if (f != nullptr) decided = units_of(*f);
        if (decided) break;
      }
      if (decided) break;
    }
    units.push_back(std::move(decided));
  }
  return units;
}

// The keys are written out in ascending byte order, as in the grid document, so a new key belongs
// at its sorted place.
void write_section_document(mirvok_radar_base::JsonStream& out, const Section& s) {
  out.begin_object();
  out.key("distance_m");
  numbers(out, std::span<const float>(s.distance_m));
  out.key("field");
  out.text(s.field);
  out.key("height_m");
  numbers(out, std::span<const float>(s.height_m));
  out.key("shape");
  out.begin_array();
  out.unsigned_integer(s.shape.first);
  out.unsigned_integer(s.shape.second);
  out.end_array();
  out.key("units");
  optional_text(out, s.units);
  out.key("values");
  numbers(out, std::span<const float>(s.values));
  out.end_object();
}

// `units` runs parallel to g.fields in its stored order, not in the printed order.
void write_grid_document(mirvok_radar_base::JsonStream& out, const CartesianGrid& g,
                         std::span<const std::optional<std::string>> units) {
  // Members keyed by name print in ascending byte order.
  std::vector<size_t> order(g.fields.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices and leaves the fields in place, so the same `i` still finds both a field and its
  // units. Fields stored as VRADH, DBZH give the order 1, 0 and print DBZH first.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return g.fields[a].name.as_str() < g.fields[b].name.as_str(); });
  out.begin_object();
  out.key("fields");
  out.begin_object();
  for (const size_t i : order) {
    out.key(g.fields[i].name.as_str());
    numbers(out, std::span<const float>(g.fields[i].values));
  }
  out.end_object();
  out.key("origin");
  numbers(out, std::span<const double>(g.origin));
  out.key("roi_m");
  numbers(out, std::span<const float>(g.roi));
  out.key("shape");
  out.begin_array();
  for (const size_t n : g.shape) out.unsigned_integer(n);
  out.end_array();
  out.key("units");
  out.begin_object();
  for (const size_t i : order) {
    out.key(g.fields[i].name.as_str());
    // A units list shorter than the fields gives null for the rest instead of reading past its
    // end.
    if (i < units.size()) {
      optional_text(out, units[i]);
    } else {
      out.null();
    }
  }
  out.end_object();
  out.key("x_m");
  numbers(out, std::span<const double>(g.x));
  out.key("y_m");
  numbers(out, std::span<const double>(g.y));
  out.key("z_m");
  numbers(out, std::span<const double>(g.z));
  out.end_object();
}

// Bounds the size while reading, then checks the encoding before the text goes to the JSON reader,
// so a binary file given by mistake gets an error that names the path.
mirvok_radar_base::Result<std::string, CliError> read_options_file(const std::filesystem::path& path) {
  const std::string shown = open::shown_path(path);
  MIRVOK_TRY_ASSIGN(std::string text,
                    open::read_small_file(path, OPTIONS_LIMIT,
                                          fmt::format("options file is larger than {} bytes", OPTIONS_LIMIT)));
  if (!mirvok_radar_base::is_valid_utf8(text)) {
    return fail(CliError::file(shown, "stream did not contain valid UTF-8"));
  }
  return text;
}

// Runs either command from start to finish: read the options, load the volumes, compute, write the
// document, commit, confirm. Any failure before the commit returns without having put a new
// document at the output path.
mirvok_radar_base::Status<CliError> run(const MappingArgs& args, bool grid_command, mirvok_radar_base::TextOut& out) {
  // The document is one file: a directory in its place is refused before anything is read.
  MIRVOK_TRY(output::refuse_directory_output(args.output));
  // Read ahead of the radar files, so an unreadable options file is reported without loading them.
  MIRVOK_TRY_ASSIGN(const std::string text, read_options_file(args.options));
  open::OpenSettings settings;  // no station, all stations off, no format metadata
  std::vector<open::Loaded> loaded;
  for (const auto& path : args.files) {
    MIRVOK_TRY_ASSIGN(auto input, open::open_path(path, settings));
    for (auto& l : std::move(input).into_volumes()) loaded.push_back(std::move(l));
  }
  // The pointers are taken only after `loaded` is complete, because a later push_back could move
  // its elements and leave them dangling. `loaded` has to outlive every use of `volumes`.
  std::vector<const Volume*> volumes;
  for (const auto& l : loaded) volumes.push_back(&l.volume);

  // Exactly one of these two is set by the branches below, and the choice of document writer
  // further down depends on `gridded` alone.
  std::optional<Section> cut;
  std::optional<CartesianGrid> gridded;
  std::vector<std::optional<std::string>> units;
  if (grid_command) {
    MIRVOK_TRY_ASSIGN(const auto options, parse_grid_options(text));
    MIRVOK_TRY_ASSIGN(gridded, grid(volumes, options));
    units = grid_units(volumes, *gridded);
  } else {
    // Counts volumes and not files, since a single file can hold several.
    if (volumes.size() != 1) return fail(usage("section requires exactly one volume"));
    MIRVOK_TRY_ASSIGN(const auto options, parse_section_options(text));
    MIRVOK_TRY_ASSIGN(cut, section(*volumes[0], options));
  }

  // The output is created only now that the result exists; the document streams into it.
  MIRVOK_TRY_ASSIGN(auto file, output::AtomicFile::create(args.output, args.force));
  AtomicText sink(file);
  // numbers() hands over ready text without any layout, so this stream has to stay in its compact
  // form.
  mirvok_radar_base::JsonStream json(sink, false);
  if (gridded) {
    write_grid_document(json, *gridded, units);
  } else {
    write_section_document(json, *cut);
  }
  // The document writers return nothing, so this is where a write error met while streaming comes
  // to light. It must be checked before the commit, or a truncated document could take the final
  // name.
  if (auto written = json.finish(); !written) {
    return fail(CliError::of(CliError::Kind::Failed, written.error().message()));
  }
  MIRVOK_TRY(std::move(file).commit());
  // The document is already in place here. If the confirmation cannot be printed, the command
  // reports an output error with the cause, but the file remains.
  if (auto printed = out.write(fmt::format("wrote {}\n", open::shown_path(args.output))); !printed) {
    CliError e;
    e.kind = CliError::Kind::Output;
    e.io = printed.error();
    return fail(e);
  }
  return {};
}

}  // namespace mirvok_radar_cli::mapping
