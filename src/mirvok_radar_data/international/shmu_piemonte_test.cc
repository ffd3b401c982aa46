// The SHMU and ARPA Piemonte providers and the Lombardy frame plans over scripted directory
// indexes: stamp maps, the day step-back, extra products, name rules, messages and requests.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mirvok_radar_data/international/lombardia.h"
#include "mirvok_radar_data/international/piemonte.h"
#include "mirvok_radar_data/international/shmu.h"
#include "mirvok_radar_data/testing/index_server.h"

namespace mirvok_radar_data::international {
namespace {

using namespace std::chrono;
using testing::index_of;

// Gives each test its own index server and a DataAccess whose SHMU and Piemonte bases point at it.
// The server is declared before the access object, so it is already there when the constructor
// asks for URLs and is destroyed after its client.
class ShmuPiemonteTest : public ::testing::Test {
 protected:
  ShmuPiemonteTest() {
    DataAccessSettings s;
    s.shmu_base = server.url("/shmu/");
    s.piemonte_base = server.url("/pie/");
    s.metadata_total_timeout = milliseconds(400);
    access = std::make_unique<DataAccess>(s);
  }
  // Files "T_<product>_<stamp>.hdf" of one product and day.
  void day(const std::string& site, const std::string& product, const std::string& d, const std::vector<std::string>& hms) {
    // The day and each entry of hms have to add up to 14 digits, as "20240430" and "235500" do, or
    // stamp_map skips the file. The 60 in the fixed prefix is too short a run to be taken for a
    // stamp.
    std::vector<std::string> names;
    for (const auto& x : hms) names.push_back(fmt::format("T_PAGZ60_C_LZIB_{}{}.hdf", d, x));
    server.set(fmt::format("/shmu/{}/{}/{}/", site, product, d), index_of(names));
  }
  // The URL expected for a file set up by day(); the name pattern has to stay the same in both.
  // The day directory is cut from the stamp, as product_file_url does it.
  std::string file(const std::string& site, const std::string& product, const std::string& stamp) {
    return server.url(fmt::format("/shmu/{}/{}/{}/T_PAGZ60_C_LZIB_{}.hdf", site, product, stamp.substr(0, 8), stamp));
  }
  testing::IndexServer server;
  std::unique_ptr<DataAccess> access;
};

TEST(ShmuTest, StampMapsAndCommonStamps) {
  // The runs of 12 and 16 digits must be passed over whole, not padded or cut to 14. In the d_
  // name the search has to go on past a ten-digit run, and the last row has a good stamp but is a
  // directory.
  const std::vector<listing::ListingEntry> entries = {
      {"a_20240501100000.hdf", false},
      {"b_202405011000.hdf", false},            // 12 digits
      {"c_2024050110000000.hdf", false},        // 16 digits
      {"d_1234567890_20240501100500.hdf", false},
      {"e_20240501100000.h5", false},           // same stamp, listed later: wins
      {"f_20240501101000.hdf", true},
  };
  const shmu::StampMap map = shmu::stamp_map(entries);
  EXPECT_EQ(map, (shmu::StampMap{{"20240501100000", "e_20240501100000.h5"}, {"20240501100500", "d_1234567890_20240501100500.hdf"}}));
  // Each map has one stamp the other lacks: 0955 is only in z and 1010 only in v, so 1000 and 1005
  // are common.
  const shmu::StampMap v = {{"20240501100000", "v0"}, {"20240501100500", "v5"}, {"20240501101000", "v10"}};
  const shmu::StampMap z = {{"20240501095500", "z"}, {"20240501100000", "z0"}, {"20240501100500", "z5"}};
  // Asking for more than there is gives the two common stamps; asking for one gives the newer.
  EXPECT_EQ(shmu::newest_common_stamps(z, v, 5), (std::vector<std::string>{"20240501100500", "20240501100000"}));
  EXPECT_EQ(shmu::newest_common_stamps(z, v, 1), (std::vector<std::string>{"20240501100500"}));
  // The stamps go in newest first and the plans must come out oldest first. ZDR has a file for
  // 1000 only and KDP has none, so the first plan has three URLs and the second has two.
  const auto plans = shmu::plans_from_stamp_maps("http://h/", "skjav", {"20240501100500", "20240501100000"}, z, v,
                                                 {{"ZDR", {{"20240501100000", "zdr0"}}}, {"KDP", {}}});
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].urls, (std::vector<std::string>{"http://h/skjav/dBZ/20240501/z0", "http://h/skjav/V/20240501/v0",
                                                     "http://h/skjav/ZDR/20240501/zdr0"}));
  EXPECT_EQ(plans[0].identity, frame_identity("skjav", "20240501100000", plans[0].urls));
  EXPECT_EQ(plans[1].urls.size(), 2u);
  EXPECT_TRUE(plans[1].merge);
}

