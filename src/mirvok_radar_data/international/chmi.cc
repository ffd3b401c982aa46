/*
 * Builds radar frames from directory listings in which each product has its own directory and each
 * file holds one task at one time. A request fetches the listings of all products once, picks
 * anchor times from the task-Z files that the required products share, and assembles one plan per
 * anchor from those same listings. Required products decide whether a frame exists, while optional
 * ones only add files to it. The first listing leads throughout, so the order of the product table
 * matters.
 */
#include "mirvok_radar_data/international/chmi.h"

#include <algorithm>

#include <fmt/format.h>

#include "mirvok_radar_data/fetch.h"

namespace mirvok_radar_data::international::chmi {

using mirvok_radar_base::fail;

namespace {

// Sets the order of the files in a plan: Z, then B, then A. All other tasks share rank 3, so among
// them the product index decides.
int task_rank(char task) {
  switch (task) {
    case 'Z': return 0;
    case 'B': return 1;
    case 'A': return 2;
    default: return 3;
  }
}

bool has_file(const ChmiProductListing& l, char task, StampTime t) {
  return std::any_of(l.files.begin(), l.files.end(), [&](const ChmiFile& f) { return f.task == task && f.time == t; });
}

}  // namespace

// The first row has to stay a required product. A failed required listing ends the fetch, so the
// front listing is then certain to be this one, and anchors and cycles are drawn from it.
const std::vector<ChmiProduct>& chmi_products() {
  static const std::vector<ChmiProduct> rows = {{"vol_z", true},      {"vol_v", true},     {"vol_w", false},
                                                {"vol_u", false},     {"vol_zdr", false},  {"vol_rhohv", false},
                                                {"vol_phidp", false}};
  return rows;
}

const std::vector<KnownSite>& chmi_known_sites() {
  static const std::vector<KnownSite> rows = {{"brd", "Brdy-Praha", 49.6583f, 13.8178f},
                                              {"ska", "Skalky", 49.5011f, 16.7885f}};
  return rows;
}

// Takes the task from the fourth character of the part after "T_": in "T_ABCZ12_C_..." that part
// is "ABCZ12" and the task is Z. Directories and names that do not fit, or that carry no readable
// stamp, are skipped without an error.
std::vector<ChmiFile> parse_chmi_files(const std::vector<listing::ListingEntry>& entries) {
  std::vector<ChmiFile> out;
  for (const auto& e : entries) {
    if (e.is_dir) continue;
    const std::string_view name = e.name;
    const size_t first = name.find('_');
    if (first == std::string_view::npos || name.substr(0, first) != "T") continue;
    const size_t second = name.find('_', first + 1);
    // Without a second underscore the part runs to the end of the name.
    const std::string_view part = name.substr(first + 1, second == std::string_view::npos ? second : second - first - 1);
    if (part.size() < 4 || part[3] < 'A' || part[3] > 'Z') continue;
    const auto run = listing::digit_run(name);
    if (!run) continue;
    const auto time = parse_stamp(*run);
    if (!time) continue;
    out.push_back({e.name, part[3], *time});
  }
  return out;
}

IntlResult<std::vector<ChmiProductListing>> fetch_product_listings(DataAccess& access, std::string_view site) {
  std::vector<ChmiProductListing> out;
  const auto& products = chmi_products();
  for (unsigned i = 0; i < products.size(); ++i) {
    const ChmiProduct& p = products[i];
    std::string url = fmt::format("{}{}/{}/hdf5/", access.settings().chmi_base, site, p.directory);
    auto page = fetch_listing_text(access, url);
    if (!page) {
      // A required product that cannot be listed fails the whole request, while an optional one is
      // left out.
      if (p.required) return fail(fmt::format("CHMI file listing {}: {}", url, page.error().message()));
      continue;
    }
    auto files = parse_chmi_files(listing::parse_autoindex(*page));
    if (p.required && files.empty()) {
      return fail(fmt::format("CHMI file listing {}: no T_..._C_..._<timestamp>.hdf files", url));
    }
    // The index is the row in the product table and not the position in the result, so it keeps
    // its value when an optional product before it was left out.
    out.push_back({std::move(url), std::move(files), p.directory, i, p.required});
  }
  if (out.empty()) return fail(fmt::format("CHMI: no products resolved for site '{}'", site));
  return out;
}

// An anchor is a task-Z time of the first listing that every required listing also has to the
// exact second value stored. Optional listings are not consulted, so a gap there does not remove
// an anchor.
std::vector<StampTime> chmi_frame_anchors(const std::vector<ChmiProductListing>& listings, uint64_t count) {
  if (listings.empty()) return {};
  std::vector<StampTime> candidates;
  for (const auto& f : listings.front().files) {
    if (f.task != 'Z') continue;
    const bool shared = std::all_of(listings.begin(), listings.end(), [&](const ChmiProductListing& l) {
      return !l.required || has_file(l, 'Z', f.time);
    });
    if (shared) candidates.push_back(f.time);
  }
  return cut_anchors(std::move(candidates), count);
}

IntlResult<FramePlan> assemble_frame(std::string_view site, StampTime anchor,
                                     const std::vector<ChmiProductListing>& listings) {
  using std::chrono::seconds;
  if (listings.empty()) return fail(fmt::format("CHMI {}: no product listings to assemble", site));
  // Both ends are included: an anchor at 12:00 takes files from 11:48 to 12:02.
  const StampTime from = anchor - seconds(720), to = anchor + seconds(120);
  // The newest file of each task of the first listing, in order of the task's first appearance.
  std::vector<std::pair<char, StampTime>> cycle;
  for (const auto& f : listings.front().files) {
    if (f.time < from || f.time > to) continue;
    const auto it = std::find_if(cycle.begin(), cycle.end(), [&](const auto& c) { return c.first == f.task; });
    if (it == cycle.end()) cycle.emplace_back(f.task, f.time);
    else if (f.time > it->second) it->second = f.time;
  }
  // A task whose newest time is absent from a required product is dropped whole, with no fallback
  // to an older time. If B is newest at 11:58 but one required product has B only at 11:53, the
  // frame gets no B files.
  std::erase_if(cycle, [&](const auto& c) {
    return !std::all_of(listings.begin(), listings.end(), [&](const ChmiProductListing& l) {
      return !l.required || has_file(l, c.first, c.second);
    });
  });
  // Z has to survive with the anchor's own time. A later Z file inside the window would have
  // replaced it above, and the frame is then refused.
  if (std::find(cycle.begin(), cycle.end(), std::pair<char, StampTime>('Z', anchor)) == cycle.end()) {
    return fail(fmt::format("CHMI {}: task-Z cycle {} is not complete across required products", site,
                            display_time(anchor)));
  }
  struct Taken {
    int rank;
    unsigned product;
    std::string url;
  };
  std::vector<Taken> taken;
  for (const auto& l : listings) {
    bool anchor_z = false;
    for (const auto& [task, time] : cycle) {
      const auto f = std::find_if(l.files.begin(), l.files.end(),
                                  [&](const ChmiFile& x) { return x.task == task && x.time == time; });
      // An optional product may lack a task of the cycle and then simply adds fewer files.
      if (f == l.files.end()) continue;
      anchor_z = anchor_z || (task == 'Z' && time == anchor);
      taken.push_back({task_rank(task), l.index, join_listing_url(l.url, f->name)});
    }
    if (l.required && !anchor_z) {
      return fail(fmt::format("CHMI {}/{}: no task-Z file for coherent cycle {} ({} files inspected)", l.product, site,
                              display_time(anchor), l.files.size()));
    }
  }
  // Orders by task first and product second, so all products of task Z come before any of task B.
  // Being stable, the sort leaves tasks of equal rank in cycle order.
  std::stable_sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.product < b.product;
  });
  FramePlan plan;
  for (auto& t : taken) plan.urls.push_back(std::move(t.url));
  // The identity is computed from the URLs, so this has to follow the sort and the filling of the
  // list.
  plan.identity = frame_identity(site, anchor, plan.urls);
  plan.merge = true;
  return plan;
}

