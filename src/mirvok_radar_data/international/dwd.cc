/*
 * Walks the directory indexes of each product to a listing of sweep files and groups those files
 * into five-minute cycles. fetch_product_sweeps runs product_sweeps over the rows of dwd_products
 * and keeps their order. latest and recent_frames then take anchor times from the first product
 * alone, and assemble_cycle gathers the sweeps of every product that fall in the window ending at
 * an anchor. The first row must therefore stay a required reflectivity row, or the anchors would
 * come from another product.
 */
#include "mirvok_radar_data/international/dwd.h"

#include <algorithm>

#include <fmt/format.h>

#include "mirvok_radar_data/fetch.h"

namespace mirvok_radar_data::international::dwd {

using mirvok_radar_base::fail;

namespace {

// A plain range test that, unlike std::isdigit, ignores the locale and is defined for negative
// char values.
bool digit(char c) { return c >= '0' && c <= '9'; }

// The underscores on both sides make the quantity match whole: the marker for "zdr" does not occur
// in a name containing "_uzdr_".
std::string marker(std::string_view quantity) { return fmt::format("_sweeph5onem_{}_", quantity); }

bool has_dir(const std::vector<listing::ListingEntry>& entries, std::string_view name) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const listing::ListingEntry& e) { return e.is_dir && e.name == name; });
}

// Formats the tried names for an error message, for example ["dbzh", "zh", "th"].
std::string quantity_list(const std::vector<const char*>& qs) {
  std::string out = "[";
  for (size_t i = 0; i < qs.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", qs[i]);
  return out + "]";
}

// One row's sweeps, or the message that ends it.
IntlResult<DwdProductSweeps> product_sweeps(DataAccess& access, const DwdProduct& row, std::string_view site) {
  // The base setting is joined without a separator, so it has to end in a slash; list_sites relies
  // on the same. Each level needs its own fetch: two for a row that uses unfiltered/, three for
  // one that goes through hdf5/.
  const std::string station = fmt::format("{}{}/{}/", access.settings().dwd_base, row.directory, site);
  auto page = fetch_text(access, station);
  if (!page) return fail(fmt::format("DWD station dir {}: {}", station, page.error().message()));
  const auto entries = listing::parse_autoindex(*page);
  std::string sweeps_url;
  // A row that prefers filtered data ignores unfiltered/ even when it is there. Other rows take it
  // when present and otherwise fall back to hdf5/ and its filter directories.
  if (!row.prefer_filtered && has_dir(entries, "unfiltered")) {
    sweeps_url = station + "unfiltered/";
  } else {
    if (!has_dir(entries, "hdf5")) {
      return fail(row.prefer_filtered ? fmt::format("DWD station dir {}: no hdf5/ present", station)
                                      : fmt::format("DWD station dir {}: neither unfiltered/ nor hdf5/ present", station));
    }
    const std::string filter = station + "hdf5/";
    auto filter_page = fetch_text(access, filter);
    if (!filter_page) return fail(fmt::format("DWD filter dir {}: {}", filter, filter_page.error().message()));
    const auto filters = listing::parse_autoindex(*filter_page);
    // The polarimetric filter is preferred to the simple one; any other directory name is refused.
    const char* chosen = has_dir(filters, "filter_polarimetric") ? "filter_polarimetric"
                         : has_dir(filters, "filter_simple")     ? "filter_simple"
                                                                 : nullptr;
    if (!chosen) return fail(fmt::format("DWD filter dir {}: no filter_* subdirectory", filter));
    sweeps_url = fmt::format("{}{}/", filter, chosen);
  }
  auto listing_page = fetch_listing_text(access, sweeps_url);
  if (!listing_page) return fail(fmt::format("DWD sweep listing {}: {}", sweeps_url, listing_page.error().message()));
  const auto files = listing::parse_autoindex(*listing_page);
  const char* quantity = nullptr;
  // The first quantity in the row's order with a matching name wins, and the sweeps of one product
  // are not mixed across quantities. With {"zdr", "uzdr"} a listing that holds both yields zdr
  // only.
  for (const char* q : row.quantities) {
    const std::string m = marker(q);
    if (std::any_of(files.begin(), files.end(),
                    [&](const listing::ListingEntry& e) { return e.name.find(m) != std::string::npos; })) {
      quantity = q;
      break;
    }
  }
  if (!quantity) {
    return fail(fmt::format("DWD sweep listing {}: none of the quantities {} present", sweeps_url,
                            quantity_list(row.quantities)));
  }
  auto sweeps = parse_dwd_sweeps(files, quantity);
  // The test above looks for the marker only, while parse_dwd_sweeps also checks index and stamp,
  // so a chosen quantity may still give no files. That fails a required row; an optional one
  // passes on with an empty list.
  if (row.required && sweeps.empty()) {
    return fail(fmt::format("DWD {}/{}: no timestamped '{}' sweep files in {}", row.directory, site, quantity, sweeps_url));
  }
  return DwdProductSweeps{std::move(sweeps_url), std::move(sweeps), row.directory, quantity, row.required};
}

}  // namespace

