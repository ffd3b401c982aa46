/*
 * Turns the directory index of one radar into frame plans, each a list of file addresses that
 * share a stamp and are to be merged. Both provider calls look up the site, fetch its index once,
 * sort the file names into a map by product and stamp, and keep the stamps that DBZH and VRADH
 * share; the plans are then built from that same map. Stamps stay text throughout: their fixed
 * width with the year first makes map order equal to time order, so the last common stamp is the
 * newest.
 */
#include "mirvok_radar_data/international/lombardia.h"

#include <algorithm>

#include <fmt/format.h>

#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/international/listing.h"

namespace mirvok_radar_data::international::lombardia {

using mirvok_radar_base::fail;

namespace {

// Has to name the same quantities as the required rows of the table below: common_stamps filters
// by this list, while frame_plan fails by that table.
constexpr const char* REQUIRED[] = {"DBZH", "VRADH"};
// The quantities of a frame in their fixed order; a frame without either of the first two fails.
struct FrameQuantity {
  const char* quantity;
  bool required;
};
// The order here is the order of the addresses in a plan, and the identity hashes them in that
// order, so moving a row changes the identity of frames whose files are the same.
constexpr FrameQuantity LOMBARDIA_FRAME_QUANTITIES[] = {{"DBZH", true}, {"VRADH", true}, {"TH", false},
                                                        {"ZDR", false},  {"RHOHV", false}, {"PHIDP", false},
                                                        {"KDP", false},  {"WRADH", false}, {"CLASS", false}};
constexpr std::string_view SUFFIX = ".h5.gz";

bool digit(char c) { return c >= '0' && c <= '9'; }

// YYYYMMDDTHHMMSSZ
bool stamp_shape(std::string_view s) {
  // The length is tested first, which makes the reads at 8 and 15 valid. Only the shape is
  // checked, so a month 13 would pass.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && !digit(s[i])) return false;
  }
  return true;
}

}  // namespace

const std::vector<LombardiaSite>& lombardia_sites() {
  // Built once on the first call and never changed, so the pointers find_site hands out stay
  // valid. The prefix includes the dot, which makes the rest of a file name begin at the stamp.
  static const std::vector<LombardiaSite> sites = {{"des", "Desio", "DES", "Desio.", 45.6273f, 9.1963f},
                                                   {"fle", "Flero", "FLE", "Flero.", 45.4814f, 10.1768f}};
  return sites;
}

const LombardiaSite* find_site(std::string_view code) {
  for (const auto& s : lombardia_sites()) {
    // Compares characters, not pointers, and is case-sensitive: "des" is found, "DES" is not.
    if (code == s.code) return &s;
  }
  return nullptr;
}

ProductFileMap parse_lombardia_product_files(const LombardiaSite& site, std::string_view html) {
  ProductFileMap out;
  const std::string_view prefix = site.prefix;
  for (const auto& e : listing::parse_autoindex(html)) {
    if (e.is_dir) continue;
    const std::string_view name = e.name;
    if (!name.starts_with(prefix) || !name.ends_with(SUFFIX)) continue;
    const std::string_view rest = name.substr(prefix.size());
    // Prefix and suffix can share a dot: "Desio.h5.gz" passes both tests above but leaves a rest
    // of 5 characters, less than the suffix alone.
    if (rest.size() < 6) continue;
    const size_t underscore = rest.find('_');
    if (underscore != 16 || !stamp_shape(rest.substr(0, 16))) continue;
    // At least 24 characters, 16 of stamp, the underscore, 6 of suffix and one of product; the
    // unsigned subtraction below would wrap on a shorter rest.
    if (rest.size() < 17 + SUFFIX.size() + 1) continue;
    // For "Desio.20240501T100500Z_DBZH.h5.gz" the rest has 27 characters, so 27 - 17 - 6 = 4 are
    // taken from position 17: "DBZH".
    const std::string_view product = rest.substr(17, rest.size() - 17 - SUFFIX.size());
    out[std::string(product)][std::string(rest.substr(0, 16))] = std::string(name);
  }
  return out;
}

std::string site_directory(std::string_view base, const LombardiaSite& site) {
  return fmt::format("{}{}/", base, site.upper);
}

