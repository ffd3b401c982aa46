// The registry, provider lookup, the identity-time rule, the numeric site order and the site
// cache.
#include "mirvok_radar_data/international/provider.h"

#include <gtest/gtest.h>

#include <thread>

#include "mirvok_radar_data/international/ord.h"
#include "mirvok_radar_data/testing/fake_s3.h"

namespace mirvok_radar_data::international {
namespace {

using namespace std::chrono;

// Builds expected times from calendar parts. The sum is in seconds and is cast to nanoseconds, and
// leaving out the time of day means midnight.
UtcTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return time_point_cast<nanoseconds>(date::sys_days(date::year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s));
}

// Pins ids, labels, countries and order together, so adding, removing or moving a provider in
// intl_providers must be matched in the rows here.
TEST(IntlRegistryTest, ProvidersInRegistryOrderWithTheirNames) {
  DataAccess access;
  const auto providers = intl_providers(access);
  struct Row {
    const char *id, *label, *country;
    bool archive;
  };
  // The providers of this build, in the registry's order.
  const std::vector<Row> rows = {{"smhi", "SMHI Sweden", "Sweden", true},
                                 {"australia-nci", "NCI Australia Radar", "Australia", true},
                                 {"dmi", "DMI Denmark", "Denmark", false},
                                 {"geosphere", "GeoSphere Austria", "Austria", false},
                                 {"fmi", "FMI Finland", "Finland", false},
                                 {"shmu", "SHMU Slovakia", "Slovakia", false},
                                 {"dwd", "DWD Germany", "Germany", false},
                                 {"chmi", "CHMI Czechia", "Czechia", false},
                                 {"arpa-piemonte", "ARPA Piemonte Italy", "Italy", false},
                                 {"arpa-lombardia", "ARPA Lombardia Italy", "Italy", false},
                                 {"jma", "JMA Japan", "Japan", false},
                                 {"kaia", "KAIA Estonia", "Estonia", false},
                                 {"meteoromania", "ANM Romania", "Romania", false},
                                 {"ord", "EUMETNET ORD", "Europe (OPERA)", true}};
  // Must stop the test on a mismatch, because the loop indexes both lists by the same i.
  ASSERT_EQ(providers.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_STREQ(providers[i]->id(), rows[i].id);
    EXPECT_STREQ(providers[i]->label(), rows[i].label);
    EXPECT_STREQ(providers[i]->country(), rows[i].country);
    EXPECT_EQ(providers[i]->supports_archive(), rows[i].archive);
    // The supports_ methods are derived from the source pointers, and these two checks hold them
    // to that for every provider.
    EXPECT_EQ(providers[i]->supports_archive(), providers[i]->archive_source() != nullptr);
    EXPECT_EQ(providers[i]->supports_recent(), providers[i]->recent_source() != nullptr);
  }
  EXPECT_EQ(provider_ids(providers),
            "smhi, australia-nci, dmi, geosphere, fmi, shmu, dwd, chmi, arpa-piemonte, arpa-lombardia, jma, kaia, meteoromania, "
            "ord");
  // Lookup ignores ASCII case in the name, and different spellings must lead to the same object,
  // not merely to an equal id.
  const IntlProvider* jma = find_provider(providers, "JMA");
  ASSERT_NE(jma, nullptr);
  EXPECT_STREQ(jma->id(), "jma");
  EXPECT_EQ(find_provider(providers, "jMa"), jma);
  EXPECT_STREQ(find_provider(providers, "ORD")->id(), "ord");
  // This provider has no recent face, so recent() on it would fall back to the latest frame alone.
  EXPECT_FALSE(jma->supports_recent());
  // A trailing blank makes the name unknown, which shows that lookup does not trim.
  EXPECT_EQ(find_provider(providers, "ord "), nullptr);
  EXPECT_EQ(find_provider(providers, "nowhere"), nullptr);
}

// The rows cover each length branch of identity_time, and the cases where an unusable run must be
// passed over in favour of a later one.
TEST(IntlRegistryTest, IdentityTimeRule) {
  struct Row {
    const char* identity;
    std::optional<UtcTime> time;
  };
  // In "x2025011512059" the run has 13 digits, so 1205 is the time and the last 9 is dropped. In
  // "site_20250115T12053" the five-digit time run loses its last digit the same way.
  const std::vector<Row> rows = {
      {"behel_20250115T1205_p2_h0123456789abcdef", utc(2025, 1, 15, 12, 5)},
      {"x20250115120530y", utc(2025, 1, 15, 12, 5, 30)},
      {"x202501151205", utc(2025, 1, 15, 12, 5)},
      {"x2025011512059", utc(2025, 1, 15, 12, 5)},
      {"site_20250115-1205", utc(2025, 1, 15, 12, 5)},
      {"site_20250115_120530", utc(2025, 1, 15, 12, 5, 30)},
      {"site_20250115T12053", utc(2025, 1, 15, 12, 5)},
      {"site_20250115T120", std::nullopt},              // a time run of three digits
      {"site_20250115", std::nullopt},                  // a date without a time
      {"a123456789_20250115T1205", utc(2025, 1, 15, 12, 5)},  // 9 digits passed over
      {"20251315T1205_20250115T1205", utc(2025, 1, 15, 12, 5)},  // invalid month passed over
      {"20250115T2505_20250116T0000", utc(2025, 1, 16)},  // invalid hour passed over
      {"x120250115120530", std::nullopt},               // the date of the run is 1202-50-11
      {"no digits", std::nullopt},
      {"20240229T2359", utc(2024, 2, 29, 23, 59)},
      {"20230229T2359", std::nullopt},
  };
  for (const auto& row : rows) {
    // Adds the identity to a failure message, since all rows share one assertion.
    SCOPED_TRACE(row.identity);
    EXPECT_EQ(identity_time(row.identity), row.time);
  }
}

// Numeric order puts "2" before "10", which text order would not. "x" and the empty id share the
// largest key, so they end up last in the order they were added.
TEST(IntlRegistryTest, NumericSiteOrder) {
  std::vector<IntlSite> sites;
  for (const char* id : {"10", "2", "x", "", "+3"}) sites.push_back({id, id, {}, {}, "p", "c"});
  sort_sites_by_numeric_id(sites);
  std::vector<std::string> ids;
  for (const auto& s : sites) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "+3", "10", "x", ""}));
  EXPECT_EQ(numeric_site_key("+7"), 7u);
  // The largest value that still counts as a number; 4294967296 below is one too many. Both return
  // the same key, so the key alone cannot tell them apart.
  EXPECT_EQ(numeric_site_key("4294967295"), 4294967295u);
  // Only one leading plus sign is removed, so "++1" still holds a non-digit, and a lone "+" leaves
  // nothing to read.
  for (const char* bad : {"", "+", "-1", "4294967296", "1a", "++1"}) EXPECT_EQ(numeric_site_key(bad), 0xFFFFFFFFu) << bad;
}