// Order carries meaning: callers use the front product for the anchors, and file URLs are planned
// in row order. The directory sweep_vol_z appears twice because filtered reflectivity is an
// optional extra beside the required row, not a replacement for it.
const std::vector<DwdProduct>& dwd_products() {
  static const std::vector<DwdProduct> rows = {
      {"sweep_vol_z", {"dbzh", "zh", "th"}, Enabled::Always, true, false},
      {"sweep_vol_v", {"vradh", "vradv"}, Enabled::Always, true, false},
      {"sweep_vol_z", {"dbzh"}, Enabled::FilteredReflectivity, false, true},
      {"sweep_vol_zdr", {"zdr", "uzdr"}, Enabled::Polarimetric, false, false},
      {"sweep_vol_rhohv", {"rhohv", "urhohv"}, Enabled::Polarimetric, false, false},
      {"sweep_vol_phidp", {"phidp", "uphidp"}, Enabled::Polarimetric, false, false},
  };
  return rows;
}

const std::vector<KnownSite>& dwd_known_sites() {
  static const std::vector<KnownSite> rows = {
      {"asb", "Borkum (ASR)", 53.564f, 6.7482f}, {"boo", "Boostedt", 54.0043f, 10.0468f},
      {"drs", "Dresden", 51.1246f, 13.7686f},    {"eis", "Eisberg", 49.5407f, 12.4028f},
      {"ess", "Essen", 51.4055f, 6.9669f},       {"fbg", "Feldberg", 47.8736f, 8.0039f},
      {"fld", "Flechtdorf", 51.3112f, 8.802f},   {"hnr", "Hannover", 52.46f, 9.6945f},
      {"isn", "Isen", 48.1747f, 12.1017f},       {"mem", "Memmingen", 48.0421f, 10.2192f},
      {"neu", "Neuhaus", 50.5001f, 11.1351f},    {"nhb", "Neuheilenbach", 50.1097f, 6.5483f},
      {"oft", "Offenthal", 49.9847f, 8.7129f},   {"pro", "Pr\u00f6tzel", 52.6486f, 13.858f},
      {"ros", "Rostock", 54.1757f, 12.058f},     {"tur", "T\u00fcrkheim", 48.5853f, 9.7828f},
      {"umd", "Ummendorf", 52.1601f, 11.1761f},
  };
  return rows;
}

