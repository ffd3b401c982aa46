// The process command's pipeline: option checks, the copy, sweep derivation, velocity products
// and column products, each new field inserted into the copy and reported.
#include "mirvok_radar_cli/process/pipeline.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "mirvok_radar_base/quoted.h"
#include "mirvok_radar_base/text.h"
#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_correct/dealias.h"
#include "mirvok_radar_correct/dealias_pyart.h"
#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"
#include "mirvok_radar_correct/velocity.h"
#include "mirvok_radar_map/volumetric/column.h"
#include "mirvok_radar_map/volumetric/products.h"
#include "mirvok_radar_retrieve/shear/llsd.h"
#include "mirvok_radar_retrieve/sweep/catalogue.h"
#include "mirvok_radar_retrieve/sweep/derive.h"
#include "mirvok_radar_retrieve/volume/columns.h"
#include "mirvok_radar_retrieve/volume/products.h"

namespace mirvok_radar_cli::process {

namespace {

using mirvok_radar_base::fail;
using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::Instant;
using mirvok_radar_core::model::Quantity;
namespace derive = mirvok_radar_retrieve::sweep;
namespace v4 = mirvok_radar_correct::dealias_v4;
namespace columns = mirvok_radar_map::volumetric;
namespace vcol = mirvok_radar_retrieve::volume;

// Makes the requested products on a copy of the input volume and records what became of each one.
// Options are checked first; then each selected sweep gets its derived products and after them its
// velocity products, and the column products come last. Sweep and velocity products read the copy
// as it grows, while the volume dealiaser and the column products read the untouched input. Bad
// options end the run as usage errors, a product that cannot be made becomes an entry in the
// report, and a field that cannot be added or sealed fails the run.
CliError usage(std::string message) { return CliError::of(CliError::Kind::Usage, std::move(message)); }

using mirvok_radar_base::ascii_lower;
using mirvok_radar_base::equal_ignoring_ascii_case;

// Changes the bytes a to z and no others, whatever the locale. The ids that process compares
// exactly are upper case, so "vraddh" has to become "VRADDH" before the lookup.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// RFC 3339 "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" as a UTC instant; the faults are
// described the way date-time parsers commonly word them.
mirvok_radar_base::Result<Instant, std::string> parse_valid_time(std::string_view text) {
  constexpr std::string_view INVALID = "input contains invalid characters";
  constexpr std::string_view SHORT = "premature end of input";
  constexpr std::string_view RANGE = "input is out of range";
  size_t at = 0;
  // Reads exactly n digits into out and returns nothing on success or the fault otherwise. Running
  // out of text and meeting a wrong character are different faults, and the bounds test comes
  // before each read.
  auto digits = [&](size_t n, int& out) -> std::optional<std::string_view> {
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (at >= text.size()) return SHORT;
      const char c = text[at];
      if (c < '0' || c > '9') return INVALID;
      out = out * 10 + (c - '0');
      ++at;
    }
    return std::nullopt;
  };
  auto expect = [&](std::string_view allowed) -> std::optional<std::string_view> {
    if (at >= text.size()) return SHORT;
    if (allowed.find(text[at]) == std::string_view::npos) return INVALID;
    ++at;
    return std::nullopt;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // A braced list is evaluated left to right, which the shared position depends on. All steps run
  // before the loop looks at any result, even after one has failed; the loop then returns the
  // first fault, so later ones do not matter. For "2021-1" the month reads one digit, hits the end
  // and gives "premature end of input".
  for (auto step : {digits(4, year), expect("-"), digits(2, month), expect("-"), digits(2, day), expect("Tt "),
                    digits(2, hour), expect(":"), digits(2, minute), expect(":"), digits(2, second)}) {
    if (step) return fail(std::string(*step));
  }
  uint32_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the ninth are consumed but dropped, which also keeps nanos within 32 bits.
      if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return fail(std::string(at >= text.size() ? SHORT : INVALID));
    // Scales a short fraction to nanoseconds: ".5" leaves nanos at 5 with one digit counted, and
    // eight multiplications make it 500000000.
    for (size_t i = count; i < 9; ++i) nanos *= 10;
  }
  // The zone is mandatory, so a time that ends after its seconds or fraction is too short.
  if (at >= text.size()) return fail(std::string(SHORT));
  int64_t offset_s = 0;
  const char zone = text[at++];
  if (zone == 'Z' || zone == 'z') {
  } else if (zone == '+' || zone == '-') {
    int oh = 0, om = 0;
    for (auto step : {digits(2, oh), expect(":"), digits(2, om)}) {
      if (step) return fail(std::string(*step));
    }
    if (oh > 23 || om > 59) return fail(std::string(RANGE));
    // The sign is that of the text, so "+02:00" gives 7200 and "-02:00" gives -7200. The offset is
    // subtracted later to reach UTC.
    offset_s = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
  } else {
    return fail(std::string(INVALID));
  }
  if (at != text.size()) return fail(std::string("trailing input"));
  // The day is tested against 31 whatever the month; a refusal by from_civil is handled separately
  // below. Second 60 is let through for a leap second.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return fail(std::string(RANGE));
  }
  // A leap second is written as 60 in the local time of its offset.
  const auto local = Instant::from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                                         static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                                         static_cast<unsigned>(std::min(second, 59)), nanos);
  if (!local) return fail(std::string(RANGE));
  // Local time minus the offset is UTC: 12:00:00+02:00 becomes 10:00:00Z. The shift can leave the
  // range an Instant holds, so the result is tested before it is used.
  auto utc = local->plus_nanos(-offset_s * Instant::NANOS_PER_SECOND);
  // Second 60 was lowered to 59 for from_civil, and the missing second is put back here: 23:59:60Z
  // becomes 00:00:00Z of the next day.
  if (utc && second == 60) utc = utc->plus_nanos(Instant::NANOS_PER_SECOND);
  if (!utc) return fail(std::string(RANGE));
  return *utc;
}

