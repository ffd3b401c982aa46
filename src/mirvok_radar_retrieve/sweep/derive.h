// The sweep derivation driver: decides which requested products the sweep's fields allow, runs
// the shared phase and attenuation steps once, builds every product in catalogue order, names it
// and inserts the new fields into the sweep.
#pragma once

#include <string_view>
#include <vector>

#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_retrieve/sweep/catalogue.h"

namespace mirvok_radar_retrieve::sweep {

// Product identifiers, each requested product in exactly one list. `inserted` and
// `skipped_existing` are in catalogue order; `unavailable` holds the products removed for an
// unknown band first, then the others, each part in catalogue order.
struct DerivationOutcome {
  std::vector<std::string_view> inserted;
  std::vector<std::string_view> skipped_existing;
  std::vector<std::string_view> unavailable;
};

// Changes only the sweep's field list; every product reads the fields as they were on entry.
[[nodiscard]] DerivationOutcome derive_sweep_in_place(mirvok_radar_core::model::Sweep& sweep,
                                                      const DerivationConfig& config);

}  // namespace mirvok_radar_retrieve::sweep