// Runs the whole walk over a day change, where the first comparison of dBZ and V finds nothing in
// common and the frames come from the day before.
TEST_F(ShmuPiemonteTest, ShmuFramesStepBackAndExtras) {
  shmu::ShmuProvider p(*access);
  // The xyz directory is no known product and notes.txt is no directory, so neither may lead to a
  // request or a URL.
  server.set("/shmu/skjav/", index_of({"dBZ/", "V/", "ZDR/", "KDP/", "W/", "xyz/", "notes.txt"}));
  // Just after midnight: dBZ has a new day, V not yet.
  server.set("/shmu/skjav/dBZ/", index_of({"20240430/", "20240501/", "2024-05-02/", "202405021/", "20240429"}));
  // The first pass therefore sets dBZ of 20240501 against V of 20240430, which share no stamp.
  server.set("/shmu/skjav/V/", index_of({"20240430/"}));
  day("skjav", "dBZ", "20240501", {"000000"});
  // Of these, 235000 and 235500 also exist for V. 234500 is only in dBZ and 234000 only in V, so a
  // request for three frames yields two.
  day("skjav", "dBZ", "20240430", {"234500", "235000", "235500"});
  day("skjav", "V", "20240430", {"234000", "235000", "235500"});
  day("skjav", "ZDR", "20240430", {"235500"});
  day("skjav", "KDP", "20240430", {"235500", "235000"});
  server.set("/shmu/skjav/W/20240430/", "500");  // an extra product that fails adds nothing
  // The count is taken as a difference around one call. It allows a single request for the failing
  // W listing, so repeating that request would break the expected sum.
  const int before = server.requests();
  const auto recent = p.recent_frames("skjav", 3);
  ASSERT_TRUE(recent) << recent.error();
  // product listing, 2 day listings, 2 file listings; step back: 2 + 1 (V has one day: the
  // step-back fails at its day listing); extras: one file listing each for ZDR, KDP and W.
  EXPECT_EQ(server.requests() - before, 11);
  ASSERT_EQ(recent->size(), 2u);
  // At 235000 only KDP has a file; at 235500 both ZDR and KDP do, and ZDR comes first because
  // shmu_extra_products lists it first.
  EXPECT_EQ((*recent)[0].urls, (std::vector<std::string>{file("skjav", "dBZ", "20240430235000"),
                                                         file("skjav", "V", "20240430235000"),
                                                         file("skjav", "KDP", "20240430235000")}));
  EXPECT_EQ((*recent)[1].urls, (std::vector<std::string>{file("skjav", "dBZ", "20240430235500"),
                                                         file("skjav", "V", "20240430235500"),
                                                         file("skjav", "ZDR", "20240430235500"),
                                                         file("skjav", "KDP", "20240430235500")}));
  EXPECT_EQ((*recent)[1].identity, frame_identity("skjav", "20240430235500", (*recent)[1].urls));
  // The number after p follows the count of URLs, here dBZ, V, ZDR and KDP.
  EXPECT_TRUE((*recent)[1].identity.starts_with("skjav_20240430235500_p4_h"));
  const auto latest = p.latest("skjav");
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, recent->back());
  // A count of zero acts as one.
  EXPECT_EQ(p.recent("skjav", 0).value(), std::vector<FramePlan>{*latest});
  // No common stamp even a day back.
  server.set("/shmu/skjav/V/", index_of({"20240501/"}));
  // V now has one day with 000500, while dBZ has 000000 on that day and three files on the day
  // before. The message counts files after the step back, hence 1 + 3 = 4 for dBZ and 1 for V.
  day("skjav", "V", "20240501", {"000500"});
  EXPECT_EQ(p.latest("skjav").error(),
            "SHMU site 'skjav': no timestamp common to dBZ and V (4 dBZ files, 1 V files inspected)");
}