DealiasDiagnostics diagnostics_of(const v4::V4VolumeSolution& s) {
  DealiasDiagnostics d;
  d.velocity_tilts = s.velocity_tilts;
  d.nodes = s.nodes;
  d.graph_edges = s.graph_edges;
  d.components = s.components;
  d.enumerated_components = s.enumerated_components;
  d.enumeration_beat_heuristic = s.enumeration_beat_heuristic;
  d.energy = s.energy;
  d.env_profile_used = s.env_profile_used;
  d.temporal_prior_used = s.temporal_prior_used;
  d.couplet_masked = s.couplet_masked;
  d.speck_snapped = s.speck_snapped;
  d.patch_changed = s.patch_changed;
  d.ring_closed = s.ring_closed;
  d.patch_reverted = s.patch_reverted;
  d.box_moved = s.box_moved;
  d.plane_moved = s.plane_moved;
  d.repair_aborts = s.repair_aborts;
  // The guard counters exist per tilt, so the totals are summed here. A sweep without a solution
  // has an empty entry and adds nothing; reverted is a flag and adds 0 or 1, which turns the sum
  // into a count of tilts.
  for (const auto& tilt : s.tilts) {
    if (!tilt) continue;
    d.guard_patches_moved += tilt->guard.patches_moved;
    d.guard_gates_moved += tilt->guard.gates_moved;
    d.guard_reverted_tilts += tilt->guard.reverted;
  }
  return d;
}

// VRADDH_CONFIDENCE: the dealiased field's layout, one float per confidence byte.
Field confidence_field(const Field& dealiased, const std::vector<uint8_t>& confidence) {
  Field f = Field::make(FieldName::parse("VRADDH_CONFIDENCE"), dealiased.first_gate, dealiased.gate_stride,
                        dealiased.gates, mirvok_radar_core::model::FieldData());
  // Rows, gates and absent rows are copied so that a confidence value sits at the same row and
  // gate as its velocity. This needs the confidence vector to hold one byte per cell in the order
  // of the dealiased field.
  f.rows = dealiased.rows;
  f.gates = dealiased.gates;
  f.absent_rows = dealiased.absent_rows;
  f.polarization = dealiased.polarization;
  f.quantity = Quantity::Other;
  f.attrs.qualified_variables = {FieldName::parse("VRADDH")};
  f.attrs.long_name = "Dealiasing branch confidence: 0 no opinion, 255 decisive";
  f.attrs.units = "1";
  mirvok_radar_core::model::FloatData<float> data;
  // Each byte is converted to a float of the same value, so 255 becomes 255.0 with no scaling.
  data.values.assign(confidence.begin(), confidence.end());
  f.data = mirvok_radar_core::model::FieldData(std::move(data));
  return f;
}

