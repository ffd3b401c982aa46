/*
 * Finds which radar rays may color a pixel, given the pixel's offset from the radar. Building a
 * lookup drops unusable rows, measures the reach of the others with valid_gates, groups them by
 * bin, and has fill_azimuth_bins spread each group toward its neighbors. A query turns an offset
 * into a bin through a cheap angle estimate, which hands over to exact_bin_for_xy close to a bin
 * boundary. The estimate and the exact path must use matching constants, or a pixel could get a
 * different bin depending on the path taken.
 */
#include "mirvok_radar_render/azimuth.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <numbers>

#include "mirvok_radar_base/checked.h"

namespace mirvok_radar_render {

using mirvok_radar_base::saturating_cast;
using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::FieldData;

namespace {

constexpr float TENTH = 0.1f;
constexpr float PI_F = std::numbers::pi_v<float>;

// Ascending rank: fewer valid gates first, then the lower row. The callers use it in reverse, so
// the longest ray leads a bin and the higher row wins a tie.
bool key_less(const RowCandidate& a, const RowCandidate& b) {
  return a.valid_gates != b.valid_gates ? a.valid_gates < b.valid_gates : a.row < b.row;
}

// Folds a difference of azimuths into one turn, so a gap across north comes out right: 1 - 359 =
// -358 becomes 2.
float pmod(float d) {
  float a = std::fmod(d, 360.0f);
  if (a < 0.0f) a += 360.0f;
  return a;
}

template <class T>
bool int_valid(T code, const mirvok_radar_core::model::IntCoding<T>& c) {
  if (c.fill && *c.fill == code) return false;
  if (c.undetect && *c.undetect == code) return false;
  if (c.range_folded && *c.range_folded == code) return false;
  if (c.valid_range && (code < c.valid_range->first || code > c.valid_range->second)) return false;
  return true;
}

// Compares bits and not values, so a stored -0.0 is not taken for a fill of 0.0.
template <class T>
bool same_bits(T a, T b) {
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  return std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b);
}

template <class T>
bool float_valid(T v, const mirvok_radar_core::model::FloatCoding<T>& c) {
  if (!std::isfinite(v)) return false;
  if (c.fill && same_bits(v, *c.fill)) return false;
  if (c.undetect && same_bits(v, *c.undetect)) return false;
  // Without a transform the value must still fit a float: a double of 1e300 becomes infinite and
  // does not count.
  if (!c.transform) return std::isfinite(static_cast<float>(v));
  const auto r = mirvok_radar_core::model::resolve_float(c.transform, false, false, static_cast<double>(v));
  return r.is_value() && std::isfinite(r.value);
}

}  // namespace

namespace trig {

// Zeros are tested first and by sign bit, so (0, -0) gives pi and (-0, -0) gives -pi. The last
// return takes d as infinite without testing it, so callers must keep ordinary pairs away.
double special(float n, float d) {
  constexpr double PI = std::numbers::pi;
  if (std::isnan(n) || std::isnan(d)) return std::numeric_limits<double>::quiet_NaN();
  const double sign = std::signbit(n) ? -1.0 : 1.0;
  if (n == 0.0f) return std::signbit(d) ? sign * PI : sign * 0.0;
  if (d == 0.0f) return sign * PI / 2;
  if (std::isinf(n)) {
    if (std::isinf(d)) return d > 0 ? sign * PI / 4 : sign * 3 * PI / 4;
    return sign * PI / 2;
  }
  // d infinite, n finite and non-zero
  return d > 0 ? sign * 0.0 : sign * PI;
}

}  // namespace trig

size_t azimuth_bin(float azimuth_deg) {
  float a = std::fmod(azimuth_deg, 360.0f);
  if (a < 0.0f) a += 360.0f;
  // A tiny negative azimuth such as -1e-6 rounds to 360.0f once 360 is added; the second fold
  // brings it back to 0.
  a = std::fmod(a, 360.0f);
  if (a < 0.0f) a += 360.0f;
  const float t = a / TENTH;
  // The modulo has to follow the rounding: 359.95 rounds up to 3600, which is bin 0.
  return static_cast<size_t>(saturating_cast<uint64_t>(std::round(t)) % AZIMUTH_BINS);
}

size_t exact_bin_for_xy(float x, float y) {
  const bool special = x == 0.0f || y == 0.0f || !std::isfinite(x) || !std::isfinite(y);
  // x is the first argument, so the angle starts at north and grows toward east.
  const double angle = special ? trig::special(x, y) : std::atan2(static_cast<double>(x), static_cast<double>(y));
  const float az = static_cast<float>(angle) * 180.0f / PI_F;
  return azimuth_bin(az);
}

