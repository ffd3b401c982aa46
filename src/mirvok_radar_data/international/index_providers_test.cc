// The ARPA Lombardia and ANM Romania providers over scripted directory indexes: name shapes,
// common stamps, product order, the age rule, URLs, identities and every failure of the fetch.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mirvok_radar_data/international/lombardia.h"
#include "mirvok_radar_data/international/meteoromania.h"
#include "mirvok_radar_data/testing/fake_s3.h"
#include "mirvok_radar_data/testing/test_day.h"
#include "mirvok_radar_data/testing/index_server.h"

namespace mirvok_radar_data::international {
namespace {

using namespace std::chrono;
using testing::LoopReply;
using testing::LoopRequest;

using testing::at;

using testing::IndexServer;
using testing::index_of;

// Fixture with a loopback index server and a clock that starts at 10:20 on the test day. The
// constructor body takes both base addresses from the server, and the server is declared before
// the DataAccess that points at it, so it is built first and destroyed last. The clock is shared
// with DataAccess, so a test can move time after construction.
class IndexProvidersTest : public ::testing::Test {
 protected:
  IndexProvidersTest() : clock(std::make_shared<testing::ManualClock>(at(10, 20))) {
    DataAccessSettings s;
    s.lombardia_base = server.url("/Volumi/");
    s.meteoromania_base = server.url("/radar/");
    // Short limits keep the cases with a silent server brief, since such a reply ends by timeout.
    s.metadata_total_timeout = milliseconds(400);
    s.download_total_timeout = milliseconds(400);
    s.volume_retry_pause = milliseconds(1);
    access = std::make_unique<DataAccess>(s, clock);
  }
  IndexServer server;
  std::shared_ptr<testing::ManualClock> clock;
  std::unique_ptr<DataAccess> access;
};

TEST_F(IndexProvidersTest, LombardiaShapesAndStamps) {
  lombardia::LombardiaProvider p(*access);
  const auto sites = p.static_sites();
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[1].name, "Flero");
  EXPECT_EQ(*p.list_sites(), sites);
  // The well-formed names give 10:00 with five products, 09:55 with DBZH and VRADH, and 10:05 with
  // DBZH alone. VRADH at 09:55 is listed twice and must not yield the stamp twice. The two links
  // ending in a slash are directories: read as files, they would make 10:10 the newest common
  // stamp.
  server.set("/Volumi/DES/", index_of({
      "Desio.20240501T100000Z_DBZH.h5.gz", "Desio.20240501T100000Z_VRADH.h5.gz", "Desio.20240501T100000Z_ZDR.h5.gz",
      "Desio.20240501T100000Z_CLASS.h5.gz", "Desio.20240501T100000Z_TH.h5.gz",
      "Desio.20240501T100500Z_DBZH.h5.gz",                  // no velocity yet
      "Desio.20240501T100500Z_DBZH_x.h5.gz",                // the product DBZH_x
      "Desio.2024050T100500Z_VRADH.h5.gz",                  // a 15-character stamp
      "Desio.20240501T100500_VRADH.h5.gz",                  // no Z
      "Desio.20240501T100500Z_VRADH.h5",                    // no .gz
      "Flero.20240501T100500Z_VRADH.h5.gz",                 // another radar
      "Desio.20240501T100500Z_.h5.gz",                      // no product
      "Desio.20240501T095500Z_DBZH.h5.gz", "Desio.20240501T095500Z_VRADH.h5.gz", "Desio.20240501T095500Z_VRADH.h5.gz",
  }) + "<a href=\"Desio.20240501T101000Z_DBZH.h5.gz/\">d</a><a href=\"Desio.20240501T101000Z_VRADH.h5.gz/\">d</a>");
  const auto files = lombardia::lombardia_product_files(*access, *lombardia::find_site("des"));
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->size(), 6u);  // DBZH, VRADH, ZDR, CLASS, TH, DBZH_x
  EXPECT_TRUE(files->contains("DBZH_x"));
  // Stamps come out oldest first. 10:05 is absent because it lacks VRADH; accepting one of the
  // malformed VRADH names listed for it would add it here.
  EXPECT_EQ(lombardia::common_stamps(*files), (std::vector<std::string>{"20240501T095500Z", "20240501T100000Z"}));
  auto latest = p.latest("des");
  ASSERT_TRUE(latest) << latest.error();
  const std::string dir = server.url("/Volumi/DES/");
  // The plan has its own product order: the listing gives ZDR, CLASS, TH after the required pair,
  // the plan TH, ZDR, CLASS. The hash in the identity is taken over this joined list, so a change
  // of order changes the identity too.
  const std::vector<std::string> urls = {dir + "Desio.20240501T100000Z_DBZH.h5.gz", dir + "Desio.20240501T100000Z_VRADH.h5.gz",
                                         dir + "Desio.20240501T100000Z_TH.h5.gz", dir + "Desio.20240501T100000Z_ZDR.h5.gz",
                                         dir + "Desio.20240501T100000Z_CLASS.h5.gz"};
  EXPECT_EQ(latest->urls, urls);
  EXPECT_EQ(latest->identity, fmt::format("des_20240501T100000Z_p5_h{:016x}", fnv1a64_joined(urls)));
  EXPECT_TRUE(latest->merge);
  EXPECT_EQ(identity_time(latest->identity), at(10, 0));
  // A count of zero still yields one frame.
  EXPECT_EQ(p.recent_frames("des", 0)->size(), 1u);
  auto all = p.recent_frames("des", 10);
  ASSERT_EQ(all->size(), 2u);
  // Frames run oldest first, so the last one must equal what latest returns. Ten were asked for,
  // but two stamps are complete.
  EXPECT_EQ(all->back(), *latest);
  // Site ids match by exact case: the id is "des", although its directory is DES.
  EXPECT_EQ(p.latest("DES").error(), "ARPA Lombardia: unknown site 'DES'");
  // The listing has DBZH but no VRADH at 10:05, so planning that stamp directly names the missing
  // product instead of returning a partial frame.
  EXPECT_EQ(lombardia::frame_plan(server.url("/Volumi"), *lombardia::find_site("des"), *files, "20240501T100500Z").error(),
            "ARPA Lombardia Desio missing required VRADH at 20240501T100500Z");
  // No common stamp.
  server.set("/Volumi/FLE/", index_of({"Flero.20240501T100000Z_DBZH.h5.gz"}));
  // A readable listing without a common stamp is an error for latest, but an empty list for
  // recent_frames.
  EXPECT_EQ(p.latest("fle").error(), "ARPA Lombardia Flero listing had no timestamp common to DBZH and VRADH");
  EXPECT_TRUE(p.recent_frames("fle", 3)->empty());
}