// Why the volume dealiaser leaves a previous volume out, none when it takes it: "the previous
// volume (2021-12-19T06:12:00Z) is not earlier than the volume (2021-12-19T06:06:00Z) and was not used".
std::optional<std::string> previous_left_out(const Volume& volume, const Volume& previous) {
  const auto time_of = [](const Volume& v) {
    return mirvok_radar_core::model::time_text(v4::env_profile::volume_time(v));
  };
  const auto radar_of = [](const Volume& v) { return "radar " + mirvok_radar_base::quoted(v.instrument_name()); };
  const auto said = [](const std::string& previous_shown, std::string_view relation, const std::string& volume_shown) {
    return fmt::format("the previous volume ({}) {} the volume ({}) and was not used", previous_shown, relation,
                       volume_shown);
  };
  // Each refusal shows the property that caused it: the radar names when the radars differ, the
  // two times otherwise. The 900 s in the last message is plain text and has to be kept in step
  // with the limit in previous_use.
  switch (v4::previous_use(volume, previous)) {
    case v4::PreviousUse::Usable:
      return std::nullopt;
    case v4::PreviousUse::OtherRadar:
      return said(radar_of(previous), "is not from the radar of", radar_of(volume));
    case v4::PreviousUse::NotEarlier:
      return said(time_of(previous), "is not earlier than", time_of(volume));
    case v4::PreviousUse::TooOld:
      return said(time_of(previous), "is more than 900 s older than", time_of(volume));
  }
  return std::nullopt;
}

// A binary search, so the set must be sorted and the id spelled exactly as in it. The wanted list
// in process is upper case and sorted for this reason.
bool requested(const std::vector<std::string>& set, std::string_view id) {
  return std::binary_search(set.begin(), set.end(), id);
}

}  // namespace

// Returns the first fault found, so the order of the tests decides which message a caller sees.
// process relies on what is established here: a band is exactly one known letter, and sweep
// indices are unique and inside the volume.
mirvok_radar_base::Status<CliError> check_options(const ProcessOptions& options, size_t sweep_count) {
  if (options.products.empty()) return fail(usage("select at least one product; see `mirvok-radar products`"));
  const auto catalogue = products();
  for (const auto& name : options.products) {
    const bool known = std::any_of(catalogue.begin(), catalogue.end(),
                                   [&](const Product& p) { return equal_ignoring_ascii_case(p.id, name); });
    if (!known) {
      return fail(usage(fmt::format("unknown product {}; see `mirvok-radar products`", mirvok_radar_base::quoted(name))));
    }
  }
  if (options.sweeps) {
    // Sorting a copy puts duplicates next to each other and the largest index last, so one
    // comparison covers the range. [2,0,2] becomes [0,2,2] and is refused, as is [3] for a volume
    // of three sweeps. The test for an empty list must stay first, because back() needs an
    // element.
    auto sorted = *options.sweeps;
    std::sort(sorted.begin(), sorted.end());
    const bool unique = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    if (sorted.empty() || !unique || sorted.back() >= sweep_count) {
      return fail(usage("sweeps must be nonempty, unique indices within the input volume"));
    }
  }
  // A negative reflectivity threshold is allowed, and so is a height of 0.
  if (!std::isfinite(options.threshold_dbz) || !std::isfinite(options.height_m) || options.height_m < 0.0f) {
    return fail(usage("threshold_dbz must be finite; height_m must be finite and nonnegative"));
  }
  for (const auto& level : {options.freezing_level_m, options.minus20c_level_m}) {
    if (level && (!std::isfinite(*level) || *level < 0.0f)) {
      return fail(usage("hail level heights must be finite and nonnegative"));
    }
  }
  // Equal heights are refused too: 3000 and 3000 fail because the upper level must be strictly
  // higher. With just one level given there is nothing to compare.
  if (options.freezing_level_m && options.minus20c_level_m && !(*options.minus20c_level_m > *options.freezing_level_m)) {
    return fail(usage("minus20c_level_m must be above freezing_level_m"));
  }
  // Compared exactly, so "Volume" is refused, unlike products and band where letter case does not
  // matter.
  const auto& method = options.dealias_method;
  if (method != "region" && method != "pyart" && method != "volume") {
    return fail(usage("dealias_method must be region, pyart, or volume"));
  }
  if (options.band) {
    std::string band = *options.band;
    for (char& c : band) c = ascii_lower(c);
    if (band != "s" && band != "c" && band != "x") return fail(usage("band must be s, c, or x"));
  }
  return {};
}