namespace {

// The series estimate of the angle from north of (|x|, |y|), both positive and finite, before
// the quadrant is applied.
double first_quadrant_angle(double ax, double ay) {
  const double r = std::min(ax, ay) / std::max(ax, ay);
  const auto series = [](double s) {
    const double s2 = s * s;
    return s * (1 + s2 * (-1.0 / 3 + s2 * (1.0 / 5 + s2 * (-1.0 / 7 + s2 * (1.0 / 9 + s2 * (-1.0 / 11 + s2 * (1.0 / 13 + s2 * (-1.0 / 15))))))));
  };
  double at;
  if (r <= 0.2679491924311227) {
    at = series(r);
  } else {
    // Above tan 15 degrees the identity atan(r) = 30 degrees + atan(s) brings s within tan 15
    // degrees of zero. There the series, cut after the 15th power, errs by only about 1e-11
    // radians.
    const double s = (r - 0.5773502691896258) / (1 + 0.5773502691896258 * r);
    at = series(s) + 0.5235987755982989;
  }
  // With x the larger, the ratio was y/x and the angle is measured from east, so it is taken from
  // 90 degrees.
  return ay >= ax ? at : 1.5707963267948966 - at;
}

// This is 180 / PI_F / TENTH in double, keeping the rounding of the two float constants. It is
// therefore slightly below 1800 / pi = 572.9577951, as the exact path is.
constexpr double TENTHS_PER_RADIAN = 572.9577706490844;

// The bin of the estimated angle in tenths of a degree where it is far enough from a rounding
// boundary; the exact bin of (x, y) otherwise.
size_t bin_of_estimate(double t, float x, float y) {
  // One turn in the same units, 360 / TENTH: the float 0.1 is slightly more than 0.1, so it falls
  // just short of 3600.
  if (t < 0) t += 3599.9999463558206;
  if (t >= 0 && t < 4e9) {
    const auto k = static_cast<uint64_t>(t + 0.5);
    // Rounding flips at a distance of 0.5, and the 0.02 held back covers the float rounding of the
    // exact path. 899.3 gives bin 899 at once, while 899.49 is worked out exactly.
    if (std::fabs(t - static_cast<double>(k)) <= 0.48) return static_cast<size_t>(k % AZIMUTH_BINS);
  }
  return exact_bin_for_xy(x, y);
}

}  // namespace

size_t fast_bin_for_xy(float x, float y) {
  const double ax = std::fabs(static_cast<double>(x));
  const double ay = std::fabs(static_cast<double>(y));
  const double hi = std::max(ax, ay);
  if (hi > 0.0 && std::isfinite(hi)) {
    double angle = first_quadrant_angle(ax, ay);
    // South is applied before west: (-1, -1) goes from 45 to 135 to -135 degrees and ends in bin
    // 2250.
    if (y < 0) angle = std::numbers::pi - angle;
    if (x < 0) angle = -angle;
    return bin_of_estimate(angle * TENTHS_PER_RADIAN, x, y);
  }
  return exact_bin_for_xy(x, y);
}

std::array<size_t, 4> fast_bins_for_mirrors(float x, float y) {
  const double north = first_quadrant_angle(static_cast<double>(x), static_cast<double>(y));
  // Negating an angle negates its product exactly, so each mirror's estimate has the bits that
  // fast_bin_for_xy computes for it.
  const double t = north * TENTHS_PER_RADIAN;
  const double south = (std::numbers::pi - north) * TENTHS_PER_RADIAN;
  // For (1, 1) the bins are 450, 3150, 1350 and 2250.
  return {bin_of_estimate(t, x, y), bin_of_estimate(-t, -x, y), bin_of_estimate(south, x, -y),
          bin_of_estimate(-south, -x, -y)};
}

std::pair<bool, size_t> AzimuthLookup::filled_bin_for_xy(float x, float y) const {
  const size_t b = fast_bin_for_xy(x, y);
  return {bins_[b].count > 0, b};
}

void fill_azimuth_bins(std::span<AzimuthBin> bins, std::span<const RowCandidate> candidates, float from_deg,
                       float to_deg) {
  // Both ends round outward, so neighboring spans that meet inside a bin both fill it.
  const int32_t first = saturating_cast<int32_t>(std::floor(from_deg / TENTH));
  const int32_t last = saturating_cast<int32_t>(std::ceil(to_deg / TENTH));
  if (first > last) return;
  const auto n = static_cast<int64_t>(bins.size());
  for (int64_t k = first; k <= last; ++k) {
    // The remainder keeps the sign of k, hence the added n: k = -5 gives 3595. bins must not be
    // empty.
    AzimuthBin& bin = bins[static_cast<size_t>(((k % n) + n) % n)];
    for (const RowCandidate& c : candidates) {
      const auto used = bin.candidates();
      // A full turn meets bin 0 twice, at k = 0 and k = 3600, and the row may be listed only once.
      if (std::any_of(used.begin(), used.end(), [&](const RowCandidate& u) { return u.row == c.row; })) continue;
      size_t pos = 0;
      while (pos < bin.count && !key_less(bin.slots[pos], c)) ++pos;
      if (pos >= BIN_CANDIDATES) continue;
      // In a full bin the shift starts at the last slot, whose lowest-ranked ray is overwritten.
      const size_t end = std::min(bin.count, BIN_CANDIDATES - 1);
      for (size_t j = end; j > pos; --j) bin.slots[j] = bin.slots[j - 1];
      bin.slots[pos] = c;
      if (bin.count < BIN_CANDIDATES) ++bin.count;
    }
  }
}

