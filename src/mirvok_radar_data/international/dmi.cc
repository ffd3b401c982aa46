/*
 * Turns the volume-items listing into station lists and frame plans. DmiProvider::list_sites
 * fetches the newest items of all stations, parses them and reduces them to one site per station,
 * with the result held in a SiteCache. latest and recent_frames share station_items, which checks
 * the id, fetches, parses and refuses an empty collection, so both may take the front feature
 * without a test. plan_from_feature then turns each feature into a one-file frame. Errors travel
 * as text that names the station, the URL or the item.
 */
#include "mirvok_radar_data/international/dmi.h"

#include <algorithm>

#include <fmt/format.h>

#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/international/archive_days.h"

namespace mirvok_radar_data::international::dmi {

using mirvok_radar_base::fail;

// The spec is a function-local static, built on the first call and then shared; C++ makes that
// first initialisation thread-safe. The other json_spec functions follow the same pattern. Unknown
// members are skipped, so additions to the service's answer do not break parsing.
const jr::Spec<FeatureAssetData>& FeatureAssetData::json_spec() {
  static const auto s = jr::spec<FeatureAssetData>("FeatureAssetData", jr::Unknown::skip,
                                                   {jr::field("href", &FeatureAssetData::href)});
  return s;
}
const jr::Spec<FeatureAsset>& FeatureAsset::json_spec() {
  static const auto s = jr::spec<FeatureAsset>("FeatureAsset", jr::Unknown::skip, {jr::field("data", &FeatureAsset::data)});
  return s;
}
const jr::Spec<FeatureProperties>& FeatureProperties::json_spec() {
  static const auto s = jr::spec<FeatureProperties>("FeatureProperties", jr::Unknown::skip,
                                                    {jr::field("stationId", &FeatureProperties::stationId)});
  return s;
}
const jr::Spec<Feature>& Feature::json_spec() {
  // Only properties is required. An absent id stays an empty string, which plan_from_feature
  // refuses later. The alias makes "asset" and "assets" one field, so an item carrying both is
  // rejected as a duplicate.
  static const auto s = jr::spec<Feature>(
      "Feature", jr::Unknown::skip,
      {jr::field("id", &Feature::id), jr::field("properties", &Feature::properties, jr::required),
       jr::alias(jr::field("asset", &Feature::asset), "assets")});
  return s;
}
const jr::Spec<FeatureCollection>& FeatureCollection::json_spec() {
  static const auto s = jr::spec<FeatureCollection>("FeatureCollection", jr::Unknown::skip,
                                                    {jr::field("features", &FeatureCollection::features)});
  return s;
}

namespace {

struct StationRow {
  const char* code;
  const char* name;
  float latitude, longitude;
  bool enabled;
};

// Two readers use this table differently: static_sites lists the enabled rows only, while
// sites_from_features looks up names and coordinates in every row. A disabled station such as
// 06103 is therefore absent offline but fully described once the service lists it.
constexpr StationRow STATIONS[] = {
    {"06036", "Sindal", 57.4893f, 10.1365f, true},
    {"06133", "Sams\u00f8", 55.8119f, 10.5853f, true},
    {"06177", "Stevns", 55.3262f, 12.4493f, true},
    {"06194", "Bornholm", 55.1127f, 14.8875f, true},
    {"60960", "R\u00f8m\u00f8/Juvre", 55.1731f, 8.552f, true},
    {"06103", "Virring Skanderborg", 56.024f, 10.0246f, false},
};

// The id goes into the query string unescaped, so only ASCII digits pass. The empty test is needed
// because all_of is true for an empty range.
mirvok_radar_base::Status<std::string> check_station(std::string_view site) {
  const bool ok = !site.empty() && std::all_of(site.begin(), site.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) return fail(fmt::format("DMI: invalid station id '{}'", site));
  return {};
}

}  // namespace

IntlResult<FeatureCollection> read_feature_collection(std::string_view text) {
  auto r = jr::read<FeatureCollection>(text);
  if (!r) return fail(fmt::format("DMI volume items JSON parse failed: {}", r.error().display()));
  return std::move(*r);
}

std::string items_endpoint(const DataAccessSettings& settings) {
  return settings.dmi_base + "/v1/radardata/collections/volume/items";
}

std::vector<IntlSite> static_sites() {
  std::vector<IntlSite> out;
  for (const auto& r : STATIONS) {
    if (r.enabled) out.push_back({r.code, r.name, r.latitude, r.longitude, "dmi", "Denmark"});
  }
  return out;
}

// The first item seen for a station wins and later ones are skipped, so with input sorted newest
// first the newest item decides. Items without a stationId are passed over.
IntlResult<std::vector<IntlSite>> sites_from_features(const FeatureCollection& collection) {
  std::vector<IntlSite> out;
  for (const auto& f : collection.features) {
    if (!f.properties.stationId) continue;
    const std::string& station = *f.properties.stationId;
    if (std::any_of(out.begin(), out.end(), [&](const IntlSite& s) { return s.id == station; })) continue;
    const auto row =
        std::find_if(std::begin(STATIONS), std::end(STATIONS), [&](const StationRow& r) { return station == r.code; });
    if (row != std::end(STATIONS)) {
      out.push_back({station, row->name, row->latitude, row->longitude, "dmi", "Denmark"});
      continue;
    }
    // A station outside the table takes its name from the item id up to the first underscore, so
    // "test_1" gives "TEST". Without an underscore find returns npos and substr keeps the whole
    // id. Its coordinates stay unset.
    std::string name = f.id.substr(0, f.id.find('_'));
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    out.push_back({station, std::move(name), std::nullopt, std::nullopt, "dmi", "Denmark"});
  }
  // No stations counts as a failure, not as an empty list, so list_sites does not cache an empty
  // answer.
  if (out.empty()) return fail(std::string("DMI volume items listed no stations"));
  std::sort(out.begin(), out.end(), [](const IntlSite& a, const IntlSite& b) { return a.id < b.id; });
  return out;
}

// The href is checked before the id, so an item lacking both reports the missing href. The &&
// chain tests each optional before it is dereferenced.
IntlResult<FramePlan> plan_from_feature(std::string_view station, const Feature& feature) {
  // The service names the download; an address of a scheme the clients do not fetch is none.
  const bool has_href = feature.asset && feature.asset->data && feature.asset->data->href &&
                        is_http_url(*feature.asset->data->href);
  if (!has_href) return fail(fmt::format("DMI volume item '{}' has no data asset download href", feature.id));
  if (feature.id.empty()) return fail(fmt::format("DMI volume item for station {} has an empty id", station));
  return FramePlan{feature.id, {*feature.asset->data->href}, false};
}

IntlResult<std::vector<IntlSite>> DmiProvider::list_sites() const {
  // The lambda runs when the cache has no list yet. A failed fill is not kept, so the next call
  // asks the service again.
  return cache_.get_or_fill([this]() -> IntlResult<std::vector<IntlSite>> {
    // %2C is the encoded comma of "datetime,DESC", which is newest first. The limit counts items,
    // not stations: a station with no volume among the newest 50 does not appear.
    const std::string url =
        fmt::format("{}?limit={}&sortorder=datetime%2CDESC", items_endpoint(access_.settings()), STATION_LIST_LIMIT);
    auto text = fetch_text(access_, url);
    if (!text) return fail(fmt::format("DMI volume items ({}): {}", url, text.error().message()));
    MIRVOK_TRY_ASSIGN(const auto collection, read_feature_collection(*text));
    return sites_from_features(collection);
  });
}

IntlResult<FeatureCollection> DmiProvider::station_items(std::string_view station, uint64_t limit) const {
  // Checking first means a bad id costs no request.
  MIRVOK_TRY(check_station(station));
  const std::string url = fmt::format("{}?stationId={}&limit={}&sortorder=datetime%2CDESC",
                                      items_endpoint(access_.settings()), station, limit);
  auto text = fetch_text(access_, url);
  if (!text) return fail(fmt::format("DMI volume items for station {} ({}): {}", station, url, text.error().message()));
  MIRVOK_TRY_ASSIGN(auto collection, read_feature_collection(*text));
  // latest and recent_frames call front() on the result, which is undefined for an empty vector.
  if (collection.features.empty()) return fail(fmt::format("DMI returned no volume items for station {}", station));
  return collection;
}

IntlResult<FramePlan> DmiProvider::latest(std::string_view site) const {
  MIRVOK_TRY_ASSIGN(const auto collection, station_items(site, 1));
  return plan_from_feature(site, collection.features.front());
}

IntlResult<std::vector<FramePlan>> DmiProvider::recent_frames(std::string_view site, uint64_t count) const {
  // A count of 0 still asks for one item, and 5000 is cut to the cap of 1000.
  const uint64_t limit = count == 0 ? 1 : std::min(count, RECENT_CAP);
  MIRVOK_TRY_ASSIGN(const auto collection, station_items(site, limit));
  std::vector<FramePlan> plans;
  // The newest item must give a plan or the whole call fails with its error. Older items that give
  // none are dropped without a message in the loop below.
  MIRVOK_TRY_ASSIGN(auto newest, plan_from_feature(site, collection.features.front()));
  plans.push_back(std::move(newest));
  for (size_t i = 1; i < collection.features.size(); ++i) {
    if (auto p = plan_from_feature(site, collection.features[i])) plans.push_back(std::move(*p));
  }
  // The service lists newest first and callers get oldest first. unique keeps the first of equal
  // neighbours, and after the reversal that is the one listed later: ids 4, 2a, 2b, 0, where 2a
  // and 2b share an identity, become 0, 2b, 4.
  std::reverse(plans.begin(), plans.end());
  plans.erase(std::unique(plans.begin(), plans.end(),
                          [](const FramePlan& a, const FramePlan& b) { return a.identity == b.identity; }),
              plans.end());
  return plans;
}

}  // namespace mirvok_radar_data::international::dmi
