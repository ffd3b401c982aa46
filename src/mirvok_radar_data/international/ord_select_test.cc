// ORD frame selection, hour plans, collections and candidate choice.
#include "mirvok_radar_data/international/ord.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace mirvok_radar_data::international::ord {
namespace ord_select_test {

using namespace std::chrono;

// The day must match the date written into `key`, or the anchors and the files of a test drift
// apart.
UtcTime at(int h, int mi) {
  return time_point_cast<nanoseconds>(date::sys_days(date::year(2025) / 1 / 15) + hours(h) + minutes(mi));
}

std::string key(const char* kind, int h, int mi, const char* scans, const char* moments, const char* site = "behel") {
  return fmt::format("2025/01/15/BE/{}/{}/{}@20250115T{:02}{:02}@{}@{}.h5", site, kind, site, h, mi, scans, moments);
}

// Dereferences the parse result unchecked, so the arguments must form a key that parses for site
// "behel".
OrdFile file(const char* kind, int h, int mi, const char* scans, const char* moments) {
  return *OrdFile::parse(key(kind, h, mi, scans, moments), "behel");
}

// Keeps the order of the files, so comparisons against it check the order as well as the content.
std::vector<std::string> keys_of(const std::vector<OrdFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.key);
  return out;
}

TEST(OrdSelectTest, FrameWindowAndGroups) {
  const auto f1200 = file("PVOL", 12, 0, "0.5", "DBZH");
  const auto f1201 = file("PVOL", 12, 1, "0.5", "VRADH");
  const auto f1202 = file("PVOL", 12, 2, "0.5", "DBZH");
  const auto f1205 = file("PVOL", 12, 5, "1.5", "DBZH");
  // 12:00 is exactly 300 s before the anchor and falls out, while 12:01 stays.
  EXPECT_EQ(keys_of(choose_files_for_anchor({f1200, f1201}, ObjectKind::PVOL, at(12, 5))),
            std::vector<std::string>{f1201.key});
  // PVOL files group by moments alone, so the newer 12:05 file replaces the 12:02 one even though
  // their scans differ.
  EXPECT_EQ(keys_of(choose_files_for_anchor({f1202, f1205}, ObjectKind::PVOL, at(12, 5))),
            std::vector<std::string>{f1205.key});
  // For SCAN the scans text is part of the group, so the same two files both survive, in input
  // order.
  EXPECT_EQ(keys_of(choose_files_for_anchor({f1202, f1205}, ObjectKind::SCAN, at(12, 5))),
            (std::vector<std::string>{f1202.key, f1205.key}));
  // At equal times two scan tokens beat one. Both input orders are tried to show that position
  // does not matter.
  const auto a = file("PVOL", 12, 5, "0.5", "DBZH"), b = file("PVOL", 12, 5, "0.5_1.5", "DBZH");
  EXPECT_EQ(keys_of(choose_files_for_anchor({a, b}, ObjectKind::PVOL, at(12, 5))), std::vector<std::string>{b.key});
  EXPECT_EQ(keys_of(choose_files_for_anchor({b, a}, ObjectKind::PVOL, at(12, 5))), std::vector<std::string>{b.key});
  // Time and token count tie here, so the greater key wins: "1.5" sorts after "0.5" as text.
  const auto c = file("PVOL", 12, 5, "1.5", "DBZH");
  EXPECT_EQ(keys_of(choose_files_for_anchor({a, c}, ObjectKind::PVOL, at(12, 5))), std::vector<std::string>{c.key});
}

TEST(OrdSelectTest, QualityTable) {
  struct Row {
    std::vector<OrdFile> files;
    uint8_t quality;
  };
  // The third row has both kinds but no common scan token, so it drops from 3 to 2. WRADH counts
  // as neither reflectivity nor velocity, which gives 0, the same as an empty list.
  const std::vector<Row> rows = {
      {{file("PVOL", 12, 5, "0.5", "DBZH_VRADH")}, 3},
      {{file("SCAN", 12, 5, "0.5", "DBZH"), file("SCAN", 12, 5, "0.5", "VRADH")}, 3},
      {{file("SCAN", 12, 5, "0.5", "DBZH"), file("SCAN", 12, 5, "1.5", "VRADH")}, 2},
      {{file("SCAN", 12, 5, "0.5", "VRADH")}, 1},
      {{file("SCAN", 12, 5, "0.5", "WRADH")}, 0},
      {{}, 0},
  };
  // Streaming the index names the failing row.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(plan_quality_for_files(rows[i].files), rows[i].quality) << i;
}

