/*
 * Settles which field of a sweep is written as which Message 31 moment and turns each winner into
 * a MomentPlan. plan_moments first gives each moment at most one field, by the caller's field map
 * or by match_rank over a static table, then checks the winner's shape and range, rounds the range
 * to whole metres and scales the thresholds. A field that loses its moment or has no gate to write
 * becomes a skip in the summary, while contradictory data or a range the format cannot hold fails
 * the whole call. Plans point into the sweep's fields, and has_ray and ray_gates read through that
 * pointer later, so the sweep must stay alive and unmoved.
 */
#include "mirvok_radar_io_nexrad/write/moments.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_base/float_text.h"

namespace mirvok_radar_io_nexrad::write {

namespace {

using mirvok_radar_base::fail;
using mirvok_radar_base::shortest_float_text;
using K = model::FieldName::Known;
using P = model::Polarization;
using Q = model::Quantity;

// What match_rank compares a field with for one moment. The numbers are the ranks themselves: 1
// and 2 for the names, 11 for `quantity` with a fitting polarization, 21 for the alternative
// names, 22 for the alternative quantity.
struct RankRow {
  std::optional<K> rank1;
  std::optional<K> rank2;
  std::array<std::optional<K>, 2> rank21;
  Q quantity;
  bool hv_set;  // polarizations H, Hv, unspecified (else H, copolar H, unspecified)
  std::optional<Q> rank22;
};

// Indexed by the numeric value of Moment, so the rows must stay in the order of that enum.
const std::array<RankRow, MOMENT_COUNT>& rank_table() {
  static const std::array<RankRow, MOMENT_COUNT> table = {{
      {K::DBZH, K::DBZ, {K::DBTH, K::TH}, Q::Reflectivity, false, Q::TotalPower},
      {K::VRADH, K::VRAD, {K::VRADDH, std::nullopt}, Q::RadialVelocity, false, std::nullopt},
      {K::WRADH, K::WRAD, {std::nullopt, std::nullopt}, Q::SpectrumWidth, false, std::nullopt},
      {K::ZDR, std::nullopt, {K::UZDR, std::nullopt}, Q::DifferentialReflectivity, true, std::nullopt},
      {K::PHIDP, std::nullopt, {K::UPHIDP, std::nullopt}, Q::DifferentialPhase, true, std::nullopt},
      {K::RHOHV, std::nullopt, {K::URHOHV, std::nullopt}, Q::CorrelationCoefficient, true, std::nullopt},
      {K::CCORH, std::nullopt, {std::nullopt, std::nullopt}, Q::ClutterCorrection, false, std::nullopt},
  }};
  return table;
}

// An unspecified polarization passes for either set, so a field is not turned away for lacking
// one.
bool polarization_in(P p, bool hv_set) {
  if (p == P::H || p == P::Unspecified) return true;
  return hv_set ? p == P::Hv : p == P::CopolarH;
}

// A threshold attribute: the first of its name, numeric and finite, else 0.
double threshold(const model::Field& field, std::string_view name) {
  for (const auto& [n, v] : field.attrs.extra) {
    if (n != name) continue;
    const auto* s = v.as_scalar();
    if (s == nullptr) return 0.0;
    const double x = model::scalar_as_f64(*s);
    return std::isfinite(x) ? x : 0.0;
  }
  return 0.0;
}

// The current holder of a moment. Its rank is kept so that a later field can displace it; `field`
// indexes sweep.fields.
struct Kept {
  Moment moment;
  uint8_t rank;
  size_t field;
};

// Held back locally until every field has passed, so a failed call leaves the summary as it was.
struct Skip {
  size_t field;
  std::string reason;
};

std::string num(double v) { return shortest_float_text(v); }

}  // namespace

bool MomentPlan::has_ray(size_t ray) const {
  if (field == nullptr) return false;
  // The binary search relies on absent_rows being strictly ascending, which plan_moments has
  // checked. The cast would fold a ray above 32 bits onto a low row, hence the extra test that
  // counts such a ray as present.
  return !std::binary_search(field->absent_rows.begin(), field->absent_rows.end(), static_cast<uint32_t>(ray)) ||
         ray > UINT32_MAX;
}

uint16_t MomentPlan::ray_gates(size_t ray) const {
  if (field == nullptr || ray >= field->rows || !std::holds_alternative<SourceCodes>(encoding.codes)) return gate_count;
  const auto kind = field->data.kind();
  // Widened means one storage size above the code word: U16 for 8-bit words, I32 for the others.
  const bool widened = encoding.coding.word_bits == 8 ? kind == model::StorageKind::U16 : kind == model::StorageKind::I32;
  if (!widened) return gate_count;
  uint16_t n = gate_count;
  // Trims from the far end only, so no-data gates between good ones stay: valid, no data, valid,
  // no data gives 3. A gate that cannot be read also stops the trimming, and a ray of nothing but
  // no data gives 0. Gates are addressed in the field, hence the added first_gate.
  while (n > 0) {
    const auto r = field->gate(static_cast<uint32_t>(ray), static_cast<uint32_t>(first_gate + n - 1));
    if (!r || r->status != model::GateStatus::NoData) break;
    --n;
  }
  return n;
}

// Each test that fits offers its rank and the lowest stays. A field named TH holding H
// reflectivity is offered 21 by name and 11 by quantity for the first table row, and gets 11.
std::optional<uint8_t> match_rank(const model::Field& field, Moment moment) {
  const RankRow& row = rank_table()[static_cast<size_t>(moment)];
  std::optional<uint8_t> best;
  const auto offer = [&](uint8_t r) {
    if (!best || r < *best) best = r;
  };
  if (const auto known = field.name.known()) {
    // `known` is engaged here, so an empty slot of the row cannot compare equal to it.
    if (row.rank1 == known) offer(1);
    if (row.rank2 == known) offer(2);
    if (row.rank21[0] == known || row.rank21[1] == known) offer(21);
  }
  if (field.quantity == row.quantity && polarization_in(field.polarization, row.hv_set)) offer(11);
  if (row.rank22 && field.quantity == *row.rank22 && polarization_in(field.polarization, false)) offer(22);
  return best;
}

mirvok_radar_base::Result<std::vector<MomentPlan>, WriteError> plan_moments(size_t sweep_index,
                                                                            const model::Sweep& sweep,
                                                                            const WriteOptions& options,
                                                                            WriteSummary& summary) {
  std::vector<Kept> kept;
  std::vector<Skip> skips;
  for (size_t i = 0; i < sweep.fields.size(); ++i) {
    const model::Field& f = sweep.fields[i];
    std::optional<std::pair<Moment, uint8_t>> match;
    // The first map entry for the name decides, and the table is then not consulted. Rank 0 is
    // below every table rank, so a mapped field displaces a table match and is not displaced
    // itself; of two fields mapped to one moment the earlier stays.
    for (const auto& [name, moment] : options.field_map) {
      if (name == f.name) {
        match = std::pair{moment, uint8_t{0}};
        break;
      }
    }
    if (!match) {
      for (size_t m = 0; m < MOMENT_COUNT; ++m) {
        const auto r = match_rank(f, static_cast<Moment>(m));
        if (r && (!match || *r < match->second)) match = std::pair{static_cast<Moment>(m), *r};
      }
    }
    if (!match) {
      skips.push_back({i, "no Message 31 moment for this quantity"});
      continue;
    }
    auto holder = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.moment == match->first; });
    if (holder == kept.end()) {
      // On equal ranks the earlier field keeps the moment. If VRAD (2) comes first and VRADH (1)
      // later, VRADH takes over and VRAD is skipped; a loser is not tried for another moment.
      kept.push_back({match->first, match->second, i});
    } else if (match->second < holder->rank) {
      // Must come before the holder is overwritten, since it still needs the old field index.
      skips.push_back({holder->field, fmt::format("{} carries {} instead", moment_name(match->first), f.name.as_str())});
      holder->rank = match->second;
      holder->field = i;
    } else {
      skips.push_back({i, fmt::format("{} carries {} instead", moment_name(match->first),
                                      sweep.fields[holder->field].name.as_str())});
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.moment < b.moment; });

  const size_t rays = sweep.ray_count();
  std::vector<MomentPlan> plans;
  // Starts from the summary's value so the maximum carries on over earlier sweeps.
  double worst_error = summary.max_range_error;
  for (const Kept& k : kept) {
    const model::Field& f = sweep.fields[k.field];
    const std::string_view name = f.name.as_str();
    const auto inconsistent = [&](const std::string& detail) {
      return WriteError::inconsistent(sweep_index, fmt::format("field {}: {}", name, detail));
    };
    if (f.rows != rays) return fail(inconsistent(fmt::format("{} rows for {} rays", f.rows, rays)));
    const uint64_t expected = static_cast<uint64_t>(f.rows) * f.gates;
    if (f.data.len() != expected) {
      return fail(inconsistent(fmt::format("{} values for {} rows of {} gates", f.data.len(), f.rows, f.gates)));
    }
    for (size_t a = 0; a < f.absent_rows.size(); ++a) {
      if (f.absent_rows[a] >= f.rows || (a > 0 && f.absent_rows[a] <= f.absent_rows[a - 1])) {
        return fail(inconsistent("absent rows are not ascending indices of the sweep's rays"));
      }
    }
    const auto* uniform = sweep.range.uniform();
    if (f.gate_stride < 1 || (uniform == nullptr && f.gate_stride != 1)) {
      return fail(inconsistent(
          fmt::format("gate stride {} on a{} range", f.gate_stride, uniform != nullptr ? " uniform" : "n explicit")));
    }
    // Has to precede the geometry, where the gate count less one would wrap around. The moment
    // then stays unwritten; a field that lost it earlier does not step in.
    if (f.gates == 0) {
      skips.push_back({k.field, "the field has no gates"});
      continue;
    }
    const auto geometry = [&](std::string reason) {
      return WriteError::geometry(sweep_index, std::string(name), std::move(reason));
    };
    double v = 0.0;
    double w = 0.0;
    if (uniform != nullptr) {
      const double d = uniform->spacing_m;
      // first_gate counts the range's own gates, not strides. With stride 4 on 250 m gates centred
      // from 2125 m, w is 1000 and v is 2125 + 375 = 2500, the middle of the four centres 2125 to
      // 2875.
      w = static_cast<double>(f.gate_stride) * d;
      // The centre of the field's first (stride-wide) gate, written so that stride 1 gives the
      // range's own first centre exactly.
      v = uniform->first_center_m + static_cast<double>(f.first_gate) * d + (w - d) / 2.0;
    } else {
      const auto& c = sweep.range.explicit_centers()->centers_m;
      const uint64_t kidx = f.first_gate;
      if (kidx >= c.size() || kidx + f.gates > c.size()) {
        return fail(geometry("the field's gates are outside the sweep range"));
      }
      v = static_cast<double>(c[kidx]);
      // At the last centre there is no neighbour and w is 0, which the bounds check above allows
      // only for a single gate.
      w = kidx + 1 < c.size() ? static_cast<double>(c[kidx + 1]) - v : 0.0;
      for (uint64_t j = 0; j < f.gates; ++j) {
        const double want = v + static_cast<double>(j) * w;
        // Positions are compared, not steps, so a small drift adds up along the ray. The tolerance
        // is 0.5 m at 250 m spacing and 1 m at 1000 m; the negated test also refuses NaN.
        if (!(std::fabs(static_cast<double>(c[kidx + j]) - want) <= std::max(0.001 * std::fabs(w), 0.5))) {
          return fail(geometry("gate spacing is not constant; Message 31 gates are evenly spaced"));
        }
      }
    }
    const bool single = f.gates == 1;
    if (!std::isfinite(v) || !std::isfinite(w) || (w <= 0.0 && !single)) {
      return fail(geometry(fmt::format("first gate {} m, spacing {} m", num(v), num(w))));
    }
    double first = std::round(v);
    double spacing = single ? std::max(std::round(w), 1.0) : std::round(w);
    uint32_t first_gate = 0;
    if (options.drop_negative_range_gates && first < 0.0) {
      if (single) {
        skips.push_back({k.field, "every gate lies before the radar"});
        continue;
      }
      // Finds the first gate centred at -0.5 m or beyond; the loop makes up for rounding in the
      // division. With v = -375 and w = 250, g is ceil(1.498) = 2 and v becomes 125.
      double g = std::max(0.0, std::ceil((-0.5 - v) / w));
      while (g * w + v < -0.5) g += 1.0;
      if (g >= static_cast<double>(f.gates)) {
        skips.push_back({k.field, "every gate lies before the radar"});
        continue;
      }
      v = g * w + v;
      first = std::round(v);
      first_gate = static_cast<uint32_t>(g);
    }
    if (first < 0.0) {
      return fail(geometry(fmt::format(
          "first gate at {} m, before the radar; Message 31 holds 0 to {} m (WriteOptions::drop_negative_range_gates "
          "leaves out the gates before the radar)",
          num(v), MAX_RANGE_M)));
    }
    if (first > MAX_RANGE_M) {
      return fail(geometry(fmt::format("first gate at {} m; Message 31 holds 0 to {} m", num(v), MAX_RANGE_M)));
    }
    if (spacing < 1.0 || spacing > MAX_RANGE_M) {
      return fail(geometry(fmt::format("gate spacing {} m; Message 31 holds 1 to {} m", num(w), MAX_RANGE_M)));
    }
    const uint32_t kept_gates = f.gates - first_gate;
    // Bounds the shift of the last gate: the spacing error grows with every gate and the first
    // gate's offset is added. At 250.2 m over 1000 gates it is 0.2 * 999 = 199.8 m, above the
    // default limit of half a gate, 125 m.
    const double e = std::fabs(spacing - w) * static_cast<double>(kept_gates - 1) + std::fabs(first - v);
    const double allowed = options.max_range_error_m ? *options.max_range_error_m : spacing / 2.0;
    if (e > allowed + 1e-9) {
      return fail(geometry(fmt::format(
          "first gate {} m and spacing {} m are not whole metres: {:.3f} m off at the last gate, above the {} m "
          "allowed (WriteOptions::max_range_error_m)",
          num(v), num(w), e, num(allowed))));
    }
    worst_error = std::max(worst_error, e);
    // Also keeps the narrowing of kept_gates to 16 bits below lossless.
    if (kept_gates > MAX_MOMENT_GATES) {
      return fail(geometry(fmt::format("{} gates exceed the {}-gate Message 31 limit", f.gates, MAX_MOMENT_GATES)));
    }
    MomentPlan p;
    p.encoding.codes = SourceCodes{};
    p.encoding.coding = default_coding(k.moment);
    p.field = &f;
    p.first_gate = first_gate;
    p.first_gate_m = static_cast<uint16_t>(first);
    p.gate_spacing_m = static_cast<uint16_t>(spacing);
    p.gate_count = static_cast<uint16_t>(kept_gates);
    // Tenths of a dB, so 2.5 becomes 25; a missing attribute gives 0.
    p.tover = mirvok_radar_base::saturating_cast<uint16_t>(
        std::clamp(std::round(threshold(f, "nexrad_tover_db") * 10.0), 0.0, 65535.0));
    // Eighths of a dB and signed, so 2.0 becomes 16.
    p.snr_threshold = mirvok_radar_base::saturating_cast<int16_t>(
        std::clamp(std::round(threshold(f, "nexrad_snr_threshold_db") * 8.0), -32768.0, 32767.0));
    p.control_flags =
        mirvok_radar_base::saturating_cast<uint8_t>(std::clamp(threshold(f, "nexrad_recombination"), 0.0, 255.0));
    p.moment = k.moment;
    plans.push_back(std::move(p));
  }
  summary.max_range_error = worst_error;
  // Displaced fields and those dropped for geometry were added out of turn; this restores field
  // order.
  std::stable_sort(skips.begin(), skips.end(), [](const Skip& a, const Skip& b) { return a.field < b.field; });
  for (auto& s : skips) summary.skipped_fields.push_back({sweep.fields[s.field].name, std::move(s.reason), sweep_index});
  return plans;
}

}  // namespace mirvok_radar_io_nexrad::write
