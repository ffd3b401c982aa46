// The CHMI and DWD providers over scripted directory indexes: name parsing, cycle windows,
// coherent tasks, quantity and filter choices, frame order, messages and request counts.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "mirvok_radar_data/international/chmi.h"
#include "mirvok_radar_data/international/dwd.h"
#include "mirvok_radar_data/international/piemonte.h"
#include "mirvok_radar_data/international/shmu.h"
#include "mirvok_radar_data/testing/index_server.h"
#include "mirvok_radar_data/testing/test_day.h"

namespace mirvok_radar_data::international {
namespace {

using namespace std::chrono;
using testing::index_of;

using testing::stamp;

// The task letter lands at index 5 of the name, the fourth character of the second part, where the
// parser reads it. Task Z at 10:05 gives T_PAGZ41_C_OKPR_20240501100500.hdf.
std::string chmi_name(char task, StampTime at) { return fmt::format("T_PAG{}41_C_OKPR_{}.hdf", task, stamp_text(at)); }

// Points every provider base at one scripted server, so a test sets pages by path and counts the
// requests its calls made. The ChmiTest and DwdTest cases need no server and use plain TEST
// instead.
class DirectoryProvidersTest : public ::testing::Test {
 protected:
  // The settings must be filled before DataAccess is built from them, which is why access is a
  // pointer made last. The short timeouts keep a page that never answers from stalling the tests.
  DirectoryProvidersTest() {
    DataAccessSettings s;
    s.chmi_base = server.url("/chmi/");
    s.dwd_base = server.url("/dwd/");
    s.shmu_base = server.url("/shmu/");
    s.piemonte_base = server.url("/pie/");
    s.metadata_total_timeout = milliseconds(400);
    s.download_total_timeout = milliseconds(400);
    access = std::make_unique<DataAccess>(s);
  }
  // Declared before access, so the server exists when the constructor body asks for its URLs and
  // is destroyed only after access is gone.
  testing::IndexServer server;
  std::unique_ptr<DataAccess> access;
};

// --- CHMI ----------------------------------------------------------------------------------

TEST(ChmiTest, FileNames) {
  // The first two rows are good; each later one breaks the rule noted beside it. "PAG" is too
  // short because the task is the fourth character of that part.
  const std::vector<listing::ListingEntry> entries = {
      {"T_PAGZ41_C_OKPR_20240501100500.hdf", false},
      {"T_PAGB41_C_OKPR_20240501100200.hdf", false},
      {"T_PAG941_C_OKPR_20240501100500.hdf", false},   // digit task
      {"T_PAGz41_C_OKPR_20240501100500.hdf", false},   // lower-case task
      {"TX_PAGZ41_C_OKPR_20240501100500.hdf", false},  // first part not "T"
      {"T_PAG_C_OKPR_20240501100500.hdf", false},      // second part too short
      {"T_PAGZ41_C_OKPR_2024050110050.hdf", false},    // 13 digits
      {"T_PAGZ41_C_OKPR_20241301100500.hdf", false},   // month 13
      {"T_PAGZ41_C_OKPR_20240501100500.hdf", true},    // a directory
      {"T_PAGA", false},                               // no stamp
  };
  const auto files = chmi::parse_chmi_files(entries);
  // The 10:05 Z file stays ahead of the 10:02 B file: parsing keeps index order and does not sort
  // by time.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (chmi::ChmiFile{"T_PAGZ41_C_OKPR_20240501100500.hdf", 'Z', stamp(10, 5)}));
  EXPECT_EQ(files[1].task, 'B');
}

// Builds a listing for the product at position index of chmi_products(), taking its directory and
// required flag from there. Position 0 is vol_z and 1 is vol_v, both required; 2 is the optional
// vol_w. The files keep the order given, which stands for index order.
chmi::ChmiProductListing chmi_listing(unsigned index, std::vector<std::pair<char, StampTime>> files) {
  chmi::ChmiProductListing l;
  l.index = index;
  l.product = chmi::chmi_products()[index].directory;
  l.required = chmi::chmi_products()[index].required;
  l.url = fmt::format("http://h/brd/{}/hdf5/", l.product);
  for (const auto& [task, at] : files) l.files.push_back({chmi_name(task, at), task, at});
  return l;
}

// Each row gives the files of vol_z and vol_v and the tasks that should survive, so the window,
// the choice of the newest file and the coherence check are all tested through assemble_frame.
TEST(ChmiTest, CycleWindowAndCoherentTasks) {
  const StampTime anchor = stamp(10, 30);
  struct Row {
    const char* name;
    std::vector<std::pair<char, StampTime>> z, v;
    std::vector<std::string> tasks;  // the tasks of the frame's vol_z files, in frame order
  };
  // Both window ends are inclusive: for the 10:30:00 anchor, 10:18:00 and 10:32:00 are in,
  // 10:17:59 and 10:32:01 are out. In the "later B" row vol_z picks B at 10:28:20, which vol_v
  // lacks. The task is then dropped whole; there is no step back to 10:26:40, though both products
  // have it.
  const std::vector<Row> rows = {
      {"720 s before is inside", {{'Z', anchor}, {'B', anchor - seconds(720)}}, {{'Z', anchor}, {'B', anchor - seconds(720)}},
       {"Z", "B"}},
      {"721 s before is outside", {{'Z', anchor}, {'B', anchor - seconds(721)}}, {{'Z', anchor}, {'B', anchor - seconds(721)}},
       {"Z"}},
      {"120 s after is inside", {{'Z', anchor}, {'A', anchor + seconds(120)}}, {{'Z', anchor}, {'A', anchor + seconds(120)}},
       {"Z", "A"}},
      {"121 s after is outside", {{'Z', anchor}, {'A', anchor + seconds(121)}}, {{'Z', anchor}, {'A', anchor + seconds(121)}},
       {"Z"}},
      {"the later B wins and B is missing from vol_v at that time",
       {{'B', anchor - seconds(200)}, {'Z', anchor}, {'B', anchor - seconds(100)}},
       {{'Z', anchor}, {'B', anchor - seconds(200)}},
       {"Z"}},
      {"tasks order by rank: Z, B, A, others",
       {{'C', anchor - seconds(50)}, {'A', anchor - seconds(40)}, {'B', anchor - seconds(30)}, {'Z', anchor}},
       {{'C', anchor - seconds(50)}, {'A', anchor - seconds(40)}, {'B', anchor - seconds(30)}, {'Z', anchor}},
       {"Z", "B", "A", "C"}},
  };
  for (const auto& r : rows) {
    const std::vector<chmi::ChmiProductListing> listings = {chmi_listing(0, r.z), chmi_listing(1, r.v)};
    const auto plan = chmi::assemble_frame("brd", anchor, listings);
    ASSERT_TRUE(plan) << r.name << ": " << plan.error();
    std::vector<std::string> tasks;
    for (const auto& u : plan->urls) {
      // rfind gives the last slash, so +1 is the start of the file name and +6 is its index 5, the
      // task letter written by chmi_name.
      if (u.find("/vol_z/") != std::string::npos) tasks.push_back(std::string(1, u[u.rfind('/') + 6]));
    }
    EXPECT_EQ(tasks, r.tasks) << r.name;
    // Both products add one file per kept task, so a task dropped for missing in vol_v must not
    // leave its vol_z file behind.
    EXPECT_EQ(plan->urls.size(), 2 * r.tasks.size()) << r.name;
    EXPECT_TRUE(plan->merge);
    EXPECT_EQ(plan->identity, frame_identity("brd", anchor, plan->urls));
  }
  // Two B files at one time: the first in index order.
  auto z = chmi_listing(0, {{'Z', anchor}, {'B', anchor - seconds(60)}});
  // Same task and time as the B file already in the listing but a different name, so only the
  // position in the index can decide between them.
  z.files.push_back({"T_PAGB41_C_OKPR_20240501102900_second.hdf", 'B', anchor - seconds(60)});
  const auto plan = chmi::assemble_frame("brd", anchor, {z, chmi_listing(1, {{'Z', anchor}, {'B', anchor - seconds(60)}})});
  ASSERT_TRUE(plan);
  // URLs run task by task and, within a task, in product order: Z of vol_z, Z of vol_v, then B of
  // vol_z at position 2.
  EXPECT_EQ(plan->urls[2], "http://h/brd/vol_z/hdf5/" + chmi_name('B', anchor - seconds(60)));
  // The anchor's task-Z file is not in vol_v.
  EXPECT_EQ(chmi::assemble_frame("brd", anchor, {chmi_listing(0, {{'Z', anchor}}), chmi_listing(1, {{'Z', stamp(10, 25)}})})
                .error(),
            "CHMI brd: task-Z cycle 2024-05-01 10:30:00 is not complete across required products");
  // The cycle is built from the first listing, so an empty set has to end in a message before
  // anything is read from it.
  EXPECT_EQ(chmi::assemble_frame("brd", anchor, {}).error(), "CHMI brd: no product listings to assemble");
  // Anchors: task-Z times of vol_z that vol_v shares.
  const std::vector<chmi::ChmiProductListing> listings = {
      chmi_listing(0, {{'Z', stamp(10, 0)}, {'Z', stamp(10, 5)}, {'B', stamp(10, 7)}, {'Z', stamp(10, 10)}, {'Z', stamp(10, 5)}}),
      chmi_listing(1, {{'Z', stamp(10, 0)}, {'Z', stamp(10, 5)}, {'B', stamp(10, 10)}}),
      chmi_listing(2, {})};
  // vol_z has Z at 10:00, 10:05 (twice) and 10:10. The 10:10 file in vol_v is task B, so that time
  // is not shared, and the repeated 10:05 counts once. The empty vol_w listing is optional and
  // rules nothing out.
  EXPECT_EQ(chmi::chmi_frame_anchors(listings, 5), (std::vector<StampTime>{stamp(10, 5), stamp(10, 0)}));
  // A count of 0 is treated as 1, so the newest anchor still comes back.
  EXPECT_EQ(chmi::chmi_frame_anchors(listings, 0), (std::vector<StampTime>{stamp(10, 5)}));
  EXPECT_TRUE(chmi::chmi_frame_anchors({}, 5).empty());
}

TEST_F(DirectoryProvidersTest, ChmiFramesOverIndexes) {
  chmi::ChmiProvider p(*access);
  // Every product has the Z and B tasks of the cycles ending 10:00 and 10:05; vol_z also has a
  // 10:10 Z file that vol_v lacks, and vol_w is unreachable.
  for (const auto& product : chmi::chmi_products()) {
    // For the 10:05 anchor the window is 9:53 to 10:07, so both B files are inside and the newer,
    // 10:02, wins. For the 10:00 anchor it ends at 10:02 inclusive, so that cycle also takes the
    // 10:02 B file, not the 9:57 one. index.html does not match the name pattern and is ignored.
    std::vector<std::string> names = {chmi_name('Z', stamp(10, 0)), chmi_name('B', stamp(9, 57)), chmi_name('Z', stamp(10, 5)),
                                      chmi_name('B', stamp(10, 2)), "index.html"};
    // This makes the newest vol_z time one that vol_v does not share, so latest has to step back
    // to 10:05.
    if (std::string_view(product.directory) == "vol_z") names.push_back(chmi_name('Z', stamp(10, 10)));
    server.set(fmt::format("/chmi/brd/{}/hdf5/", product.directory), index_of(names));
  }
  // Has to follow the loop, which has just given vol_w a good index. The product is optional, so
  // its failure costs only its own files.
  server.set("/chmi/brd/vol_w/hdf5/", "500");
  const auto latest = p.latest("brd");
  ASSERT_TRUE(latest) << latest.error();
  ASSERT_EQ(latest->urls.size(), 12u);  // six products, task Z then task B
  for (size_t i = 0; i < 12; ++i) {
    // Maps the six positions within a task to product rows, stepping over row 2, the failed vol_w:
    // 0 and 1 stay as they are, 2 becomes row 3 and 5 becomes row 6.
    const char* product = chmi::chmi_products()[i % 6 < 2 ? i % 6 : i % 6 + 1].directory;
    EXPECT_EQ(latest->urls[i], server.url(fmt::format("/chmi/brd/{}/hdf5/", product)) +
                                   chmi_name(i < 6 ? 'Z' : 'B', i < 6 ? stamp(10, 5) : stamp(10, 2)))
        << i;
  }
  // The identity starts with the site, the anchor's stamp and, after p, the number of URLs; the
  // same anchor gives p14 below once vol_w answers.
  EXPECT_TRUE(latest->identity.starts_with("brd_20240501100500_p12_h"));
  EXPECT_EQ(latest->identity, frame_identity("brd", stamp(10, 5), latest->urls));
  // Seven products, the failed vol_w included, so a failed listing is not asked for again.
  EXPECT_EQ(server.requests(), 7);  // each product listing once
  // vol_w now has the 10:05 cycle but neither the 10:00 Z file nor the 9:57 B file, which matters
  // for the older frame below.
  server.set("/chmi/brd/vol_w/hdf5/", index_of({chmi_name('Z', stamp(10, 5)), chmi_name('B', stamp(10, 2))}));
  const auto full = p.latest("brd");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->urls.size(), 14u);
  EXPECT_TRUE(full->identity.starts_with("brd_20240501100500_p14_h"));
  // The server's counter runs on through the whole test, so the cost of one call is taken as a
  // difference.
  const int before = server.requests();
  const auto recent = p.recent_frames("brd", 5);
  ASSERT_TRUE(recent) << recent.error();
  // Still seven requests for two frames: the listings are read once and every anchor is assembled
  // from them.
  EXPECT_EQ(server.requests() - before, 7);
  // Five frames were asked for, but only 10:00 and 10:05 are shared task-Z times. The older frame
  // has 7 Z and B pairs less the one vol_w file, hence p13, and its B file is the 10:02 one.
  ASSERT_EQ(recent->size(), 2u);
  // vol_w has no 10:00 Z file: being optional, it gives that cycle its B file alone.
  EXPECT_TRUE((*recent)[0].identity.starts_with("brd_20240501100000_p13_h")) << (*recent)[0].identity;
  // The latest frame is last: recent_frames returns oldest first, the reverse of
  // chmi_frame_anchors.
  EXPECT_EQ((*recent)[1], *full);
  EXPECT_EQ(p.recent("brd", 0)->size(), 1u);
  EXPECT_EQ(p.recent_source(), &p);
  // Invalid ids: no request.
  const int quiet = server.requests();
  EXPECT_EQ(p.latest("").error(), "CHMI: invalid site id ''");
  EXPECT_EQ(p.recent_frames("br d", 1).error(), "CHMI: invalid site id 'br d'");
  EXPECT_EQ(p.latest("../x").error(), "CHMI: invalid site id '../x'");
  EXPECT_EQ(server.requests(), quiet);
  // A required listing that fails, or holds no file.
  server.set("/chmi/brd/vol_v/hdf5/", "500");
  const std::string v = server.url("/chmi/brd/vol_v/hdf5/");
  EXPECT_TRUE(p.latest("brd").error().starts_with("CHMI file listing " + v + ": ")) << p.latest("brd").error();
  server.set("/chmi/brd/vol_v/hdf5/", index_of({"readme.txt"}));
  // An index that answers but holds no matching name is an error for a required product, just as a
  // failed request is.
  EXPECT_EQ(p.recent_frames("brd", 2).error(), "CHMI file listing " + v + ": no T_..._C_..._<timestamp>.hdf files");
  // No shared task-Z time.
  server.set("/chmi/brd/vol_v/hdf5/", index_of({chmi_name('Z', stamp(11, 0))}));
  const std::string z = server.url("/chmi/brd/vol_z/hdf5/");
  // vol_z has Z files at 10:00, 10:05 and 10:10 and vol_v only at 11:00. Both calls fail on this,
  // each with its own wording, and both name the vol_z listing because anchors are taken from
  // there.
  EXPECT_EQ(p.latest("brd").error(), "CHMI vol_z: no task-Z cycle shared by the required products in " + z);
  EXPECT_EQ(p.recent_frames("brd", 2).error(), "CHMI vol_z: could not resolve a frame anchor from " + z);
}

TEST_F(DirectoryProvidersTest, ChmiStationList) {
  chmi::ChmiProvider p(*access);
  server.set("/chmi/", index_of({"ska/", "brd/", "xyz/", "readme.txt"}));
  const auto sites = p.list_sites();
  ASSERT_TRUE(sites) << sites.error();
  // The plain file is skipped, and brd comes before ska although the index lists ska first.
  ASSERT_EQ(sites->size(), 3u);
  EXPECT_EQ((*sites)[0], (IntlSite{"brd", "Brdy-Praha", 49.6583f, 13.8178f, "chmi", "Czechia"}));
  EXPECT_EQ((*sites)[1], p.static_sites()[1]);
  // A station directory that is not a known site is still listed, with its id in capitals as the
  // name and no coordinates.
  EXPECT_EQ((*sites)[2], (IntlSite{"xyz", "XYZ", std::nullopt, std::nullopt, "chmi", "Czechia"}));
  server.set("/chmi/", index_of({"readme.txt"}));
  EXPECT_EQ(p.list_sites().error(), "CHMI station listing " + server.url("/chmi/") + " held no station directories");
  server.set("/chmi/", "500");
  EXPECT_TRUE(p.list_sites().error().starts_with("CHMI station listing " + server.url("/chmi/") + ": "));
}

// --- DWD -----------------------------------------------------------------------------------

std::string dwd_name(std::string_view q, unsigned sweep, StampTime at) {
  // The stamp's 14 digits are followed by two more, 55, because the parser wants 16 after the
  // dash. Sweep 3 is written as 03.
  return fmt::format("ras07-vol5minng01_sweeph5onem_{}_{:02}-{}55-boo-10132-hd5", q, sweep, stamp_text(at));
}

// The ten sweeps of the cycle ending at `end`, 30 s apart.
std::vector<std::string> dwd_cycle(std::string_view q, StampTime end, std::vector<unsigned> skip = {}) {
  // Sweep 9 falls on the end time and sweep 0 is 270 s earlier, so a cycle ending 10:04:30 starts
  // at 10:00:00. Sweeps in skip are left out without moving the others.
  std::vector<std::string> out;
  for (unsigned i = 0; i < 10; ++i) {
    if (std::find(skip.begin(), skip.end(), i) == skip.end()) out.push_back(dwd_name(q, i, end - seconds(30 * (9 - i))));
  }
  return out;
}

TEST(DwdTest, SweepNames) {
  const std::vector<listing::ListingEntry> entries = {
      {dwd_name("dbzh", 0, stamp(10, 0)), false},
      {"ras07-vol5minng01_sweeph5onem_dbzh_+7-2024050110000055-boo-10132-hd5", false},
      {"ras07-vol5minng01_sweeph5onem_dbzh_10-2024050110000055-boo-10132-hd5", false},   // index 10
      {"ras07-vol5minng01_sweeph5onem_dbzh_19-2024050110000055-boo-10132-hd5", false},
      {"ras07-vol5minng01_sweeph5onem_dbzh_+a-2024050110000055-boo-10132-hd5", false},
      {"ras07-vol5minng01_sweeph5onem_dbzh_03-20240501100000-boo-10132-hd5", false},     // 14 digits only
      {"ras07-vol5minng01_sweeph5onem_dbzh_03_2024050110000055-boo-10132-hd5", false},   // no dash
      {"ras07-vol5minng01_sweeph5onem_dbzh_04-2024050124000055-boo-10132-hd5", false},   // hour 24
      {"ras07-vol5minng01_sweeph5onem_zh_05-2024050110000055-boo-10132-hd5", false},     // other quantity
      {"ras07-vol5minng01_sweeph5onem_dbzh_06-2024050110000055", false},                  // ends after the digits
      {dwd_name("dbzh", 8, stamp(10, 0)), true},
  };
  const auto files = dwd::parse_dwd_sweeps(entries, "dbzh");
  // Kept are sweeps 0, 7 and 6, in index order. "+7" reads as 7, while 10 and 19 are refused
  // because a sweep must be 0 to 9. A name may end right after its digits, and the last two digits
  // do not change the time.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (dwd::DwdSweepFile{dwd_name("dbzh", 0, stamp(10, 0)), stamp(10, 0), 0}));
  EXPECT_EQ(files[1].sweep, 7u);
  EXPECT_EQ(files[2].sweep, 6u);
}

TEST(DwdTest, CycleWindowAndAssembly) {
  dwd::DwdProductSweeps z{"http://h/z/", {}, "sweep_vol_z", "dbzh", true};
  // Writes the product's own quantity into the name and appends without sorting, so the order of
  // the calls below is the listing order.
  const auto add = [](dwd::DwdProductSweeps& p, unsigned sweep, StampTime at) {
    p.files.push_back({dwd_name(p.quantity, sweep, at), at, sweep});
  };
  const StampTime end = stamp(12, 4, 50);
  // The window is open at its start and closed at its end, so it runs from just after 11:59:50 to
  // 12:04:50. Unlike the CHMI one it allows nothing after the anchor.
  add(z, 4, end - seconds(300));  // exactly 11:59:50: outside
  add(z, 4, end - seconds(299));
  add(z, 4, end - seconds(100));  // the later sweep 4 wins
  add(z, 4, end - seconds(200));
  add(z, 9, end);
  add(z, 0, end + seconds(1));    // after the anchor: outside
  const auto taken = dwd::sweeps_in_cycle(z, end);
  // Time decides, not position: the sweep 4 file 100 s before the end beats the one 200 s before
  // it, though that was added later. The result is ordered by sweep.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].time, end - seconds(100));
  EXPECT_EQ(taken[1].sweep, 9u);
  // Only sweep 9 times make an anchor, so the other sweeps add none even though three were asked
  // for.
  EXPECT_EQ(dwd::cycle_anchors(z.files, 3), std::vector<StampTime>{end});
  // sweep_vol_v lacks sweeps 3 and 7.
  dwd::DwdProductSweeps zz{"http://h/z/", {}, "sweep_vol_z", "dbzh", true};
  // This URL has no closing slash while the reflectivity one does; assembly has to produce a
  // proper file URL from either.
  dwd::DwdProductSweeps v{"http://h/v", {}, "sweep_vol_v", "vradh", true};
  for (unsigned i = 0; i < 10; ++i) {
    add(zz, i, end - seconds(20 * (9 - i)));
    if (i != 3 && i != 7) add(v, i, end - seconds(20 * (9 - i)));
  }
  EXPECT_EQ(dwd::assemble_cycle("boo", end, {zz, v}).error(),
            "DWD sweep_vol_v/boo: 'vradh' cycle ending 2024-05-01 12:04:50 is incomplete; missing expected sweep "
            "indices 03, 07 (8 timestamped files inspected)");
  // An optional product contributes what it has.
  v.required = false;
  const auto plan = dwd::assemble_cycle("boo", end, {zz, v});
  ASSERT_TRUE(plan);
  // Ten reflectivity sweeps and the eight that velocity has. Products follow one another here,
  // unlike the CHMI order by task, so velocity starts at position 10.
  ASSERT_EQ(plan->urls.size(), 18u);
  EXPECT_EQ(plan->urls[10], "http://h/v/" + v.files[0].name);
  EXPECT_EQ(plan->identity, frame_identity("boo", end, plan->urls));
}

TEST_F(DirectoryProvidersTest, DwdFramesOverIndexes) {
  dwd::DwdProvider p(*access);
  // The cycles end exactly 300 s apart. The earlier one's sweep 9 at 10:04:30 is therefore just
  // outside the later one's window, whose own sweep 0 is at 10:05:00.
  const StampTime a = stamp(10, 4, 30), b = stamp(10, 9, 30);
  // Reflectivity: both "unfiltered" and "hdf5"; only zh files. Velocity: only hdf5, where
  // filter_polarimetric wins over filter_simple listed first.
  server.set("/dwd/sweep_vol_z/boo/", index_of({"hdf5/", "unfiltered/"}));
  std::vector<std::string> z = dwd_cycle("zh", a);
  for (auto& n : dwd_cycle("zh", b)) z.push_back(n);
  // This th sweep 9 is the newest file of all, but zh comes before th in the choice of quantity.
  // If the two were mixed, 10:14:30 would become an anchor.
  z.push_back(dwd_name("th", 9, stamp(10, 14, 30)));
  server.set("/dwd/sweep_vol_z/boo/unfiltered/", index_of(z));
  server.set("/dwd/sweep_vol_v/boo/", index_of({"hdf5/"}));
  server.set("/dwd/sweep_vol_v/boo/hdf5/", index_of({"filter_simple/", "filter_polarimetric/"}));
  std::vector<std::string> v = dwd_cycle("vradh", a, {3, 7});
  for (auto& n : dwd_cycle("vradh", b)) v.push_back(n);
  // Only this filter directory gets a page, so taking filter_simple instead would fail the call.
  server.set("/dwd/sweep_vol_v/boo/hdf5/filter_polarimetric/", index_of(v));
  const auto latest = p.latest("boo");
  ASSERT_TRUE(latest) << latest.error();
  ASSERT_EQ(latest->urls.size(), 20u);
  const std::string zdir = server.url("/dwd/sweep_vol_z/boo/unfiltered/");
  const std::string vdir = server.url("/dwd/sweep_vol_v/boo/hdf5/filter_polarimetric/");
  for (unsigned i = 0; i < 10; ++i) {
    EXPECT_EQ(latest->urls[i], zdir + dwd_name("zh", i, b - seconds(30 * (9 - i))));
    EXPECT_EQ(latest->urls[10 + i], vdir + dwd_name("vradh", i, b - seconds(30 * (9 - i))));
  }
  EXPECT_TRUE(latest->identity.starts_with("boo_20240501100930_p20_h"));
  EXPECT_EQ(server.requests(), 5);  // two station directories, one filter directory, two sweep listings
  // The older cycle misses velocity sweeps 03 and 07: dropped from recent frames.
  auto recent = p.recent_frames("boo", 5);
  ASSERT_TRUE(recent) << recent.error();
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ(recent->front(), *latest);
  // Five more requests: the second call reads all the directories again, so page changes made
  // below take effect at once.
  EXPECT_EQ(server.requests(), 10);
  // When the newest cycle is the incomplete one, the call fails.
  v = dwd_cycle("vradh", a, {3, 7});
  for (auto& n : dwd_cycle("vradh", b)) v.push_back(n);
  z = dwd_cycle("zh", a);
  // Reflectivity now has only the 10:04:30 anchor, the cycle where velocity lacks sweeps 3 and 7,
  // so recent_frames has no complete cycle to fall back on.
  server.set("/dwd/sweep_vol_z/boo/unfiltered/", index_of(z));
  const std::string incomplete = fmt::format(
      "DWD sweep_vol_v/boo: 'vradh' cycle ending 2024-05-01 10:04:30 is incomplete; missing expected sweep indices 03, "
      "07 ({} timestamped files inspected)",
      v.size());
  EXPECT_EQ(p.latest("boo").error(), incomplete);
  EXPECT_EQ(p.recent_frames("boo", 3).error(), incomplete);
  // Invalid ids make no request.
  const int quiet = server.requests();
  EXPECT_EQ(p.latest("b/o").error(), "DWD: invalid site id 'b/o'");
  EXPECT_EQ(p.recent_frames("", 1).error(), "DWD: invalid site id ''");
  EXPECT_EQ(server.requests(), quiet);
}

TEST_F(DirectoryProvidersTest, DwdChoicesAndMessages) {
  const std::string station = server.url("/dwd/sweep_vol_z/ess/");
  struct Row {
    const char* name;
    std::vector<std::string> station, filters;
    // Null where the choice of directory already fails, so no sweep listing is reached.
    const char* sweeps_path;  // where the sweep listing is looked for
    // Empty where the reflectivity directory resolves; the loop then expects the failure to come
    // from velocity.
    std::string error;        // the start of the message
  };
  const std::vector<Row> rows = {
      {"neither directory", {"other/"}, {}, nullptr, "DWD station dir " + station + ": neither unfiltered/ nor hdf5/ present"},
      {"no filter directory", {"hdf5/"}, {"filter_x/"}, nullptr,
       "DWD filter dir " + station + "hdf5/: no filter_* subdirectory"},
      {"filter_simple alone", {"hdf5/"}, {"filter_simple/"}, "hdf5/filter_simple/", ""},
      {"no quantity", {"unfiltered/"}, {}, "unfiltered/",
       "DWD sweep listing " + station + "unfiltered/: none of the quantities [\"dbzh\", \"zh\", \"th\"] present"},
  };
  dwd::DwdProvider p(*access);
  for (const auto& r : rows) {
    // Without this, pages set for an earlier row could answer for a later one.
    server.clear();
    server.set("/dwd/sweep_vol_z/ess/", index_of(r.station));
    server.set("/dwd/sweep_vol_z/ess/hdf5/", index_of(r.filters));
    if (r.sweeps_path) {
      // Rows that should resolve get a full dbzh cycle; the "no quantity" row gets a kdp file,
      // which is none of the accepted quantities.
      server.set(fmt::format("/dwd/sweep_vol_z/ess/{}", r.sweeps_path),
                 r.error.empty() ? index_of(dwd_cycle("dbzh", stamp(10, 4, 30))) : index_of({"x_sweeph5onem_kdp_00-1"}));
    }
    const auto got = dwd::DwdProvider::fetch_product_sweeps(*access, false, false, "ess");
    if (r.error.empty()) {
      // sweep_vol_v is missing: the required velocity row fails with its station directory.
      EXPECT_TRUE(got.error().starts_with("DWD station dir " + server.url("/dwd/sweep_vol_v/ess/") + ": ")) << r.name;
    } else {
      EXPECT_EQ(got.error(), r.error) << r.name;
    }
  }
  // Required reflectivity without timestamped files.
  server.clear();
  server.set("/dwd/sweep_vol_z/ess/", index_of({"unfiltered/"}));
  // The name is enough to choose dbzh but has only three digits where the stamp belongs, so the
  // failure is the missing timestamp and not the missing quantity.
  server.set("/dwd/sweep_vol_z/ess/unfiltered/", index_of({"a_sweeph5onem_dbzh_00-123"}));
  EXPECT_EQ(p.latest("ess").error(),
            "DWD sweep_vol_z/ess: no timestamped 'dbzh' sweep files in " + station + "unfiltered/");
  // No sweep-9 file.
  server.set("/dwd/sweep_vol_z/ess/unfiltered/", index_of(dwd_cycle("dbzh", stamp(10, 4, 30), {9})));
  server.set("/dwd/sweep_vol_v/ess/", index_of({"unfiltered/"}));
  // The required velocity row has to resolve, here through vradv, so that the failure left is the
  // missing reflectivity anchor.
  server.set("/dwd/sweep_vol_v/ess/unfiltered/", index_of(dwd_cycle("vradv", stamp(10, 4, 30))));
  EXPECT_EQ(p.recent_frames("ess", 2).error(),
            "DWD sweep_vol_z/ess: could not resolve a cycle anchor from " + station + "unfiltered/");
  // Polarimetric products: a missing directory drops its row; a partial one adds what it has.
  server.set("/dwd/sweep_vol_z/ess/unfiltered/", index_of(dwd_cycle("dbzh", stamp(10, 4, 30))));
  server.set("/dwd/sweep_vol_zdr/ess/", index_of({"unfiltered/"}));
  server.set("/dwd/sweep_vol_zdr/ess/unfiltered/", index_of(dwd_cycle("uzdr", stamp(10, 4, 30), {0, 1, 2})));
  server.set("/dwd/sweep_vol_phidp/ess/", "500");
  dwd::DwdProvider polar(*access, true, false);
  const auto plan = polar.latest("ess");
  ASSERT_TRUE(plan) << plan.error();
  // Ten reflectivity, ten velocity and the seven uzdr sweeps from 3 to 9; the failed phidp
  // directory adds nothing and raises no error.
  EXPECT_EQ(plan->urls.size(), 27u);
  EXPECT_NE(plan->urls.back().find("_uzdr_09-"), std::string::npos);
  // Filtered reflectivity prefers hdf5 and has no unfiltered fallback.
  dwd::DwdProvider filtered(*access, false, true);
  EXPECT_EQ(filtered.latest("ess")->urls.size(), 20u);  // the optional row fails silently
  server.set("/dwd/sweep_vol_z/ess/", index_of({"unfiltered/", "hdf5/"}));
  server.set("/dwd/sweep_vol_z/ess/hdf5/", index_of({"filter_simple/"}));
  server.set("/dwd/sweep_vol_z/ess/hdf5/filter_simple/", index_of(dwd_cycle("dbzh", stamp(10, 4, 30))));
  const auto with_filtered = filtered.latest("ess");
  ASSERT_TRUE(with_filtered);
  // The filtered files come as a third block after the two required products. Their names equal
  // the unfiltered ones, so only the directory in the URL tells them apart. Sweep 0 is 270 s
  // before 10:04:30, hence 10:00.
  ASSERT_EQ(with_filtered->urls.size(), 30u);
  EXPECT_EQ(with_filtered->urls[20], station + "hdf5/filter_simple/" + dwd_name("dbzh", 0, stamp(10, 0)));
}

TEST_F(DirectoryProvidersTest, DwdStationList) {
  dwd::DwdProvider p(*access);
  EXPECT_EQ(p.static_sites().size(), 17u);
  EXPECT_EQ(p.static_sites()[13].name, "Pr\u00f6tzel");
  server.set("/dwd/sweep_vol_z/", index_of({"umd/", "boo/", "new/", "x.txt"}));
  const auto sites = p.list_sites();
  ASSERT_TRUE(sites) << sites.error();
  // Sorted by id as boo, new, umd, whatever the order of the index; x.txt is not a directory and
  // is dropped.
  ASSERT_EQ(sites->size(), 3u);
  EXPECT_EQ((*sites)[0].name, "Boostedt");
  EXPECT_EQ((*sites)[1], (IntlSite{"new", "NEW", std::nullopt, std::nullopt, "dwd", "Germany"}));
  EXPECT_EQ((*sites)[2].latitude, 52.1601f);
  server.set("/dwd/sweep_vol_z/", index_of({}));
  EXPECT_EQ(p.list_sites().error(),
            "DWD station listing " + server.url("/dwd/sweep_vol_z/") + " held no station directories");
}

// Every outage of a listing the call needs ends it with that listing's message: no frame comes
// back from the pages that did answer.
TEST_F(DirectoryProvidersTest, OutagesAreErrors) {
  chmi::ChmiProvider chmi(*access);
  dwd::DwdProvider dwd(*access);
  shmu::ShmuProvider shmu(*access);
  piemonte::PiemonteProvider piemonte(*access);
  // The pages from here on let each provider get as far as the listing its row breaks, so the
  // error cannot come from an earlier step.
  server.set("/chmi/brd/vol_z/hdf5/", index_of({chmi_name('Z', stamp(10, 0))}));
  server.set("/dwd/sweep_vol_z/boo/", index_of({"unfiltered/"}));
  server.set("/dwd/sweep_vol_z/boo/unfiltered/", index_of(dwd_cycle("dbzh", stamp(10, 4, 30))));
  server.set("/dwd/sweep_vol_v/boo/", index_of({"unfiltered/"}));
  server.set("/shmu/skjav/", index_of({"dBZ/", "V/"}));
  server.set("/shmu/skjav/dBZ/", index_of({"20240501/"}));
  server.set("/shmu/skjav/dBZ/20240501/", index_of({"a_20240501100000.hdf"}));
  server.set("/shmu/skjav/V/", index_of({"20240501/"}));
  struct Row {
    const char* path;  // the listing that fails
    // Captures the providers by reference, which holds because the rows are used up before the
    // test body ends.
    std::function<std::string()> call;
    std::string prefix;
  };
  const std::vector<Row> rows = {
      {"/chmi/brd/vol_v/hdf5/", [&] { return chmi.recent_frames("brd", 3).error(); },
       "CHMI file listing " + server.url("/chmi/brd/vol_v/hdf5/") + ": "},
      {"/dwd/sweep_vol_v/boo/unfiltered/", [&] { return dwd.latest("boo").error(); },
       "DWD sweep listing " + server.url("/dwd/sweep_vol_v/boo/unfiltered/") + ": "},
      {"/shmu/skjav/V/20240501/", [&] { return shmu.recent_frames("skjav", 2).error(); },
       "SHMU file listing " + server.url("/shmu/skjav/V/20240501/") + ": "},
      {"/pie/bric/", [&] { return piemonte.latest("bric").error(); },
       "ARPA Piemonte Bric della Croce listing " + server.url("/pie/bric/") + ": "},
  };
  for (const auto& r : rows) {
    for (const char* outage : {"500", "drop", "oversize", "silence"}) {
      // Each outage replaces the previous one on the same path. The last stays set when the next
      // row begins, which does no harm as every row uses a different provider.
      server.set(r.path, outage);
      const std::string e = r.call();
      EXPECT_TRUE(e.starts_with(r.prefix)) << outage << ": " << e;
      // The message must go on past the prefix, so the cause of the failure is reported and not
      // only the listing.
      EXPECT_GT(e.size(), r.prefix.size()) << outage;
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_data::international