TEST_F(IndexProvidersTest, LombardiaFetchFailures) {
  lombardia::LombardiaProvider p(*access);
  const std::string dir = server.url("/Volumi/FLE/");
  // A status error, a dropped connection, a silent server and an oversized answer must all come
  // back as errors that name the listing's URL.
  for (const char* what : {"500", "drop", "silence", "oversize"}) {
    server.set("/Volumi/FLE/", what);
    const auto e = p.recent_frames("fle", 2).error();
    EXPECT_TRUE(e.starts_with("ARPA Lombardia Flero listing " + dir + ": ")) << what << ": " << e;
    // The text must be longer than its prefix, which proves that a cause follows the URL.
    EXPECT_GT(e.size(), ("ARPA Lombardia Flero listing " + dir + ": ").size()) << what;
    EXPECT_TRUE(p.latest("fle").error().starts_with("ARPA Lombardia Flero listing " + dir + ": ")) << what;
  }
}

TEST_F(IndexProvidersTest, AnmGroupsAndOrder) {
  meteoromania::MeteoRomaniaProvider p(*access);
  ASSERT_EQ(p.static_sites().size(), 7u);
  EXPECT_EQ(p.static_sites()[2].name, "Bucure\u0219ti");
  // Here 10:00 and 10:13 are the complete stamps, having both dBZ and V. The near misses at 10:05
  // and the directory link at 10:15 must not create further frames.
  server.set("/radar/BAR/", index_of({
      "BAR_2024050110000000RhoHV.hdf", "BAR_2024050110000000KDP.hdf", "BAR_2024050110000000V.hdf",
      "BAR_2024050110000000ZDR.hdf", "BAR_2024050110000000dBZ.hdf",
      "BAR_20240501100500dBZ.hdf",       // 14 digits
      "BAR_2024050110050000dBR.hdf",     // another product
      "BAR_2024050110050000dBZ.h5",      // another suffix
      "BUC_2024050110050000dBZ.hdf",     // another site
      "BAR_2024050110100000dBZ.hdf", "BAR_2024050110100000ZDR.hdf",  // no V: counted, never a frame
      "BAR_2024050110130000dBZ.hdf", "BAR_2024050110130000V.hdf",    // 7 minutes old at 10:20
  }) + "<a href=\"BAR_2024050110150000V.hdf/\">dir</a>");
  // At 10:20 the 10:13 stamp is 420 s old, under the 540 s limit, so the older 10:00 frame is
  // expected.
  auto latest = p.latest("BAR");
  ASSERT_TRUE(latest) << latest.error();
  const std::string dir = server.url("/radar/BAR/");
  // Expected order is dBZ, V, ZDR, KDP, RhoHV, not the order of the listing.
  const std::vector<std::string> urls = {dir + "BAR_2024050110000000dBZ.hdf", dir + "BAR_2024050110000000V.hdf",
                                         dir + "BAR_2024050110000000ZDR.hdf", dir + "BAR_2024050110000000KDP.hdf",
                                         dir + "BAR_2024050110000000RhoHV.hdf"};
  EXPECT_EQ(latest->urls, urls);
  EXPECT_EQ(latest->identity, fmt::format("BAR_2024050110000000_p5_h{:016x}", fnv1a64_joined(urls)));
  EXPECT_EQ(identity_time(latest->identity), at(10, 0));
  // Every complete stamp younger than 540 s: the newest of them.
  clock->set_utc(at(10, 5));
  // At 10:05 the 10:00 stamp is 300 s old and 10:13 lies in the future. Neither passes the age
  // rule, so the choice falls back to the newest complete stamp.
  latest = p.latest("BAR");
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->identity.starts_with("BAR_2024050110130000_p2_h"));
  clock->set_utc(at(10, 22));  // exactly 540 s after 10:13
  // The limit is inclusive: an age of exactly 540 s is old enough.
  EXPECT_TRUE(p.latest("BAR")->identity.starts_with("BAR_2024050110130000_p2_h"));
  auto recent = p.recent_frames("BAR", 0);
  ASSERT_EQ(recent->size(), 1u);
  recent = p.recent_frames("BAR", 5);
  // Both complete stamps are returned, oldest first, and the 10:10 stamp without V is left out.
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_TRUE((*recent)[0].identity.starts_with("BAR_2024050110000000"));
  // The id must match whole and in case: neither "bar" nor the longer "BARN" finds BAR.
  EXPECT_EQ(p.latest("bar").error(), "unknown ANM site 'bar'");
  EXPECT_EQ(p.latest("BARN").error(), "unknown ANM site 'BARN'");
  server.set("/radar/TIM/", index_of({"TIM_2024050110100000dBZ.hdf", "TIM_2024050110150000ZDR.hdf", "x.hdf"}));
  // The count in the message covers incomplete stamps: 10:10 has dBZ alone and 10:15 has ZDR
  // alone, while x.hdf has no stamp and is not counted.
  EXPECT_EQ(p.latest("TIM").error(), "ANM site 'TIM': no timestamp with both dBZ and V (2 stamps listed)");
  server.set("/radar/ORA/", "<html></html>");
  // With no complete stamp recent_frames fails here, unlike the Lombardia provider, which returns
  // an empty list.
  EXPECT_EQ(p.recent_frames("ORA", 1).error(), "ANM site 'ORA': no timestamp with both dBZ and V (0 stamps listed)");
}