// Pins the message of each level of the walk by letting it get one step further each time: id,
// product directories, day directories, then files.
TEST_F(ShmuPiemonteTest, ShmuMessages) {
  shmu::ShmuProvider p(*access);
  const int quiet = server.requests();
  for (const char* bad : {"", "a/b", "a.b", "a b"}) {
    EXPECT_EQ(p.recent_frames(bad, 1).error(), fmt::format("SHMU: invalid site id '{}'", bad));
    EXPECT_EQ(p.latest(bad).error(), fmt::format("SHMU: invalid site id '{}'", bad));
  }
  // An unchanged request count shows that the id is refused before the first fetch.
  EXPECT_EQ(server.requests(), quiet);
  // V is missing too, but dBZ is checked first and is the one named.
  server.set("/shmu/skkoj/", index_of({"ZDR/"}));
  EXPECT_EQ(p.latest("skkoj").error(), "SHMU site 'skkoj' is missing required product directory 'dBZ'");
  // Product names are matched by exact case, so "v/" does not stand in for V.
  server.set("/shmu/skkoj/", index_of({"dBZ/", "v/"}));
  EXPECT_EQ(p.latest("skkoj").error(), "SHMU site 'skkoj' is missing required product directory 'V'");
  // Nothing is set up for skkub, so its first listing already fails.
  EXPECT_TRUE(p.latest("skkub").error().starts_with("SHMU product listing " + server.url("/shmu/skkub/") + ": "));
  server.set("/shmu/skkoj/", index_of({"dBZ/", "V/"}));
  // "x/" is a directory but not an eight-digit one, so no day is left to count back from.
  server.set("/shmu/skkoj/dBZ/", index_of({"x/"}));
  EXPECT_EQ(p.latest("skkoj").error(),
            "SHMU date listing " + server.url("/shmu/skkoj/dBZ/") + ": no date directory 0 back (0 available)");
  // The day is now found, and the failure moves down to its file listing, which is not set up.
  server.set("/shmu/skkoj/dBZ/", index_of({"20240501/"}));
  EXPECT_TRUE(p.latest("skkoj").error().starts_with("SHMU file listing " + server.url("/shmu/skkoj/dBZ/20240501/") + ": "));
  EXPECT_TRUE(p.latest("sklaz").error().starts_with("SHMU product listing "));
  // Station list.
  server.set("/shmu/", index_of({"sklaz/", "metadata/", "skjav/", "skzzz/", "x.txt"}));
  // The metadata directory and the plain file drop out. skjav comes before sklaz although the
  // index lists them the other way round.
  const auto sites = p.list_sites();
  ASSERT_TRUE(sites) << sites.error();
  ASSERT_EQ(sites->size(), 3u);
  EXPECT_EQ((*sites)[0].name, "Mal\u00fd Javorn\u00edk");
  EXPECT_EQ((*sites)[1], p.static_sites()[3]);
  // A directory that is not in the known table is kept, with its id in capitals as the name and no
  // coordinates.
  EXPECT_EQ((*sites)[2], (IntlSite{"skzzz", "SKZZZ", std::nullopt, std::nullopt, "shmu", "Slovakia"}));
  // An index that can be read but holds no station is an error with its own message, apart from
  // that of a failed fetch.
  server.set("/shmu/", index_of({"metadata/"}));
  EXPECT_EQ(p.list_sites().error(), "SHMU station listing " + server.url("/shmu/") + " held no station directories");
  server.set("/shmu/", "500");
  EXPECT_TRUE(p.list_sites().error().starts_with("SHMU station listing " + server.url("/shmu/") + ": "));
}

