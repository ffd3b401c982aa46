// The process command's catalogue and report documents.
#include "mirvok_radar_cli/process/options.h"

#include <cmath>

#include <fmt/format.h>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_retrieve/sweep/catalogue.h"

namespace mirvok_radar_cli::process {

namespace {

namespace sweep = mirvok_radar_retrieve::sweep;

// Assembles the product catalogue, writes a run's report as JSON in two forms, and reads options
// and wind profiles from JSON text. The catalogue is built once from the sweep product list and
// the table below, and the pipeline uses it to check requested names and to walk the column
// products. A report becomes either a value tree with sorted keys or streamed text in a fixed
// order; the text form reuses the tree helpers for its nested parts, so both agree there. Reading
// goes through field tables that say which members exist and which are required.
constexpr std::string_view SWEEP = "sweep";
constexpr std::string_view COLUMN = "column";

// The order here is also the order in which process makes and reports the column products. A
// COLUMN id also needs its own branch in process: without one its field stays empty and the
// product is reported as unavailable.
constexpr std::array<Product, 15> FURTHER{{
    {"VRADDH", "Dealiased radial velocity", SWEEP},
    {"AZ_SHEAR", "Azimuthal shear", SWEEP},
    {"RAD_DIV", "Radial divergence", SWEEP},
    {"CREF", "Composite reflectivity", COLUMN},
    {"ET", "Echo top", COLUMN},
    {"VIL", "Vertically integrated liquid", COLUMN},
    {"VILD", "VIL density", COLUMN},
    {"SHI", "Severe hail index", COLUMN},
    {"MESH", "Maximum estimated size of hail (Witt et al. 1998)", COLUMN},
    {"POSH", "Probability of severe hail", COLUMN},
    {"POH", "Probability of hail", COLUMN},
    {"EBASE", "Echo base", COLUMN},
    {"EDEPTH", "Echo depth", COLUMN},
    {"HMAX", "Height of maximum reflectivity", COLUMN},
    {"LREF", "Low-level composite reflectivity", COLUMN},
}};

// The size is fixed at compile time, so all_products() must yield exactly PRODUCT_COUNT items:
// more would write past the end, fewer would leave blank entries. With 30 sweep products they take
// indices 0 to 29 and FURTHER takes 30 to 44. The entries hold views, so the text behind
// identifier and long_name must outlive the catalogue.
std::array<Product, sweep::PRODUCT_COUNT + FURTHER.size()> make_catalogue() {
  std::array<Product, sweep::PRODUCT_COUNT + FURTHER.size()> all{};
  size_t i = 0;
  for (const auto p : sweep::all_products()) all[i++] = Product{sweep::identifier(p), sweep::long_name(p), SWEEP};
  for (const auto& p : FURTHER) all[i++] = p;
  return all;
}

// Streams the same shape that pairs_json builds, such as [[0,"VRADDH"],[2,"CREF"]], and [] for an
// empty list. A change to one needs the same change in the other.
void write_pairs(mirvok_radar_base::JsonStream& out, const std::vector<std::pair<uint64_t, std::string>>& pairs) {
  out.begin_array();
  for (const auto& [sweep_index, name] : pairs) {
    out.begin_array();
    out.unsigned_integer(sweep_index);
    out.text(name);
    out.end_array();
  }
  out.end_array();
}

nlohmann::json pairs_json(const std::vector<std::pair<uint64_t, std::string>>& pairs) {
  auto a = nlohmann::json::array();
  for (const auto& [sweep_index, name] : pairs) a.push_back(nlohmann::json::array({sweep_index, name}));
  return a;
}

}  // namespace

namespace json_record = mirvok_radar_base::json_record;

std::span<const Product> products() {
  // Built on the first call, which C++ makes safe across threads, and kept until the process ends,
  // so the returned span does not dangle.
  static const auto catalogue = make_catalogue();
  return catalogue;
}

nlohmann::json products_json() {
  auto a = nlohmann::json::array();
  for (const auto& p : products()) {
    nlohmann::json entry;
    entry["id"] = std::string(p.id);
    entry["name"] = std::string(p.name);
    entry["scope"] = std::string(p.scope);
    a.push_back(std::move(entry));
  }
  return a;
}

nlohmann::json diagnostics_json(const DealiasDiagnostics& d) {
  nlohmann::json o = nlohmann::json::object();
  o["velocity_tilts"] = d.velocity_tilts;
  o["nodes"] = d.nodes;
  o["graph_edges"] = d.graph_edges;
  o["components"] = d.components;
  o["enumerated_components"] = d.enumerated_components;
  o["enumeration_beat_heuristic"] = d.enumeration_beat_heuristic;
  // JSON has no NaN or infinity. The null is put into the value itself, so code that inspects the
  // tree sees it as well as code that prints it.
  o["energy"] = std::isfinite(d.energy) ? nlohmann::json(d.energy) : nlohmann::json(nullptr);
  o["env_profile_used"] = d.env_profile_used;
  o["temporal_prior_used"] = d.temporal_prior_used;
  o["couplet_masked"] = d.couplet_masked;
  o["speck_snapped"] = d.speck_snapped;
  o["patch_changed"] = d.patch_changed;
  o["ring_closed"] = d.ring_closed;
  o["patch_reverted"] = d.patch_reverted;
  o["box_moved"] = d.box_moved;
  o["plane_moved"] = d.plane_moved;
  o["repair_aborts"] = d.repair_aborts;
  o["guard_patches_moved"] = d.guard_patches_moved;
  o["guard_gates_moved"] = d.guard_gates_moved;
  o["guard_reverted_tilts"] = d.guard_reverted_tilts;
  return o;
}

nlohmann::json guard_json(const std::vector<DealiasGuard>& guard) {
  auto a = nlohmann::json::array();
  for (const auto& g : guard) {
    nlohmann::json o = nlohmann::json::object();
    o["sweep"] = g.sweep;
    o["patches_moved"] = g.patches_moved;
    o["gates_moved"] = g.gates_moved;
    o["reverted"] = g.reverted;
    a.push_back(std::move(o));
  }
  return a;
}

nlohmann::json sources_json(const std::vector<ProductSource>& sources) {
  auto a = nlohmann::json::array();
  for (const auto& s : sources) {
    nlohmann::json o = nlohmann::json::object();
    o["sweep"] = s.sweep;
    o["product"] = s.product;
    o["field"] = s.field;
    o["input"] = s.input;
    a.push_back(std::move(o));
  }
  return a;
}

nlohmann::json report_json(const ProcessReport& report) {
  nlohmann::json o = nlohmann::json::object();
  // Null when the volume dealiaser did not run, which includes a run with the volume method but no
  // velocity product requested.
  o["dealias_diagnostics"] = report.dealias_diagnostics ? diagnostics_json(*report.dealias_diagnostics) : nullptr;
  o["inserted"] = pairs_json(report.inserted);
  o["skipped_existing"] = pairs_json(report.skipped_existing);
  auto unavailable = nlohmann::json::array();
  for (const auto& u : report.unavailable) {
    // Each entry is [sweep, product, reason]. A column product with no base sweep has no index and
    // gives [null,"CREF",reason].
    unavailable.push_back(nlohmann::json::array(
        {u.sweep ? nlohmann::json(*u.sweep) : nlohmann::json(nullptr), u.product, u.reason}));
  }
  o["unavailable"] = std::move(unavailable);
  o["dealias_guard"] = guard_json(report.dealias_guard);
  o["sources"] = sources_json(report.sources);
  return o;
}

std::string report_json_text(const ProcessReport& report) {
  mirvok_radar_base::StringOut text;
  mirvok_radar_base::JsonStream out(text, false);
  // The order of the key calls is the order in the text, so "inserted" comes first here while the
  // sorted tree starts with "dealias_diagnostics". A member added to report_json has to be added
  // here by hand.
  out.begin_object();
  out.key("inserted");
  write_pairs(out, report.inserted);
  out.key("skipped_existing");
  write_pairs(out, report.skipped_existing);
  out.key("unavailable");
  out.begin_array();
  for (const auto& u : report.unavailable) {
    out.begin_array();
    if (u.sweep) {
      out.unsigned_integer(*u.sweep);
    } else {
      out.null();
    }
    out.text(u.product);
    out.text(u.reason);
    out.end_array();
  }
  out.end_array();
  out.key("dealias_diagnostics");
  if (report.dealias_diagnostics) {
    // Values passed in as trees keep their sorted keys, so the fixed order applies to the outer
    // object alone.
    out.value(diagnostics_json(*report.dealias_diagnostics));
  } else {
    out.null();
  }
  out.key("dealias_guard");
  out.value(guard_json(report.dealias_guard));
  out.key("sources");
  out.value(sources_json(report.sources));
  out.end_object();
  // A StringOut never refuses text.
  (void)out.finish();
  return text.take();
}

const json_record::Spec<EnvironmentProfile>& EnvironmentProfile::json_spec() {
  static const auto s = json_record::spec<EnvironmentProfile>(
      "EnvironmentProfile", json_record::Unknown::refuse,
      {json_record::field("valid_time", &EnvironmentProfile::valid_time, json_record::required),
       json_record::field("levels", &EnvironmentProfile::levels, json_record::required)});
  return s;
}

const json_record::Spec<ProcessOptions>& ProcessOptions::json_spec() {
  using P = ProcessOptions;
  // No field is marked required, so a missing one keeps the value of the record the reader started
  // from. The list order gives the array form its meaning: [["CREF"],"s"] sets products and band,
  // and reordering the entries would change what such input means.
  static const auto s = json_record::spec<P>(
      "ProcessOptions", json_record::Unknown::refuse,
      {json_record::field("products", &P::products), json_record::field("band", &P::band),
       json_record::field("sweeps", &P::sweeps, false, "usize"), json_record::field("overwrite", &P::overwrite),
       json_record::field("threshold_dbz", &P::threshold_dbz), json_record::field("height_m", &P::height_m),
       json_record::field("freezing_level_m", &P::freezing_level_m),
       json_record::field("minus20c_level_m", &P::minus20c_level_m),
       json_record::field("dealias_method", &P::dealias_method), json_record::field("environment", &P::environment)});
  return s;
}

mirvok_radar_base::Result<ProcessOptions, OptionsError> read_process_options(std::string_view text) {
  // Starting from the defaults, {"products":["ET"]} leaves threshold_dbz at 18.3 and
  // dealias_method at "region". A readable but unusable value, such as an unknown product, passes
  // here and is refused by check_options.
  return json_record::read<ProcessOptions>(text, ProcessOptions::defaults());
}

mirvok_radar_base::Result<EnvironmentProfile, OptionsError> read_environment_profile(std::string_view text) {
  // No starting record is given because both members are required.
  return json_record::read<EnvironmentProfile>(text);
}

}  // namespace mirvok_radar_cli::process