// A sweep product can take its field name from the fields present, so the answer depends on when
// this is called. Any other id is its own field name. The id is compared exactly and must be
// spelled as in the catalogue.
std::string output_name(std::string_view id, std::span<const Field> fields) {
  for (const auto p : derive::all_products()) {
    if (derive::identifier(p) == id) return std::string(derive::field_name_in(p, fields).as_str());
  }
  return std::string(id);
}

// Adds one field, or keeps the existing one of that name when overwrite is off; being kept out
// counts as success. Each success appends to exactly one of inserted and skipped_existing, which
// place relies on to tell the two apart. Pointers to the sweep's fields may be invalid afterwards.
mirvok_radar_base::Status<CliError> insert(std::vector<Sweep>& sweeps, size_t sweep_index, Field field, bool overwrite,
                                           ProcessReport& report) {
  Sweep& sweep = sweeps[sweep_index];
  // Copied now because the field is moved into the sweep before its name goes into the report.
  std::string name(field.name.as_str());
  const auto same = [&](const Field& f) { return f.name == field.name; };
  if (std::any_of(sweep.fields.begin(), sweep.fields.end(), same)) {
    if (!overwrite) {
      report.skipped_existing.emplace_back(sweep_index, std::move(name));
      return {};
    }
    // The old field goes before the new one is added, so a failure after this point leaves the
    // sweep without either. process then returns the error and discards its copy.
    std::erase_if(sweep.fields, same);
  }
  if (auto added = sweep.add_field(std::move(field)); !added) {
    return fail(CliError::of(CliError::Kind::Failed, added.error().message()));
  }
  // The insertion is reported after add_field and seal have both succeeded, so a failed one does
  // not appear in the list.
  if (auto sealed = sweep.seal(); !sealed) return fail(CliError::of(CliError::Kind::Failed, sealed.error().message()));
  report.inserted.emplace_back(sweep_index, std::move(name));
  return {};
}