TEST(PiemonteTest, VolumeNames) {
  const std::vector<listing::ListingEntry> entries = {
      {"PAGZ41_C_PIEM_20240501100500.h5", false},
      {"PAGZ41_C_PIEM_2024050110050.h5", false},     // 13 digits
      {"PAGZ41_C_PIEM_202405011005000.h5", false},   // 15 digits
      {"PAGZ41_C_PIEM_20240501100500.h5.gz", false}, // a suffix after .h5
      {"PAGZ42_C_PIEM_20240501100500.h5", false},    // the other radar
      {"PAGZ41_C_PIEM_2024050110050a.h5", false},    // a letter in the stamp
      {"xPAGZ41_C_PIEM_20240501100500.h5", false},   // something before the prefix
      {"PAGZ41_C_PIEM_20240501101000.h5", true},     // a directory
      {"PAGZ41_C_PIEM_99999999999999.h5", false},    // digits, not checked as a date
  };
  // Only whole-name matches of the given prefix, 14 digits and ".h5" stay, in listing order.
  EXPECT_EQ(piemonte::parse_piemonte_volume_files(entries, "PAGZ41_C_PIEM_"),
            (std::vector<std::string>{"PAGZ41_C_PIEM_20240501100500.h5", "PAGZ41_C_PIEM_99999999999999.h5"}));
  // A Piemonte frame is a single file: its identity is the bare file name and nothing is merged.
  EXPECT_EQ(piemonte::frame_plan("http://h/bric/", "n.h5"), (FramePlan{"n.h5", {"http://h/bric/n.h5"}, false}));
}

TEST_F(ShmuPiemonteTest, PiemonteFrames) {
  piemonte::PiemonteProvider p(*access);
  const int quiet = server.requests();
  const auto sites = p.list_sites();
  ASSERT_TRUE(sites);
  ASSERT_EQ(sites->size(), 2u);
  EXPECT_EQ((*sites)[0], (IntlSite{"bric", "Bric della Croce", 45.0342f, 7.7327f, "arpa-piemonte", "Italy"}));
  EXPECT_EQ((*sites)[1].id, "sett");
  // Site ids are compared by exact case. The unchanged request count below covers this, the other
  // refused id and list_sites, which answers from fixed data.
  EXPECT_EQ(p.latest("BRIC").error(), "ARPA Piemonte: unknown site 'BRIC'");
  EXPECT_EQ(p.recent_frames("x/y", 2).error(), "ARPA Piemonte: unknown site 'x/y'");
  EXPECT_EQ(server.requests(), quiet);
  std::vector<std::string> names;
  // Deliberately out of time order, so the newest volume cannot be found by its place in the
  // listing.
  for (const char* s : {"20240501101000", "20240501100000", "20240501102000", "20240501100500", "20240501101500"}) {
    names.push_back(fmt::format("PAGZ41_C_PIEM_{}.h5", s));
  }
  // Later than every PAGZ41 file but with the other radar's prefix: if it were let through, latest
  // would not give 102000.
  names.push_back("PAGZ42_C_PIEM_20240501103000.h5");
  server.set("/pie/bric/", index_of(names));
  const std::string dir = server.url("/pie/bric/");
  const auto latest = p.latest("bric");
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(*latest, (FramePlan{"PAGZ41_C_PIEM_20240501102000.h5", {dir + "PAGZ41_C_PIEM_20240501102000.h5"}, false}));
  const auto three = p.recent_frames("bric", 3);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  // The three newest are 101000, 101500 and 102000, given oldest first.
  EXPECT_EQ((*three)[0].identity, "PAGZ41_C_PIEM_20240501101000.h5");
  EXPECT_EQ((*three)[2], *latest);
  EXPECT_EQ(p.recent_frames("bric", 0).value(), std::vector<FramePlan>{*latest});
  EXPECT_EQ(p.recent_frames("bric", 50)->size(), 5u);
  // This directory holds only a file with the prefix of the other radar. recent_frames treats that
  // as an empty success, while latest has to report an error.
  server.set("/pie/sett/", index_of({"PAGZ41_C_PIEM_20240501102000.h5"}));
  EXPECT_TRUE(p.recent_frames("sett", 3)->empty());
  EXPECT_EQ(p.latest("sett").error(), "ARPA Piemonte Monte Settepani listing returned no full PAGZ42_C_PIEM_YYYYMMDDHHMMSS.h5 volumes");
  server.set("/pie/sett/", "500");
  EXPECT_TRUE(p.latest("sett").error().starts_with("ARPA Piemonte Monte Settepani listing " + server.url("/pie/sett/") + ": "));
}

