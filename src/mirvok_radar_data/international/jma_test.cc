// The JMA slot probes against a scripted archive answering HEAD, with an injected now.
#include "mirvok_radar_data/international/jma.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "mirvok_radar_data/testing/fake_s3.h"
#include "mirvok_radar_data/testing/test_day.h"

namespace mirvok_radar_data::international {
namespace {

using namespace std::chrono;
using testing::LoopReply;
using testing::LoopRequest;

using testing::at;

// Answers HEAD for chosen slots: "exists", 404 (the default), "500" or "silence".
class JmaArchive {
 public:
  // The handler captures this, so the object must stay at its address while the server runs.
  JmaArchive() : server_([this](const LoopRequest& r) { return answer(r); }) {}
  void set(const std::string& path, std::string what) {
    std::lock_guard hold(lock_);
    answers_[path] = std::move(what);
  }
  // The directory part must equal the one in path() below, because answers are looked up by
  // request path without the host.
  std::string base() const { return server_.url("") + "/jmadata/JMA-PolarCoordsRadar"; }
  int heads() const { return server_.requests(); }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.log()) out.push_back(r.method + " " + r.path);
    return out;
  }

 private:
  // Takes the same lock as set, so a change of script and a lookup cannot overlap.
  LoopReply answer(const LoopRequest& r) {
    std::lock_guard hold(lock_);
    const auto it = answers_.find(r.path);
    const std::string what = it == answers_.end() ? "404" : it->second;
    if (what == "exists") return testing::reply(200, "tar");
    if (what == "500") return testing::reply(500, "", "", "Internal Server Error");
    if (what == "silence") {
      LoopReply s;
      s.silent = true;
      return s;
    }
    return testing::reply(404, "", "", "Not Found");
  }
  std::mutex lock_;
  std::map<std::string, std::string> answers_;
  // Declared last so that the lock and the map its handler uses exist before the server does and
  // outlive it.
  testing::LoopbackServer server_;
};

std::string path(const char* product, UtcTime t) {
  return jma_tar_url("/jmadata/JMA-PolarCoordsRadar", product, t);
}

// Fixture with the clock at 12:30, exactly on a slot. The archive is declared first, so it
// outlives the DataAccess and provider that use it. The 300 ms limit bounds a silent probe.
class JmaTest : public ::testing::Test {
 protected:
  JmaTest() : clock(std::make_shared<testing::ManualClock>(at(12, 30))) {
    DataAccessSettings s;
    s.jma_base = archive.base();
    s.metadata_total_timeout = milliseconds(300);
    access = std::make_unique<DataAccess>(s, clock);
    provider = std::make_unique<JmaProvider>(*access);
  }
  JmaArchive archive;
  std::shared_ptr<testing::ManualClock> clock;
  std::unique_ptr<DataAccess> access;
  std::unique_ptr<JmaProvider> provider;
};

TEST_F(JmaTest, AddressAndSites) {
  EXPECT_EQ(jma_tar_url("B", "N5", at(12, 30)), "B/2024/05/01/Z__C_RJTD_20240501123000_RDR_JMAGPV_N5_grib2.tar");
  const auto sites = provider->static_sites();
  ASSERT_EQ(sites.size(), 20u);
  EXPECT_EQ(sites[0].name, "AKIT (RS47582)");
  EXPECT_EQ(sites[19].id, "YAHI");
  EXPECT_EQ(*provider->list_sites(), sites);
  EXPECT_EQ(provider->latest("akit").error(), "unknown JMA site 'akit'");
  // An unknown site is refused before a single probe is sent.
  EXPECT_EQ(archive.heads(), 0);
}

TEST_F(JmaTest, SlotRoundingAndN6) {
  archive.set(path("N5", at(12, 30)), "exists");
  archive.set(path("N5", at(12, 25)), "exists");
  auto plan = provider->latest("AKIT");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->identity, "20240501123000_AKIT_N5");
  EXPECT_EQ(plan->urls, std::vector<std::string>{jma_tar_url(archive.base(), "N5", at(12, 30))});
  EXPECT_FALSE(plan->merge);
  EXPECT_EQ(identity_time(plan->identity), at(12, 30));
  // One request for N5 at 12:30 and one for N6 at the same slot, which gets 404. The 12:25 tar is
  // not asked for, since the search stops at the first hit.
  EXPECT_EQ(archive.heads(), 2);
  // One second before the slot boundary, rounding down gives 12:25, so the existing 12:30 tar must
  // not be picked.
  clock->set_utc(at(12, 29, 59));
  archive.set(path("N6", at(12, 25)), "exists");
  plan = provider->latest("AKIT");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->identity, "20240501122500_AKIT_N5_N6");
  EXPECT_EQ(plan->urls.size(), 2u);
  EXPECT_TRUE(plan->merge);
  // The log runs on across calls: entries 0 and 1 belong to the first latest, so index 2 is the
  // second call's first probe.
  EXPECT_EQ(archive.paths()[2], "HEAD " + path("N5", at(12, 25)));
  // recent is the latest alone, whatever the count.
  for (uint64_t n : {0u, 10u}) EXPECT_EQ(*provider->recent("AKIT", n), std::vector<FramePlan>{*plan});
}

TEST_F(JmaTest, FailedProbesArePassedOver) {
  archive.set(path("N5", at(12, 30)), "500");
  archive.set(path("N5", at(12, 25)), "exists");
  archive.set(path("N6", at(12, 25)), "silence");
  // The 500 at 12:30 is passed over for 12:25, and the timeout on N6 reduces the plan to N5
  // without failing it.
  auto plan = provider->latest("SAPP");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->identity, "20240501122500_SAPP_N5");
  EXPECT_EQ(plan->urls.size(), 1u);
}

TEST_F(JmaTest, NothingFound) {
  EXPECT_EQ(provider->latest("SAPP").error(), "no JMA tar published in the last 40 minutes");
  EXPECT_EQ(archive.heads(), 9);
  // The ninth and oldest probe is 12:30 less eight slots of five minutes, which is 11:50.
  EXPECT_EQ(archive.paths().back(), "HEAD " + path("N5", at(11, 50)));
  archive.set(path("N5", at(12, 5)), "500");
  archive.set(path("N5", at(12, 0)), "silence");
  const auto e = provider->latest("SAPP").error();
  // Both 12:05 and 12:00 fail. Probes run newest first, so the message must quote 12:05.
  const std::string first = jma_tar_url(archive.base(), "N5", at(12, 5));
  EXPECT_TRUE(e.starts_with("no JMA tar reachable in the last 40 minutes (first probe error: " + first + ": ")) << e;
  EXPECT_NE(e.find("500"), std::string::npos) << e;
  EXPECT_EQ(provider->recent("SAPP", 3).error(), e);
  // An upper bound for three calls of nine slots each. No slot is found, so no N6 probe adds to
  // it.
  EXPECT_LE(archive.heads(), 9 * 3);
}

}  // namespace
}  // namespace mirvok_radar_data::international
