// The lines that say what a process run could not make, in both spellings of the options.
#include "mirvok_radar_cli/process/unmade.h"

#include <gtest/gtest.h>

#include "mirvok_radar_cli/process/pipeline.h"

namespace mirvok_radar_cli::process {
namespace {

using Strings = std::vector<std::string>;

// Fills only the unavailable list; inserted stays empty, so nothing_made treats such a report as
// having made nothing.
ProcessReport report_of(std::vector<Unavailable> unavailable) {
  ProcessReport r;
  r.unavailable = std::move(unavailable);
  return r;
}

TEST(Unmade, OneLinePerProductWithItsSweepsAndWhatItNeeds) {
  std::vector<Unavailable> list;
  // The gaps give a long run, a single sweep and a run of two, which exercises both the comma and
  // the closing "and" of the sweep list.
  for (uint64_t i : {0, 1, 2, 3, 5, 7, 8}) list.push_back({i, "KDP", std::string(MISSING_SOURCES)});
  // The two NO_VELOCITY entries have a NO_NYQUIST entry between them, so they merge into "sweeps 0
  // and 2" only if causes are looked up by reason and not by position.
  list.push_back({0, "VRADDH", std::string(NO_VELOCITY)});
  list.push_back({4, "VRADDH", std::string(NO_NYQUIST)});
  list.push_back({2, "VRADDH", std::string(NO_VELOCITY)});
  // No sweep at all, as for a product of the volume: the line must go straight from "not made" to
  // the colon.
  list.push_back({std::nullopt, "ET", std::string(NO_BASE_SWEEP)});
  list.push_back({0, "SHI", std::string(COLUMN_FAILED)});
  const ProcessReport report = report_of(list);
  ProcessOptions options;
  // Just one of the two levels is set, so SHI still fails the check for both and its line names
  // the two options.
  options.freezing_level_m = 3000.0f;
  EXPECT_EQ(unmade_lines(report, options, Spelling::CommandLine),
            (Strings{"KDP not made on sweeps 0\u20133, 5 and 7\u20138: it needs --band s, c or x",
                     "VRADDH not made on sweeps 0 and 2: it needs radial velocity (VRADH), which the sweep does not "
                     "have; on sweep 4: it needs the Nyquist velocity, which the file does not give for the sweep",
                     "ET not made: it needs a PPI sweep with reflectivity (DBZH)",
                     "SHI not made on sweep 0: it needs --freezing-level-m METRES and --minus20c-level-m METRES"}));
  // Same report in the other spelling; only the option hints may change, not the sweeps or the
  // order.
  const Strings python = unmade_lines(report, options, Spelling::Python);
  EXPECT_EQ(python[0], "KDP not made on sweeps 0\u20133, 5 and 7\u20138: it needs band=\"s\", \"c\" or \"x\"");
  EXPECT_EQ(python[3], "SHI not made on sweep 0: it needs freezing_level_m=metres and minus20c_level_m=metres");
  // With a band, what KDP lacks is its source field.
  options.band = "s";
  EXPECT_EQ(unmade_lines(report, options, Spelling::CommandLine)[0],
            "KDP not made on sweeps 0\u20133, 5 and 7\u20138: it needs differential phase (PHIDP) with usable values");
  // With the level cleared, POH asks for that one option alone, unlike SHI, which names two. The
  // band set above plays no part for this reason.
  options.freezing_level_m.reset();
  EXPECT_EQ(unmade_lines(report_of({{0, "POH", std::string(COLUMN_FAILED)}}), options, Spelling::CommandLine),
            Strings{"POH not made on sweep 0: it needs --freezing-level-m METRES"});
}

// A field the sweep already held keeps the product out: it is named like a product not made,
// with the option that replaces the field.
TEST(Unmade, ProductsKeptOutByExistingFieldsNameTheOverwriteOption) {
  // VRADDH is put in both lists, so its line has to join a missing field on sweep 2 with an
  // existing one on the others.
  ProcessReport report = report_of({{2, "VRADDH", std::string(NO_VELOCITY)}});
  for (uint64_t i : {0, 1, 3}) report.kept_existing.push_back({i, "VRADDH", "VRADDH"});
  // One product kept out by a different field on each sweep. Causes are split by field name, so
  // the result is two clauses and not "sweeps 0–1".
  report.kept_existing.push_back({0, "PHIF", "PHIDP_CLEAN"});
  report.kept_existing.push_back({1, "PHIF", "UPHIDP_CLEAN"});
  report.kept_existing.push_back({0, "CREF", "CREF"});
  EXPECT_EQ(unmade_lines(report, {}, Spelling::CommandLine),
            (Strings{"VRADDH not made on sweep 2: it needs radial velocity (VRADH), which the sweep does not have; "
                     "on sweeps 0\u20131 and 3: the sweeps already hold VRADDH; --overwrite replaces it",
                     "PHIF not made on sweep 0: the sweep already holds PHIDP_CLEAN; --overwrite replaces it; "
                     "on sweep 1: the sweep already holds UPHIDP_CLEAN; --overwrite replaces it",
                     "CREF not made on sweep 0: the sweep already holds CREF; --overwrite replaces it"}));
  // CREF is at index 2 because it is the third product mentioned. Python has no bare flag, so the
  // value True is spelled out.
  EXPECT_EQ(unmade_lines(report, {}, Spelling::Python)[2],
            "CREF not made on sweep 0: the sweep already holds CREF; overwrite=True replaces it");
}

TEST(Unmade, NothingMadeOnlyWhenNoProductWasMade) {
  ProcessReport report = report_of({{0, "KDP", std::string(MISSING_SOURCES)}});
  const Strings lines = unmade_lines(report, {}, Spelling::CommandLine);
  EXPECT_EQ(nothing_made(report, lines),
            "no requested product can be made, so nothing is written: KDP not made on sweep 0: it needs --band s, c or x");
  // A field kept because the sweep already held it is nothing made.
  ProcessReport kept;
  // nothing_made reads neither skipped_existing nor kept_existing; the refusal comes from inserted
  // being empty while there is a line to show.
  kept.skipped_existing.emplace_back(0, "CREF");
  kept.kept_existing.push_back({0, "CREF", "CREF"});
  EXPECT_EQ(nothing_made(kept, unmade_lines(kept, {}, Spelling::CommandLine)),
            "no requested product can be made, so nothing is written: CREF not made on sweep 0: the sweep already "
            "holds CREF; --overwrite replaces it");
  // A single inserted product lifts the refusal, although the KDP line still stands.
  report.inserted.emplace_back(0, "CREF");
  EXPECT_EQ(nothing_made(report, lines), std::nullopt);
  // Nothing inserted but no lines either: a run with nothing to report is not refused.
  EXPECT_EQ(nothing_made(ProcessReport{}, {}), std::nullopt);
  // strict_refusal never looks at the report, so the same lines still make a refusal after CREF
  // was inserted.
  EXPECT_EQ(strict_refusal(lines), "refused under --strict: KDP not made on sweep 0: it needs --band s, c or x");
}

}  // namespace
}  // namespace mirvok_radar_cli::process
