// Fuzzes the directory-index providers' readers: the first byte picks the index page reader with
// the 14-digit run search, or one provider's name parsing (CHMI, DWD, SHMU stamp maps, Piemonte)
// followed by its anchor and frame steps; the rest is an index page.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mirvok_radar_data/international/chmi.h"
#include "mirvok_radar_data/international/dwd.h"
#include "mirvok_radar_data/international/listing.h"
#include "mirvok_radar_data/international/piemonte.h"
#include "mirvok_radar_data/international/shmu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvok_radar_data::international;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Parsed ahead of the switch, so the page reader runs for every selector and the cases share one
  // entry list.
  const auto entries = listing::parse_autoindex(text);
  switch (data[0] % 5) {
    case 0: {
      for (const auto& e : entries) {
        if (e.name.empty() || e.name.find('/') != std::string::npos) __builtin_trap();
        if (const auto run = listing::digit_run(e.name)) {
          // The run is a view that must lie inside the entry's own name. The length is tested
          // first, which makes data() + 14 the run's true end in the last comparison.
          if (run->size() != 14 || run->data() < e.name.data() || run->data() + 14 > e.name.data() + e.name.size()) {
            __builtin_trap();
          }
          // A run that parse_stamp refuses is skipped. One it accepts must print back to the same
          // digits, so a parse that rolled an out-of-range field over into the next unit would
          // trap here.
          if (const auto t = parse_stamp(*run); t && stamp_text(*t) != *run) __builtin_trap();
        }
      }
      if (const auto run = listing::digit_run(text); run && run->size() != 14) __builtin_trap();
      break;
    }
    case 1: {
      chmi::ChmiProductListing z{"http://s/brd/vol_z/hdf5/", chmi::parse_chmi_files(entries), "vol_z", 0, true};
      // The second listing is a copy with the same files under another product, address and index,
      // so both products offer the same times.
      chmi::ChmiProductListing v = z;
      v.url = "http://s/brd/vol_v/hdf5/";
      v.product = "vol_v";
      v.index = 1;
      const std::vector<chmi::ChmiProductListing> listings = {z, v};
      for (const auto anchor : chmi::chmi_frame_anchors(listings, 4)) {
        auto plan = chmi::assemble_frame("brd", anchor, listings);
        // No plan is an acceptable answer. A plan must have an even, nonzero number of addresses,
        // since a file taken from one listing has its twin in the other.
        if (plan && (plan->urls.empty() || plan->urls.size() % 2 != 0)) __builtin_trap();
      }
      break;
    }
    case 2: {
      for (const char* q : {"dbzh", "zh", "vradh"}) {
        const dwd::DwdProductSweeps p{"http://s/boo/", dwd::parse_dwd_sweeps(entries, q), "sweep_vol_z", q, false};
        for (const auto& f : p.files) {
          if (f.sweep > 9) __builtin_trap();
        }
        for (const auto anchor : dwd::cycle_anchors(p.files, 4)) {
          // The anchors come from these same files, so each must find at least one sweep and
          // assemble into a frame.
          if (dwd::sweeps_in_cycle(p, anchor).empty() || !dwd::assemble_cycle("boo", anchor, {p})) __builtin_trap();
        }
      }
      break;
    }
    case 3: {
      const shmu::StampMap map = shmu::stamp_map(entries);
      const auto stamps = shmu::newest_common_stamps(map, map, 6);
      // One map plays both required roles and the extra ZDR one, so no stamp lacks a partner and
      // each must give exactly one plan.
      if (shmu::plans_from_stamp_maps("http://s/", "skjav", stamps, map, map, {{"ZDR", map}}).size() != stamps.size()) {
        __builtin_trap();
      }
      break;
    }
    default: {
      for (const auto& name : piemonte::parse_piemonte_volume_files(entries, "PAGZ41_C_PIEM_")) {
        // The prefix is 14 characters, the stamp 14 more, and 3 remain for the ending, which makes
        // 31. Testing the size first keeps substr(14, 14) from throwing on a short name.
        if (name.size() != 31 || listing::digit_run(name) != std::string_view(name).substr(14, 14)) __builtin_trap();
        (void)piemonte::frame_plan("http://s/bric/", name);
      }
      break;
    }
  }
  return 0;
}