TEST(IntlRegistryTest, FnvOfJoinedTexts) {
  // Python: h = 0xcbf29ce484222325; for b in "a\nb".encode(): h = ((h ^ b) * 0x100000001b3) % 2**64
  EXPECT_EQ(fnv1a64_joined({}), 0xcbf29ce484222325ull);
  // A one-letter text fixes the order of the two steps: multiplying before the exclusive-or would
  // give another value.
  EXPECT_EQ(fnv1a64_joined({"a"}), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64_joined({"a", "b"}), fnv1a64_joined({"a\nb"}));
}

// Counts server requests to show when the cache is used, then lets two threads fill an empty cache
// at once.
TEST(IntlSiteCacheTest, SecondListMakesNoRequestAndRacingFillsBothReturnAList) {
  // The fake server comes first because its address goes into the settings that the access object
  // is built from.
  testing::FakeS3 s3;
  DataAccessSettings settings;
  settings.ord_live_base = s3.server().url("") + "/live";
  // The fixed clock matches the date in the keys below, so the outcome does not depend on the day
  // the test runs.
  auto clock = std::make_shared<testing::ManualClock>(utc(2025, 1, 15, 12));
  DataAccess access(settings, clock);
  s3.put("live", "2025/01/15/BE/behel/PVOL/behel@20250115T1200@0.5@DBZH.h5");
  s3.put("live", "2025/01/15/NL/nldhl/PVOL/nldhl@20250115T1200@0.5@DBZH.h5");
  ord::OrdProvider provider(access);
  auto first = provider.list_sites();
  ASSERT_TRUE(first) << first.error();
  const int after_first = s3.server().requests();
  // Fifteen requests for the current day, then 13 for the day before, as 15 less the 2 countries
  // that already gave sites is 13; 28 in all.
  EXPECT_EQ(after_first, 15 + 13);  // the two countries with sites are not listed for yesterday
  auto second = provider.list_sites();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // An unchanged count proves the second list came from the cache; equal lists alone would not.
  EXPECT_EQ(s3.server().requests(), after_first);

  // A new provider is needed because the first one's cache is already filled and would leave
  // nothing to race for.
  ord::OrdProvider racing(access);
  // Slower answers make it likelier that both threads find the cache empty. The checks hold
  // without an overlap too, which is why no request count is asserted here.
  s3.set_delay(milliseconds(2));
  // Both start as failures, so a thread that never assigned its result would be caught by the
  // check after the joins.
  IntlResult<std::vector<IntlSite>> a = mirvok_radar_base::fail(std::string("unset"));
  IntlResult<std::vector<IntlSite>> b = a;
  std::thread t1([&] { a = racing.list_sites(); });
  std::thread t2([&] { b = racing.list_sites(); });
  // Both joins must come before a and b are read, since the threads write to them through
  // references.
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *first);
  EXPECT_EQ(*b, *first);
}

// recent() must agree with the provider's recent face, both in the frames it returns and in the
// error text.
TEST(IntlProviderTest, RecentIsRecentFrames) {
  testing::FakeS3 s3;
  DataAccessSettings settings;
  settings.ord_live_base = s3.server().url("") + "/live";
  DataAccess access(settings, std::make_shared<testing::ManualClock>(utc(2025, 1, 15, 12, 30)));
  s3.put("live", "2025/01/15/BE/behel/PVOL/behel@20250115T1205@0.5@DBZH_VRADH.h5");
  s3.put("live", "2025/01/15/BE/behel/PVOL/behel@20250115T1210@0.5@DBZH_VRADH.h5");
  const auto providers = intl_providers(access);
  // The reference points into providers, so that list has to stay alive to the end of the test.
  const IntlProvider& p = *find_provider(providers, "ord");
  auto via_recent = p.recent("behel", 5);
  auto direct = p.recent_source()->recent_frames("behel", 5);
  ASSERT_TRUE(via_recent && direct);
  EXPECT_EQ(*via_recent, *direct);
  // Asking for 5 frames when only two scan times exist gives 2, so the count is an upper bound.
  EXPECT_EQ(via_recent->size(), 2u);
  // "BE" is the country part of the keys, not a radar such as "behel", so both calls must fail,
  // and with the same message.
  EXPECT_EQ(p.recent("BE", 5).error(), p.recent_source()->recent_frames("BE", 5).error());
}

}  // namespace
}  // namespace mirvok_radar_data::international