// Keeps the files whose name has the marker followed by a two-character index, a dash and 16
// digits. Anything else is skipped without an error, so stray entries in a listing do no harm.
std::vector<DwdSweepFile> parse_dwd_sweeps(const std::vector<listing::ListingEntry>& entries,
                                           std::string_view quantity) {
  const std::string m = marker(quantity);
  std::vector<DwdSweepFile> out;
  for (const auto& e : entries) {
    if (e.is_dir) continue;
    const size_t at = e.name.find(m);
    if (at == std::string::npos) continue;
    const std::string_view rest = std::string_view(e.name).substr(at + m.size());
    // 19 is 2 for the index, 1 for the dash and 16 for the digits. The size test comes first, so
    // the indexing here and the substr below stay in range.
    if (rest.size() < 19 || rest[2] != '-' || !digit(rest[1])) continue;
    unsigned sweep = 0;
    // "+7" and "07" both give sweep 7, while "17" is dropped.
    if (rest[0] == '+') sweep = static_cast<unsigned>(rest[1] - '0');
    else if (rest[0] == '0') sweep = static_cast<unsigned>(rest[1] - '0');
    else continue;  // a sign-less index of 10 or more, or no index
    const std::string_view digits = rest.substr(3, 16);
    if (!std::all_of(digits.begin(), digits.end(), digit)) continue;
    // The stamp is the first 14 digits. The last two only have to be digits, and their value is
    // not used.
    const auto time = parse_stamp(digits.substr(0, 14));
    if (!time) continue;
    out.push_back({e.name, *time, sweep});
  }
  return out;
}

// Sweep 9 is the last of the indices 0 to 9, so its time marks the end of a cycle.
std::vector<StampTime> cycle_anchors(const std::vector<DwdSweepFile>& files, uint64_t count) {
  std::vector<StampTime> candidates;
  for (const auto& f : files) {
    if (f.sweep == 9) candidates.push_back(f.time);
  }
  return cut_anchors(std::move(candidates), count);
}

std::vector<DwdSweepFile> sweeps_in_cycle(const DwdProductSweeps& product, StampTime anchor) {
  // The window is open at the start and closed at the end. For an anchor at 12:05:00 a file at
  // 12:00:00 is out and one at 12:00:01 is in, so a sweep 9 exactly five minutes earlier stays
  // with its own cycle.
  const StampTime after = anchor - std::chrono::seconds(300);
  std::vector<DwdSweepFile> taken;
  for (const auto& f : product.files) {
    if (f.time <= after || f.time > anchor) continue;
    // Leaves at most one file per sweep index, the latest in the window. With equal times the one
    // listed first stays, because the comparison is strict.
    const auto it = std::find_if(taken.begin(), taken.end(), [&](const DwdSweepFile& t) { return t.sweep == f.sweep; });
    if (it == taken.end()) taken.push_back(f);
    else if (f.time > it->time) *it = f;
  }
  std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.sweep < b.sweep; });
  return taken;
}

// Joins the sweeps of all products for one anchor into one plan. A required product must have all
// ten indices; an optional one adds whatever it has, possibly nothing.
IntlResult<FramePlan> assemble_cycle(std::string_view site, StampTime anchor,
                                     const std::vector<DwdProductSweeps>& products) {
  FramePlan plan;
  for (const auto& p : products) {
    const auto taken = sweeps_in_cycle(p, anchor);
    if (p.required) {
      std::string missing;
      // All gaps are collected before failing, so the message names every one: without sweeps 3
      // and 7 it reads "03, 07".
      for (unsigned i = 0; i < 10; ++i) {
        if (std::none_of(taken.begin(), taken.end(), [&](const DwdSweepFile& f) { return f.sweep == i; })) {
          missing += fmt::format("{}{:02}", missing.empty() ? "" : ", ", i);
        }
      }
      if (!missing.empty()) {
        return fail(fmt::format(
            "DWD {}/{}: '{}' cycle ending {} is incomplete; missing expected sweep indices {} ({} timestamped files "
            "inspected)",
            p.product, site, p.quantity, display_time(anchor), missing, p.files.size()));
      }
    }
    // URLs are ordered by product and then by sweep index, as sweeps_in_cycle returns them sorted.
    for (const auto& f : taken) plan.urls.push_back(join_listing_url(p.listing_url, f.name));
  }
  // The identity is computed from the finished URL list, so this has to follow the loop.
  plan.identity = frame_identity(site, anchor, plan.urls);
  plan.merge = true;
  return plan;
}

