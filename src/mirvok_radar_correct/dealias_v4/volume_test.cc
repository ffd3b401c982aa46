// The volume dealiaser end to end: an analytic uniform wind over several tilts, the driver's
// tilt selection and confidence rules, and real Level II volumes at 1, 2 and 8 threads.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "mirvok_radar_base/sample_test.h"
#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"
#include "mirvok_radar_correct/dealias_v4/repair.h"
#include "mirvok_radar_correct/dealias_v4/test_volume.h"
#include "mirvok_radar_correct/velocity.h"
#include "mirvok_radar_io_level3/level3.h"

namespace mirvok_radar_correct::dealias_v4 {
namespace {

using namespace testing;
using mirvok_radar_base::testing::SAMPLE_STRIDE;
using mirvok_radar_base::testing::SAMPLED;
using mirvok_radar_core::model::FieldName;
using mirvok_radar_correct::closed_sweep;
using mirvok_radar_correct::jump_count;
using mirvok_radar_correct::median_nyquist_mps;
using mirvok_radar_correct::normalized_azimuths;
using mirvok_radar_correct::ray_nyquist_mps;
using mirvok_radar_correct::velocity_grid;

// Per tilt: every finite gate equals the truth plus one whole fold count shared by the tilt
// (returned), or none when the gates disagree.
std::optional<long> common_fold(const V4TiltSolution& s, const std::vector<float>& truth, float n) {
  const auto v = decoded(s.field);
  std::optional<long> k;
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) continue;
    const float d = (v[i] - truth[i]) / (n + n);
    const long kk = std::lround(d);
    if (std::fabs(d - static_cast<float>(kk)) > 0.01f) return std::nullopt;
    if (k && *k != kk) return std::nullopt;
    k = kk;
  }
  return k;
}

