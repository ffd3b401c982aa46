// The process command's data: its options with their defaults and JSON form, the wind profile
// for the volume dealiaser, the 45-entry product catalogue and the report of one run with its
// two JSON forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mirvok_radar_base/json_record.h"
#include "mirvok_radar_base/result.h"

namespace mirvok_radar_cli::process {

// A wind profile: the time it is valid for (RFC 3339 text, parsed only when the volume method
// runs) and (height m above the radar, u m/s east, v m/s north) per level.
struct EnvironmentProfile {
  std::string valid_time;
  std::vector<std::array<float, 3>> levels;

  static const mirvok_radar_base::json_record::Spec<EnvironmentProfile>& json_spec();
  bool operator==(const EnvironmentProfile&) const = default;
};

// Plain data: nothing is checked when it is built or read; the pipeline checks it.
struct ProcessOptions {
  std::vector<std::string> products;          // catalogue ids, any ASCII letter case
  std::optional<std::string> band;            // "s", "c" or "x", any letter case
  std::optional<std::vector<uint64_t>> sweeps;  // sweeps given sweep products; none = all
  bool overwrite = false;
  float threshold_dbz = 18.3f;  // ET, EBASE, EDEPTH
  float height_m = 3000.0f;     // LREF, m above the radar
  std::optional<float> freezing_level_m;
  std::optional<float> minus20c_level_m;
  std::string dealias_method = "region";  // "region", "pyart" or "volume"
  std::optional<EnvironmentProfile> environment;

  // The defaults of every field.
  [[nodiscard]] static ProcessOptions defaults() { return {}; }
  static const mirvok_radar_base::json_record::Spec<ProcessOptions>& json_spec();
  bool operator==(const ProcessOptions&) const = default;
};

// One catalogue entry; `scope` is "sweep" or "column".
struct Product {
  std::string_view id;
  std::string_view name;
  std::string_view scope;
};

// The 45 products: the 30 derived sweep products, then VRADDH, AZ_SHEAR, RAD_DIV and the 12
// column products. Always the same entries in the same order.
[[nodiscard]] std::span<const Product> products();
// The products command's document: an array of {"id", "name", "scope"} objects (the keys sort
// in that order).
[[nodiscard]] nlohmann::json products_json();

// The volume dealiaser's counters and flags, copied from its solution.
struct DealiasDiagnostics {
  uint64_t velocity_tilts = 0;
  uint64_t nodes = 0;
  uint64_t graph_edges = 0;
  uint64_t components = 0;
  uint64_t enumerated_components = 0;
  uint64_t enumeration_beat_heuristic = 0;
  double energy = 0.0;  // null in JSON when not finite
  bool env_profile_used = false;
  bool temporal_prior_used = false;
  uint64_t couplet_masked = 0;
  uint64_t speck_snapped = 0;
  uint64_t patch_changed = 0;
  uint64_t ring_closed = 0;
  uint64_t patch_reverted = 0;
  uint64_t box_moved = 0;
  uint64_t plane_moved = 0;
  uint32_t repair_aborts = 0;
  // The last check against the raw velocity's jumps, summed over tilts.
  uint64_t guard_patches_moved = 0;
  uint64_t guard_gates_moved = 0;
  uint64_t guard_reverted_tilts = 0;  // tilts put back to their raw velocity

  bool operator==(const DealiasDiagnostics&) const = default;
};

// What the last check against the raw velocity's jumps did to one sweep's dealiased velocity:
// patches moved by whole intervals, or the sweep put back to its raw values.
struct DealiasGuard {
  uint64_t sweep = 0;
  uint64_t patches_moved = 0;
  uint64_t gates_moved = 0;
  bool reverted = false;

  bool operator==(const DealiasGuard&) const = default;
};

// A product not made: on a sweep, or (no sweep index) on the volume.
struct Unavailable {
  std::optional<uint64_t> sweep;
  std::string product;
  std::string reason;

  bool operator==(const Unavailable&) const = default;
};

// A product made on a sweep from one of the sweep's fields: VRADDH dealiased from VEL (a sweep
// may hold VEL and VE), or a product named after its input (DBZH_TEX from DBZH).
struct ProductSource {
  uint64_t sweep = 0;
  std::string product;  // catalogue id
  std::string field;    // the field inserted
  std::string input;    // the field it was made from

  bool operator==(const ProductSource&) const = default;
};

// A product not made on a sweep because the sweep already held its output field and overwrite
// was off; `skipped_existing` lists the field, this the product it belongs to.
struct ProductKept {
  uint64_t sweep = 0;
  std::string product;
  std::string field;

  bool operator==(const ProductKept&) const = default;
};

struct ProcessReport {
  std::vector<std::pair<uint64_t, std::string>> inserted;  // in insertion order
  std::vector<std::pair<uint64_t, std::string>> skipped_existing;
  std::vector<Unavailable> unavailable;
  std::optional<DealiasDiagnostics> dealias_diagnostics;  // only when the volume method ran
  std::vector<DealiasGuard> dealias_guard;  // sweeps the check acted on, any method, in sweep order
  std::vector<ProductSource> sources;       // in insertion order
  std::vector<ProductKept> kept_existing;   // in report order; not printed (see skipped_existing)
  // Said to the caller beside the report, as the products not made are (standard error, Python
  // warnings), and not part of it: a previous volume the dealiaser could not use.
  std::vector<std::string> warnings;

  bool operator==(const ProcessReport&) const = default;
};

// The diagnostics object, members sorted by key.
[[nodiscard]] nlohmann::json diagnostics_json(const DealiasDiagnostics& d);
// The guard's actions: one {"gates_moved", "patches_moved", "reverted", "sweep"} object each.
[[nodiscard]] nlohmann::json guard_json(const std::vector<DealiasGuard>& guard);
// The sources: one {"field", "input", "product", "sweep"} object each.
[[nodiscard]] nlohmann::json sources_json(const std::vector<ProductSource>& sources);
// The report as a JSON value (members sorted by key), as the command line prints it.
[[nodiscard]] nlohmann::json report_json(const ProcessReport& report);
// The report as compact text, members in declaration order, as the Python function returns it.
[[nodiscard]] std::string report_json_text(const ProcessReport& report);

// The JSON reader's refusal of an options or profile text: its message and, when known, the
// 1-based line and column (`display()` joins them).
using OptionsError = mirvok_radar_base::json_record::ReadError;

// An object of the ten fields (each optional) or an array of at most ten values in declaration
// order; unknown and repeated members are refused.
[[nodiscard]] mirvok_radar_base::Result<ProcessOptions, OptionsError> read_process_options(std::string_view text);
// An object with exactly "valid_time" and "levels", or a two-element array in that order.
[[nodiscard]] mirvok_radar_base::Result<EnvironmentProfile, OptionsError> read_environment_profile(
    std::string_view text);

}  // namespace mirvok_radar_cli::process