TEST(OrdSelectTest, AnchorLookBack) {
  std::vector<OrdFile> refl = {file("SCAN", 12, 0, "0.5", "DBZH"), file("SCAN", 12, 5, "0.5", "DBZH"),
                               file("SCAN", 12, 10, "0.5", "DBZH")};
  // No velocity exists at any of the times, so the newest one is the fallback.
  EXPECT_EQ(select_frame_anchor(refl, ObjectKind::SCAN), at(12, 10));
  auto back1200 = refl;
  // 11:50 lies exactly 1200 s before 12:10, the last distance still tried. Its scan 0.7 differs
  // from the others, so the pair is complete only within its own frame.
  back1200.push_back(file("SCAN", 11, 50, "0.7", "DBZH"));
  back1200.push_back(file("SCAN", 11, 50, "0.7", "VRADH"));
  EXPECT_EQ(select_frame_anchor(back1200, ObjectKind::SCAN), at(11, 50));
  auto back1500 = refl;
  // 11:45 lies 1500 s back, so the search stops before reaching this complete pair and returns the
  // newest time.
  back1500.push_back(file("SCAN", 11, 45, "0.7", "DBZH"));
  back1500.push_back(file("SCAN", 11, 45, "0.7", "VRADH"));
  EXPECT_EQ(select_frame_anchor(back1500, ObjectKind::SCAN), at(12, 10));
  EXPECT_FALSE(select_frame_anchor({}, ObjectKind::SCAN));
}

TEST(OrdSelectTest, CandidateOrderIdentityAndMerge) {
  const auto dbzh = file("SCAN", 12, 5, "0.5", "DBZH"), th = file("SCAN", 12, 5, "0.5", "TH"),
             vradh = file("SCAN", 12, 5, "0.5", "VRADH");
  // The input order is deliberately not the output order. The TH file is dropped because the DBZH
  // file covers the same scans, which leaves two files.
  auto c = plan_candidate_from_chosen_files("http://s/b", "behel", ObjectKind::SCAN, at(12, 5), {vradh, th, dbzh});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->plan.urls, (std::vector<std::string>{"http://s/b/" + dbzh.key, "http://s/b/" + vradh.key}));
  EXPECT_TRUE(c->plan.merge);
  // The expected hash takes the keys in sorted order, DBZH before VRADH, not in the order they
  // were passed in.
  EXPECT_EQ(c->plan.identity, fmt::format("behel_20250115T1205_p2_h{:016x}", fnv1a64_joined({dbzh.key, vradh.key})));
  EXPECT_EQ(c->quality, 3);
  // The anchor can be read back from the identity text; it sits on a whole minute, which is all
  // the stamp holds.
  EXPECT_EQ(identity_time(c->plan.identity), at(12, 5));
  // A single file yields "_p1_" and needs no merging.
  auto one = plan_candidate_from_chosen_files("b", "behel", ObjectKind::PVOL, at(12, 5), {dbzh});
  EXPECT_NE(one->plan.identity.find("_p1_"), std::string::npos);
  EXPECT_FALSE(one->plan.merge);
  // All four share moments, time and token count, so only the first scan value orders them. "-0.5"
  // comes first, and "abc", which is not a number, comes last.
  const auto s15 = file("SCAN", 12, 5, "1.5", "DBZH"), s05 = file("SCAN", 12, 5, "0.5", "DBZH"),
             sabc = file("SCAN", 12, 5, "abc", "DBZH"), sneg = file("SCAN", 12, 5, "-0.5", "DBZH");
  auto order = plan_candidate_from_chosen_files("b", "behel", ObjectKind::SCAN, at(12, 5), {sabc, s15, s05, sneg});
  EXPECT_EQ(order->plan.urls, (std::vector<std::string>{"b/" + sneg.key, "b/" + s05.key, "b/" + s15.key, "b/" + sabc.key}));
  // An empty choice is an error whose text names the site and the anchor minute.
  EXPECT_EQ(plan_candidate_from_chosen_files("b", "behel", ObjectKind::SCAN, at(12, 5), {}).error(),
            "ORD 'behel': no files matched scan window anchored at 20250115T1205");
}