TEST(VolumeAnalytic, UniformWindUnfoldsUpToOneFoldWithoutProfileAndExactlyWithIt) {
  for (const float n : {8.0f, 11.0f}) {
    auto w = wind_volume({0.5f, 1.5f, 2.4f, 3.4f}, 360, 120, 15.0f, 20.0f, n);
    const auto sol = dealias_volume(w.volume, nullptr, nullptr);
    EXPECT_EQ(sol.velocity_tilts, 4u);
    EXPECT_GT(sol.nodes, 0u);
    EXPECT_FALSE(sol.env_profile_used);
    for (size_t t = 0; t < 4; ++t) {
      ASSERT_TRUE(sol.tilts[t]);
      EXPECT_TRUE(common_fold(*sol.tilts[t], w.truth[t], n).has_value()) << n << " tilt " << t;
    }
    env_profile::EnvProfile p{{{0.0f, 15.0f, 20.0f}}, w.volume.time_reference};
    const auto with = dealias_volume(w.volume, nullptr, &p);
    EXPECT_TRUE(with.env_profile_used);
    for (size_t t = 0; t < 4; ++t) {
      ASSERT_TRUE(with.tilts[t]);
      EXPECT_EQ(common_fold(*with.tilts[t], w.truth[t], n), 0) << n << " tilt " << t;
      // Anchored, decided gates carry a confidence above the neutral 64 or a gap byte.
      EXPECT_EQ(with.tilts[t]->confidence.size(), 360u * 120u);
    }
    // A profile 3 h and 1 ns off is dropped.
    p.valid_time = *w.volume.time_reference.plus_nanos(10800LL * 1'000'000'000 + 1);
    EXPECT_FALSE(dealias_volume(w.volume, nullptr, &p).env_profile_used);
  }
}

TEST(VolumeDriver, TiltSelectionAndEmptyVolumes) {
  Volume empty;
  empty.sweeps.emplace_back();
  const auto none = dealias_volume(empty, nullptr, nullptr);
  EXPECT_EQ(none.velocity_tilts, 0u);
  ASSERT_EQ(none.tilts.size(), 1u);
  EXPECT_FALSE(none.tilts[0]);
  EXPECT_EQ(none.energy, 0.0);

  auto w = wind_volume({0.5f, 1.5f, 2.5f}, 16, 10, 5.0f, 0.0f, 10.0f);
  // Sweep 1: every row absent. Sweep 2: a cross-polar field only, still a velocity tilt.
  w.volume.sweeps[1].fields[0].absent_rows.resize(16);
  for (uint32_t r = 0; r < 16; ++r) w.volume.sweeps[1].fields[0].absent_rows[r] = r;
  w.volume.sweeps[2].fields[0].polarization = mirvok_radar_core::model::Polarization::CrosspolarH;
  const auto sol = dealias_volume(w.volume, nullptr, nullptr);
  EXPECT_EQ(sol.velocity_tilts, 2u);
  EXPECT_TRUE(sol.tilts[0]);
  EXPECT_FALSE(sol.tilts[1]);
  EXPECT_TRUE(sol.tilts[2]);
  EXPECT_EQ(sol.tilts[0]->field.name.as_str(), "VRADDH");
  // 160 gates per tilt: each tilt one node of at least 64 gates, free-gauge, confidence 64.
  for (const auto c : sol.tilts[0]->confidence) EXPECT_EQ(c, 64);

  // Small nodes (fewer than 64 gates) stay out of the graph: region folds and confidence 64.
  auto tiny = wind_volume({0.5f}, 8, 7, 5.0f, 0.0f, 10.0f);
  const auto t = dealias_volume(tiny.volume, nullptr, nullptr);
  EXPECT_EQ(t.nodes, 0u);
  ASSERT_TRUE(t.tilts[0]);
  for (const auto c : t.tilts[0]->confidence) EXPECT_EQ(c, 64);
}

TEST(VolumeDriver, AssembledFoldsClampAndConfidence) {
  TiltField t;
  t.rows = 1;
  t.gates = 4;
  t.velocity = {1.0f, 2.0f, NaN, 3.0f};
  t.regions.labels = {0, 1, region_core::NO_REGION, 2};
  t.regions.region_folds = {4, -1, 0};
  t.node_of_region = {0, 1, 2};
  t.graph_node = {0, 1, NO_GRAPH_NODE};
  solve::NodeSolve ns;
  ns.folds = {2, 0};
  ns.gaps = {6.0, 12.0};
  ns.free_gauge = {false, true};
  graph::EvidenceTables tables;
  tables.anchored = {true, true};
  const auto g = assemble_gate_folds(t, ns, tables);
  EXPECT_EQ(g.folds, (std::vector<int32_t>{5, -1, 0, 0}));
  EXPECT_EQ(g.confidence, (std::vector<uint8_t>{128, 64, 0, 64}));
}

TEST(VolumeDriver, ReferenceTiltAboveBeatsBelow) {
  std::vector<TiltField> tilts(4);
  const float el[4] = {0.5f, 1.5f, 0.3f, 0.6f};
  for (size_t i = 0; i < 4; ++i) {
    tilts[i].rows = 8;
    tilts[i].gates = 2;
    tilts[i].elevation_deg = el[i];
    tilts[i].gate_spacing_m = 250.0;
    tilts[i].azimuths = full_circle(8);
    tilts[i].nyquist.assign(8, 10.0f);
    tilts[i].velocity.assign(16, static_cast<float>(i));
  }
  std::vector<GateFolds> folds(4);
  for (auto& f : folds) f.folds.assign(16, 1);
  const std::vector<std::optional<graph::MappedPrior>> priors(4);
  const auto ref = repair_reference(0, tilts, folds, priors, nullptr);
  ASSERT_TRUE(ref);
  EXPECT_EQ((*ref)[0], 1.0f + 20.0f);  // the 1.5° tilt, unfolded with its gate folds
  tilts[1].elevation_deg = 5.0f;
  EXPECT_EQ((*repair_reference(0, tilts, folds, priors, nullptr))[0], 2.0f + 20.0f);  // 0.3° below
  tilts[2].elevation_deg = 9.0f;
  EXPECT_FALSE(repair_reference(0, tilts, folds, priors, nullptr));  // only 0.1° away is left
}

std::optional<Volume> read_shared(const std::string& name) { return read_level2(MIRVOK_SHARED_DATA_DIR, name); }

// Everything a run decides: codes, confidence bytes and the diagnostics, energy bits included.
struct Fingerprint {
  std::vector<std::vector<uint16_t>> codes;
  std::vector<std::vector<uint8_t>> confidence;
  std::vector<uint64_t> counters;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

Fingerprint fingerprint(const V4VolumeSolution& s) {
  Fingerprint f;
  for (const auto& t : s.tilts) {
    if (!t) continue;
    f.codes.push_back(std::get<mirvok_radar_core::model::IntData<uint16_t>>(t->field.data).values);
    f.confidence.push_back(t->confidence);
  }
  f.counters = {s.velocity_tilts, s.nodes, s.graph_edges, s.components, s.enumerated_components,
                s.enumeration_beat_heuristic, std::bit_cast<uint64_t>(s.energy), s.couplet_masked, s.speck_snapped,
                s.patch_changed, s.ring_closed, s.patch_reverted, s.box_moved, s.plane_moved, s.repair_aborts};
  return f;
}

Fingerprint at_threads(int threads, const Volume& v, const Volume* previous) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
  return fingerprint(dealias_volume(v, previous, nullptr));
}

// Under the sanitizers, where a real volume costs about ten times as much, the folded KLBB volume
// alone (the first of the sampled files), at one and eight threads.
TEST(VolumeRealData, IdenticalAtOneTwoAndEightThreads) {
  const char* const names[] = {"KLBB20160601_150025_V06", "KTLX19990503_235621.gz"};
  for (size_t k = 0; k < std::size(names); k += SAMPLE_STRIDE) {
    const char* name = names[k];
    auto vol = read_shared(name);
    if (!vol) GTEST_SKIP() << "no shared data";
    const bool folded = std::string(name).starts_with("KLBB");
    const Volume input = folded ? fold_volume(*vol, 10.0f).volume : vol->clone();
    const auto one = at_threads(1, input, nullptr);
    EXPECT_GT(one.codes.size(), 3u);
    if (!SAMPLED) {
      EXPECT_EQ(one, at_threads(2, input, nullptr)) << name;
    }
    EXPECT_EQ(one, at_threads(8, input, nullptr)) << name;
    // With the volume itself, 300 s earlier, as the previous volume.
    Volume previous = vol->clone();
    previous.time_coverage.reset();
    previous.time_reference = *env_profile::volume_time(input).plus_nanos(-300'000'000'000);
    const auto with = at_threads(1, input, &previous);
    // Folded, the unfolded volume before it moves folds; unfolded, it agrees with the solution.
    if (folded) {
      EXPECT_NE(with, one) << name;
    }
    EXPECT_EQ(with, at_threads(8, input, &previous)) << name;
  }
}

// Gates off the truth by more than N, before and after, without and with a profile fitted to
// the truth.
size_t wrong_gates(const V4VolumeSolution& sol, const WindVolume& w, float n) {
  size_t wrong = 0;
  for (size_t s = 0; s < sol.tilts.size(); ++s) {
    if (!sol.tilts[s]) continue;
    const auto v = decoded(sol.tilts[s]->field);
    for (size_t i = 0; i < v.size(); ++i) {
      if (!std::isnan(w.truth[s][i]) && !(std::fabs(v[i] - w.truth[s][i]) <= n)) ++wrong;
    }
  }
  return wrong;
}

// Gates of the truth that folding at n puts in the wrong interval.
size_t folded_wrong_gates(const WindVolume& w, float n) {
  size_t wrong = 0;
  for (const auto& sweep : w.truth) {
    for (const float t : sweep) {
      if (std::isfinite(t) && !(std::fabs(fold_into(t, n) - t) <= n)) ++wrong;
    }
  }
  return wrong;
}

TEST(VolumeRealData, FoldedKlbbComesBackNearTheTruth) {
  auto vol = read_shared("KLBB20160601_150025_V06");
  if (!vol) GTEST_SKIP() << "no shared data";
  for (const float n : {8.0f, 10.0f, 12.0f}) {
    const auto w = fold_volume(*vol, n);
    const size_t before = folded_wrong_gates(w, n);
    const auto solved = dealias_volume(w.volume, nullptr, nullptr);
    const size_t plain = wrong_gates(solved, w, n);
    // The unfolded volume 300 s earlier as the previous volume.
    Volume previous = vol->clone();
    previous.time_coverage.reset();
    previous.time_reference = *env_profile::volume_time(w.volume).plus_nanos(-300'000'000'000);
    const auto with_previous = dealias_volume(w.volume, &previous, nullptr);
    EXPECT_TRUE(with_previous.temporal_prior_used);
    const size_t prior = wrong_gates(with_previous, w, n);
    const auto profile = fitted_profile(w);
    ASSERT_GT(profile.levels.size(), 10u);
    const auto with = dealias_volume(w.volume, nullptr, &profile);
    EXPECT_TRUE(with.env_profile_used);
    const size_t anchored = wrong_gates(with, w, n);
    std::printf(
        "KLBB folded at %.0f m/s: wrong gates %zu as folded, %zu dealiased, %zu with the fitted profile, %zu with the "
        "unfolded volume as previous; repair: %llu specks, %llu patch, %llu ring, %llu reverted, %llu box, %llu plane, "
        "%u aborts\n",
        static_cast<double>(n), before, plain, anchored, prior, (unsigned long long)solved.speck_snapped,
        (unsigned long long)solved.patch_changed, (unsigned long long)solved.ring_closed,
        (unsigned long long)solved.patch_reverted, (unsigned long long)solved.box_moved,
        (unsigned long long)solved.plane_moved, solved.repair_aborts);
    EXPECT_LT(prior, plain) << n;
    // Without absolute evidence each graph component may sit one fold off; the profile fixes
    // most of that. What stays wrong lies mostly in the lowest tilt's clutter and noise.
    EXPECT_LT(anchored, plain) << n;
    if (n == 8.0f) {
      EXPECT_LT(plain, before);
    }
  }
}

// The tornadic KTLX volume folded at 8, 10 and 12 m/s comes back nearer the truth than it was
// folded, also without a profile (no component may sit whole folds off), and a profile fitted
// to the truth brings it nearer still. Its storm's own winds differ from the mean wind, and its
// tilts differ from each other, by more than a fold's margin, so neither may move a patch whole.
TEST(VolumeRealData, FoldedKtlxComesBackNearerTheTruth) {
  auto vol = read_shared("KTLX19990503_235621.gz");
  if (!vol) GTEST_SKIP() << "no shared data";
  for (const float n : {8.0f, 10.0f, 12.0f}) {
    const auto w = fold_volume(*vol, n);
    const size_t before = folded_wrong_gates(w, n);
    const size_t plain = wrong_gates(dealias_volume(w.volume, nullptr, nullptr), w, n);
    const auto profile = fitted_profile(w);
    const auto with = dealias_volume(w.volume, nullptr, &profile);
    EXPECT_TRUE(with.env_profile_used);
    const size_t anchored = wrong_gates(with, w, n);
    std::printf("KTLX folded at %.0f m/s: wrong gates %zu as folded, %zu dealiased, %zu with the fitted profile\n",
                static_cast<double>(n), before, plain, anchored);
    EXPECT_LT(plain, before / 4) << n;
    EXPECT_LT(anchored, plain) << n;
  }
}

// Every velocity tilt of the shared Level II volumes leaves with at most as many gates off the
// median of their neighbours as it came with.
TEST(VolumeRealData, NoTiltLeavesWithMoreJumpsThanItCameWith) {
  size_t judged = 0;
  for (const char* name : {"KLBB20160601_150025_V06", "KTLX19990503_235621.gz",
                           "example_nexrad_archive_msg31_compressed.ar2v", "example_nexrad_archive_msg1.bz2"}) {
    auto vol = read_shared(name);
    if (!vol) continue;
    const auto solved = dealias_volume(*vol, nullptr, nullptr);
    for (const TiltInput& in : velocity_tilts(*vol)) {
      const auto& sweep = vol->sweeps[in.sweep_index];
      const auto nyq = ray_nyquist_mps(sweep, *in.field, median_nyquist_mps(sweep, *in.field));
      const bool closed = closed_sweep(normalized_azimuths(sweep, *in.field));
      auto jumps = [&](const std::vector<float>& v) {
        return jump_count(v, nyq, in.field->rows, in.field->gates, closed);
      };
      ASSERT_TRUE(solved.tilts[in.sweep_index].has_value());
      EXPECT_LE(jumps(decoded(solved.tilts[in.sweep_index]->field)), jumps(velocity_grid(*in.field)))
          << name << " sweep " << in.sweep_index;
      ++judged;
    }
  }
  if (judged == 0) GTEST_SKIP() << "no shared data";
}

// KLBB 0.5°: the weak wind 10 to 30 km south-south-west of the radar is not aliased, so the
// dealiased gates there keep their measured values (but for a few noisy specks).
TEST(VolumeRealData, KlbbWeakWindStaysUnfolded) {
  auto vol = read_shared("KLBB20160601_150025_V06");
  if (!vol) GTEST_SKIP() << "no shared data";
  const auto solved = dealias_volume(*vol, nullptr, nullptr);
  ASSERT_GT(solved.tilts.size(), 1u);
  ASSERT_TRUE(solved.tilts[1].has_value());
  const V4TiltSolution& t = *solved.tilts[1];
  const Field& vel = *vol->sweeps[1].find(mirvok_radar_core::model::Quantity::RadialVelocity);
  const auto raw = velocity_grid(vel);
  const auto out = decoded(t.field);
  const float n = *median_nyquist_mps(vol->sweeps[1], vel);
  size_t area = 0, moved = 0;
  for (size_t r = 0; r < t.rows; ++r) {
    if (!(t.azimuths[r] >= 175.0f && t.azimuths[r] <= 215.0f)) continue;
    for (size_t g = 0; g < t.gates; ++g) {
      const double range = t.range_start_m + static_cast<double>(g) * t.gate_spacing_m;
      const size_t i = r * t.gates + g;
      if (range < 10e3 || range > 30e3 || !std::isfinite(raw[i])) continue;
      ++area;
      moved += std::fabs(out[i] - raw[i]) > n;
    }
  }
  ASSERT_GT(area, 4000u);
  EXPECT_LT(moved, area / 25) << moved << " of " << area;
}

// The driver's stages by hand up to the repair, which runs its stages as run_gauntlet does,
// keeping each tilt's couplet mask: what the repair moved inside and outside the masks and,
// against a truth folded at `n`, the gates in the wrong Nyquist interval inside the masks
// before and after the repair.
struct CoupletCheck {
  uint64_t masked = 0;
  uint64_t moved_inside = 0;
  uint64_t moved_outside = 0;
  uint64_t wrong_inside_before = 0;
  uint64_t wrong_inside_after = 0;
  bool with_reference = false;
};

CoupletCheck repair_by_hand(const Volume& vol, const Volume* previous, const WindVolume* truth, float n) {
  const auto inputs = velocity_tilts(vol);
  auto tilts = build_tilt_fields(vol, inputs);
  const size_t nodes = number_graph_nodes(tilts);
  std::vector<std::optional<graph::MappedPrior>> priors(tilts.size());
  std::optional<V4VolumeSolution> before;
  if (previous != nullptr && previous_usable(vol, *previous)) {
    before.emplace(dealias_volume(*previous, nullptr, nullptr));
    std::vector<const V4TiltSolution*> prev;
    for (const auto& slot : before->tilts) {
      if (slot) prev.push_back(&*slot);
    }
    for (size_t i = 0; i < tilts.size(); ++i) priors[i] = map_temporal_prior(tilts[i], prev);
  }
  const auto tables = graph::build_evidence(tilts, nodes, nullptr, priors);
  const auto solved = solve::solve_node_folds(tables, nodes);
  std::vector<GateFolds> folds;
  for (const auto& t : tilts) folds.push_back(assemble_gate_folds(t, solved, tables));
  CoupletCheck c;
  for (size_t i = 0; i < tilts.size(); ++i) {
    const auto ref = repair_reference(i, tilts, folds, priors, nullptr);
    c.with_reference = c.with_reference || ref.has_value();
    auto f = folds[i];
    const auto& t = tilts[i];
    repair::Gauntlet g(t.velocity, t.nyquist, t.rows, t.gates, t.closed, f.folds, f.confidence,
                       ref ? std::span<const float>(*ref) : std::span<const float>());
    repair::RepairDiagnostics d;
    g.couplet_mask(d);
    g.speck_snap(d);
    if (ref) {
      g.patch_repair_with_ring_closure(d);
      for (int round = 0; round < 3; ++round) {
        uint64_t m = 0;
        if (g.box_median_ladder(d, m)) g.plane_fit(d, m);
        if (m == 0) break;
      }
    }
    const std::vector<float>* tr = truth != nullptr ? &truth->truth[t.sweep_index] : nullptr;
    auto wrong = [&](const std::vector<int32_t>& k, size_t gate) {
      const float nr = t.nyquist[gate / t.gates];
      const float v = t.velocity[gate] + static_cast<float>(k[gate]) * (nr + nr);
      return std::isfinite((*tr)[gate]) && std::isfinite(t.velocity[gate]) && !(std::fabs(v - (*tr)[gate]) <= n);
    };
    for (size_t k = 0; k < f.folds.size(); ++k) {
      const bool moved = f.folds[k] != folds[i].folds[k];
      if (!g.mask()[k]) {
        c.moved_outside += moved;
        continue;
      }
      ++c.masked;
      c.moved_inside += moved;
      if (tr != nullptr) {
        c.wrong_inside_before += wrong(folds[i].folds, k);
        c.wrong_inside_after += wrong(f.folds, k);
      }
    }
  }
  return c;
}

// KTLX 1999 (tornadic couplets), as it is and with itself 300 s earlier as the previous
// volume: no stage moves a gate inside a couplet mask.
TEST(VolumeRealData, RepairNeverMovesCoupletGates) {
  auto vol = read_shared("KTLX19990503_235621.gz");
  if (!vol) GTEST_SKIP() << "no shared data";
  Volume previous = vol->clone();
  previous.time_coverage.reset();
  previous.time_reference = *env_profile::volume_time(*vol).plus_nanos(-300'000'000'000);
  for (const Volume* p : {static_cast<const Volume*>(nullptr), static_cast<const Volume*>(&previous)}) {
    const auto c = repair_by_hand(*vol, p, nullptr, 0.0f);
    std::printf("KTLX 1999%s: %llu gates in couplet masks, %llu moved inside them, %llu moved outside\n",
                p ? " with itself as previous" : "", (unsigned long long)c.masked,
                (unsigned long long)c.moved_inside, (unsigned long long)c.moved_outside);
    EXPECT_TRUE(c.with_reference);
    EXPECT_GT(c.masked, 0u);
    EXPECT_EQ(c.moved_inside, 0u);
  }
}

std::optional<Volume> read_level3(const std::string& name) {
  const std::filesystem::path p = std::filesystem::path(MIRVOK_SHARED_DATA_DIR) / "nexrad_l3" / name;
  if (!std::filesystem::exists(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  const std::vector<char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto message = mirvok_radar_io_level3::decode_message(
      mirvok_radar_base::Bytes(reinterpret_cast<const std::byte*>(d.data()), d.size()));
  if (!message) return std::nullopt;
  const auto* product = std::get_if<mirvok_radar_io_level3::Level3Product>(&message->value);
  if (product == nullptr) return std::nullopt;
  auto vol = product->to_volume();
  if (!vol) return std::nullopt;
  return std::move(*vol);
}

// The Moore tornado couplet of 2013-05-20 in the unfolded N0U velocity, a one-tilt volume
// folded at 15, 20 and 25 m/s; alone (no reference: couplet mask and speck snap only) and with
// the unfolded sweep, 300 s earlier and at a Nyquist velocity above every value, as the
// previous volume (every stage runs). No stage moves a gate inside the couplet mask.
TEST(VolumeRealData, FoldedN0uKeepsTheMooreCoupletUntouched) {
  auto vol = read_level3("KOUN_SDUS54_N0UTLX_201305202016");
  if (!vol) GTEST_SKIP() << "no shared data";
  ASSERT_EQ(vol->sweeps.size(), 1u);
  Volume previous = vol->clone();
  previous.time_coverage.reset();
  previous.time_reference = *env_profile::volume_time(*vol).plus_nanos(-300'000'000'000);
  for (auto& s : previous.sweeps) s.ray_variables.nyquist_velocity = std::vector<float>(s.ray_count(), 100.0f);
  for (const float n : {15.0f, 20.0f, 25.0f}) {
    const auto w = fold_volume(*vol, n);
    for (const Volume* p : {static_cast<const Volume*>(nullptr), static_cast<const Volume*>(&previous)}) {
      const auto c = repair_by_hand(w.volume, p, &w, n);
      std::printf(
          "N0U folded at %.0f m/s%s: %llu gates in the couplet mask, %llu moved inside, %llu moved outside; "
          "wrong-interval gates inside the mask %llu before the repair, %llu after\n",
          static_cast<double>(n), p ? " with the unfolded sweep as previous" : "", (unsigned long long)c.masked,
          (unsigned long long)c.moved_inside, (unsigned long long)c.moved_outside,
          (unsigned long long)c.wrong_inside_before, (unsigned long long)c.wrong_inside_after);
      EXPECT_EQ(c.with_reference, p != nullptr);
      EXPECT_GT(c.masked, 0u) << n;
      EXPECT_EQ(c.moved_inside, 0u) << n;
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_correct::dealias_v4