size_t valid_gates(const Field& field, size_t row) {
  const size_t gates = field.gates;
  if (gates == 0) return 0;
  const auto start = mirvok_radar_base::checked_mul(row, gates);
  if (!start) return 0;
  return std::visit(
      [&](const auto& data) -> size_t {
        using T = typename std::decay_t<decltype(data)>::Element;
        // Subtracting avoids the overflow that start + gates could have.
        if (*start > data.values.size() || data.values.size() - *start < gates) return 0;
        const T* values = data.values.data() + *start;
        // Walks inward from the far end, so gaps nearer the radar do not matter: valid, missing,
        // valid, missing gives 3.
        for (size_t g = gates; g-- > 0;) {
          bool ok;
          if constexpr (std::is_floating_point_v<T>) {
            ok = float_valid(values[g], data.coding);
          } else if constexpr (sizeof(T) == 4) {
            ok = int_valid(values[g], data.coding) && data.coding.resolve(values[g]).is_value();
          } else {
            ok = int_valid(values[g], data.coding);
          }
          if (ok) return g + 1;
        }
        return 0;
      },
      field.data.base());
}

AzimuthLookup AzimuthLookup::from_row_azimuths(std::span<const std::pair<RowCandidate, float>> rows) {
  struct Group {
    std::vector<RowCandidate> candidates;
    float azimuth = 0.0f;
  };
  std::map<size_t, Group> by_bin;
  for (const auto& [candidate, azimuth] : rows) {
    const size_t b = azimuth_bin(azimuth);
    auto [it, inserted] = by_bin.try_emplace(b);
    // The group takes the azimuth of its bin and not of a ray, so rays sharing a bin cover the
    // same span.
    if (inserted) it->second.azimuth = static_cast<float>(b) * TENTH;
    it->second.candidates.push_back(candidate);
  }
  std::vector<Group> groups;
  groups.reserve(by_bin.size());
  for (auto& [b, g] : by_bin) {
    std::stable_sort(g.candidates.begin(), g.candidates.end(),
                     [](const RowCandidate& a, const RowCandidate& c) { return key_less(c, a); });
    groups.push_back(std::move(g));
  }
  // The groups are already in ascending bin order, which is ascending azimuth.
  AzimuthLookup lookup;
  std::span<AzimuthBin> bins(lookup.bins_);
  if (groups.size() == 1) {
    fill_azimuth_bins(bins, groups[0].candidates, 0.0f, 360.0f);
  } else if (groups.size() > 1) {
    const size_t n = groups.size();
    for (size_t i = 0; i < n; ++i) {
      const float az = groups[i].azimuth;
      const float prev = groups[(i + n - 1) % n].azimuth;
      const float next = groups[(i + 1) % n].azimuth;
      // Each side reaches half the gap to the neighbor, at most 3 degrees. With directions at 20,
      // 21 and 30, the middle one covers 20.5 .. 24.0 and the stretch up to 27.0 stays empty.
      float before = std::min(pmod(az - prev) * 0.5f, 3.0f);
      float after = std::min(pmod(next - az) * 0.5f, 3.0f);
      if (std::isnan(before)) before = 3.0f;
      if (std::isnan(after)) after = 3.0f;
      fill_azimuth_bins(bins, groups[i].candidates, az - before, az + after);
    }
  }
  return lookup;
}

AzimuthLookup::AzimuthLookup(std::span<const float> azimuths, const Field& field) : AzimuthLookup() {
  std::vector<std::pair<RowCandidate, float>> rows;
  const size_t limit = std::min<size_t>(field.rows, azimuths.size());
  rows.reserve(limit);
  for (size_t r = 0; r < limit; ++r) {
    if (!std::isfinite(azimuths[r])) continue;  // a ray without a direction draws nowhere
    // The binary search needs absent_rows in ascending order.
    if (std::binary_search(field.absent_rows.begin(), field.absent_rows.end(), static_cast<uint32_t>(r))) continue;
    rows.push_back({RowCandidate{r, valid_gates(field, r)}, azimuths[r]});
  }
  *this = from_row_azimuths(rows);
}

}  // namespace mirvok_radar_render