TEST(OrdSelectTest, MixedVelocityWindow) {
  const std::vector<OrdFile> refl = {file("SCAN", 12, 5, "0.5", "DBZH")};
  // 11:45 is exactly 1200 s before the 12:05 anchor and 11:44 is 1260 s before it, one on each
  // side of the limit.
  const std::vector<OrdFile> vel1200 = {file("PVOL", 11, 45, "0.5", "VRADH")};
  const std::vector<OrdFile> vel1260 = {file("PVOL", 11, 44, "0.5", "VRADH")};
  auto yes = mixed_ref_velocity_candidate_for_anchor("b", "behel", ObjectKind::SCAN, refl, ObjectKind::PVOL, vel1200,
                                                     at(12, 5));
  // Two layers are checked: the result must not be an error, and the optional inside must hold a
  // candidate.
  ASSERT_TRUE(yes && *yes);
  // The candidate keeps the kind of the reflectivity side although its second URL is a PVOL file.
  EXPECT_EQ((*yes)->kind, ObjectKind::SCAN);
  EXPECT_EQ((*yes)->plan.urls.size(), 2u);
  auto no = mixed_ref_velocity_candidate_for_anchor("b", "behel", ObjectKind::SCAN, refl, ObjectKind::PVOL, vel1260,
                                                    at(12, 5));
  // Velocity that is too old is a success without a candidate, not a failure.
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
}

// The plan stays empty, so table rows can differ only in quality, anchor and kind.
OrdFrameCandidate cand(uint8_t quality, UtcTime anchor, ObjectKind kind = ObjectKind::PVOL) {
  return {{}, anchor, kind, quality};
}

// Each row asks whether `a` should replace the current best `b`; an absent `b` means nothing has
// been picked yet.
TEST(OrdSelectTest, CandidateChoiceTable) {
  struct Row {
    const char* name;
    OrdFrameCandidate a;
    std::optional<OrdFrameCandidate> b;
    bool better;
  };
  const UtcTime t = at(12, 0);
  // Several rows come in swapped pairs, so the rule is tested from both sides. Up to 1200 s apart
  // quality decides, and from 1201 s the newer wins, as long as both are at least 2 or both below
  // it. In the last row 0 therefore beats 1.
  const std::vector<Row> rows = {
      {"no best", cand(0, t), std::nullopt, true},
      {"1200 s apart: quality first", cand(3, t), cand(2, t + seconds(1200)), true},
      {"1200 s apart: newer of lower quality loses", cand(2, t + seconds(1200)), cand(3, t), false},
      {"1201 s apart: newer wins at lower quality", cand(2, t + seconds(1201)), cand(3, t), true},
      {"1201 s apart: older loses at higher quality", cand(3, t), cand(2, t + seconds(1201)), false},
      {"reflectivity beats none at any distance", cand(2, t), cand(1, t + hours(5)), true},
      {"none loses to reflectivity", cand(1, t + hours(5)), cand(2, t), false},
      {"equal quality: newer", cand(3, t + seconds(60)), cand(3, t), true},
      {"full tie: PVOL over SCAN", cand(3, t, ObjectKind::PVOL), cand(3, t, ObjectKind::SCAN), true},
      {"full tie: SCAN keeps PVOL", cand(3, t, ObjectKind::SCAN), cand(3, t, ObjectKind::PVOL), false},
      {"full tie, same kind: best stays", cand(3, t), cand(3, t), false},
      {"both below the class, far apart: newer", cand(0, t + seconds(1201)), cand(1, t), true},
  };
  for (const auto& row : rows) EXPECT_EQ(ord_candidate_is_better(row.a, row.b), row.better) << row.name;
}

TEST(OrdHourPlansTest, HourBoundsAndWorkingList) {
  const UtcTime h = at(12, 0);
  // Anchors at 12:00 (planned), 13:00 (outside the hour) and 12:05 with 12:00 exactly 300 s back.
  auto plans = plans_from_keys_for_hour("b", "behel", ObjectKind::PVOL,
                                        {key("PVOL", 13, 0, "0.5", "DBZH_VRADH"), key("PVOL", 12, 5, "0.5", "DBZH_VRADH"),
                                         key("PVOL", 12, 0, "0.5", "DBZH_VRADH"), "junk", key("PVOL", 12, 0, "0.5", "x", "bejab")},
                                        h);
  ASSERT_TRUE(plans) << plans.error();
  // Five keys leave two plans: 13:00 is outside the hour, "junk" is no file key, and the last key
  // belongs to another site. 12:00 keeps a plan of its own because it is not in the window of
  // 12:05.
  ASSERT_EQ(plans->size(), 2u);
  // Plans come out oldest first although the keys went in newest first.
  EXPECT_EQ((*plans)[0].time, at(12, 0));
  EXPECT_EQ((*plans)[1].time, at(12, 5));
  // Keys that match nothing give an empty list and no error.
  auto none = plans_from_keys_for_hour("b", "behel", ObjectKind::PVOL, {"a", "b/c.h5"}, h);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The hour holds velocity and reflectivity, so a reflectivity-only anchor makes no plan, but
  // its files still leave the working list.
  auto incomplete = plans_from_keys_for_hour(
      "b", "behel", ObjectKind::SCAN,
      {key("SCAN", 12, 30, "0.5", "DBZH"), key("SCAN", 12, 10, "0.5", "DBZH"), key("SCAN", 12, 10, "0.5", "VRADH")}, h);
  ASSERT_TRUE(incomplete);
  // Only 12:10 has reflectivity and velocity on the same scan; 12:30 has reflectivity alone.
  ASSERT_EQ(incomplete->size(), 1u);
  EXPECT_EQ((*incomplete)[0].time, at(12, 10));
}

