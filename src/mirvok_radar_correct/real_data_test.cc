// Both methods on real Level II sweeps: a nearly unaliased sweep folded at 8 m/s, and a sweep
// with real aliasing, judged by gates off the truth and by neighbour jumps beyond Nyquist.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_correct/dealias.h"
#include "mirvok_radar_correct/dealias_pyart.h"
#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"
#include "mirvok_radar_correct/test_sweep.h"
#include "mirvok_radar_io_nexrad/read.h"

namespace mirvok_radar_correct {
namespace {

using namespace testing;
using namespace mirvok_radar_core::model;

// A Level II volume of ../shared/data, or of ../shared/more-data when `more` is set.
std::optional<Volume> read_shared(const std::string& name, bool more = false) {
  const std::filesystem::path dir = std::filesystem::path(MIRVOK_SHARED_DATA_DIR);
  const std::filesystem::path p = (more ? dir.parent_path() / "more-data" : dir) / "nexrad_l2" / name;
  if (!std::filesystem::exists(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  const std::vector<char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto vol = mirvok_radar_io_nexrad::read_volume_from_bytes(
      mirvok_radar_base::Bytes(reinterpret_cast<const std::byte*>(d.data()), d.size()));
  if (!vol) return std::nullopt;
  return std::move(*vol);
}

std::vector<float> values_of(const Field& f) {
  std::vector<float> v(static_cast<size_t>(f.rows) * f.gates, NaN);
  for (uint32_t r = 0; r < f.rows; ++r) (void)f.read_row_values(r, std::span(v).subspan(size_t{r} * f.gates, f.gates));
  return v;
}

size_t jumps(const std::vector<float>& v, size_t rows, size_t gates, float n) {
  size_t count = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const size_t g = i % gates;
    if (g + 1 < gates && std::fabs(v[i] - v[i + 1]) > n) ++count;
    if (i / gates + 1 < rows && std::fabs(v[i] - v[i + gates]) > n) ++count;
  }
  return count;
}

TEST(RealData, FoldedKlbbComesBackNearTheTruth) {
  auto vol = read_shared("KLBB20160601_150025_V06");
  if (!vol) GTEST_SKIP() << "no shared data";
  ASSERT_GT(vol->sweeps.size(), 3u);
  const Sweep& s = vol->sweeps[3];
  const Field* vel = s.find(Quantity::RadialVelocity);
  ASSERT_NE(vel, nullptr);
  const auto truth = values_of(*vel);
  const float n = 8.0f;
  std::vector<float> folded(truth.size());
  for (size_t i = 0; i < truth.size(); ++i) folded[i] = truth[i] - (n + n) * std::round(truth[i] / (n + n));
  Sweep sweep = make_sweep(vel->rows, std::vector<float>(vel->rows, n), s.azimuth);
  const Field field = velocity_field(vel->gates, folded);
  auto off = [&](const std::vector<float>& v) {
    size_t wrong = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      if (!std::isnan(truth[i]) && !(std::fabs(v[i] - truth[i]) <= n)) ++wrong;
    }
    return wrong;
  };
  const size_t before = off(folded);
  ASSERT_GT(before, 10000u);
  EXPECT_LT(off(decoded(dealias_velocity(sweep, field))), before / 4);
  EXPECT_LT(off(decoded(dealias_pyart::dealias_velocity_pyart_region(sweep, field))), before / 2);
}

TEST(RealData, KtlxAliasingMostlyRemoved) {
  auto vol = read_shared("KTLX19990503_235621.gz");
  if (!vol) GTEST_SKIP() << "no shared data";
  ASSERT_GT(vol->sweeps.size(), 1u);
  const Sweep& s = vol->sweeps[1];
  const Field* vel = s.find(Quantity::RadialVelocity);
  ASSERT_NE(vel, nullptr);
  const auto n = median_nyquist_mps(s, *vel);
  ASSERT_TRUE(n.has_value());
  const size_t before = jumps(values_of(*vel), vel->rows, vel->gates, *n);
  ASSERT_GT(before, 500u);
  EXPECT_LT(jumps(decoded(dealias_velocity(s, *vel)), vel->rows, vel->gates, *n), before / 4);
  EXPECT_LT(jumps(decoded(dealias_pyart::dealias_velocity_pyart_region(s, *vel)), vel->rows, vel->gates, *n),
            before / 4);
}

// KTLX 1999 keeps its band-limited solutions, whose guard's first step the region method makes on
// a guess beside the jump changes when more than one thread is at hand: every sweep comes out as
// with one thread, with the guard's counts.
TEST(RealData, KtlxRegionMethodTheSameAtAnyThreadCount) {
  auto vol = read_shared("KTLX19990503_235621.gz");
  if (!vol) GTEST_SKIP() << "no shared data";
  size_t put_back = 0;
  for (const Sweep& s : vol->sweeps) {
    const Field* vel = s.find(Quantity::RadialVelocity);
    if (vel == nullptr) continue;
    put_back += expect_same_on_one_thread([&](FoldGuardResult* guard) { return dealias_velocity(s, *vel, guard); },
                                          "KTLX " + std::to_string(s.fixed_angle))
                    .second;
  }
  EXPECT_GT(put_back, 0u);
}

// KTLX 1999, 7.5°: the region method unfolds the storm as the Py-ART-style and volume methods do
// (a region joined across the whole Nyquist interval once left a large part of it folded).
TEST(RealData, KtlxHighTiltAgreesWithTheOtherMethods) {
  auto vol = read_shared("KTLX19990503_235621.gz");
  if (!vol) GTEST_SKIP() << "no shared data";
  ASSERT_GT(vol->sweeps.size(), 9u);
  const Sweep& s = vol->sweeps[9];
  const Field* vel = s.find(Quantity::RadialVelocity);
  ASSERT_NE(vel, nullptr);
  const float n = *median_nyquist_mps(s, *vel);
  const auto region = decoded(dealias_velocity(s, *vel));
  const auto pyart = decoded(dealias_pyart::dealias_velocity_pyart_region(s, *vel));
  const auto whole = dealias_v4::dealias_volume(*vol, nullptr, nullptr);
  ASSERT_TRUE(whole.tilts[9].has_value());
  const auto volume = decoded(whole.tilts[9]->field);
  size_t gates = 0, off_both = 0;
  for (size_t i = 0; i < region.size(); ++i) {
    if (std::isnan(region[i])) continue;
    ++gates;
    off_both += std::fabs(region[i] - pyart[i]) > n && std::fabs(region[i] - volume[i]) > n;
  }
  ASSERT_GT(gates, 50000u);
  EXPECT_LT(off_both, 500u) << off_both << " of " << gates;
}

// Every velocity sweep of the shared Level II volumes: neither method leaves a sweep with more
// gates off the median of their neighbours than it came with.
TEST(RealData, NoSweepLeavesWithMoreJumpsThanItCameWith) {
  size_t judged = 0;
  for (const char* name : {"KLBB20160601_150025_V06", "KTLX19990503_235621.gz",
                           "example_nexrad_archive_msg31_compressed.ar2v", "example_nexrad_archive_msg1.bz2"}) {
    auto vol = read_shared(name);
    if (!vol) continue;
    for (size_t si = 0; si < vol->sweeps.size(); ++si) {
      const Sweep& s = vol->sweeps[si];
      const Field* vel = s.find(Quantity::RadialVelocity);
      if (vel == nullptr) continue;
      const auto nyq = ray_nyquist_mps(s, *vel, median_nyquist_mps(s, *vel));
      const bool closed = closed_sweep(normalized_azimuths(s, *vel));
      auto jumps = [&](const std::vector<float>& v) { return jump_count(v, nyq, vel->rows, vel->gates, closed); };
      const size_t raw = jumps(values_of(*vel));
      EXPECT_LE(jumps(decoded(dealias_velocity(s, *vel))), raw) << name << " sweep " << si << " region";
      EXPECT_LE(jumps(decoded(dealias_pyart::dealias_velocity_pyart_region(s, *vel))), raw)
          << name << " sweep " << si << " pyart";
      ++judged;
    }
  }
  if (judged == 0) GTEST_SKIP() << "no shared data";
}

// KFTG, clear air and light snow with radial winds far inside the Nyquist interval: the
// single-sweep methods leave nearly every gate in its raw interval (the few they move are
// patches within a few m/s of the Nyquist velocity beside gates near its opposite, as a fold
// would show) and paint (nearly) no wind beyond twice the Nyquist velocity (the raw field has
// none; the methods painted up to 1,109 such gates on sweep 1).
TEST(RealData, KftgClearAirKeepsItsRawIntervals) {
  auto vol = read_shared("Level2_KFTG_20150430_1419.ar2v", true);
  if (!vol) GTEST_SKIP() << "no shared data";
  size_t judged = 0;
  for (size_t si = 0; si < vol->sweeps.size(); ++si) {
    const Sweep& s = vol->sweeps[si];
    const Field* vel = s.find(Quantity::RadialVelocity);
    if (vel == nullptr) continue;
    const auto nyq = ray_nyquist_mps(s, *vel, median_nyquist_mps(s, *vel));
    const auto raw = values_of(*vel);
    for (const bool pyart : {false, true}) {
      const auto out = decoded(pyart ? dealias_pyart::dealias_velocity_pyart_region(s, *vel) : dealias_velocity(s, *vel));
      size_t valued = 0, moved = 0, beyond = 0;
      for (size_t i = 0; i < raw.size(); ++i) {
        const float n = nyq[i / vel->gates];
        if (std::isnan(raw[i]) || !std::isfinite(n)) continue;
        ++valued;
        moved += std::fabs(out[i] - raw[i]) > n;
        beyond += std::fabs(out[i]) > 2.0f * n;
      }
      const char* method = pyart ? "pyart" : "region";
      EXPECT_GE(static_cast<double>(valued - moved), 0.98 * static_cast<double>(valued))
          << method << " sweep " << si << ": " << moved << " of " << valued << " moved";
      EXPECT_LE(beyond * 5000, valued) << method << " sweep " << si << ": " << beyond << " beyond 2N";
    }
    ++judged;
  }
  EXPECT_GT(judged, 0u);
}

}  // namespace
}  // namespace mirvok_radar_correct