// Rows that are switched off cost no request. The kept rows stay in table order, and since the
// first row is required, a successful result has it at the front.
IntlResult<std::vector<DwdProductSweeps>> DwdProvider::fetch_product_sweeps(DataAccess& access, bool polarimetric,
                                                                            bool filtered_reflectivity,
                                                                            std::string_view site) {
  std::vector<DwdProductSweeps> out;
  for (const auto& row : dwd_products()) {
    if ((row.when == Enabled::Polarimetric && !polarimetric) ||
        (row.when == Enabled::FilteredReflectivity && !filtered_reflectivity)) {
      continue;
    }
    auto sweeps = product_sweeps(access, row, site);
    if (!sweeps) {
      // A required row stops the call with its own message; an optional row that fails is left
      // out, and its message is dropped.
      if (row.required) return fail(std::move(sweeps).error());
      continue;
    }
    out.push_back(std::move(*sweeps));
  }
  if (out.empty()) return fail(fmt::format("DWD: no products resolved for site '{}'", site));
  return out;
}

IntlResult<std::vector<IntlSite>> DwdProvider::list_sites() const {
  // The reflectivity directory stands for the whole network: a site is listed when it has a
  // directory there.
  const std::string url = access_.settings().dwd_base + "sweep_vol_z/";
  auto page = fetch_text(access_, url);
  if (!page) return fail(fmt::format("DWD station listing {}: {}", url, page.error().message()));
  auto sites = sites_from_directories(listing::parse_autoindex(*page), dwd_known_sites(), "dwd", "Germany");
  // A page that loads but holds no station directories is an error, so callers do not take it for
  // an empty network.
  if (sites.empty()) return fail(fmt::format("DWD station listing {} held no station directories", url));
  return sites;
}

std::vector<IntlSite> DwdProvider::static_sites() const { return known_sites(dwd_known_sites(), "dwd", "Germany"); }

namespace {

std::string unresolved(std::string_view site, const DwdProductSweeps& first) {
  return fmt::format("DWD {}/{}: could not resolve a cycle anchor from {}", first.product, site, first.listing_url);
}

}  // namespace

IntlResult<FramePlan> DwdProvider::latest(std::string_view site) const {
  // The id becomes a path segment of every URL, so it is checked before the first fetch.
  if (!is_valid_site_id(site)) return fail(fmt::format("DWD: invalid site id '{}'", site));
  MIRVOK_TRY_ASSIGN(const auto products, fetch_product_sweeps(access_, polarimetric_, filtered_reflectivity_, site));
  // Only the newest anchor is tried. If a required product lacks a sweep for it, the call fails
  // and does not fall back to an older cycle.
  const auto anchors = cycle_anchors(products.front().files, 1);
  if (anchors.empty()) return fail(unresolved(site, products.front()));
  return assemble_cycle(site, anchors.front(), products);
}

IntlResult<std::vector<FramePlan>> DwdProvider::recent_frames(std::string_view site, uint64_t count) const {
  if (!is_valid_site_id(site)) return fail(fmt::format("DWD: invalid site id '{}'", site));
  MIRVOK_TRY_ASSIGN(const auto products, fetch_product_sweeps(access_, polarimetric_, filtered_reflectivity_, site));
  // The listings are fetched once and serve every anchor, so asking for more frames adds no
  // requests here. The lambda refers to local variables and must not outlive this call.
  return frames_from_anchors(
      cycle_anchors(products.front().files, count), [&](StampTime a) { return assemble_cycle(site, a, products); },
      unresolved(site, products.front()));
}

}  // namespace mirvok_radar_data::international::dwd
