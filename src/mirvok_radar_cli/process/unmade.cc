/*
 * Turns a process report into sentences: entries are grouped first by product and then by cause,
 * and the sweeps of a cause are folded into runs. unmade_lines does the grouping and asks lacks
 * for the wording of a reason; both spell their hints through one helper, so every option in a
 * line matches the caller's spelling. nothing_made and strict_refusal work on finished lines, so
 * unmade_lines has to run before them. No state is kept between calls.
 */
#include "mirvok_radar_cli/process/unmade.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mirvok_radar_cli/process/pipeline.h"
#include "mirvok_radar_retrieve/sweep/catalogue.h"

namespace mirvok_radar_cli::process {

namespace {

namespace derive = mirvok_radar_retrieve::sweep;

// On the command line underscores become dashes and a space precedes the value; in Python the name
// is kept and "=" is used. So freezing_level_m gives "--freezing-level-m METRES" or
// "freezing_level_m=metres". An empty cli_values means a flag without a value, such as
// "--overwrite"; Python has no such form, so py_values must be given.
std::string option(Spelling s, std::string_view name, std::string_view cli_values, std::string_view py_values) {
  std::string dashed(name);
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  if (s == Spelling::CommandLine) return cli_values.empty() ? "--" + dashed : fmt::format("--{} {}", dashed, cli_values);
  return fmt::format("{}={}", name, py_values);
}

// "sweep 3", "sweeps 0–10", "sweeps 0, 2 and 5–7".
std::string sweep_words(std::vector<uint64_t> sweeps) {
  // The order matters: unique drops only adjacent duplicates, and the run search below compares
  // neighbours.
  std::sort(sweeps.begin(), sweeps.end());
  sweeps.erase(std::unique(sweeps.begin(), sweeps.end()), sweeps.end());
  std::vector<std::string> runs;
  // i is the start of a run and j moves to its last member, so 0, 1, 2, 3, 5, 7, 8 becomes 0–3, 5
  // and 7–8. A run of two is written as a range too.
  for (size_t i = 0; i < sweeps.size();) {
    size_t j = i;
    while (j + 1 < sweeps.size() && sweeps[j + 1] == sweeps[j] + 1) ++j;
    if (j == i) {
      runs.push_back(fmt::format("{}", sweeps[i]));
    } else {
      runs.push_back(fmt::format("{}\u2013{}", sweeps[i], sweeps[j]));  // en dash
    }
    i = j + 1;
  }
  // The word depends on the number of sweeps, not of runs: 0–3 is one run but still "sweeps". An
  // empty list would leave "sweeps " with nothing after it, so unmade_lines calls this only when
  // there are sweeps.
  std::string text = sweeps.size() == 1 ? "sweep " : "sweeps ";
  for (size_t k = 0; k < runs.size(); ++k) {
    if (k > 0) text += k + 1 == runs.size() ? " and " : ", ";
    text += runs[k];
  }
  return text;
}

// What the product lacks, for one reason of the report.
std::string lacks(std::string_view product, std::string_view reason, const ProcessOptions& options, Spelling s) {
  const auto sweep_product = derive::product_from_identifier(product);
  // An identifier that names no sweep product skips this branch and ends at the last return, which
  // gives the raw reason.
  if (reason == MISSING_SOURCES && sweep_product) {
    // The band comes first because the user can supply it; once it is set, the same reason is
    // explained by the source fields.
    if (!options.band && derive::needs_band(*sweep_product)) {
      return "it needs " + option(s, "band", "s, c or x", "\"s\", \"c\" or \"x\"");
    }
    return fmt::format("it needs {} with usable values", derive::source_fields(*sweep_product));
  }
  if (reason == NO_VELOCITY) return "it needs radial velocity (VRADH), which the sweep does not have";
  if (reason == NO_NYQUIST) return "it needs the Nyquist velocity, which the file does not give for the sweep";
  if (reason == NO_VOLUME_SOLUTION) {
    return "the volume dealiaser found no usable velocity geometry (" +
           option(s, "dealias_method", "region", "\"region\"") + " dealiases sweep by sweep)";
  }
  if (reason == NO_BASE_SWEEP) return "it needs a PPI sweep with reflectivity (DBZH)";
  if (reason == COLUMN_FAILED) {
    const bool hail = product == "SHI" || product == "MESH" || product == "POSH";
    const std::string h0 = option(s, "freezing_level_m", "METRES", "metres");
    const std::string h20 = option(s, "minus20c_level_m", "METRES", "metres");
    // Both levels are named even when just one is missing: with only freezing_level_m set, MESH
    // still asks for the two together.
    if (hail && (!options.freezing_level_m || !options.minus20c_level_m)) {
      return fmt::format("it needs {} and {}", h0, h20);
    }
    if (product == "POH" && !options.freezing_level_m) return "it needs " + h0;
    return "the base sweep's geometry or reflectivity gave no values";
  }
  // A reason without wording of its own is shown as it stands rather than dropped.
  return std::string(reason);
}

}  // namespace

std::vector<std::string> unmade_lines(const ProcessReport& report, const ProcessOptions& options, Spelling spelling) {
  // Per product, in the order of first mention: each reason with the sweeps it holds for.
  // A product kept out by a field the sweep already held has no reason but that field's name.
  struct Cause {
    std::string reason;
    std::string existing;          // the field that kept the product out, when `reason` is empty
    std::vector<uint64_t> sweeps;  // empty for a product of the volume
  };
  // A vector searched linearly, not a map, because the lines must keep the order of first mention.
  std::vector<std::pair<std::string, std::vector<Cause>>> products;
  // Finds or creates the cause and returns an iterator into the product's vector. A later call may
  // insert and invalidate it, so use it before calling again.
  const auto cause = [&](const std::string& product, const std::string& reason, const std::string& existing) {
    auto p = std::find_if(products.begin(), products.end(), [&](const auto& e) { return e.first == product; });
    if (p == products.end()) p = products.insert(products.end(), {product, {}});
    auto c = std::find_if(p->second.begin(), p->second.end(),
                          [&](const Cause& e) { return e.reason == reason && e.existing == existing; });
    if (c == p->second.end()) c = p->second.insert(p->second.end(), Cause{reason, existing, {}});
    return c;
  };
  for (const auto& u : report.unavailable) {
    auto c = cause(u.product, u.reason, {});
    // Without a sweep the cause is still recorded, and its empty list later leaves out the "on
    // sweeps" words.
    if (u.sweep) c->sweeps.push_back(*u.sweep);
  }
  // Read second, so a product in both lists states its reasons before the fields that kept it out.
  for (const auto& k : report.kept_existing) cause(k.product, {}, k.field)->sweeps.push_back(k.sweep);
  std::vector<std::string> lines;
  for (const auto& [product, causes] : products) {
    std::string line = product + " not made";
    for (size_t k = 0; k < causes.size(); ++k) {
      const Cause& c = causes[k];
      const std::string where = c.sweeps.empty() ? "" : "on " + sweep_words(c.sweeps);
      if (k == 0) {
        line += where.empty() ? ": " : " " + where + ": ";
      } else {
        line += where.empty() ? "; " : "; " + where + ": ";
      }
      if (c.reason.empty()) {
        line += fmt::format("the {} already {} {}; {} replaces it", c.sweeps.size() == 1 ? "sweep" : "sweeps",
                            c.sweeps.size() == 1 ? "holds" : "hold", c.existing,
                            option(spelling, "overwrite", "", "True"));
      } else {
        line += lacks(product, c.reason, options, spelling);
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::optional<std::string> nothing_made(const ProcessReport& report, const std::vector<std::string>& lines) {
  // No lines means there was nothing to report, which is not a refusal even though nothing was
  // inserted.
  if (!report.inserted.empty() || lines.empty()) return std::nullopt;
  return fmt::format("no requested product can be made, so nothing is written: {}", fmt::join(lines, "; "));
}

std::string strict_refusal(const std::vector<std::string>& lines) {
  return fmt::format("refused under --strict: {}", fmt::join(lines, "; "));
}

}  // namespace mirvok_radar_cli::process