// Leaves the URLs empty and merging off, since these tests look only at identity and time.
OrdArchivePlan plan(const char* id, UtcTime t) { return {id, {}, false, t}; }

TEST(OrdHourPlansTest, CollectionsAndDedupe) {
  const UtcTime t = at(12, 0);
  const auto coll = [](const char* id, uint8_t q, UtcTime newest, ObjectKind k) {
    return OrdPlanCollection{{plan(id, newest)}, newest, k, q};
  };
  EXPECT_FALSE(best_plan_collection({}));
  // Quality and newest time tie, so PVOL beats SCAN, here and in the next line with the order
  // swapped.
  EXPECT_EQ(best_plan_collection({coll("p", 3, t, ObjectKind::PVOL), coll("s", 3, t, ObjectKind::SCAN)})->at(0).identity, "p");
  EXPECT_EQ(best_plan_collection({coll("s", 3, t, ObjectKind::SCAN), coll("p", 3, t, ObjectKind::PVOL)})->at(0).identity, "p");
  // On a full tie including kind the later collection wins, unlike `ord_candidate_is_better`,
  // where the current best stays.
  EXPECT_EQ(best_plan_collection({coll("a", 3, t, ObjectKind::SCAN), coll("b", 3, t, ObjectKind::SCAN)})->at(0).identity, "b");
  // At equal quality the newer collection wins, even as SCAN against PVOL.
  EXPECT_EQ(best_plan_collection({coll("old", 3, t, ObjectKind::PVOL), coll("new", 3, t + minutes(5), ObjectKind::SCAN)})
                ->at(0).identity, "new");
  // Quality outranks age here even two hours apart. `ord_candidate_is_better` would prefer the
  // newer one at that distance.
  EXPECT_EQ(best_plan_collection({coll("hq", 3, t, ObjectKind::SCAN), coll("new", 2, t + hours(2), ObjectKind::PVOL)})
                ->at(0).identity, "hq");
  // "x" appears twice, and the copy with the earlier time survives. The remaining three share a
  // time and so are ordered by identity.
  std::vector<OrdArchivePlan> plans = {plan("x", t + minutes(5)), plan("b", t), plan("x", t), plan("a", t)};
  sort_dedupe_archive_plans(plans);
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[0].identity, "a");
  EXPECT_EQ(plans[1].identity, "b");
  EXPECT_EQ(plans[2].identity, "x");
  EXPECT_EQ(plans[2].time, t);
  // Only PVOL keys are given, yet both pairings come back, each with an empty key list on its SCAN
  // side.
  const auto pairs = mixed_key_pairs({{ObjectKind::PVOL, {"p"}}});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].ref_kind, ObjectKind::SCAN);
  EXPECT_TRUE(pairs[0].ref_keys.empty());
  EXPECT_EQ(pairs[0].vel_keys, std::vector<std::string>{"p"});
  EXPECT_EQ(pairs[1].ref_keys, std::vector<std::string>{"p"});
  // The prefix ends at the hour, so 10:37 becomes "T10" and matches every key of that hour.
  EXPECT_EQ(hour_prefix("BE", "bejab", ObjectKind::PVOL, at(10, 37) - days(0)),
            "2025/01/15/BE/bejab/PVOL/bejab@20250115T10");
  EXPECT_EQ(truncate_to_utc_hour(at(10, 37) + seconds(12)), at(10, 0));
}

}  // namespace ord_select_test
}  // namespace mirvok_radar_data::international::ord