TEST_F(IndexProvidersTest, AnmAgeRuleAndFallback) {
  using meteoromania::StampGroups;
  const StampGroups groups = {
      {"2024130110000000", {{"dBZ", "a"}, {"V", "b"}}},  // month 13: never old enough, fallback only
      {"2024050110000000", {{"dBZ", "a"}, {"V", "b"}}},
      {"2024050110050000", {{"dBZ", "a"}, {"V", "b"}}},
      {"2024050110100000", {{"dBZ", "a"}}},
  };
  // At 10:20 the stamps 10:05 and 10:00 are 900 s and 1200 s old, and both pass. Anchors come
  // newest first, the reverse of recent_frames.
  EXPECT_EQ(meteoromania::anchor_stamps(groups, 5, at(10, 20)),
            (std::vector<std::string>{"2024050110050000", "2024050110000000"}));
  // At 09:00 no stamp is old enough, so the complete ones come back regardless of age. Month 13
  // leads because its digits sort highest.
  EXPECT_EQ(meteoromania::anchor_stamps(groups, 5, at(9, 0)), (std::vector<std::string>{"2024130110000000",
                                                                                     "2024050110050000",
                                                                                     "2024050110000000"}));
  // At 10:13:59 the 10:05 stamp is 539 s old, one second short, so 10:00 alone passes. One passing
  // stamp is enough to keep the fallback out.
  EXPECT_EQ(meteoromania::anchor_stamps(groups, 1, at(10, 13, 59)), std::vector<std::string>{"2024050110000000"});
  // One file alone makes no frame.
  EXPECT_TRUE(meteoromania::plans_from_groups({{"2024050110000000", {{"dBZ", "a"}}}}, {"2024050110000000"}, "d", "BAR").empty());
}

TEST_F(IndexProvidersTest, AnmFetchFailures) {
  meteoromania::MeteoRomaniaProvider p(*access);
  const std::string listing = server.url("/radar/CRA/");
  for (const char* what : {"500", "drop", "silence", "oversize"}) {
    server.set("/radar/CRA/", what);
    const auto e = p.recent_frames("CRA", 2).error();
    // The prefix carries the listing's URL but, unlike the message for a missing stamp, no quoted
    // site id.
    EXPECT_TRUE(e.starts_with("ANM listing " + listing + ": ")) << what << ": " << e;
  }
}

}  // namespace
}  // namespace mirvok_radar_data::international
