// The DMI provider over a scripted open-data API: the feature-collection reader, the station
// list, the newest and recent volumes with their queries, and hostile answers.
#include "mirvok_radar_data/international/dmi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "mirvok_radar_data/testing/page_server.h"

namespace mirvok_radar_data::international::dmi {
namespace {

namespace t = mirvok_radar_data::testing;

const std::string ITEMS = "/v1/radardata/collections/volume/items";

// A file that cannot be opened gives an empty string here. The tests then fail at the parser or at
// the site list, not in this function.
std::string fixture() {
  std::ifstream in(std::string(MIRVOK_SOURCE_DIR) + "/testdata/intl_json/dmi_items.json", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Doubled braces are literal braces to fmt. An empty href is written as JSON null, not as an empty
// string, which is how the tests build an item without a download. The station is 06036 whatever
// the id says.
std::string feature(const std::string& id, const std::string& href) {
  return fmt::format(R"({{"id": "{}", "properties": {{"stationId": "06036"}}, "asset": {{"data": {{"href": {}}}}}}})", id,
                     href.empty() ? "null" : "\"" + href + "\"");
}

std::string collection(const std::vector<std::string>& features) {
  std::string out = "{\"features\": [";
  for (size_t i = 0; i < features.size(); ++i) out += (i ? ", " : "") + features[i];
  return out + "]}";
}

// The scripted server is keyed by path and query together, so parameter order and the encoded
// comma must match what station_items builds. Changing the query there means changing it here.
std::string station_query(const std::string& station, int limit) {
  return fmt::format("{}?stationId={}&limit={}&sortorder=datetime%2CDESC", ITEMS, station, limit);
}

// Member order matters: destruction runs backwards, so the provider goes before the DataAccess it
// refers to, and the server goes last.
class DmiTest : public ::testing::Test {
 protected:
  DmiTest() {
    DataAccessSettings s;
    s.dmi_base = server.url("");
    // A short total timeout, so that the silent reply in LatestAndRecent ends in an error quickly
    // instead of holding up the run.
    s.metadata_total_timeout = std::chrono::milliseconds(600);
    access = std::make_unique<DataAccess>(s);
    provider = std::make_unique<DmiProvider>(*access);
  }
  t::PageServer server;
  std::unique_ptr<DataAccess> access;
  std::unique_ptr<DmiProvider> provider;
};

// Pins the exact parser messages, positions included. Columns count from 1 and name the last
// character of the offending token: in the null row for features, the word null fills columns 14
// to 17 and the error says 17. A missing field is reported at the closing brace of its object.
TEST(DmiReader, RefusesHostileAnswers) {
  const std::string p = "DMI volume items JSON parse failed: ";
  struct Row {
    std::string text, error;
  };
  const std::vector<Row> rows = {
      {R"({"features": [{"id": 5, "properties": {}}]})", "invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"({"features": [{"id": "a", "properties": null}]})", "invalid type: null, expected struct FeatureProperties at line 1 column 44"},
      {R"({"features": null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"features": [{"id": "a"}]})", "missing field `properties` at line 1 column 25"},
      {R"({"features": [{"properties": {}, "asset": {}, "assets": {}}]})", "duplicate field `asset` at line 1 column 54"},
      {R"({"features": [], "features": []})", "duplicate field `features` at line 1 column 27"},
      {R"({"features": [{"properties": {"stationId": "1", "stationId": "2"}}]})",
       "duplicate field `stationId` at line 1 column 59"},
      {R"({"features": []}])", "trailing characters at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // The input is streamed as well, so a failing row can be told from the others.
  for (const auto& r : rows) EXPECT_EQ(read_feature_collection(r.text).error(), p + r.error) << r.text;
  auto ok = read_feature_collection(fixture());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->features.size(), 6u);
  EXPECT_EQ(ok->features[1].asset->data->href, "https://opendataapi.dmi.dk/d/romo.h5");  // from "assets"
  EXPECT_FALSE(ok->features[2].asset);
  // An object without features parses to an empty list. Refusing that is left to the callers,
  // sites_from_features and station_items.
  EXPECT_TRUE(read_feature_collection("{}")->features.empty());
}

// One feature for each outcome: usable, empty id, null href, and an href whose scheme is not
// fetched. The second has a good href so that the id check, which comes after the href check, is
// reached. The last two share one message because an unfetchable address counts as no address.
TEST(DmiReader, PlansFromFeatures) {
  auto one = read_feature_collection(collection({feature("a_1", "https://x/a.h5"), feature("", "https://x/b.h5"),
                                                 feature("c", ""), feature("d", "file:///etc/passwd")}));
  ASSERT_TRUE(one);
  EXPECT_EQ(plan_from_feature("06036", one->features[0]).value(), (FramePlan{"a_1", {"https://x/a.h5"}, false}));
  EXPECT_EQ(plan_from_feature("06036", one->features[1]).error(), "DMI volume item for station 06036 has an empty id");
  EXPECT_EQ(plan_from_feature("06036", one->features[2]).error(), "DMI volume item 'c' has no data asset download href");
  EXPECT_EQ(plan_from_feature("06036", one->features[3]).error(), "DMI volume item 'd' has no data asset download href");
}

TEST_F(DmiTest, Stations) {
  server.set(ITEMS + "?limit=50&sortorder=datetime%2CDESC", fixture());
  auto sites = provider->list_sites();
  ASSERT_TRUE(sites) << sites.error();
  std::vector<std::string> ids, names;
  for (const auto& s : *sites) {
    ids.push_back(s.id);
    names.push_back(s.name);
  }
  // The list comes back sorted by id. The first two are in the built-in table; 07001 and 07002 are
  // not, so their names are cut from item ids and upper-cased, and they have no coordinates.
  EXPECT_EQ(ids, (std::vector<std::string>{"06036", "06103", "07001", "07002"}));
  EXPECT_EQ(names, (std::vector<std::string>{"Sindal", "Virring Skanderborg", "TEST", "NOUNDERSCORE"}));
  // 06103 is disabled in the table, yet its coordinates still reach the live list.
  EXPECT_EQ((*sites)[1].latitude, 56.024f);
  EXPECT_FALSE((*sites)[2].latitude);
  // The second call is answered from the cache, which the request count of 1 proves.
  EXPECT_EQ(provider->list_sites()->size(), 4u);
  EXPECT_EQ(server.requests(), 1);
  // Five of the six table rows are enabled.
  EXPECT_EQ(provider->static_sites().size(), 5u);

  // A new provider has an empty cache, whereas the first would go on returning its stored list.
  // The three bad answers below are each seen by the same provider, which also shows that a failed
  // fill is not stored.
  DmiProvider fresh(*access);
  server.set(ITEMS + "?limit=50&sortorder=datetime%2CDESC", t::status_reply(500));
  EXPECT_TRUE(fresh.list_sites().error().starts_with(
      fmt::format("DMI volume items ({}{}?limit=50&sortorder=datetime%2CDESC): ", server.url(""), ITEMS)));
  // The item has no stationId, so it is skipped and nothing remains to list.
  server.set(ITEMS + "?limit=50&sortorder=datetime%2CDESC", R"({"features": [{"id": "x", "properties": {}}]})");
  EXPECT_EQ(fresh.list_sites().error(), "DMI volume items listed no stations");
  server.set(ITEMS + "?limit=50&sortorder=datetime%2CDESC", "{}");
  EXPECT_EQ(fresh.list_sites().error(), "DMI volume items listed no stations");
}

TEST_F(DmiTest, LatestAndRecent) {
  server.set(station_query("06036", 1), collection({feature("sindal_3", "https://x/3.h5")}));
  EXPECT_EQ(provider->latest("06036")->urls, std::vector<std::string>{"https://x/3.h5"});
  // Six items with three defects: s_3 has no href, s_1 has a file address, and s_2 appears twice.
  // Dropping the first two leaves s_4, s_2, s_2, s_0; reversing and removing the neighbouring
  // duplicate gives s_0, s_2, s_4.
  const std::string newest_first = collection({feature("s_4", "https://x/4.h5"), feature("s_3", ""),
                                               feature("s_2", "https://x/2.h5"), feature("s_2", "https://x/2b.h5"),
                                               feature("s_1", "file:///x/1.h5"), feature("s_0", "https://x/0.h5")});
  server.set(station_query("06036", 6), newest_first);
  // The same answer under limit 1000 serves the call with count 5000 below, which would find no
  // page if the cap were not applied.
  server.set(station_query("06036", 1000), newest_first);
  auto recent = provider->recent_frames("06036", 6);
  ASSERT_TRUE(recent) << recent.error();
  std::vector<std::string> ids;
  for (const auto& p : *recent) ids.push_back(p.identity);
  EXPECT_EQ(ids, (std::vector<std::string>{"s_0", "s_2", "s_4"}));
  // Of the two s_2 items the one listed later survives, since duplicates are removed after the
  // reversal.
  EXPECT_EQ(recent->at(1).urls[0], "https://x/2b.h5");
  EXPECT_EQ(provider->recent("06036", 5000)->size(), 3u);
  EXPECT_EQ(provider->recent_frames("06036", 0)->size(), 1u);  // the limit-1 query
  // A newest item without a download fails the call even though s_8 behind it is usable.
  server.set(station_query("06036", 2), collection({feature("s_9", ""), feature("s_8", "https://x/8.h5")}));
  EXPECT_EQ(provider->recent_frames("06036", 2).error(), "DMI volume item 's_9' has no data asset download href");
  // The counter is compared after the loop to show that malformed ids are refused before any
  // request goes out. The signed ids cover input that a number parser might accept.
  const int before = server.requests();
  for (const char* bad : {"", "06a36", "-6036", "+6036"}) {
    EXPECT_EQ(provider->latest(bad).error(), fmt::format("DMI: invalid station id '{}'", bad));
    EXPECT_EQ(provider->recent_frames(bad, 2).error(), fmt::format("DMI: invalid station id '{}'", bad));
  }
  EXPECT_EQ(server.requests(), before);
  server.set(station_query("06194", 1), "{\"features\": []}");
  EXPECT_EQ(provider->latest("06194").error(), "DMI returned no volume items for station 06194");
  // Only the prefix is compared, because the rest of the message depends on how the transfer
  // failed: an error status, too large a body, no reply or a broken one.
  const std::string prefix =
      fmt::format("DMI volume items for station 06177 ({}{}): ", server.url(""), station_query("06177", 1));
  for (auto rep : {t::status_reply(500), t::oversize_reply(), t::silent_reply(), t::cut_reply()}) {
    server.set(station_query("06177", 1), rep);
    const auto e = provider->latest("06177").error();
    EXPECT_TRUE(e.starts_with(prefix)) << e;
  }
}

// Six threads share one provider, so the site cache may be filled and read at the same time. The
// workers only count full successes in an atomic, and the single check runs after all have joined.
TEST_F(DmiTest, SharedByThreads) {
  server.set(ITEMS + "?limit=50&sortorder=datetime%2CDESC", fixture());
  server.set(station_query("06036", 2), collection({feature("s_2", "https://x/2.h5"), feature("s_1", "https://x/1.h5")}));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto sites = provider->list_sites();
      auto recent = provider->recent_frames("06036", 2);
      // The front frame must be s_1, as recent_frames returns oldest first.
      if (sites && sites->size() == 4 && recent && recent->size() == 2 && recent->front().identity == "s_1") ++good;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 6);
}

}  // namespace
}  // namespace mirvok_radar_data::international::dmi
