// What the process pipeline could not make, said in a user's terms: one line per product naming
// its sweeps and what it lacks, with the option to give spelled as the caller's user writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_cli/process/options.h"

namespace mirvok_radar_cli::process {

// How options are written: "--band s, c or x" on the command line, band="s" in Python.
enum class Spelling : uint8_t { CommandLine, Python };

// One line per product that was not made on some sweep (or on the volume), in the order the
// report first names it: "KDP not made on sweeps 0–10: it needs --band s, c or x". A product
// kept out by a field the sweep already held is one of them: "VRADDH not made on sweeps 0–4: the
// sweeps already hold VRADDH; --overwrite replaces it".
[[nodiscard]] std::vector<std::string> unmade_lines(const ProcessReport& report, const ProcessOptions& options,
                                                    Spelling spelling);

// The refusal when no requested product was made on any sweep (nothing inserted; a field kept
// because the sweep already held one of its name is nothing made), none otherwise: "no requested
// product can be made, so nothing is written: " and the lines.
[[nodiscard]] std::optional<std::string> nothing_made(const ProcessReport& report,
                                                      const std::vector<std::string>& lines);

// The refusal of --strict when some product was not made: "refused under --strict: " and the lines.
[[nodiscard]] std::string strict_refusal(const std::vector<std::string>& lines);

}  // namespace mirvok_radar_cli::process