IntlResult<ProductFileMap> lombardia_product_files(DataAccess& access, const LombardiaSite& site) {
  const std::string url = site_directory(access.settings().lombardia_base, site);
  auto text = fetch_text(access, url);
  if (!text) return fail(fmt::format("ARPA Lombardia {} listing {}: {}", site.name, url, text.error().message()));
  // A page without matching names gives an empty map, not a failure; latest then reports that no
  // common stamp exists, while recent_frames returns an empty list.
  return parse_lombardia_product_files(site, *text);
}

std::vector<std::string> common_stamps(const ProductFileMap& files) {
  const auto dbzh = files.find("DBZH");
  if (dbzh == files.end()) return {};
  std::vector<std::string> out;
  for (const auto& [stamp, file] : dbzh->second) out.push_back(stamp);
  for (const char* product : REQUIRED) {
    const auto it = files.find(product);
    if (it == files.end()) return {};
    // Removes the stamps this product lacks and keeps the ascending order. With DBZH at 10:00 and
    // 10:05 and VRADH at 10:00 only, 10:00 is left.
    std::erase_if(out, [&](const std::string& s) { return !it->second.contains(s); });
  }
  return out;
}

IntlResult<FramePlan> frame_plan(std::string_view base, const LombardiaSite& site, const ProductFileMap& files,
                                 std::string_view stamp) {
  const std::string directory = site_directory(base, site);
  FramePlan plan;
  for (const auto& q : LOMBARDIA_FRAME_QUANTITIES) {
    const std::string* file = nullptr;
    if (const auto p = files.find(q.quantity); p != files.end()) {
      if (const auto f = p->second.find(std::string(stamp)); f != p->second.end()) file = &f->second;
    }
    if (file) {
      plan.urls.push_back(join_listing_url(directory, *file));
    } else if (q.required) {
      return fail(fmt::format("ARPA Lombardia {} missing required {} at {}", site.name, q.quantity, stamp));
    }
  }
  // Has to follow the loop, since the identity covers the count and the addresses: an optional
  // file that appears later for the same stamp gives the frame a new identity.
  plan.identity = frame_identity(site.code, stamp, plan.urls);
  plan.merge = true;
  return plan;
}

std::vector<IntlSite> LombardiaProvider::static_sites() const {
  std::vector<IntlSite> out;
  for (const auto& s : lombardia_sites()) out.push_back({s.code, s.name, s.latitude, s.longitude, "arpa-lombardia", "Italy"});
  return out;
}

IntlResult<FramePlan> LombardiaProvider::latest(std::string_view code) const {
  const LombardiaSite* site = find_site(code);
  if (!site) return fail(fmt::format("ARPA Lombardia: unknown site '{}'", code));
  MIRVOK_TRY_ASSIGN(const auto files, lombardia_product_files(access_, *site));
  const auto stamps = common_stamps(files);
  if (stamps.empty()) {
    return fail(fmt::format("ARPA Lombardia {} listing had no timestamp common to DBZH and VRADH", site->name));
  }
  return frame_plan(access_.settings().lombardia_base, *site, files, stamps.back());
}

IntlResult<std::vector<FramePlan>> LombardiaProvider::recent_frames(std::string_view code, uint64_t count) const {
  const LombardiaSite* site = find_site(code);
  if (!site) return fail(fmt::format("ARPA Lombardia: unknown site '{}'", code));
  MIRVOK_TRY_ASSIGN(const auto files, lombardia_product_files(access_, *site));
  const auto stamps = common_stamps(files);
  // A count of 0 is raised to 1 and a large one is cut to what exists. Without common stamps n is
  // 0 and the result is an empty list.
  const size_t n = std::min<uint64_t>(std::max<uint64_t>(count, 1), stamps.size());
  std::vector<FramePlan> out;
  // Walks the tail of the ascending list, so frames come out oldest first: 5 stamps and a count of
  // 2 give the indexes 3 and 4.
  for (size_t i = stamps.size() - n; i < stamps.size(); ++i) {
    MIRVOK_TRY_ASSIGN(auto plan, frame_plan(access_.settings().lombardia_base, *site, files, stamps[i]));
    out.push_back(std::move(plan));
  }
  return out;
}

}  // namespace mirvok_radar_data::international::lombardia