// The input is left unchanged and the result owns a clone. previous may be null and is accepted
// with the volume method alone.
mirvok_radar_base::Result<Processed, CliError> process(const open::Loaded& input, const ProcessOptions& options,
                                                       const Volume* previous) {
  const Volume& volume = input.volume;
  MIRVOK_TRY(check_options(options, volume.sweeps.size()));

  const bool volume_method = options.dealias_method == "volume";
  std::optional<v4::env_profile::EnvProfile> profile;
  if (volume_method) {
    if (options.environment) {
      // The profile's time is parsed even when no velocity product is requested, so a bad time is
      // refused for every volume run.
      auto valid = parse_valid_time(options.environment->valid_time);
      if (!valid) return fail(usage(fmt::format("invalid environment valid_time: {}", valid.error())));
      profile = v4::env_profile::EnvProfile{options.environment->levels, *valid};
    }
  } else if (previous != nullptr || options.environment) {
    // A previous volume or a profile given with another method is an error, so the caller is not
    // left thinking it was used.
    return fail(usage("previous and environment require dealias_method=volume"));
  }

  derive::RadarBand band = derive::RadarBand::Unknown;
  if (options.band) {
    // Reading the first character is valid because check_options accepted just "s", "c" or "x" in
    // either case, and X is what remains after the other two.
    const char b = ascii_lower((*options.band)[0]);
    band = b == 's' ? derive::RadarBand::S : b == 'c' ? derive::RadarBand::C : derive::RadarBand::X;
  }
  std::vector<derive::DerivedSweepProduct> sweep_products;
  // Walking the catalogue instead of the request gives catalogue order and one entry per product,
  // however often or in whichever letter case it was named.
  for (const auto p : derive::all_products()) {
    const auto id = derive::identifier(p);
    if (std::any_of(options.products.begin(), options.products.end(),
                    [&](const std::string& n) { return equal_ignoring_ascii_case(id, n); })) {
      sweep_products.push_back(p);
    }
  }
  auto config = derive::DerivationConfig::with_products(sweep_products, band);
  config.overwrite = options.overwrite;

  Processed result{open::Loaded{volume.clone(), input.format_metadata, input.label}, ProcessReport{}};
  auto& sweeps = result.output.volume.sweeps;
  ProcessReport& report = result.report;

  // Normalised for requested: ["vil","CREF","VIL"] becomes ["CREF","VIL"]. The sort has to come
  // before unique, which drops neighbouring duplicates and no others.
  std::vector<std::string> wanted;
  for (const auto& n : options.products) wanted.push_back(ascii_upper(n));
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  constexpr std::array<std::string_view, 3> VELOCITY_PRODUCTS{"VRADDH", "AZ_SHEAR", "RAD_DIV"};
  const bool velocity_wanted = std::any_of(VELOCITY_PRODUCTS.begin(), VELOCITY_PRODUCTS.end(),
                                           [&](std::string_view id) { return requested(wanted, id); });
  std::optional<v4::V4VolumeSolution> solution;
  // The whole input volume is solved once, before the sweep loop, and its tilts are then looked up
  // by sweep index. This is skipped when no velocity product would use it, and then neither
  // diagnostics nor a warning about the previous volume appears.
  if (volume_method && velocity_wanted) {
    solution = v4::dealias_volume(volume, previous, profile ? &*profile : nullptr);
    report.dealias_diagnostics = diagnostics_of(*solution);
    if (previous != nullptr) {
      if (auto left_out = previous_left_out(volume, *previous)) report.warnings.push_back(std::move(*left_out));
    }
  }

  std::vector<size_t> selected;
  if (options.sweeps) {
    selected.assign(options.sweeps->begin(), options.sweeps->end());
    // Ascending order keeps the report's per-sweep lists in sweep order, whatever order the caller
    // gave. Uniqueness was checked earlier; a repeated index would process its sweep twice.
    std::sort(selected.begin(), selected.end());
  } else {
    for (size_t i = 0; i < sweeps.size(); ++i) selected.push_back(i);
  }

  // Inserts a product's field and says in the report what became of it: made from `input`
  // (when one field is its input), or kept out by a field of the same name.
  const auto place = [&](size_t i, std::string_view id, Field field,
                         std::optional<std::string> input) -> mirvok_radar_base::Status<CliError> {
    // The length before the insertion is compared with the length after it: growth means an
    // existing field kept this one out, otherwise the new name is the last entry of inserted.
    const size_t skipped = report.skipped_existing.size();
    MIRVOK_TRY(insert(sweeps, i, std::move(field), options.overwrite, report));
    // A reference into one of the two lists is enough, since the entries added below go to other
    // vectors and do not move it.
    const std::string& name = report.skipped_existing.size() > skipped ? report.skipped_existing.back().second
                                                                         : report.inserted.back().second;
    if (report.skipped_existing.size() > skipped) {
      report.kept_existing.push_back({i, std::string(id), name});
    } else if (input) {
      report.sources.push_back({i, std::string(id), name, std::move(*input)});
    }
    return {};
  };

  for (const size_t i : selected) {
    // The names come from the fields the derivation reads, before it adds its own: a new KDP
    // must not rename the KDP_TEX of the sweep's own KDP field. A product named after its
    // input reads the field of that quantity the sweep held on entry.
    struct Naming {
      std::string_view id;
      std::string name;
      std::optional<std::string> input;
    };
    std::vector<Naming> names;
    for (const auto p : config.products) {
      const auto id = derive::identifier(p);
      std::optional<std::string> input;
      // A product without a single input quantity, or whose quantity the sweep lacks, has no input
      // name and so gets no source entry. The name is copied because the derivation may move the
      // fields.
      if (const auto q = derive::input_quantity(p)) {
        if (const Field* f = Sweep::find(sweeps[i].fields, *q)) input = std::string(f->name.as_str());
      }
      names.push_back({id, output_name(id, sweeps[i].fields), std::move(input)});
    }
    const auto naming = [&](std::string_view id) {
      // The result is dereferenced without a test, so each id in the outcome must be one of
      // config.products, spelled as identifier gives it.
      return *std::find_if(names.begin(), names.end(), [&](const Naming& n) { return n.id == id; });
    };
    // This adds its fields to the sweep itself and does not go through insert or place. The loops
    // below therefore copy its outcome into the report, with the names worked out beforehand.
    const auto outcome = derive::derive_sweep_in_place(sweeps[i], config);
    for (const auto id : outcome.inserted) {
      const Naming n = naming(id);
      report.inserted.emplace_back(i, n.name);
      if (n.input) report.sources.push_back({i, std::string(id), n.name, *n.input});
    }
    for (const auto id : outcome.skipped_existing) {
      const Naming n = naming(id);
      report.skipped_existing.emplace_back(i, n.name);
      report.kept_existing.push_back({i, std::string(id), n.name});
    }
    for (const auto id : outcome.unavailable) report.unavailable.push_back({i, std::string(id), std::string(MISSING_SOURCES)});

    for (const auto id : VELOCITY_PRODUCTS) {
      if (!requested(wanted, id)) continue;
      const auto unavailable = [&](std::string_view reason) {
        report.unavailable.push_back({i, std::string(id), std::string(reason)});
      };
      const Sweep& sweep = sweeps[i];
      // Looked up again for each product because the previous insertion may have moved the sweep's
      // fields.
      const Field* velocity = sweep.find(Quantity::RadialVelocity);
      if (velocity == nullptr) {
        unavailable(NO_VELOCITY);
        continue;
      }
      // Without a Nyquist velocity there is no fold interval to unfold by, so the product is
      // reported and the loop goes on to the next one.
      if (!mirvok_radar_correct::median_nyquist_mps(sweep, *velocity)) {
        unavailable(NO_NYQUIST);
        continue;
      }
      const v4::V4TiltSolution* tilt = nullptr;
      std::optional<Field> dealiased;
      mirvok_radar_correct::FoldGuardResult guard;
      if (solution) {
        // The index is tested against the list before the entry is read, and the entry itself may
        // be empty; both cases leave tilt null and the product unavailable.
        if (i < solution->tilts.size() && solution->tilts[i]) tilt = &*solution->tilts[i];
        if (tilt == nullptr) {
          unavailable(NO_VOLUME_SOLUTION);
          continue;
        }
        // Cloned because the same solution serves up to three products of this sweep, and VRADDH
        // moves its field away. The other two methods dealias anew for each product.
        dealiased = tilt->field.clone();
        guard = tilt->guard;
      } else if (options.dealias_method == "pyart") {
        dealiased = mirvok_radar_correct::dealias_pyart::dealias_velocity_pyart_region(sweep, *velocity, &guard);
      } else {
        dealiased = mirvok_radar_correct::dealias_velocity(sweep, *velocity, &guard);
      }
      // Each velocity product of the sweep dealiases it the same way: one entry per sweep.
      const bool acted = guard.patches_moved > 0 || guard.reverted;
      // A sweep's velocity products are handled one after another, so comparing with the last
      // entry is enough. If sweep 3 makes both VRADDH and AZ_SHEAR, the second finds 3 already
      // there and adds nothing.
      if (acted && (report.dealias_guard.empty() || report.dealias_guard.back().sweep != i)) {
        report.dealias_guard.push_back({i, guard.patches_moved, guard.gates_moved, guard.reverted});
      }
      std::optional<Field> product;
      std::optional<Field> confidence;
      if (id == "RAD_DIV") {
        product = mirvok_radar_retrieve::shear::llsd_velocity_derivative(sweep, *dealiased, true);
      } else if (id == "AZ_SHEAR") {
        product = mirvok_radar_retrieve::shear::llsd_velocity_derivative(sweep, *dealiased, false);
      } else {
        // The confidence field copies its layout from the dealiased field, so it must be made
        // before the move on the next line. It exists for the volume method alone.
        if (tilt != nullptr) confidence = confidence_field(*dealiased, tilt->confidence);
        product = std::move(dealiased);
      }
      // Kept aside before the field is moved, to check below whether this very field went in.
      const std::pair<uint64_t, std::string> made{i, std::string(product->name.as_str())};
      // Taken before the insertion, which may move the sweep's fields.
      std::string input(velocity->name.as_str());
      MIRVOK_TRY(place(i, id, std::move(*product), std::move(input)));
      // Confidence is added when the VRADDH of this run went in. If an existing VRADDH was kept,
      // confidence for a different field would mislead. It goes through insert, so it is listed as
      // inserted or skipped but has no source or kept entry.
      if (confidence && std::find(report.inserted.begin(), report.inserted.end(), made) != report.inserted.end()) {
        MIRVOK_TRY(insert(sweeps, i, std::move(*confidence), options.overwrite, report));
      }
    }
  }

  // Column products follow catalogue order, not the order of the request. They are computed from
  // the input volume, so fields made above do not feed them and options.sweeps does not limit
  // them.
  for (const auto& entry : products()) {
    if (entry.scope != "column" || !requested(wanted, entry.id)) continue;
    const std::string_view id = entry.id;
    const bool volume_columns = id == "EBASE" || id == "EDEPTH" || id == "HMAX" || id == "LREF";
    // The two groups choose their base sweep with different functions, so their fields can land on
    // different sweeps of one volume. The index comes from the input but is used on the copy,
    // which holds the same sweeps in the same order.
    const auto base = volume_columns ? vcol::reflectivity_column_base_sweep(volume) : columns::column_base_sweep(volume);
    if (!base) {
      report.unavailable.push_back({std::nullopt, std::string(id), std::string(NO_BASE_SWEEP)});
      continue;
    }
    std::optional<Field> field;
    const auto& h0 = options.freezing_level_m;
    const auto& h20 = options.minus20c_level_m;
    if (id == "CREF") {
      field = columns::composite_reflectivity(volume);
    } else if (id == "ET") {
      field = columns::echo_top(volume, options.threshold_dbz);
    } else if (id == "VIL") {
      field = columns::vil(volume);
    } else if (id == "VILD") {
      field = columns::vil_density(volume);
    } else if (id == "SHI" || id == "MESH" || id == "POSH") {
      // These three need both heights. If one is missing the field stays empty and the product is
      // reported with COLUMN_FAILED, just as when the computation gives nothing.
      if (h0 && h20) {
        if (auto hail = columns::hail(volume, *h0, *h20)) {
          // One call yields all three fields, and the one asked for is moved out of the local
          // result. Requesting all three runs the computation three times.
          field = std::move(id == "SHI" ? hail->shi : id == "MESH" ? hail->mesh : hail->posh);
        }
      }
    } else if (id == "POH") {
      // POH needs the freezing level alone, so it can succeed where SHI, MESH and POSH are
      // unavailable.
      if (h0) field = columns::poh(volume, *h0);
    } else if (id == "EBASE") {
      field = vcol::echo_boundary(volume, false, options.threshold_dbz);
    } else if (id == "EDEPTH") {
      field = vcol::echo_depth(volume, options.threshold_dbz);
    } else if (id == "HMAX") {
      field = vcol::height_of_max_reflectivity(volume);
    } else if (id == "LREF") {
      field = vcol::low_level_composite_reflectivity(volume, options.height_m);
    }
    if (!field) {
      // A base sweep was found here, so the entry carries its index, unlike the case above where
      // the volume had none.
      report.unavailable.push_back({*base, std::string(id), std::string(COLUMN_FAILED)});
      continue;
    }
    // No input name is passed, so a column product gets no source entry. If the base sweep already
    // holds a field of this name, the overwrite option decides as it does for the other products.
    MIRVOK_TRY(place(*base, id, std::move(*field), std::nullopt));
  }
  return result;
}

}  // namespace mirvok_radar_cli::process