IntlResult<std::vector<IntlSite>> ChmiProvider::list_sites() const {
  const std::string& url = access_.settings().chmi_base;
  auto page = fetch_text(access_, url);
  if (!page) return fail(fmt::format("CHMI station listing {}: {}", url, page.error().message()));
  auto sites = sites_from_directories(listing::parse_autoindex(*page), chmi_known_sites(), "chmi", "Czechia");
  if (sites.empty()) return fail(fmt::format("CHMI station listing {} held no station directories", url));
  return sites;
}

std::vector<IntlSite> ChmiProvider::static_sites() const { return known_sites(chmi_known_sites(), "chmi", "Czechia"); }

IntlResult<FramePlan> ChmiProvider::latest(std::string_view site) const {
  if (!is_valid_site_id(site)) return fail(fmt::format("CHMI: invalid site id '{}'", site));
  MIRVOK_TRY_ASSIGN(const auto listings, fetch_product_listings(access_, site));
  const auto anchors = chmi_frame_anchors(listings, 1);
  if (anchors.empty()) {
    // Reading the front listing is valid even here, because the fetch fails instead of returning
    // an empty list.
    return fail(fmt::format("CHMI {}: no task-Z cycle shared by the required products in {}", listings.front().product,
                            listings.front().url));
  }
  return assemble_frame(site, anchors.front(), listings);
}

IntlResult<std::vector<FramePlan>> ChmiProvider::recent_frames(std::string_view site, uint64_t count) const {
  if (!is_valid_site_id(site)) return fail(fmt::format("CHMI: invalid site id '{}'", site));
  MIRVOK_TRY_ASSIGN(const auto listings, fetch_product_listings(access_, site));
  // All anchors are assembled from the one set of listings fetched above, so a higher count causes
  // no further listing requests.
  return frames_from_anchors(
      chmi_frame_anchors(listings, count), [&](StampTime a) { return assemble_frame(site, a, listings); },
      fmt::format("CHMI {}: could not resolve a frame anchor from {}", listings.front().product, listings.front().url));
}

}  // namespace mirvok_radar_data::international::chmi