TEST(LombardiaFrameTest, QuantityOrderAndRequiredQuantities) {
  const auto& site = *lombardia::find_site("des");
  const std::string s = "20240501T100000Z";
  lombardia::ProductFileMap all;
  // Keys in map order (alphabetical), not frame order.
  for (const char* q : {"CLASS", "WRADH", "KDP", "PHIDP", "RHOHV", "ZDR", "TH", "VRADH", "DBZH"}) {
    all[q][s] = fmt::format("Desio.{}_{}.h5.gz", s, q);
  }
  // KDP stays as a quantity but only has a file five minutes later. The frame must match on the
  // stamp too, so nine quantities give eight URLs.
  all["KDP"].erase(s);
  all["KDP"]["20240501T100500Z"] = "other";
  const auto plan = lombardia::frame_plan("http://h/Volumi/", site, all, s);
  ASSERT_TRUE(plan) << plan.error();
  std::vector<std::string> expected;
  for (const char* q : {"DBZH", "VRADH", "TH", "ZDR", "RHOHV", "PHIDP", "WRADH", "CLASS"}) {
    expected.push_back(fmt::format("http://h/Volumi/DES/Desio.{}_{}.h5.gz", s, q));
  }
  EXPECT_EQ(plan->urls, expected);
  EXPECT_EQ(plan->identity, frame_identity("des", s, expected));
  EXPECT_TRUE(plan->identity.starts_with("des_20240501T100000Z_p8_h"));
  EXPECT_TRUE(plan->merge);
  // One set of quantities and the outcome of frame_plan for it.
  struct Row {
    const char* name;
    std::vector<const char*> present;
    std::string error;  // empty: the frame has `present` in frame order
  };
  const std::vector<Row> rows = {
      {"three quantities", {"ZDR", "VRADH", "DBZH"}, ""},
      {"no VRADH", {"DBZH", "ZDR"}, "ARPA Lombardia Desio missing required VRADH at " + s},
      {"neither required", {"ZDR"}, "ARPA Lombardia Desio missing required DBZH at " + s},
      {"lower-case dbzh", {"dbzh", "VRADH"}, "ARPA Lombardia Desio missing required DBZH at " + s},
  };
  for (const auto& r : rows) {
    lombardia::ProductFileMap files;
    // The file name is the quantity itself, so the expected URLs show directly which quantity
    // stands where.
    for (const char* q : r.present) files[q][s] = q;
    const auto got = lombardia::frame_plan("http://h/Volumi/", site, files, s);
    if (r.error.empty()) {
      ASSERT_TRUE(got) << r.name;
      EXPECT_EQ(got->urls, (std::vector<std::string>{"http://h/Volumi/DES/DBZH", "http://h/Volumi/DES/VRADH",
                                                     "http://h/Volumi/DES/ZDR"}));
      EXPECT_TRUE(got->identity.starts_with("des_" + s + "_p3_h"));
    } else {
      // With both required quantities absent the message names DBZH, so that one is looked up
      // first.
      EXPECT_EQ(got.error(), r.error) << r.name;
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_data::international
